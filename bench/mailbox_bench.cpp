// Reading fetch answers, and what a synchronisation holds in memory when a server answers with
// hostile bodies. Goals: a 10 MiB answer of valid items read in at most 100 ms; a 17-key
// synchronisation (fetch, apply, acknowledge) against 10 MiB hostile answers at a peak of at
// most 400 MB resident.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "account/account.hpp"
#include "net/client.hpp"
#include "net/mailbox.hpp"
#include "protocol/clock.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/support/https_endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLong = http::kAnswerLimit - 1;  // as long as an answer may be

// `open`, then `unit` as often as fits in `kLong` bytes with `close`, the last comma dropped.
std::string repeated(std::string_view open, std::string_view unit, std::string_view close) {
  std::string s(open);
  s.reserve(kLong);
  while (s.size() + unit.size() + close.size() <= kLong) s += unit;
  if (s.back() == ',') s.pop_back();
  return s += close;
}

// Envelope-sized items (16 KiB padded envelopes, as the client sends them).
std::string envelopes() {
  std::string s = R"({"items":[)";
  const std::string blob = text::base64(Bytes(16'384, 0x5a));
  for (std::size_t id = 1; s.size() + blob.size() + 40 < kLong; ++id)
    s += (id > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(id) + ",\"blob\":\"" + blob + "\"}";
  return s += "]}";
}

// Small valid items: the most items an answer can hold, each with a blob to allocate.
std::string small_items() {
  std::string s = R"({"items":[)";
  for (std::size_t id = 1; s.size() + 40 < kLong; ++id)
    s += (id > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(id) + ",\"blob\":\"AAE=\"}";
  return s += "]}";
}

// One item among 10 MiB of nested members the client does not read.
std::string ignored_members() {
  return repeated(R"({"items":[{"id":1,"blob":"AA==","x":[)",
                  R"({"a":[[{"b":[0,true,null,"s",{"c":{}}]}],-1.5e3]},)", R"(]}],"y":{}})");
}

void read(benchmark::State& state, const std::string& answer) {
  std::size_t items = 0;
  for (auto _ : state) {
    const auto r = mailbox::read_items(answer);
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
    items = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.counters["items"] = static_cast<double>(items);
}

void BM_ReadItems_Envelopes(benchmark::State& state) {
  static const std::string answer = envelopes();
  read(state, answer);
}
BENCHMARK(BM_ReadItems_Envelopes)->Unit(benchmark::kMillisecond);

void BM_ReadItems_SmallItems(benchmark::State& state) {
  static const std::string answer = small_items();
  read(state, answer);
}
BENCHMARK(BM_ReadItems_SmallItems)->Unit(benchmark::kMillisecond);

void BM_ReadItems_IgnoredMembers(benchmark::State& state) {
  static const std::string answer = ignored_members();
  read(state, answer);
}
BENCHMARK(BM_ReadItems_IgnoredMembers)->Unit(benchmark::kMillisecond);

// The base64 part of reading the envelope answer, alone.
void BM_Base64_Envelopes(benchmark::State& state) {
  const std::string blob = text::base64(Bytes(16'384, 0x5a));
  const std::size_t count = kLong / (blob.size() + 24);
  Bytes out;
  for (auto _ : state)
    for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(text::unbase64(blob, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * blob.size()));
}
BENCHMARK(BM_Base64_Envelopes)->Unit(benchmark::kMillisecond);

// ---- a whole synchronisation against a hostile endpoint, in a child process of its own -------

struct Measured {
  double before_mb = 0, peak_mb = 0, seconds = 0;
  char error[200] = {};
};

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Runs `run` in a fresh child, so that the peak it reports is that run's alone.
Measured in_child(const std::function<std::string()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    m.before_mb = rss_mb();
    const auto t0 = Clock::now();
    std::string error;
    try {
      error = run();
    } catch (const std::exception& e) {
      error = e.what();
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    m.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
    error.copy(m.error, sizeof m.error - 1);
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  const bool got = ::read(fds[0], &m, sizeof m) == sizeof m;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) throw std::runtime_error("the child reported nothing");
  return m;
}

// An account that last synchronised a month ago, so that its plan reads all 17 inbox keys, on
// an endpoint that answers every fetch with `answer` and every other request with an empty 200.
std::string synchronise(const test::Reply& answer) {
  test::Endpoint endpoint({.record = false});
  endpoint.answer([&answer](const test::Seen& seen) {
    return seen.target.ends_with("/v1/fetch") ? answer : test::Reply{};
  });
  const fs::path dir = fs::temp_directory_path() / ("qm-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  account::Account account = account::Account::create("Bench", endpoint.base());
  account.synced_day = clock::now_unix() / clock::kSecondsPerDay - 30;
  auto client = client::Client::with(
      dir / "a.quenmarrow", client::StoreKey::of_key(secret::Array<32>(rng::random_array<32>())),
      std::move(account), {endpoint.ca(), std::chrono::seconds(30)});
  if (!client.ok()) return client.error().display();
  const client::SyncPlan plan = client->sync_plan();
  if (plan.keys.size() != 17) return "the plan does not read 17 keys";
  const auto fetched = plan.fetch();
  if (!fetched.ok()) return fetched.error().display();
  const auto applied = client->sync_apply(plan, *fetched);
  if (!applied.ok()) return applied.error().display();
  return plan.ack(applied->acks).empty() ? "" : "an acknowledgement failed";
}

// The answer is made in the child, so that the parent's memory does not count.
// Answers go with their length (argument 0) or in chunks without one (1).
void hostile(benchmark::State& state, std::string (*body)(), int status = 200) {
  Measured m;
  for (auto _ : state) {
    m = in_child([&] {
      test::Reply answer{status, status == 200 ? "OK" : "Service Unavailable"};
      answer.shared_body = std::make_shared<const std::string>(body());
      answer.chunked = state.range(0) == 1;
      return synchronise(answer);
    });
    if (m.error[0] != 0 && status == 200) state.SkipWithError(m.error);
    state.SetIterationTime(m.seconds);
  }
  state.counters["rss_before_MB"] = m.before_mb;
  state.counters["rss_peak_MB"] = m.peak_mb;
}

std::string long_refusal() {
  return repeated("\x1b[2J", "\xe2\x80\xae\r\n", "");
}

void BM_Sync17_SmallItems(benchmark::State& state) {
  hostile(state, small_items);
}
void BM_Sync17_Envelopes(benchmark::State& state) {
  hostile(state, envelopes);
}
void BM_Sync17_IgnoredMembers(benchmark::State& state) {
  hostile(state, ignored_members);
}
void BM_Sync17_RefusedWithLongBodies(benchmark::State& state) {
  hostile(state, long_refusal, 503);
}
#define QM_SYNC17(name) \
  BENCHMARK(name)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond)
QM_SYNC17(BM_Sync17_SmallItems);
QM_SYNC17(BM_Sync17_Envelopes);
QM_SYNC17(BM_Sync17_IgnoredMembers);
QM_SYNC17(BM_Sync17_RefusedWithLongBodies);

}  // namespace
