// The account lifecycle through the dispatcher, over gnome-keyring on the private bus: status,
// create, restore and recovery, their failure table, and the lock poisoned by a fatal failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "account/store.hpp"
#include "app/keystore.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/app/app_support.hpp"
#include "tests/support/fakes.hpp"

namespace qm::app::test {
namespace {

constexpr const char* kNone = R"({"state":"none","error":null})";
constexpr const char* kReady = R"({"state":"ready","error":null})";

// The answer of a command whose result is a JSON string: the string; else the answer shown.
std::string string_of(const Answer& a) {
  if (a.kind != Answer::Kind::Json) return shown(a);
  const auto j = nlohmann::json::parse(a.text);
  return j.is_string() ? j.get<std::string>() : a.text;
}

std::string create_args(const std::string& name, const std::string& mailbox = "null") {
  return R"({"name":)" + nlohmann::json(name).dump() + R"(,"mailbox":)" + mailbox +
         R"(,"passphrase":"ignored"})";
}

std::string restore_args(ByteView backup, const std::string& recovery) {
  return R"({"backup":)" + byte_array(backup) + R"(,"recovery":)" +
         nlohmann::json(recovery).dump() + "}";
}

// The open account's name and mailbox, read under the lock.
std::pair<std::string, std::string> profile(App& app) {
  auto held = app.open();
  if (!held.ok()) return {held.error(), ""};
  const account::Account& a = held->client().account();
  return {a.name, a.mailbox};
}

std::string stored_hex() {
  const auto key = keystore::stored_key();
  if (!key.ok()) return key.error();
  return key.value() ? text::hex(key.value()->view()) : "absent";
}

std::string hex_of_recovery(const std::string& recovery) {
  auto key = store::parse_recovery_key(recovery);
  return key.ok() ? text::hex(key.value().view()) : "not a key";
}

class Lifecycle : public AppTest {
 protected:
  void SetUp() override {
    QM_NEEDS_BUS("keyring");
    AppTest::SetUp();
  }

  // An account created by another App (another machine, say): its recovery key and a backup.
  struct Made {
    std::string recovery;
    Bytes backup;
  };
  Made elsewhere(const std::string& where, const std::string& name) {
    App other(settings(where));
    Made made{string_of(dispatch(other, "create", json(create_args(name)))), {}};
    made.backup = read_bytes(account(where));
    return made;
  }
};

TEST_F(Lifecycle, CreateThenStatusAndRecoveryShowTheSameKey) {
  EXPECT_EQ(text("status"), kNone);
  EXPECT_FALSE(fs::exists(account().parent_path()));  // nothing created, key store untouched
  EXPECT_EQ(stored_hex(), "absent");
  EXPECT_EQ(text("recovery"), "error: no account is open");

  const std::string recovery = string_of(call("create", create_args(" \tAlice\u2003 ")));
  ASSERT_EQ(recovery.size(), 64u) << recovery;
  EXPECT_EQ(stored_hex(), hex_of_recovery(recovery));  // the key store holds lowercase hex
  EXPECT_EQ(text("status"), kReady);
  EXPECT_EQ(string_of(call("recovery")), recovery);
  EXPECT_EQ(profile(*app), std::make_pair(std::string("Alice"), std::string(kDefaultMailbox)));

  // A second account cannot be made over it.
  EXPECT_EQ(text("create", create_args("Bob")), "error: an account already exists here");
  EXPECT_EQ(string_of(call("recovery")), recovery);

  // A second App (another window) finds the account busy; after the key vanished, a fresh start
  // finds it locked, while the open one stays ready without asking the key store.
  App other(settings());
  EXPECT_EQ(shown(dispatch(other, "status", json(""))), R"({"state":"busy","error":null})");
  ASSERT_EQ(sh("secret-tool clear " + kEntry), 0);
  EXPECT_EQ(text("status"), kReady);
  EXPECT_EQ(text("recovery"), "error: key missing");
  app.reset();
  EXPECT_EQ(
      shown(dispatch(other, "status", json(""))),
      R"({"state":"locked","error":"the key for this account is not in the system key store"})");
  EXPECT_TRUE(fs::exists(account()));
}

// A link at the account path is followed, as create follows it: one that leads to no file is
// no account, and create writes the file it leads to and leaves the link.
TEST_F(Lifecycle, StatusFollowsALinkAtTheAccountPath) {
  fs::create_directories(account().parent_path());
  { std::ofstream(dir / "plain") << "not a directory"; }
  struct Case {
    std::string what;
    fs::path target;
  };
  const Case cases[] = {
      {"a dangling link", dir / "missing"},
      {"a link to itself", account()},
      {"a link through a file", dir / "plain" / kAccountFile},
  };
  for (const Case& c : cases) {
    fs::remove(account());
    fs::create_symlink(c.target, account());
    EXPECT_EQ(text("status"), kNone) << c.what;
  }

  fs::remove(account());
  fs::create_symlink(dir / "missing", account());
  ASSERT_EQ(call("create", create_args("Alice")).kind, Answer::Kind::Json);
  EXPECT_TRUE(fs::is_symlink(account()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "missing")));
  app.reset();
  app.emplace(settings());
  EXPECT_EQ(text("status"), kReady);

  // A link to an account file elsewhere opens that account.
  const fs::path moved = dir / "moved.quenmarrow";
  app.reset();
  fs::remove(account());
  fs::rename(dir / "missing", moved);
  fs::create_symlink(moved, account());
  app.emplace(settings());
  EXPECT_EQ(text("status"), kReady);
  EXPECT_EQ(profile(*app).first, "Alice");
}

// Through a link at the account path the account lives in the file that the link leads to: a
// save replaces that file, a restore moves it aside beside itself and puts the backup in its
// place, and the link stays throughout.
TEST_F(Lifecycle, SavesAndRestoresKeepALinkAtTheAccountPath) {
  const auto [alice_key, backup] = elsewhere("alice", "Alice");
  ASSERT_EQ(call("create", create_args("Bob")).kind, Answer::Kind::Json);
  app.reset();
  const fs::path kept = dir / "kept";
  fs::create_directories(kept);
  const fs::path target = kept / "mine.quenmarrow";
  fs::rename(account(), target);
  fs::create_symlink(target, account());
  auto name_in = [](const fs::path& file, const std::string& recovery) {
    auto opened = account::Account::open(
        read_bytes(file), store::SealKey::key(store::parse_recovery_key(recovery).value()));
    return opened.ok() ? opened->name : opened.error().display();
  };
  app.emplace(settings());
  EXPECT_EQ(text("status"), kReady);
  const std::string bob_key = string_of(call("recovery"));

  const nlohmann::json profile_args = {{"name", "Robert"}, {"mailbox", profile(*app).second}};
  ASSERT_EQ(text("set_profile", profile_args.dump()), "null");
  EXPECT_TRUE(fs::is_symlink(account()));
  EXPECT_EQ(name_in(target, bob_key), "Robert");
  const Bytes robert = read_bytes(target);

  ASSERT_EQ(text("restore", restore_args(backup, alice_key)), "null");
  EXPECT_TRUE(fs::is_symlink(account()));
  EXPECT_EQ(fs::read_symlink(account()), target);
  EXPECT_EQ(name_in(target, alice_key), "Alice");
  std::vector<fs::path> aside;
  for (const fs::path& folder : {kept, account().parent_path()})
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".replaced-") != std::string::npos)
        aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].parent_path(), kept);
  EXPECT_EQ(aside[0].filename().string().rfind("mine.replaced-", 0), 0u);
  EXPECT_EQ(read_bytes(aside[0]), robert);
}

TEST_F(Lifecycle, CreateNamesAndMailboxes) {
  struct Case {
    std::string name, mailbox, expected_name, expected_mailbox;
  };
  const Case cases[] = {
      {"  Ann  ", "null", "Ann", kDefaultMailbox},
      {"Ann", R"("")", "Ann", kDefaultMailbox},
      {"Ann", R"(" \t ")", "Ann", kDefaultMailbox},
      {"Ann", R"(" https://mail.example ")", "Ann", "https://mail.example"},
  };
  int n = 0;
  for (const Case& c : cases) {
    sh("secret-tool clear " + kEntry);
    App each(settings("case" + std::to_string(n++)));
    const Answer a = dispatch(each, "create", json(create_args(c.name, c.mailbox)));
    ASSERT_EQ(a.kind, Answer::Kind::Json) << shown(a);
    EXPECT_EQ(profile(each), std::make_pair(c.expected_name, c.expected_mailbox));
  }
  // Without "mailbox" at all, as with null.
  App absent(settings("absent"));
  ASSERT_EQ(dispatch(absent, "create", json(R"({"name":"Ann"})")).kind, Answer::Kind::Json);
  EXPECT_EQ(profile(absent).second, kDefaultMailbox);

  // A blank name draws no key and makes no directory.
  App blank(settings("blank"));
  EXPECT_EQ(shown(dispatch(blank, "create", json(create_args(" \u00a0\n")))),
            "error: pick a name your contacts will see");
  EXPECT_FALSE(fs::exists(dir / "blank"));

  // An address that the transport never sends to makes no account, no directory and no key.
  sh("secret-tool clear " + kEntry);
  for (const char* mailbox : {R"("http://mail.example")", R"(" ws://mail.example")",
                              R"("mail.example")", R"("https:/mail.example")"}) {
    App refused(settings("refused"));
    EXPECT_EQ(shown(dispatch(refused, "create", json(create_args("Ann", mailbox)))),
              "error: the mailbox address must start with https://")
        << mailbox;
    EXPECT_FALSE(fs::exists(dir / "refused"));
  }
  EXPECT_NE(sh("secret-tool lookup " + kEntry + " >/dev/null"), 0);
}

TEST_F(Lifecycle, RestoreBringsAnotherAccountBackAndKeepsTheOneItReplaced) {
  // Alice's account elsewhere, and her backup: a copy of her file.
  const auto [alice_key, backup] = elsewhere("alice", "Alice");

  ASSERT_EQ(call("create", create_args("Bob")).kind, Answer::Kind::Json);
  const Bytes bob_file = read_bytes(account());

  // A wrong or invalid key changes nothing: the open account stays open.
  const std::string stranger_key = elsewhere("stranger", "Eve").recovery;
  EXPECT_EQ(text("restore", restore_args(backup, stranger_key)),
            "error: that recovery key does not open this backup");
  EXPECT_EQ(text("restore", restore_args(backup, "not a key")),
            "error: storage error: that recovery key is not valid; check for typos");
  EXPECT_EQ(text("restore", restore_args(Bytes{1, 2, 3}, alice_key)),
            "error: that recovery key does not open this backup");
  EXPECT_EQ(profile(*app).first, "Bob");
  EXPECT_EQ(read_bytes(account()), bob_file);

  // Lower case, blanks and extra dashes count for nothing.
  std::string typed;
  for (char c : alice_key) typed += c == '-' ? std::string(" --") : std::string(1, std::tolower(c));
  EXPECT_EQ(text("restore", restore_args(backup, typed)), "null");
  EXPECT_EQ(text("status"), kReady);
  EXPECT_EQ(profile(*app).first, "Alice");
  EXPECT_EQ(string_of(call("recovery")), alice_key);

  // The earlier file, named by the second of the restore.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(account().parent_path()))
    if (e.path().filename().string().rfind("account.replaced-", 0) == 0) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_bytes(kept[0]), bob_file);
}

TEST_F(Lifecycle, TwoRestoresInOneSecondKeepBothEarlierFiles) {
  const auto [key, backup] = elsewhere("source", "Src");
  ASSERT_EQ(call("create", create_args("First")).kind, Answer::Kind::Json);
  const Bytes first = read_bytes(account());

  const qm::test::ScopedClock clock(1700000000000);
  ASSERT_EQ(text("restore", restore_args(backup, key)), "null");
  const Bytes second = read_bytes(account());
  ASSERT_EQ(text("restore", restore_args(backup, key)), "null");
  ASSERT_EQ(text("restore", restore_args(backup, key)), "null");
  const fs::path data = account().parent_path();
  EXPECT_EQ(read_bytes(data / "account.replaced-1700000000"), first);
  EXPECT_EQ(read_bytes(data / "account.replaced-1700000000-2"), second);
  EXPECT_TRUE(fs::exists(data / "account.replaced-1700000000-3"));
  EXPECT_EQ(text("status"), kReady);
}

TEST_F(Lifecycle, AFatalFailureUnderTheLockPoisonsItForGood) {
  const std::string key = string_of(call("create", create_args("Alice")));
  const Bytes backup = read_bytes(account());
  {
    // Sealing the restored account draws random bytes under the lock.
    const qm::test::ScopedRandom broken([](std::uint8_t*, std::size_t) { return false; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(text("restore", restore_args(backup, key)), "error: OS RNG failure");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OS RNG failure\n");
  }
  EXPECT_EQ(text("recovery"), "error: poisoned lock: another task failed inside");
  EXPECT_EQ(text("restore", restore_args(backup, key)),
            "error: poisoned lock: another task failed inside");
  // The failed restore saved nothing at the account path; create writes its file and stores
  // its key before it meets the poisoned lock, and leaves both.
  ASSERT_FALSE(fs::exists(account()));
  EXPECT_EQ(text("create", create_args("Again")),
            "error: poisoned lock: another task failed inside");
  EXPECT_TRUE(fs::exists(account()));
  EXPECT_NE(stored_hex(), hex_of_recovery(key));
  EXPECT_EQ(stored_hex().size(), 64u);

  // status ends fatally: its call is rejected, and the process goes on.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(text("status"), "error: lock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lock\n");
  EXPECT_EQ(text("recovery"), "error: poisoned lock: another task failed inside");
  EXPECT_EQ(text("lock"), "error: Command lock not found");
}

// Without any Secret Service: reading reports the account locked, a write undoes create.
class NoProvider : public AppTest {
 protected:
  void SetUp() override {
    QM_NEEDS_BUS("empty");
    AppTest::SetUp();
  }
};

constexpr const char* kNoProvider =
    "Platform secure storage failure: No DBus session or Secret Service provider found";

TEST_F(NoProvider, KeyStoreFailuresFollowTheFailureTable) {
  EXPECT_EQ(keystore::stored_key().error(),
            std::string("could not read the system key store: ") + kNoProvider);

  // create: the file it wrote is deleted again, so the next status finds none.
  EXPECT_EQ(text("create", create_args("Alice")),
            std::string("error: could not save to the system key store: ") + kNoProvider);
  EXPECT_FALSE(fs::exists(account()));
  EXPECT_EQ(text("status"), kNone);
  // Through a link, the file that it leads to is deleted again, and the link stays.
  fs::create_symlink(dir / "linked.quenmarrow", account());
  EXPECT_EQ(text("create", create_args("Alice")),
            std::string("error: could not save to the system key store: ") + kNoProvider);
  EXPECT_TRUE(fs::is_symlink(account()));
  EXPECT_FALSE(fs::exists(dir / "linked.quenmarrow"));
  fs::remove(account());

  // restore: the restored file stays, the earlier one beside it, the slot empty.
  const secret::Array<32> key(rng::random_array<32>());
  {
    auto made = client::Client::create(dir / "backup.quenmarrow", std::nullopt, key, "Bak",
                                       kDefaultMailbox);
    ASSERT_TRUE(made.ok()) << made.error().display();
  }
  const Bytes backup = read_bytes(dir / "backup.quenmarrow");
  fs::create_directories(account().parent_path());
  { std::ofstream(account()) << "an earlier file"; }
  EXPECT_EQ(text("restore", restore_args(backup, store::recovery_key(key))),
            std::string("error: could not save to the system key store: ") + kNoProvider);
  EXPECT_TRUE(fs::exists(account()));
  EXPECT_NE(read_bytes(account()), backup);  // sealed anew, under the same key
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(account().parent_path()))
    kept += e.path().filename().string().rfind("account.replaced-", 0) == 0;
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(text("recovery"), "error: no account is open");
  EXPECT_EQ(text("status"),
            std::string(R"({"state":"locked","error":"could not read the system key store: )") +
                kNoProvider + "\"}");
}

}  // namespace
}  // namespace qm::app::test
