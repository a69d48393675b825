// The open-account client against the test mailbox server on 127.0.0.1 (HTTPS with the hybrid
// group): the latency of one sent text, the time of synchronisations that apply 1,000
// envelopes (goal: at most 300 ms), and where that time goes. Then the apply step alone, without
// a server: 1,000 texts into conversations of 0 and of 5,000 messages (goal: within 1.2 times),
// and a contact's 1,280 envelopes that each cost a thousand key derivations and then fail (how
// long the step holds the lock).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "bench/smoke.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "net/mailbox.hpp"
#include "protocol/clock.hpp"
#include "protocol/encoding.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "protocol/wire.hpp"
#include "tests/mailbox/server.hpp"
#include "tests/support/https_endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

template <class R>
auto must(R r) {
  if (!r.ok()) throw std::runtime_error(r.error().display());
  return std::move(r).value();
}

// Two accounts that know each other, on one server, in a temporary directory.
struct World {
  test::mailbox::Server server;
  fs::path dir;
  std::optional<client::Client> alice, bob;
  std::string alice_id, bob_id;

  World() {
    server.start();
    dir = fs::temp_directory_path() / ("qm-client-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const http::AgentSettings agent{server.ca_pem(), std::chrono::seconds(30)};
    const auto make = [&](const char* name) {
      return must(client::Client::create(dir / (std::string(name) + ".quenmarrow"), std::nullopt,
                                         secret::Array<32>(rng::random_array<32>()), name,
                                         server.base_url(), agent));
    };
    alice.emplace(make("alice"));
    bob.emplace(make("bob"));
    alice_id = text::hex(alice->account().identity.public_identity.fingerprint());
    bob_id = text::hex(bob->account().identity.public_identity.fingerprint());
    must(bob->add_contact(must(alice->invite()).to_string(), std::nullopt));
    send(*bob, alice_id, "hello");
    sync(*alice);
    if (!alice->accept(bob_id).ok()) throw std::runtime_error("accept");
    send(*alice, bob_id, "hi");
    sync(*bob);
  }
  ~World() { fs::remove_all(dir); }

  static void send(client::Client& c, const std::string& to, std::string_view text) {
    client::Outgoing out = must(c.send_prepare(to, text));
    if (auto failed = out.deliver()) throw std::runtime_error(failed->display());
    must(c.send_finish(std::move(out)));
  }

  // Milliseconds spent in each step of synchronisations.
  struct Steps {
    double fetch = 0, apply = 0, ack = 0;
  };

  // One whole synchronisation; the number of envelopes it applied.
  static std::size_t sync(client::Client& c, Steps* steps = nullptr) {
    const auto t0 = Clock::now();
    const client::SyncPlan plan = c.sync_plan();
    const client::Fetched fetched = must(plan.fetch());
    const auto t1 = Clock::now();
    const client::Applied applied = must(c.sync_apply(plan, fetched));
    const auto t2 = Clock::now();
    if (!plan.ack(applied.acks).empty()) throw std::runtime_error("ack");
    if (steps) {
      steps->fetch += std::chrono::duration<double, std::milli>(t1 - t0).count();
      steps->apply += std::chrono::duration<double, std::milli>(t2 - t1).count();
      steps->ack += std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
    }
    std::size_t n = 0;
    for (const client::Ack& ack : applied.acks) n += ack.ids.size();
    return n;
  }
};

World& world() {
  static World w;
  return w;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One sent text: prepare (ratchet step, sealing and saving the account), proof of work and PUT,
// then the finish step (recording and saving again).
void BM_Client_SendText(benchmark::State& state) {
  World& w = world();
  std::vector<double> prepare, prepare_deliver, total;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client::Outgoing out = must(w.alice->send_prepare(w.bob_id, "a short text message"));
    const auto prepared = Clock::now();
    if (auto failed = out.deliver()) state.SkipWithError(failed->display().c_str());
    const auto t1 = Clock::now();
    must(w.alice->send_finish(std::move(out)));
    const auto t2 = Clock::now();
    prepare.push_back(std::chrono::duration<double, std::milli>(prepared - t0).count());
    prepare_deliver.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    total.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["prepare_median_ms"] = median_ms(prepare);
  state.counters["prepare_put_median_ms"] = median_ms(prepare_deliver);
  state.counters["with_finish_median_ms"] = median_ms(total);
  World::sync(*w.bob);  // leave Bob's inbox empty for the next benchmark
}
BENCHMARK(BM_Client_SendText)
    ->Iterations(bench::work(100, 5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 1,000 envelopes from Alice waiting in Bob's inbox, applied by whole synchronisations. One
// fetch answer stays below 10 MiB, which holds about 470 padded envelopes, so the inbox is
// filled and read in pages of 400.
void BM_Client_Sync1000(benchmark::State& state) {
  World& w = world();
  const std::size_t total = bench::work<std::size_t>(1000, 40),
                    page = bench::work<std::size_t>(400, 16);
  World::Steps steps;
  for (auto _ : state) {
    double seconds = 0;
    std::size_t applied = 0;
    for (std::size_t done = 0; done < total; done += page) {
      state.PauseTiming();
      for (std::size_t i = done; i < std::min(total, done + page); ++i)
        World::send(*w.alice, w.bob_id, "queued message " + std::to_string(i));
      state.ResumeTiming();
      const auto t0 = Clock::now();
      applied += World::sync(*w.bob, &steps);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (applied != total) state.SkipWithError("not every envelope was applied");
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fetch_ms"] = steps.fetch / n;
  state.counters["apply_ms"] = steps.apply / n;
  state.counters["ack_ms"] = steps.ack / n;
}
BENCHMARK(BM_Client_Sync1000)
    ->Iterations(bench::work(3, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The apply step alone for 1,000 envelopes fetched at once: decrypting, storing the messages,
// and the one save before anything is acknowledged.
void BM_Client_Apply1000(benchmark::State& state) {
  World& w = world();
  const std::size_t total = bench::work<std::size_t>(1000, 40);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<mailbox::Item> items;
    for (std::size_t i = 0; i < total; ++i) {
      client::Outgoing out = must(w.alice->send_prepare(w.bob_id, "message " + std::to_string(i)));
      for (auto& d : out.deliveries) items.push_back({i, std::move(d.envelope)});
    }
    const client::Fetched fetched{client::Listed::of(std::move(items))};
    const client::SyncPlan plan = w.bob->sync_plan();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const client::Applied applied = must(w.bob->sync_apply(plan, fetched));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (applied.events.size() != total) state.SkipWithError("not every envelope was applied");
  }
}
BENCHMARK(BM_Client_Apply1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Where the fetch time of 1,000 envelopes goes, page by page as the synchronisations read them:
// the test server's answer and its transfer (a signed fetch whose answer is not read), the
// transfer alone (the same answers from a scripted endpoint that only sends prepared bytes),
// and reading the answers (JSON and base64 together, and base64 alone). With applying, the
// transfer and the reading are what a synchronisation cannot do without.
void BM_Client_Fetch1000Steps(benchmark::State& state) {
  World& w = world();
  const std::size_t total = bench::work<std::size_t>(1000, 40);
  const client::SyncPlan plan = w.bob->sync_plan();
  const http::Agent agent(http::AgentSettings{w.server.ca_pem(), std::chrono::seconds(30)});
  const auto raw_fetch = [&](const http::Agent& agent, const std::string& base,
                             const inbox::InboxKey& key) {
    const inbox::FetchAuth auth = key.authorize(clock::now_unix(), {});
    const std::string json = mailbox::AuthBody{auth, std::nullopt}.json();
    auto answer = agent.send(http::Request{"POST",
                                           base + "/v1/fetch",
                                           as_bytes(json),
                                           {},
                                           "application/json; charset=utf-8",
                                           http::kAnswerLimit});
    if (!answer.ok() || answer->status != 200) throw std::runtime_error("fetch");
    return std::string(answer->body.begin(), answer->body.end());
  };
  double server_ms = 0, transfer_ms = 0, read_ms = 0, base64_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < total; ++i)
      World::send(*w.alice, w.bob_id, "queued message " + std::to_string(i));
    state.ResumeTiming();
    // Page by page, acknowledged as the synchronisations do.
    std::vector<std::string> pages;
    for (const inbox::InboxKey& key : plan.keys)
      for (;;) {
        const auto t0 = Clock::now();
        std::string page = raw_fetch(agent, w.server.base_url(), key);
        server_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const auto t1 = Clock::now();
        const std::vector<mailbox::Item> items = must(mailbox::read_items(page));
        read_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        if (items.empty()) break;
        std::vector<std::uint64_t> ids;
        for (const mailbox::Item& item : items) ids.push_back(item.id);
        if (!plan.mailbox.ack(key, ids).ok()) throw std::runtime_error("ack");
        std::vector<std::string> blobs;
        for (const mailbox::Item& item : items) blobs.push_back(text::base64(item.blob));
        Bytes decoded;
        const auto t2 = Clock::now();
        for (const std::string& blob : blobs)
          benchmark::DoNotOptimize(text::unbase64(blob, decoded));
        base64_ms += std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
        pages.push_back(std::move(page));
      }
    test::Endpoint endpoint;
    std::size_t next = 0;
    endpoint.answer([&](const test::Seen&) {
      test::Reply r;
      r.body = pages[next++ % pages.size()];
      return r;
    });
    const http::Agent trusting(http::AgentSettings{endpoint.ca(), std::chrono::seconds(30)});
    raw_fetch(trusting, endpoint.base(), plan.keys.front());  // the connection, made beforehand
    const auto t4 = Clock::now();
    for (std::size_t i = 0; i < pages.size(); ++i)
      raw_fetch(trusting, endpoint.base(), plan.keys.front());
    transfer_ms += std::chrono::duration<double, std::milli>(Clock::now() - t4).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["server_and_transfer_ms"] = server_ms / n;
  state.counters["transfer_ms"] = transfer_ms / n;
  state.counters["read_ms"] = read_ms / n;
  state.counters["of_it_base64_ms"] = base64_ms / n;
}
BENCHMARK(BM_Client_Fetch1000Steps)->Iterations(bench::work(3, 1))->Unit(benchmark::kMillisecond);

// Bob's client on disk, who accepted Alice, with `history` messages in her conversation; Alice's
// account in memory, whose envelopes Bob's apply step takes as if fetched.
struct Receiver {
  fs::path dir;
  account::Account alice = account::Account::create("Alice", "https://mail.example");
  std::optional<client::Client> bob;
  std::string alice_id, bob_id;

  explicit Receiver(std::size_t history) {
    dir = fs::temp_directory_path() / ("qm-client-bench-receiver-" + std::to_string(::getpid()) +
                                       "-" + std::to_string(history));
    fs::remove_all(dir);
    fs::create_directories(dir);
    account::Account b = account::Account::create("Bob", "https://mail.example");
    const auto published = b.invite_publish(clock::now_unix());
    bob_id = must(alice.add_contact(b.invite_code(), published->one_time.front(), std::nullopt));
    alice_id = text::hex(alice.identity.public_identity.fingerprint());
    const account::Prepared hello = must(alice.prepare_text(bob_id, "hello"));
    for (const account::Delivery& d : hello.deliveries) b.receive(d.envelope);
    if (!alice.record_sent(bob_id, hello.message).ok() || !b.accept(alice_id).ok())
      throw std::runtime_error("introduction");
    account::History earlier;
    for (std::size_t i = 0; i < history; ++i) {
      account::Message m;
      for (int k = 0; k < 4; ++k) m.id[k] = static_cast<std::uint8_t>(i >> (8 * k));
      m.from_me = i % 2 == 0;
      m.text = "a message of a typical length, with a few words in it: " + std::to_string(i);
      m.ts = 1700000000000 + i;
      earlier.push_back(std::move(m));
    }
    auto& messages = b.contacts.at(alice_id).messages;
    earlier.push_back(messages.back());
    messages = std::move(earlier);
    bob.emplace(must(client::Client::with(
        dir / "bob.quenmarrow",
        client::StoreKey::of_key(secret::Array<32>(rng::random_array<32>())), std::move(b))));
  }
  ~Receiver() { fs::remove_all(dir); }

  // `n` texts from Alice, as one fetch of one inbox, under the server's ids from `first_id` on.
  client::Fetched texts(std::size_t n, std::uint64_t first_id = 0) {
    std::vector<mailbox::Item> items;
    for (std::size_t i = 0; i < n; ++i) {
      account::Prepared p = must(alice.prepare_text(bob_id, "message " + std::to_string(i)));
      for (account::Delivery& d : p.deliveries)
        items.push_back({first_id + i, std::move(d.envelope)});
    }
    return {client::Listed::of(std::move(items))};
  }

  // Milliseconds of the apply step, and of the account's part of it alone (on a copy of the
  // same account, without the save).
  std::pair<double, double> apply(const client::Fetched& fetched) {
    account::Account copy = bob->account();
    const client::SyncPlan plan = bob->sync_plan();
    std::vector<account::FetchedInbox> inboxes(1);
    inboxes[0].inbox = inbox::inbox_id(plan.keys[0].public_key());
    for (std::size_t i = 0; i < fetched[0].items.size(); ++i)
      inboxes[0].items.push_back(
          {fetched[0].items[i].id, fetched[0].items[i].blob, fetched[0].digests[i]});
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(copy.apply(inboxes, plan.now));
    const auto t1 = Clock::now();
    must(bob->sync_apply(plan, fetched));
    const auto t2 = Clock::now();
    return {std::chrono::duration<double, std::milli>(t2 - t1).count(),
            std::chrono::duration<double, std::milli>(t1 - t0).count()};
  }
};

void BM_Client_Apply1000IntoHistories(benchmark::State& state) {
  const std::size_t total = bench::work<std::size_t>(1000, 40);
  double empty_ms = 0, full_ms = 0, empty_account_ms = 0, full_account_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Receiver empty(0), full(account::kMaxHistory);
    const client::Fetched to_empty = empty.texts(total), to_full = full.texts(total);
    state.ResumeTiming();
    const auto [e, ea] = empty.apply(to_empty);
    const auto [f, fa] = full.apply(to_full);
    if (full.bob->account().contacts.at(full.alice_id).messages.size() != account::kMaxHistory)
      state.SkipWithError("the full history did not stay at its bound");
    empty_ms += e;
    empty_account_ms += ea;
    full_ms += f;
    full_account_ms += fa;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["into_0_ms"] = empty_ms / n;
  state.counters["into_5000_ms"] = full_ms / n;
  state.counters["ratio"] = full_ms / empty_ms;
  state.counters["account_into_0_ms"] = empty_account_ms / n;
  state.counters["account_into_5000_ms"] = full_account_ms / n;
  state.counters["account_ratio"] = full_account_ms / empty_account_ms;
}
BENCHMARK(BM_Client_Apply1000IntoHistories)
    ->Iterations(bench::work(5, 1))
    ->Unit(benchmark::kMillisecond);

// Alice, a contact, sends envelopes of her real session whose header opens a thousand messages
// ahead of what Bob has received and whose body fails: one fetch of 1,280 of them (two inboxes'
// answers), then a synchronisation that brings one ordinary text and so tries the held ones.
void BM_Client_SyncWithCostlyEnvelopes(benchmark::State& state) {
  const std::size_t total = bench::work<std::size_t>(1280, 64);
  double lock_ms = 0, next_ms = 0, held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Receiver r(0);
    ratchet::Session ahead = *r.alice.contacts.at(r.bob_id).session;
    for (std::uint32_t i = 0; i < ratchet::kMaxGap; ++i) (void)ahead.encrypt({});
    std::vector<mailbox::Item> items;
    for (std::size_t i = 0; i < total; ++i) {
      ratchet::Session s = ahead;
      ratchet::RatchetMessage m =
          must(s.encrypt(encoding::encode_secret(content::Content::text("x"))));
      m.body[20] ^= 1;
      items.push_back({i, wire::Envelope{std::move(m)}.encode()});
    }
    const client::Fetched costly{client::Listed::of(std::move(items))};
    const client::Fetched next = r.texts(1, total);
    const client::SyncPlan plan = r.bob->sync_plan();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    must(r.bob->sync_apply(plan, costly));
    const auto t1 = Clock::now();
    held += static_cast<double>(r.bob->account().held.size());
    const client::Applied applied = must(r.bob->sync_apply(plan, next));
    const auto t2 = Clock::now();
    if (applied.events.size() != 1) state.SkipWithError("the ordinary text did not arrive");
    lock_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    next_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lock_ms"] = lock_ms / n;
  state.counters["next_sync_ms"] = next_ms / n;
  state.counters["held_after"] = held / n;
}
BENCHMARK(BM_Client_SyncWithCostlyEnvelopes)
    ->Iterations(bench::work(3, 1))
    ->Unit(benchmark::kMillisecond);

}  // namespace
