// The key-store entry against gnome-keyring on the private bus, and the cases it cannot produce
// on demand (prompts, items and collections that stay locked, no default collection, a provider
// that leaves the bus during a prompt) against the scripted Secret Service.
#include "app/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "protocol/text.hpp"
#include "tests/app/app_support.hpp"

namespace qm::app::test {
namespace {

using namespace std::chrono_literals;

secret::Array<32> key_of(std::uint8_t first) {
  secret::Array<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i * 7);
  return k;
}

std::string read() {
  const auto key = keystore::stored_key();
  if (!key.ok()) return key.error();
  return key.value() ? text::hex(key.value()->view()) : "absent";
}

// What a command of the shell tools writes to its standard output. Its status may be its answer
// (secret-tool finds nothing), but it must have ended by itself.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status)) << command << ": wait status " << status;
  return out;
}

std::string tool_lookup() {
  return output_of("secret-tool lookup " + kEntry);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Keyring : public AppTest {
 protected:
  void SetUp() override {
    QM_NEEDS_BUS("keyring");
    AppTest::SetUp();
  }
};

TEST_F(Keyring, StoresLowercaseHexAndReadsItBack) {
  EXPECT_EQ(read(), "absent");
  const secret::Array<32> key = key_of(0xA0);
  ASSERT_TRUE(keystore::store_key(key).ok());
  EXPECT_EQ(tool_lookup(), text::hex(key.view()));
  EXPECT_EQ(read(), text::hex(key.view()));
  // A second write replaces the secret of the same item.
  const secret::Array<32> next = key_of(3);
  ASSERT_TRUE(keystore::store_key(next).ok());
  EXPECT_EQ(read(), text::hex(next.view()));
  // One item, with the three attributes that find it, the client's own, and the label.
  const std::string listing = dir.string() + "/listing";
  ASSERT_EQ(sh("secret-tool search --all " + kEntry + " > " + listing + " 2>&1"), 0);
  std::ifstream in(listing);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("label", 0) == 0 || line.rfind("attribute.", 0) == 0) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "attribute.application = quenmarrow", "attribute.service = app.quenmarrow",
                       "attribute.target = default", "attribute.username = account-key",
                       "label = account-key@app.quenmarrow:default (quenmarrow)"}));
  // Deleted by another program: absent, not an error.
  ASSERT_EQ(sh("secret-tool clear " + kEntry), 0);
  EXPECT_EQ(read(), "absent");
}

TEST_F(Keyring, StoredTextsThatAreNoKey) {
  const std::string hex = text::hex(key_of(1).view());
  struct Case {
    std::string secret, expected;
  };
  const Case cases[] = {
      {upper(hex), hex},
      {hex.substr(0, 62), "bad stored key"},
      {hex.substr(0, 63), "Odd number of digits"},
      {"z" + hex.substr(1), "Invalid character 'z' at position 0"},
      {hex.substr(0, 10) + "'" + hex.substr(11), "Invalid character '\\'' at position 10"},
      {hex.substr(0, 62) + "\xc3\xa9", "Invalid character '\xc3\x83' at position 62"},
      {hex.substr(0, 63) + "\xff",
       "could not read the system key store: Data is not UTF-8 encoded"},
  };
  for (const Case& c : cases) {
    sh("secret-tool clear " + kEntry);
    store_with_tool(c.secret);
    EXPECT_EQ(read(), c.expected) << c.secret;
  }
}

TEST_F(Keyring, TwoMatchingItemsAreRefused) {
  store_with_tool(text::hex(key_of(1).view()), "extra one");
  store_with_tool(text::hex(key_of(2).view()), "extra two");
  const std::string read_text = read();
  EXPECT_EQ(read_text.rfind(
                "could not read the system key store: Entry is matched by 2 credentials: [/", 0),
            0u)
      << read_text;
  const auto written = keystore::store_key(key_of(3));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("could not save to the system key store: Entry is matched by 2 "
                                  "credentials: [/",
                                  0),
            0u)
      << written.error();
}

// gnome-keyring asks its unlock prompt of a desktop prompter, and the private bus has none, so
// it answers every prompt as dismissed: what shows is that reads and writes in a locked default
// collection go through its prompt at all.
TEST_F(Keyring, ALockedCollectionIsAskedToUnlockThroughItsPrompt) {
  const std::string login = "/org/freedesktop/secrets/collection/login";
  const auto lock = [&] {
    ASSERT_EQ(sh("gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
                 "org.freedesktop.Secret.Service.Lock \"['" +
                 login + "']\" >/dev/null"),
              0);
  };
  // With the password that with_bus gave it.
  const auto unlock = [&] {
    sh("/usr/bin/python3 -c \"import dbus; b = dbus.SessionBus(); "
       "root = b.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets'); "
       "session = dbus.Interface(root, 'org.freedesktop.Secret.Service').OpenSession("
       "'plain', dbus.String('', variant_level=1))[1]; "
       "dbus.Interface(root, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')"
       ".UnlockWithMasterPassword('" +
       login + "', (session, b'', b'test', 'text/plain'))\"");
  };
  // The tests after this one find the collection unlocked, whatever this one's outcome.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } const unlocked_at_end{unlock};
  constexpr const char* kDismissed =
      "Couldn't access platform secure storage: Secret Service: unlock prompt was dismissed";

  // No item yet: the first write needs the collection unlocked.
  lock();
  EXPECT_EQ(keystore::store_key(key_of(1)).error(),
            std::string("could not save to the system key store: ") + kDismissed);
  EXPECT_EQ(read(), "absent");

  // A stored item in a locked collection is read through the prompt.
  unlock();
  ASSERT_TRUE(keystore::store_key(key_of(2)).ok());
  lock();
  EXPECT_EQ(read(), std::string("could not read the system key store: ") + kDismissed);
}

// The scripted Secret Service: an item locked behind a prompt, and what the prompt does.
class Scripted : public AppTest {
 protected:
  void SetUp() override {
    QM_NEEDS_BUS("scripted");
    AppTest::SetUp();
  }
  // The prompts that the scripted Secret Service has shown since its last Reset.
  static std::string prompts_shown() {
    return output_of(
        "gdbus call --session --timeout 60 -d org.freedesktop.secrets -o /test -m "
        "test.Control.Shown");
  }
  // The entry's item, locked, with `secret` (GVariant text) as text/plain.
  void add_locked(const std::string& secret, const std::string& type = "text/plain") {
    control("AddItem \"{'service': '" + std::string(kAppId) +
            "', 'username': 'account-key', 'target': 'default'}\" \"b'" + secret + "'\" '" + type +
            "' true");
  }
};

constexpr const char* kReadPrefix = "could not read the system key store: ";

TEST_F(Scripted, PromptsAndLockedItems) {
  const std::string hex = text::hex(key_of(9).view());
  add_locked(hex);
  control("SetPromptMode dismiss");
  EXPECT_EQ(read(), std::string(kReadPrefix) +
                        "Couldn't access platform secure storage: Secret Service: unlock prompt "
                        "was dismissed");
  control("SetPromptMode none");
  EXPECT_EQ(read(), std::string(kReadPrefix) +
                        "Couldn't access platform secure storage: Secret Service: object locked");
  control("SetPromptMode complete");
  EXPECT_EQ(read(), hex);

  control("Reset");
  add_locked(hex, "application/octet-stream");
  EXPECT_EQ(read(), std::string(kReadPrefix) +
                        "Platform secure storage failure: Secrets must have MIME type text/plain");
}

TEST_F(Scripted, WritesIntoTheDefaultCollectionOrSaysThereIsNone) {
  const secret::Array<32> key = key_of(5);
  ASSERT_TRUE(keystore::store_key(key).ok());
  EXPECT_EQ(read(), text::hex(key.view()));
  control("Reset");
  control("SetDefault false");
  EXPECT_EQ(keystore::store_key(key).error(),
            "could not save to the system key store: Couldn't access platform secure storage: "
            "Secret Service: no result found");
}

// `recovery` reads the key store without the lock: while it waits on an unlock prompt, status
// answers at once.
TEST_F(Scripted, ACallWaitingOnThePromptDelaysNoOther) {
  const Answer created = call("create", R"({"name":"Alice"})");
  ASSERT_EQ(created.kind, Answer::Kind::Json) << created.text;
  control("LockAll");
  control("SetPromptMode hold");

  Workers workers(*app);
  std::promise<Answer> recovery_done, status_done;
  workers.submit("recovery", json(""), [&](Answer a) { recovery_done.set_value(std::move(a)); });
  control("WaitForPrompt");  // answers once recovery's prompt is up
  workers.submit("status", json(""), [&](Answer a) { status_done.set_value(std::move(a)); });
  auto status = status_done.get_future();
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(shown(status.get()), R"({"state":"ready","error":null})");

  auto recovery = recovery_done.get_future();
  EXPECT_EQ(recovery.wait_for(0s), std::future_status::timeout);
  control("Release false");
  ASSERT_EQ(recovery.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(recovery.get().text, created.text);
}

// With no item yet, the first write goes into the default collection: a locked one is unlocked
// through its prompt first, and a prompt that does not unlock it fails the write.
TEST_F(Scripted, ALockedCollectionIsUnlockedThroughItsPromptForTheFirstWrite) {
  constexpr const char* kSaveFailed =
      "error: could not save to the system key store: Couldn't access platform secure storage: "
      "Secret Service: ";
  struct Case {
    std::string mode, expected;  // the prompt's behaviour; the failure, or empty for success
  };
  const Case cases[] = {
      {"complete", ""},
      {"dismiss", std::string(kSaveFailed) + "unlock prompt was dismissed"},
      {"none", std::string(kSaveFailed) + "object locked"},
  };
  int n = 0;
  for (const Case& c : cases) {
    control("Reset");
    control("LockCollection");
    control("SetPromptMode " + c.mode);
    App each(settings("case" + std::to_string(n++)));
    const Answer created = dispatch(each, "create", json(R"({"name":"Alice"})"));
    if (c.expected.empty()) {
      ASSERT_EQ(created.kind, Answer::Kind::Json) << shown(created);
      EXPECT_EQ(shown(dispatch(each, "recovery", json(""))), created.text);
      EXPECT_EQ(prompts_shown(), "(uint32 1,)\n");
    } else {
      EXPECT_EQ(shown(created), c.expected) << c.mode;
      // Without its key the new file could never be opened: it is gone again.
      EXPECT_FALSE(fs::exists(account("case" + std::to_string(n - 1)))) << c.mode;
    }
  }
}

// A provider that leaves the bus while a command waits on its prompt ends the wait with the
// missing provider's text, whether the name passes at once to another provider or stays
// unowned for a while; the lock that status held is free again.
TEST_F(Scripted, AProviderLeavingDuringAPromptEndsTheWait) {
  const std::string kGone =
      "Platform secure storage failure: No DBus session or Secret Service provider found";
  struct Case {
    std::string command, how, expected;
  };
  const Case cases[] = {
      {"status", "replace",
       R"({"state":"locked","error":"could not read the system key store: )" + kGone + "\"}"},
      {"status", "vanish",
       R"({"state":"locked","error":"could not read the system key store: )" + kGone + "\"}"},
      {"create", "replace", "error: could not save to the system key store: " + kGone},
      {"create", "vanish", "error: could not save to the system key store: " + kGone},
  };
  for (const Case& c : cases) {
    const std::string what = c.command + " " + c.how;
    control("Reset");
    app.reset();
    fs::remove_all(dir / "main");
    app.emplace(settings());
    // status reads the key of an account that is not open; create writes the first item.
    if (c.command == "status") {
      ASSERT_EQ(call("create", R"({"name":"Alice"})").kind, Answer::Kind::Json) << what;
      app.reset();
      app.emplace(settings());
      control("LockAll");
    } else {
      control("LockCollection");
    }
    control("SetPromptMode hold");

    std::promise<Answer> answered;
    {
      Workers workers(*app);
      workers.submit(c.command, json(c.command == "create" ? R"({"name":"Bob"})" : ""),
                     [&](Answer a) { answered.set_value(std::move(a)); });
      control("WaitForPrompt");
      control("Leave " + c.how);
      auto answer = answered.get_future();
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << what;
      EXPECT_EQ(shown(answer.get()), c.expected) << what;
    }
    EXPECT_EQ(text("recovery"), "error: no account is open") << what;
    if (c.command == "create") {
      EXPECT_FALSE(fs::exists(account())) << what;
    }
    // The next provider serves the next call.
    ASSERT_EQ(sh("gdbus wait --session --timeout 60 org.freedesktop.secrets"), 0) << what;
    control("Reset");
    EXPECT_TRUE(keystore::store_key(key_of(7)).ok()) << what;
    EXPECT_EQ(read(), text::hex(key_of(7).view())) << what;
  }
}

// status holds the lock across its key-store read: calls made while the first waits on the
// unlock prompt find the account open once it is answered, never "busy" (which they would if
// each read the key and opened the file for itself), and the key store is asked only once.
TEST_F(Scripted, ConcurrentStatusCallsWaitForTheFirstAndNeverAnswerBusy) {
  ASSERT_EQ(call("create", R"({"name":"Alice"})").kind, Answer::Kind::Json);
  app.reset();
  app.emplace(settings());  // a fresh start: the account is closed again
  control("LockAll");
  control("SetPromptMode hold");

  constexpr std::size_t kCalls = 4;
  std::promise<Answer> answered[kCalls];
  {
    Workers workers(*app);
    for (std::size_t i = 0; i < kCalls; ++i)
      workers.submit("status", json(""),
                     [&answered, i](Answer a) { answered[i].set_value(std::move(a)); });
    control("WaitForPrompt");
    // Any later prompt would be answered at once: the test never waits on one that it misses.
    control("SetPromptMode complete");
    control("Release false");
    for (std::size_t i = 0; i < kCalls; ++i) {
      auto answer = answered[i].get_future();
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << i;
      EXPECT_EQ(shown(answer.get()), R"({"state":"ready","error":null})") << i;
    }
  }
  EXPECT_EQ(prompts_shown(), "(uint32 1,)\n");
}

}  // namespace
}  // namespace qm::app::test
