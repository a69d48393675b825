// The open-account client against the test mailbox server on 127.0.0.1 (HTTPS with the hybrid
// group): the latency of one sent text and the time of synchronisations that apply 1,000
// envelopes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/rng.hpp"
#include "core/text.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "tests/mailbox/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

template <class T>
T must(client::Result<T> r) {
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

  // One whole synchronisation; the number of envelopes it applied.
  static std::size_t sync(client::Client& c) {
    const client::SyncPlan plan = c.sync_plan();
    const client::Applied applied = must(c.sync_apply(plan, must(plan.fetch())));
    if (!plan.ack(applied.acks).ok()) throw std::runtime_error("ack");
    std::size_t n = 0;
    for (const auto& ids : applied.acks) n += ids.size();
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
BENCHMARK(BM_Client_SendText)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 envelopes from Alice waiting in Bob's inbox, applied by whole synchronisations. One
// fetch answer stays below 10 MiB, which holds about 470 padded envelopes, so the inbox is
// filled and read in pages of 400.
void BM_Client_Sync1000(benchmark::State& state) {
  World& w = world();
  constexpr std::size_t kTotal = 1000, kPage = 400;
  for (auto _ : state) {
    double seconds = 0;
    std::size_t applied = 0;
    for (std::size_t done = 0; done < kTotal; done += kPage) {
      state.PauseTiming();
      for (std::size_t i = done; i < std::min(kTotal, done + kPage); ++i)
        World::send(*w.alice, w.bob_id, "queued message " + std::to_string(i));
      state.ResumeTiming();
      const auto t0 = Clock::now();
      applied += World::sync(*w.bob);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (applied != kTotal) state.SkipWithError("not every envelope was applied");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Client_Sync1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The apply step alone for 1,000 envelopes fetched at once: decrypting, storing the messages,
// and the one save before anything is acknowledged.
void BM_Client_Apply1000(benchmark::State& state) {
  World& w = world();
  constexpr std::size_t kTotal = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    client::Fetched fetched(1);
    for (std::size_t i = 0; i < kTotal; ++i) {
      client::Outgoing out = must(w.alice->send_prepare(w.bob_id, "message " + std::to_string(i)));
      for (auto& d : out.deliveries) fetched[0].push_back({i, std::move(d.envelope)});
    }
    const client::SyncPlan plan = w.bob->sync_plan();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const client::Applied applied = must(w.bob->sync_apply(plan, fetched));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (applied.events.size() != kTotal) state.SkipWithError("not every envelope was applied");
  }
}
BENCHMARK(BM_Client_Apply1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
