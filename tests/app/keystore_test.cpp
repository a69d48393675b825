// The key-store entry against gnome-keyring on the private bus, and the cases it cannot produce
// on demand (prompts, items that stay locked, no default collection) against the scripted
// Secret Service.
#include "app/keystore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <vector>

#include "core/text.hpp"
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

std::string tool_lookup() {
  std::string out;
  FILE* p = ::popen(("secret-tool lookup " + kEntry).c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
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

// The scripted Secret Service: an item locked behind a prompt, and what the prompt does.
class Scripted : public AppTest {
 protected:
  void SetUp() override {
    QM_NEEDS_BUS("scripted");
    AppTest::SetUp();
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

}  // namespace
}  // namespace qm::app::test
