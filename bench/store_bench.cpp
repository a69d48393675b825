// Saving (seal + atomic write) and opening (read + open) an account with 10,000 stored messages
// in two conversations with live sessions, under a 32-byte key (no Argon2id).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "account/account.hpp"
#include "account/store.hpp"
#include "protocol/clock.hpp"

namespace {

namespace fs = std::filesystem;
using qm::account::Account;

constexpr int kContacts = 2;
constexpr int kMessagesEach = 5000;

Account full_account() {
  Account me = Account::create("Bench", "https://mail.example");
  for (int c = 0; c < kContacts; ++c) {
    Account peer = Account::create("Peer " + std::to_string(c), "https://mail.example");
    auto publish = peer.invite_publish(qm::clock::now_unix());
    const std::string id =
        me.add_contact(peer.invite_code(), publish->one_time.front(), std::nullopt).value();
    me.prepare_text(id, "hello").value();  // opens the session
    auto& contact = me.contacts.at(id);
    for (int i = 0; i < kMessagesEach; ++i) {
      qm::account::Message m;
      m.id[0] = static_cast<std::uint8_t>(c);
      m.id[1] = static_cast<std::uint8_t>(i >> 8);
      m.id[2] = static_cast<std::uint8_t>(i);
      m.from_me = i % 2 == 0;
      m.text = "message number " + std::to_string(i) + ", about as long as a chat line is";
      m.ts = 1700000000000 + static_cast<std::uint64_t>(i) * 1000;
      me.append_message(contact, std::move(m));
    }
  }
  return me;
}

struct Fixture {
  qm::secret::Array<32> raw;
  qm::store::SealKey key = qm::store::SealKey::key(raw);
  Account account = full_account();
  fs::path dir;
  fs::path path;

  Fixture() {
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = dir / "account.qmst";
    save();
  }
  ~Fixture() { fs::remove_all(dir); }

  void save() {
    if (!qm::store::write_atomic(path, account.seal(key).value()).ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AccountSave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.save();
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(f.path));
}

void BM_AccountOpen(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::ifstream in(f.path, std::ios::binary);
    const qm::Bytes file{std::istreambuf_iterator<char>(in), {}};
    auto opened = Account::open(file, f.key);
    if (!opened.ok()) std::abort();
    benchmark::DoNotOptimize(opened->contacts.size());
  }
}

BENCHMARK(BM_AccountSave)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_AccountOpen)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
