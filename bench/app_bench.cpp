// The command layer: what the dispatcher adds to a call (argument decoding and the answer's
// JSON), and the peak memory of a restore whose 20 MiB backup arrives as a JSON number array.
//
// Run it outside a desktop session or under tests/app/with_bus: it never reaches the user's key
// store (without the wrapper's private bus it drops the session bus address, so the restore's
// last step, the key-store write, fails after all the work that is measured).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "account/account.hpp"
#include "account/store.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "bench/peak_memory.hpp"
#include "bench/smoke.hpp"
#include "protocol/rng.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;

const std::size_t kBackupSize = bench::work<std::size_t>(20 * 1024 * 1024, 2 * 1024 * 1024);

// Keeps the user's own key store out of reach.
void private_bus_only() {
  if (!std::getenv("QM_TEST_BUS")) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  }
}

fs::path temp_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

app::Args json(const std::string& text) {
  app::Args a;
  a.body.assign(text.begin(), text.end());
  return a;
}

// `status` of an open account: the lock, and a view written as JSON.
void BM_DispatchStatus(benchmark::State& state) {
  private_bus_only();
  const fs::path dir = temp_dir("qm-app-bench-status-");
  app::App app(app::Settings{dir / app::kAccountFile, {}});
  {
    auto made = client::Client::create(dir / app::kAccountFile, std::nullopt,
                                       secret::Array<32>(rng::random_array<32>()), "Bench",
                                       app::kDefaultMailbox);
    if (!made.ok()) state.SkipWithError(made.error().display().c_str());
    app.lock().value().slot().emplace(std::move(made).value());
  }
  const app::Args none = json("");
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(app, "status", none));
  fs::remove_all(dir);
}
BENCHMARK(BM_DispatchStatus);

// `create` refused at its first step: two keyed arguments decoded from a page-sized object
// (with the ignored passphrase) and the error answered.
void BM_DispatchCreateArguments(benchmark::State& state) {
  const fs::path dir = temp_dir("qm-app-bench-create-");
  app::App app(app::Settings{dir / app::kAccountFile, {}});
  const app::Args args = json(R"({"name":"  \t ","mailbox":")" + std::string(200, 'm') +
                              R"(","passphrase":")" + std::string(64, 'p') + R"("})");
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(app, "create", args));
  fs::remove_all(dir);
}
BENCHMARK(BM_DispatchCreateArguments);

// An account whose sealed file is about 20 MiB: four contacts with full histories.
Bytes large_backup(const secret::Array<32>& key) {
  account::Account a = account::Account::create("Big", app::kDefaultMailbox);
  const std::size_t per_message = kBackupSize / (4 * account::kMaxHistory);
  for (int c = 0; c < 4; ++c) {
    account::Account other = account::Account::create("Other", app::kDefaultMailbox);
    account::Contact contact;
    contact.identity = other.identity.public_identity;
    contact.name = "Contact " + std::to_string(c);
    for (std::size_t m = 0; m < account::kMaxHistory; ++m) {
      account::Message msg;
      msg.id[0] = static_cast<std::uint8_t>(m);
      msg.text = std::string(per_message - 40, static_cast<char>('a' + m % 26));
      msg.ts = 1700000000000 + m;
      contact.messages.push_back(std::move(msg));
    }
    a.contacts.emplace(std::string(64, static_cast<char>('0' + c)), std::move(contact));
  }
  return a.seal(store::SealKey::key(key)).value();
}

// The peak of memory held during one `restore`, beyond what was held before it (the JSON text of
// the arguments, which the caller owns, is counted in "args_text_ratio").
void BM_RestorePeakMemory(benchmark::State& state) {
  private_bus_only();
  const fs::path dir = temp_dir("qm-app-bench-restore-");
  const secret::Array<32> key(rng::random_array<32>());
  std::string args;
  std::size_t backup_size = 0;
  {
    const Bytes backup = large_backup(key);
    backup_size = backup.size();
    args = R"({"recovery":")" + store::recovery_key(key) + R"(","backup":[)";
    for (std::size_t i = 0; i < backup.size(); ++i) {
      if (i) args += ',';
      args += std::to_string(backup[i]);
    }
    args += "]}";
  }
  const app::Args call = json(args);
  args = std::string();
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "data");
    app::App app(app::Settings{dir / "data" / app::kAccountFile, {}});
    const std::size_t before = bench::memory::start();
    state.ResumeTiming();
    const app::Answer answer = app::dispatch(app, "restore", call);
    state.PauseTiming();
    ratio = double(bench::memory::peak.load() - before) / double(backup_size);
    if (answer.kind == app::Answer::Kind::Error &&
        answer.text.rfind("could not save to the system key store", 0) != 0)
      state.SkipWithError(answer.text.c_str());
    state.ResumeTiming();
  }
  state.counters["backup_MiB"] = double(backup_size) / (1024 * 1024);
  state.counters["peak_ratio"] = ratio;
  state.counters["args_text_ratio"] = double(call.body.size()) / double(backup_size);
  fs::remove_all(dir);
}
BENCHMARK(BM_RestorePeakMemory)->Iterations(bench::work(3, 1))->Unit(benchmark::kMillisecond);

}  // namespace
