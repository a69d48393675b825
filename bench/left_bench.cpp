// What a synchronisation costs when others have left on the mailbox all that the account lets
// stay there, against the same account with nothing left. Alice's account is a client on the
// test mailbox server on 127.0.0.1, with 100 requests (a stranger's first message and a text
// each) and two accepted contacts, Bob and Carol, clients who have written and been answered.
// Then each contact leaves 3 MiB of envelopes of 128 KiB, the largest an honest sender writes,
// that Alice's session recognises and cannot open (real messages of the contact's session with a
// random body, in the daily inbox the contact writes to); strangers leave 6 MiB of texts that no
// session recognises (a request's text with a random header); and 150 newcomers write while the
// requests are full, each its first message and three texts. That is more than any bound of what
// waits can keep: the account decides what stays, and Alice synchronises until it stays put.
//
// Measured, before anything is left and with every bound full: over 30 passes with nothing new
// arriving, the bytes each pass fetches and the time of `Client::sync_apply`, the step that holds
// the application's lock (median and max); then the same over the first 5 passes after the
// client is closed and opened again from its file, as at the program's start, when nothing the
// earlier passes worked out is in memory. Also what stays on the server, by whom it was left,
// and the account file's size. Goals, with every bound full: the strangers add at most 1 MiB to
// what a pass fetches, and each contact at most its own part; the apply stays under 5 ms at the
// median, and under 100 ms in the first passes after opening.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "bench/arrivals.hpp"
#include "bench/smoke.hpp"
#include "net/client.hpp"
#include "net/mailbox.hpp"
#include "protocol/kdf.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/mailbox/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using bench::must;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::size_t kLargestEnvelope = 128 * 1024;

// One synchronisation as the application runs it, its rounds included: what it fetched, and
// how long its applies took.
struct Pass {
  client::Fetched fetched;  // of its first round
  std::size_t bytes = 0, acknowledged = 0, rounds = 0;
  double apply_ms = 0;
};

Pass pass(client::Client& c) {
  Pass p;
  for (std::optional<client::SyncPlan> plan = c.sync_plan(); plan; ++p.rounds) {
    client::Fetched fetched = must(plan->fetch());
    for (const client::Listed& listed : fetched)
      for (const mailbox::Item& item : listed.items) p.bytes += item.blob.size();
    const auto t0 = Clock::now();
    const client::Applied applied = must(c.sync_apply(*plan, fetched));
    p.apply_ms += Millis(Clock::now() - t0).count();
    if (!plan->ack(applied.acks).empty()) throw std::runtime_error("ack");
    for (const client::Ack& ack : applied.acks) p.acknowledged += ack.ids.size();
    if (p.rounds == 0) p.fetched = std::move(fetched);
    plan = plan->again(applied);
  }
  if (auto due = c.invite_due(); due && client::publish(c.transport(), *due).ok())
    must(c.invite_refreshed());
  return p;
}

void send(client::Client& from, const std::string& to, std::string_view text) {
  client::Outgoing out = must(from.send_prepare(to, text));
  if (auto failed = out.deliver()) throw std::runtime_error(failed->display());
  must(from.send_finish(std::move(out)));
}

std::string id_of(const client::Client& c) {
  return text::hex(c.account().identity.public_identity.fingerprint());
}

// Who left an item on the server.
enum Sender { kBob, kCarol, kStrangers, kNewcomers, kSenders };
constexpr const char* kSenderNames[kSenders] = {"bob", "carol", "strangers", "newcomers"};

struct Alice {
  test::mailbox::Server server;
  fs::path dir = fs::temp_directory_path() / ("qm-left-bench-" + std::to_string(::getpid()));
  fs::path file = dir / "alice.quenmarrow";
  http::AgentSettings agent;
  const secret::Array<32> key{rng::random_array<32>()};
  std::optional<client::Client> client;
  std::string id;
  std::optional<invite::InviteCode> code;
  std::optional<mailbox::Mailbox> directory;  // one connection for the strangers' bundles
  std::vector<client::Client> contacts;       // Bob and Carol
  Bytes text_like;                            // a request's text, as a stranger writes it
  std::map<kdf::Digest, Sender> left;         // what was put on the server, by its digest
  std::size_t put_bytes = 0;

  explicit Alice(std::size_t requests) {
    server.start();
    agent = {server.ca_pem(), std::chrono::seconds(60)};
    fs::remove_all(dir);
    fs::create_directories(dir);
    client.emplace(
        must(client::Client::create(file, std::nullopt, key, "Alice", server.base_url(), agent)));
    id = id_of(*client);
    code = must(client->invite());
    directory.emplace(server.base_url(), agent);
    pass(*client);  // the first synchronisation of the day records the day
    contacts.reserve(2);
    for (const char* name : {"Bob", "Carol"}) contacts.push_back(befriended(name));
    for (std::size_t s = 0; s < requests; ++s) {
      account::Account a = bench::stranger("Stranger " + std::to_string(s), *directory, *code);
      const std::vector<account::Delivery> sent = bench::write(a, id, "hello");
      text_like = sent.back().envelope;
      bench::deposit(server, sent);
    }
    settle();
  }
  ~Alice() {
    client.reset();
    contacts.clear();
    server.stop();
    fs::remove_all(dir);
  }

  // A contact who wrote first, was accepted and was answered, so that it writes to the daily
  // inbox of Alice's that her answer named.
  client::Client befriended(const char* name) {
    client::Client c = must(client::Client::create(
        dir / (std::string(name) + ".quenmarrow"), std::nullopt,
        secret::Array<32>(rng::random_array<32>()), name, server.base_url(), agent));
    must(c.add_contact(code->to_string(), std::nullopt));
    send(c, id, "hello, it's " + std::string(name));
    pass(*client);
    must(client->accept(id_of(c)));
    send(*client, id_of(c), "hi");
    pass(c);
    return c;
  }

  void put(Sender who, const account::Delivery& d) {
    server.deposit(d.inbox, d.envelope);
    left.emplace(kdf::sha256(d.envelope), who);
    put_bytes += d.envelope.size();
  }

  // Each contact's messages for another copy, as many as `bytes` holds.
  void put_unopenable(std::size_t bytes) {
    for (std::size_t k = 0; k < contacts.size(); ++k)
      for (std::size_t n = 0; n < bytes / kLargestEnvelope; ++n) {
        client::Outgoing out = must(contacts[k].send_prepare(id, "for the other copy"));
        for (const account::Delivery& d : out.deliveries)
          put(Sender(kBob + k), {bench::unopenable(d.envelope, kLargestEnvelope), d.inbox});
        must(contacts[k].send_finish(std::move(out)));
      }
  }
  void put_unrecognised(std::size_t count) {
    const inbox::InboxId to = inbox::inbox_id(client->sync_plan().keys.front().public_key());
    for (std::size_t n = 0; n < count; ++n) put(kStrangers, {bench::unrecognised(text_like), to});
  }
  void put_newcomers(std::size_t count, std::size_t texts) {
    for (std::size_t s = 0; s < count; ++s) {
      account::Account a = bench::stranger("Newcomer " + std::to_string(s), *directory, *code);
      for (std::size_t t = 0; t < texts; ++t)
        for (const account::Delivery& d : bench::write(a, id, "let me in " + std::to_string(t)))
          put(kNewcomers, d);
    }
  }

  // Passes until three in a row acknowledge nothing, at most 60; how many it took.
  std::size_t settle() {
    std::size_t passes = 0;
    for (std::size_t quiet = 0; quiet < 3 && passes < 60; ++passes)
      quiet = pass(*client).acknowledged == 0 ? quiet + 1 : 0;
    return passes;
  }

  void restart() {
    client.reset();
    client.emplace(must(client::Client::open(file, std::nullopt, key, agent)));
  }
};

// Passes with nothing new arriving.
struct Passes {
  std::vector<double> bytes, apply_ms;
  Pass last;

  Passes(Alice& alice, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      last = pass(*alice.client);
      bytes.push_back(double(last.bytes));
      apply_ms.push_back(last.apply_ms);
    }
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_fetched_bytes"] = bench::median(bytes);
    state.counters[name + "_fetched_max_bytes"] = bench::most(bytes);
    state.counters[name + "_apply_median_ms"] = bench::median(apply_ms);
    state.counters[name + "_apply_max_ms"] = bench::most(apply_ms);
  }
};

double kib(double bytes) {
  return bytes / 1024;
}

void BM_LeftOnTheServer(benchmark::State& state) {
  const std::size_t requests = bench::work<std::size_t>(account::kMaxRequests, 3),
                    contact_bytes = bench::work<std::size_t>(3, 1) * 1024 * 1024,
                    unrecognised = bench::work<std::size_t>(384, 16),
                    newcomers = bench::work<std::size_t>(150, 4),
                    passes = bench::work<std::size_t>(30, 3),
                    after_restart = bench::work<std::size_t>(5, 2);
  Alice alice(requests);
  for (auto _ : state) {
    const Passes empty(alice, passes);
    alice.restart();
    const Passes empty_restart(alice, after_restart);
    const double empty_file = double(fs::file_size(alice.file));

    alice.put_unopenable(contact_bytes);
    alice.put_unrecognised(unrecognised);
    alice.put_newcomers(newcomers, 3);
    state.counters["put_MiB"] = double(alice.put_bytes) / (1024 * 1024);
    state.counters["settle_passes"] = double(alice.settle());
    const Passes full(alice, passes);
    alice.restart();
    const Passes full_restart(alice, after_restart);

    empty.report(state, "empty");
    empty_restart.report(state, "empty_restart");
    full.report(state, "full");
    full_restart.report(state, "full_restart");
    // What stays on the server, by whom it was left.
    double items[kSenders] = {}, bytes[kSenders] = {};
    for (const client::Listed& fetched : full.last.fetched)
      for (const mailbox::Item& item : fetched.items)
        if (const auto who = alice.left.find(kdf::sha256(item.blob)); who != alice.left.end()) {
          ++items[who->second];
          bytes[who->second] += double(item.blob.size());
        }
    for (int who = 0; who < kSenders; ++who) {
      state.counters[std::string("left_") + kSenderNames[who] + "_items"] = items[who];
      state.counters[std::string("left_") + kSenderNames[who] + "_KiB"] = kib(bytes[who]);
    }
    state.counters["empty_account_KiB"] = kib(empty_file);
    state.counters["full_account_KiB"] = kib(double(fs::file_size(alice.file)));
  }
}
BENCHMARK(BM_LeftOnTheServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
