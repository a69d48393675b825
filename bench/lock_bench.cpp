// The application's lock while synchronisations run once a second, as the page starts one for
// each "new" of a wake socket, on an account that strangers filled to the limits: 100 requests
// with 20 of the longest texts each, taken in through the account's own receiving. Five runs of
// 20 passes each (a third of a minute each), every run starting with Alice's inboxes emptied:
// before every pass arrives nothing; or a stranger's junk envelope (64 bytes that are no
// envelope); or junk that decodes, a ratchet message of an honest text's size whose header no
// session recognises; or a new stranger's first message with its text while the requests are
// full, which waits for room; and then, with the newcomers' queue filled too, a new stranger's
// first message with its text, which is left on the server unopened. Meanwhile `contacts` is called
// at random moments, as the page redraws, and how long each call takes is recorded; and a probe
// takes the lock at random moments (5 ms apart on average): the sum of its waits over the run's
// length is the share of the run during which the lock was held (passes that fall behind run one
// after the other, as the page runs them, and make the run longer). Goal: with each kind arriving,
// the lock's share and the time `contacts` takes stay within 1.2 times of those without; but a
// newcomer who begins to wait costs a save, as every first message that opens does, and one turned
// away costs the opening that tells who sent it, and no save. The account's size is printed too,
// what all the requests together leave in every save, beside its fixed ceiling: the requests' texts
// together hold at most account::kMaxRequestBytes, whatever the strangers send, and each request's
// identity, session and message records some KiB more (about 5.3 MiB in all at the limits).
//
// Everything goes through the dispatcher and the test mailbox server on 127.0.0.1; what arrives
// is put on the server as a delivery would leave it, without its proof of work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "bench/arrivals.hpp"
#include "bench/peak_memory.hpp"
#include "bench/smoke.hpp"
#include "net/client.hpp"
#include "net/mailbox.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/mailbox/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using bench::must;

app::Args none() {
  app::Args a;
  a.body.assign({'{', '}'});
  return a;
}

// Alice's open account on the server, and the strangers' requests in it.
struct Filled {
  test::mailbox::Server server;
  fs::path dir = fs::temp_directory_path() / ("qm-lock-bench-" + std::to_string(::getpid()));
  http::AgentSettings agent;
  std::optional<app::App> app;
  std::string alice;
  std::optional<invite::InviteCode> code;
  std::optional<mailbox::Mailbox> directory;  // one connection for the strangers' bundles
  inbox::InboxId inbox{};                     // the fixed inbox of Alice's published bundle
  std::size_t text_bytes = 0;
  std::size_t kept_bytes = 0;  // what the open account keeps for its saves, beyond the account

  Filled(std::size_t strangers, std::size_t texts) {
    server.start();
    agent = {server.ca_pem(), std::chrono::seconds(60)};
    fs::remove_all(dir);
    fs::create_directories(dir);
    app.emplace(app::Settings{dir / app::kAccountFile, agent});
    const secret::Array<32> key(rng::random_array<32>());
    app->lock().value().slot().emplace(must(client::Client::create(
        dir / app::kAccountFile, std::nullopt, key, "Alice", server.base_url(), agent)));
    alice = text::hex(client().account().identity.public_identity.fingerprint());
    code = must(client().invite());
    directory.emplace(server.base_url(), agent);
    // A few strangers at a time, applied as one fetch would bring them.
    constexpr std::size_t kBatch = 5;
    for (std::size_t first = 0; first < strangers; first += kBatch) {
      std::vector<mailbox::Item> items;
      for (std::size_t s = first; s < std::min(strangers, first + kBatch); ++s) {
        account::Account stranger =
            bench::stranger("Stranger " + std::to_string(s), *directory, *code);
        for (std::size_t t = 0; t < texts; ++t) {
          const std::string text(account::kMaxTextBytes, static_cast<char>('a' + t % 26));
          for (account::Delivery& d : bench::write(stranger, alice, text))
            items.push_back({items.size(), std::move(d.envelope)});
          text_bytes += text.size();
        }
      }
      const client::SyncPlan plan = client().sync_plan();
      must(client().sync_apply(plan, {client::Listed::of(std::move(items))}));
      inbox = inbox::inbox_id(plan.keys.front().public_key());
    }
    // Opened again, as at the program's start: what its first save leaves held.
    auto held = app->lock().value();
    held.slot().reset();
    held.slot().emplace(
        must(client::Client::open(dir / app::kAccountFile, std::nullopt, key, agent)));
    const std::size_t opened = bench::memory::current.load();
    if (!held.client().save().ok()) throw std::runtime_error("save");
    kept_bytes = bench::memory::current.load() - opened;
  }
  ~Filled() {
    app.reset();
    server.stop();
    fs::remove_all(dir);
  }

  client::Client& client() { return app->lock().value().client(); }
  // Takes everything off Alice's inboxes on the server without applying it, so that a run
  // starts with nothing that an earlier one left there.
  void empty_inboxes() {
    const client::SyncPlan plan = client().sync_plan();
    client::Acks all;
    const client::Fetched fetched = must(plan.fetch());
    for (std::size_t k = 0; k < fetched.size(); ++k) {
      all.push_back({plan.keys[k], {}});
      for (const mailbox::Item& item : fetched[k].items) all.back().ids.push_back(item.id);
    }
    if (!plan.ack(all).empty()) throw std::runtime_error("ack");
  }
  std::size_t requests() {
    std::size_t n = 0;
    for (const auto& [id, c] : client().account().contacts)
      n += c.status == account::ContactStatus::Request;
    return n;
  }
};

struct Run {
  std::vector<double> contacts_ms, sync_ms;
  double waited_ms = 0, run_ms = 0;  // the probe's waits, and how long the run took
  std::optional<std::string> failed;
  double share() const { return run_ms > 0 ? waited_ms / run_ms : 0; }
};

void random_pause(std::mt19937& g, double mean_ms) {
  std::exponential_distribution<double> pause(1.0 / mean_ms);
  std::this_thread::sleep_for(Millis(pause(g)));
}

// What arrives before each pass of a run.
using Arrivals = std::vector<std::vector<account::Delivery>>;

// Synchronisations one second apart, one for each entry of `before`, each after what it holds.
Run run(Filled& f, const Arrivals& before) {
  const std::size_t passes = before.size();
  f.empty_inboxes();
  Run r;
  std::atomic<bool> done{false};
  std::optional<std::string> page_failed;
  std::thread page([&] {
    std::mt19937 g(1);
    while (!done && !page_failed) {
      random_pause(g, 50);
      const auto t0 = Clock::now();
      const app::Answer a = app::dispatch(*f.app, "contacts", none());
      r.contacts_ms.push_back(Millis(Clock::now() - t0).count());
      if (a.kind != app::Answer::Kind::Json) page_failed = a.text;
    }
  });
  std::thread probe([&] {
    std::mt19937 g(2);
    while (!done) {
      random_pause(g, 5);
      const auto t0 = Clock::now();
      { const auto held = f.app->lock(); }
      r.waited_ms += Millis(Clock::now() - t0).count();
    }
  });
  const auto start = Clock::now();
  for (std::size_t k = 0; k < passes && !r.failed; ++k) {
    std::this_thread::sleep_until(start + std::chrono::seconds(k));
    bench::deposit(f.server, before[k]);
    const auto t0 = Clock::now();
    const app::Answer a = app::dispatch(*f.app, "sync", none());
    r.sync_ms.push_back(Millis(Clock::now() - t0).count());
    if (a.kind != app::Answer::Kind::Json) r.failed = a.text;
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(passes));
  done = true;
  page.join();
  probe.join();
  r.run_ms = Millis(Clock::now() - start).count();
  if (!r.failed) r.failed = page_failed;
  return r;
}

void report(benchmark::State& state, const std::string& name, const Run& r) {
  state.counters[name + "_lock_share"] = r.share();
  state.counters[name + "_contacts_median_ms"] = bench::median(r.contacts_ms);
  state.counters[name + "_contacts_max_ms"] = bench::most(r.contacts_ms);
  state.counters[name + "_sync_median_ms"] = bench::median(r.sync_ms);
}

void BM_JunkEverySecond(benchmark::State& state) {
  const std::size_t strangers = bench::work<std::size_t>(account::kMaxRequests, 3),
                    texts = bench::work<std::size_t>(account::kMaxRequestHistory, 2),
                    passes = bench::work<std::size_t>(20, 1);
  Filled f(strangers, texts);
  // Each newcomer's first message with its first text, as its client sends them; its text, with
  // a random header, is what the decoding junk looks like.
  Arrivals quiet_arrivals(passes), junk_arrivals, unrecognised_arrivals, newcomer_arrivals,
      turned_arrivals;
  const auto first_text = [&](const std::string& name) {
    account::Account newcomer = bench::stranger(name, *f.directory, *f.code);
    return bench::write(newcomer, f.alice, "hello, may I come in?");
  };
  for (std::size_t k = 0; k < passes; ++k) {
    newcomer_arrivals.push_back(first_text("Newcomer " + std::to_string(k)));
    const account::Delivery& text = newcomer_arrivals.back().back();
    junk_arrivals.push_back({{bench::undecodable(), f.inbox}});
    unrecognised_arrivals.push_back({{bench::unrecognised(text.envelope), text.inbox}});
    turned_arrivals.push_back(first_text("Turned away " + std::to_string(k)));
  }
  // The newcomers that fill the queue behind those of the newcomers' run.
  std::vector<account::Delivery> queue_filled;
  for (std::size_t k = passes; k < account::kMaxNewcomers; ++k)
    for (account::Delivery& d : first_text("Waiting " + std::to_string(k)))
      queue_filled.push_back(std::move(d));
  Run quiet, junk, unrecognised, newcomers, turned;
  for (auto _ : state) {
    (void)app::dispatch(*f.app, "sync", none());  // the day's first pass, which saves
    quiet = run(f, quiet_arrivals);
    junk = run(f, junk_arrivals);
    unrecognised = run(f, unrecognised_arrivals);
    newcomers = run(f, newcomer_arrivals);
    bench::deposit(f.server, queue_filled);
    (void)app::dispatch(*f.app, "sync", none());
    turned = run(f, turned_arrivals);
    for (const Run* r : {&quiet, &junk, &unrecognised, &newcomers, &turned})
      if (r->failed) state.SkipWithError(r->failed->c_str());
  }
  state.counters["newcomers_waiting"] = double(f.client().account().newcomers.size());
  state.counters["requests"] = double(f.requests());
  state.counters["texts_MiB"] = double(f.text_bytes) / (1024 * 1024);
  state.counters["account_MiB"] = double(fs::file_size(f.dir / app::kAccountFile)) / (1024 * 1024);
  state.counters["request_texts_ceiling_MiB"] = double(account::kMaxRequestBytes) / (1024 * 1024);
  state.counters["kept_for_saves_MiB"] = double(f.kept_bytes) / (1024 * 1024);
  report(state, "quiet", quiet);
  report(state, "junk", junk);
  report(state, "unrecognised", unrecognised);
  report(state, "newcomers", newcomers);
  report(state, "turned", turned);
  const double quiet_contacts = std::max(bench::median(quiet.contacts_ms), 1e-9);
  state.counters["contacts_median_ratio"] = bench::median(junk.contacts_ms) / quiet_contacts;
  state.counters["unrecognised_contacts_median_ratio"] =
      bench::median(unrecognised.contacts_ms) / quiet_contacts;
  state.counters["newcomers_contacts_median_ratio"] =
      bench::median(newcomers.contacts_ms) / quiet_contacts;
  state.counters["turned_contacts_median_ratio"] =
      bench::median(turned.contacts_ms) / quiet_contacts;
}
BENCHMARK(BM_JunkEverySecond)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
