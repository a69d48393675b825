// The commands on real accounts, through the dispatcher: the contact list of 200 contacts and a
// history of 5,000 messages (reading the accounts and writing the page's JSON), a 20 MiB file
// sent to the test mailbox server on 127.0.0.1 (wall time, and the peak of memory held beyond
// the request's body), and synchronisations that apply 1,000 queued texts. Then the largest
// account that others can make within the receiving limits: its save and open (the peak of
// memory held beyond the account) and its `contacts` and `messages`.
//
// The server runs as a program of its own (tests/mailbox/main.cpp), so that its memory is not
// counted with the client's. The accounts are installed straight into their Apps: no key store
// is touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "account/account.hpp"
#include "account/store.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "bench/peak_memory.hpp"
#include "bench/smoke.hpp"
#include "net/client.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

app::Args json(const std::string& text) {
  app::Args a;
  a.body.assign(text.begin(), text.end());
  return a;
}

Json must(const app::Answer& a) {
  if (a.kind == app::Answer::Kind::Error) throw std::runtime_error(a.text);
  return a.kind == app::Answer::Kind::Json ? Json::parse(a.text) : Json();
}

fs::path temp_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The test mailbox server as a program: its address and CA, and it ends with this value.
class MailboxProcess {
 public:
  explicit MailboxProcess(const fs::path& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string ca = (dir / "ca.pem").string();
    char* argv[] = {const_cast<char*>(QM_MAILBOX_SERVER), const_cast<char*>(ca.c_str()), nullptr};
    if (::posix_spawn(&pid_, QM_MAILBOX_SERVER, &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn mailbox_server");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const Json started = Json::parse(line);
    url = started["url"];
    std::ifstream pem(started["ca"].get<std::string>());
    this->ca.assign(std::istreambuf_iterator<char>(pem), {});
  }
  ~MailboxProcess() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url, ca;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

void install(app::App& app, client::Result<client::Client> made) {
  if (!made.ok()) throw std::runtime_error(made.error().display());
  app.lock().value().slot().emplace(std::move(made).value());
}

// Alice and Bob, who know each other, on the server program.
struct World {
  fs::path dir = temp_dir("qm-commands-bench-");
  MailboxProcess server{dir};
  http::AgentSettings agent{server.ca, std::chrono::seconds(60)};
  app::App alice{app::Settings{dir / "alice" / app::kAccountFile, agent}};
  app::App bob{app::Settings{dir / "bob" / app::kAccountFile, agent}};
  std::string alice_id, bob_id;

  World() {
    alice_id = make(alice, "Alice");
    bob_id = make(bob, "Bob");
    must(app::dispatch(
        alice, "add_contact",
        json(Json{{"code", must(app::dispatch(bob, "me", json("")))["invite"]}}.dump())));
    must(app::dispatch(alice, "send", json(Json{{"id", bob_id}, {"text", "hello"}}.dump())));
    must(app::dispatch(bob, "sync", json("")));
    must(app::dispatch(bob, "accept", json(Json{{"id", alice_id}}.dump())));
  }
  ~World() { fs::remove_all(dir); }

  std::string make(app::App& app, const char* name) {
    const fs::path path = app.settings().account;
    fs::create_directories(path.parent_path());
    auto made = client::Client::create(
        path, std::nullopt, secret::Array<32>(rng::random_array<32>()), name, server.url, agent);
    const std::string id =
        made.ok() ? made->account().identity.public_identity.contact_id() : std::string();
    install(app, std::move(made));
    return id;
  }
};

World& world() {
  static World w;
  return w;
}

// An account of `contacts` contacts with `history` messages each (every tenth a file message),
// installed in an App without a network.
struct Big {
  fs::path dir = temp_dir("qm-commands-bench-big-");
  app::App app{app::Settings{dir / app::kAccountFile, {}}};
  std::string first;

  Big(std::size_t contacts, std::size_t history) {
    account::Account a = account::Account::create("Big", app::kDefaultMailbox);
    const identity::PublicIdentity other =
        account::Account::create("Other", app::kDefaultMailbox).identity.public_identity;
    file::FilePointer pointer;
    pointer.size = 123456;
    pointer.name = "holiday picture.jpg";
    pointer.mime = "image/jpeg";
    std::uint32_t n = 0;
    for (std::size_t c = 0; c < contacts; ++c) {
      account::Contact contact;
      contact.identity = other;
      contact.name = "Contact number " + std::to_string(c);
      for (std::size_t m = 0; m < history; ++m, ++n) {
        account::Message msg;
        for (int i = 0; i < 4; ++i) msg.id[i] = static_cast<std::uint8_t>(n >> (8 * i));
        msg.from_me = m % 2 == 0;
        msg.text = "a message of a typical length, with a few words in it: " + std::to_string(m);
        msg.ts = 1700000000000 + n;
        if (m % 10 == 9) a.files[msg.id] = pointer;
        contact.messages.push_back(std::move(msg));
      }
      a.contacts.emplace(text::hex(rng::random_array<32>().bytes), std::move(contact));
    }
    first = a.contacts.begin()->first;
    install(app, client::Client::with(
                     dir / app::kAccountFile,
                     client::StoreKey::of_key(secret::Array<32>(rng::random_array<32>())),
                     std::move(a)));
  }
  ~Big() { fs::remove_all(dir); }
};

void BM_DispatchContacts200(benchmark::State& state) {
  Big big(200, 20);
  const app::Args none = json("");
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(big.app, "contacts", none));
  state.counters["contacts"] = double(must(app::dispatch(big.app, "contacts", none)).size());
}
BENCHMARK(BM_DispatchContacts200)->Unit(benchmark::kMillisecond);

void BM_DispatchMessages5000(benchmark::State& state) {
  Big big(1, account::kMaxHistory);
  const app::Args all = json(Json{{"id", big.first}, {"limit", nullptr}}.dump());
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(big.app, "messages", all));
  const app::Answer a = app::dispatch(big.app, "messages", all);
  state.counters["messages"] = double(must(a).size());
  state.counters["answer_KiB"] = double(a.text.size()) / 1024;
}
BENCHMARK(BM_DispatchMessages5000)->Unit(benchmark::kMillisecond);

// One 20 MiB file (random bytes, so nothing is stripped) from Alice to Bob: the upload of its
// sealed chunks, the file message, and the two saves.
void BM_SendFile20MiB(benchmark::State& state) {
  World& w = world();
  constexpr std::size_t kSize = 20 * 1024 * 1024;
  const std::string header =
      Json{{"id", w.bob_id}, {"name", "video.mp4"}, {"mime", "video/mp4"}}.dump();
  app::Args body{app::Args::Form::Raw, Bytes(4 + header.size() + kSize)};
  for (int i = 0; i < 4; ++i) body.body[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
  std::copy(header.begin(), header.end(), body.body.begin() + 4);
  for (std::size_t i = 4 + header.size(); i < body.body.size(); i += 32) {
    const auto r = rng::random_array<32>();
    std::copy_n(r.bytes.begin(), std::min<std::size_t>(32, body.body.size() - i),
                body.body.begin() + i);
  }
  double peak_ratio = 0;
  for (auto _ : state) {
    const std::size_t before = bench::memory::start();
    const auto t0 = Clock::now();
    const app::Answer a = app::dispatch(w.alice, "send_file", body);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (a.kind != app::Answer::Kind::Json) state.SkipWithError(a.text.c_str());
    peak_ratio = std::max(peak_ratio, double(bench::memory::peak.load() - before) / kSize);
  }
  state.counters["peak_beyond_body_x_file"] = peak_ratio;
  state.counters["peak_with_body_x_file"] = peak_ratio + double(body.body.size()) / kSize;
  must(app::dispatch(w.bob, "sync", json("")));  // Bob's inbox left empty
}
BENCHMARK(BM_SendFile20MiB)
    ->Iterations(bench::work(3, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 1,000 texts from Alice waiting for Bob, applied by his synchronisations. The texts are queued
// in batches of 400, the most that one fetch answer of the server holds; each batch is
// synchronised until all of its texts were answered as events.
void BM_Sync1000(benchmark::State& state) {
  World& w = world();
  const std::size_t total = bench::work<std::size_t>(1000, 40),
                    most = bench::work<std::size_t>(400, 16);
  const app::Args none = json("");
  for (auto _ : state) {
    double seconds = 0;
    std::size_t answered = 0, syncs = 0;
    for (std::size_t queued = 0; queued < total;) {
      state.PauseTiming();
      const std::size_t batch = std::min(most, total - queued);
      for (std::size_t i = 0; i < batch; ++i)
        must(app::dispatch(
            w.alice, "send",
            json(Json{{"id", w.bob_id}, {"text", "queued " + std::to_string(i)}}.dump())));
      queued += batch;
      state.ResumeTiming();
      while (answered < queued && syncs < 100) {
        const auto t0 = Clock::now();
        const app::Answer a = app::dispatch(w.bob, "sync", none);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++syncs;
        if (a.kind == app::Answer::Kind::Error) {
          state.SkipWithError(a.text.c_str());
          return;
        }
        answered += must(a).size();
      }
    }
    if (answered != total) state.SkipWithError("not every text was answered");
    state.SetIterationTime(seconds);
    state.counters["syncs"] = double(syncs);
  }
}
BENCHMARK(BM_Sync1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What others could leave in an account within the receiving limits of 0.2.0, which a file it
// wrote still holds until its requests' next text brings them under account::kMaxRequestBytes:
// `requests` requests with full histories of the longest texts, a full holding area (every
// reason's share, eight contacts' shares of items that wait for keys), a full queue of waiting
// newcomers, each with its first message and its newest texts, and one accepted contact, whom the
// user let in, with `history` such texts. Sessions are left out (about 14 KB a contact).
// bench/lock_bench.cpp fills an account through today's receiving.
struct Largest {
  fs::path dir = temp_dir("qm-commands-bench-largest-");
  app::App app{app::Settings{dir / app::kAccountFile, {}}};
  std::string accepted, request;
  std::size_t text_bytes = 0;

  Largest(std::size_t requests, std::size_t history) {
    account::Account a = account::Account::create("Largest", app::kDefaultMailbox);
    const identity::PublicIdentity other =
        account::Account::create("Other", app::kDefaultMailbox).identity.public_identity;
    std::uint32_t n = 0;
    auto contact = [&](account::ContactStatus status, std::size_t messages) {
      account::Contact c;
      c.identity = other;
      c.status = status;
      c.name = "Contact " + std::to_string(n);
      for (std::size_t m = 0; m < messages; ++m, ++n) {
        account::Message msg;
        for (int i = 0; i < 4; ++i) msg.id[i] = static_cast<std::uint8_t>(n >> (8 * i));
        msg.text.assign(account::kMaxTextBytes, static_cast<char>('a' + n % 26));
        msg.ts = 1700000000000 + n;
        c.messages.push_back(std::move(msg));
        text_bytes += account::kMaxTextBytes;
      }
      const std::string id = text::hex(rng::random_array<32>().bytes);
      a.contacts.emplace(id, std::move(c));
      return id;
    };
    for (std::size_t r = 0; r < requests; ++r)
      request = contact(account::ContactStatus::Request, account::kMaxRequestHistory);
    accepted = contact(account::ContactStatus::Accepted, history);
    const std::size_t item = account::kMaxHeldBytes / account::kMaxHeld;
    std::uint32_t tag = 0;
    const auto tagged = [&](std::size_t size) {
      Bytes b(size, 1);
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&tag), sizeof tag, b.begin());
      ++tag;
      return b;
    };
    // A file of 0.3.0 also holds what waited for a session or for room, until it runs out.
    for (const account::Waiting waiting : {account::Waiting::Session, account::Waiting::Room})
      for (std::size_t h = 0; h < account::kMaxHeld; ++h)
        account::hold(a.held, tagged(item), 0, waiting, {}, true);
    for (std::size_t c = 0; c < account::kMaxHeld / account::kMaxHeldForContact; ++c) {
      const std::string id = text::hex(rng::random_array<32>().bytes);
      for (std::size_t h = 0; h < account::kMaxHeldForContact; ++h)
        account::hold(a.held, tagged(item), 0, account::Waiting::Keys, id, true);
    }
    for (std::size_t w = 0; w < account::kMaxNewcomers; ++w) {
      account::Newcomer newcomer{text::hex(rng::random_array<32>().bytes), other, {}, {}, 0};
      const std::size_t each =
          account::kMaxNewcomerBytes / account::kMaxNewcomers / (account::kMaxRequestHistory + 1);
      for (std::size_t t = 0; t <= account::kMaxRequestHistory; ++t)
        newcomer.contents.push_back(tagged(each));
      a.newcomers.push_back(std::move(newcomer));
    }
    install(app, client::Client::with(
                     dir / app::kAccountFile,
                     client::StoreKey::of_key(secret::Array<32>(rng::random_array<32>())),
                     std::move(a)));
  }
  ~Largest() { fs::remove_all(dir); }

  client::Client& client() { return app.lock().value().client(); }
};

Largest& largest(const benchmark::State& state) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Largest>> made;
  auto& slot = made[{state.range(0), state.range(1)}];
  if (!slot)
    slot = std::make_unique<Largest>(std::size_t(state.range(0)), std::size_t(state.range(1)));
  return *slot;
}

constexpr double kMiB = 1024.0 * 1024.0;

// The client keeps its saves' buffer from the save that installed it, so the peak counts what
// a save takes beyond it (bench/lock_bench.cpp prints what it holds).
void BM_LargestSave(benchmark::State& state) {
  Largest& l = largest(state);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = bench::memory::start();
    if (!l.client().save().ok()) state.SkipWithError("save failed");
    peak = std::max(peak, bench::memory::peak.load() - before);
  }
  state.counters["texts_MiB"] = double(l.text_bytes) / kMiB;
  state.counters["file_MiB"] = double(fs::file_size(l.client().path())) / kMiB;
  state.counters["peak_beyond_MiB"] = double(peak) / kMiB;
}

void BM_LargestOpen(benchmark::State& state) {
  Largest& l = largest(state);
  const secret::Array<32> raw;
  const store::SealKey key = store::SealKey::key(raw);
  std::size_t peak = 0;
  for (auto _ : state) {
    // Sealed under a key of its own, so that the open is of the same size and layout.
    const Bytes sealed = l.client().account().seal(key).value();
    const std::size_t before = bench::memory::start();
    auto opened = account::Account::open(sealed, key);
    if (!opened.ok()) state.SkipWithError("open failed");
    peak = std::max(peak, bench::memory::peak.load() - before);
  }
  state.counters["peak_beyond_file_MiB"] = double(peak) / kMiB;
}

void BM_LargestContacts(benchmark::State& state) {
  Largest& l = largest(state);
  const app::Args none = json("");
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(l.app, "contacts", none));
}

// All of the accepted contact's history (the page asks for less), then a request's.
void BM_LargestMessages(benchmark::State& state) {
  Largest& l = largest(state);
  const app::Args all = json(Json{{"id", l.accepted}, {"limit", nullptr}}.dump());
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(l.app, "messages", all));
  state.counters["answer_MiB"] = double(app::dispatch(l.app, "messages", all).text.size()) / kMiB;
}

void BM_LargestRequestMessages(benchmark::State& state) {
  Largest& l = largest(state);
  const app::Args all = json(Json{{"id", l.request}, {"limit", nullptr}}.dump());
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatch(l.app, "messages", all));
}

// The small one is the smoke run's; then what strangers alone can leave, and that with one
// accepted contact who sends the most a history holds: the longest texts up to its bytes. The
// save and the open also for that contact alone.
constexpr std::int64_t kLongestTexts = account::kMaxHistoryBytes / account::kMaxTextBytes;
#define QM_LARGEST(name)                                           \
  BENCHMARK(name)                                                  \
      ->Args({2, 20})                                              \
      ->Args({std::int64_t(account::kMaxRequests), 0})             \
      ->Args({std::int64_t(account::kMaxRequests), kLongestTexts}) \
      ->Unit(benchmark::kMillisecond)
QM_LARGEST(BM_LargestSave)->Args({0, kLongestTexts})->Iterations(3);
QM_LARGEST(BM_LargestOpen)->Args({0, kLongestTexts})->Iterations(3);
QM_LARGEST(BM_LargestContacts);
QM_LARGEST(BM_LargestMessages);
QM_LARGEST(BM_LargestRequestMessages);

}  // namespace
