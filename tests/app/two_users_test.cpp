// Two people on one machine, each a program of its own with its own data directory, key store
// (gnome-keyring on a private bus) and download directory, driven through the dispatcher as the
// page drives it, against the test mailbox server: from creating their accounts to a restored
// backup that carries the conversation on, and two copies of one account, each switched off at
// times, that between them show every text of a contact.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "account/file.hpp"
#include "tests/app/pair.hpp"
#include "tests/app/peer.hpp"

namespace qm::app::test {
namespace {

class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEEDS_BUS("keyring");
    dir = fs::temp_directory_path() / ("qm-two-users-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    server.start();
  }
  void TearDown() override { fs::remove_all(dir); }

  static Json value(Peer& p, std::string_view name, const Json& j = Json::object()) {
    return value_of(p.call(name, args(j)));
  }
  static std::string text(Peer& p, std::string_view name, const Json& j = Json::object()) {
    return shown(p.call(name, args(j)));
  }

  fs::path dir;
  qm::test::mailbox::Server server;
};

constexpr const char* kReady = R"({"state":"ready","error":null})";

Json message(const std::string& contact, const Json& view) {
  return {{"Message", {{"contact", contact}, {"message_id", view["id"]}}}};
}

TEST_F(TwoUsers, FromFirstStartToARestoredBackup) {
  std::optional<Peer> alice(std::in_place, dir / "alice", server.ca_pem());
  Peer bob(dir / "bob", server.ca_pem());
  const std::string mailbox = server.base_url();

  // Accounts, each key in its own key store.
  EXPECT_EQ(text(*alice, "status"), R"({"state":"none","error":null})");
  const Json create_alice = {{"name", "Alice"}, {"mailbox", mailbox}, {"passphrase", ""}};
  const std::string alice_key = value(*alice, "create", create_alice);
  const std::string bob_key = value(bob, "create", {{"name", "Bob"}, {"mailbox", mailbox}});
  EXPECT_NE(alice_key, bob_key);
  EXPECT_EQ(value(*alice, "recovery"), alice_key);
  EXPECT_EQ(value(bob, "recovery"), bob_key);

  const Json alice_me = value(*alice, "me");
  const std::string alice_id = alice_me["fingerprint"];
  EXPECT_EQ(alice_me["name"], "Alice");
  EXPECT_EQ(alice_me["mailbox"], mailbox);
  EXPECT_EQ(alice_me["short_id"].get<std::string>().size(), 19u);
  EXPECT_EQ(alice_me["invite"].get<std::string>().rfind("https://quenmarrow.app/s#qm2-", 0), 0u);
  EXPECT_EQ(alice_me["invite_qr"].get<std::string>().rfind("<?xml", 0), 0u);
  EXPECT_TRUE(alice_me["invite_error"].is_null());

  // Bob adds Alice from her link; his first text reaches her as a request.
  EXPECT_EQ(value(bob, "add_contact", {{"code", alice_me["invite"]}, {"name", nullptr}}), alice_id);
  const std::string bob_id = value(bob, "me")["fingerprint"];
  const Json hello = value(bob, "send", {{"id", alice_id}, {"text", "Hello Alice, it's Bob"}});
  EXPECT_EQ(value(*alice, "sync"),
            Json::array({{{"Request", {{"contact", bob_id}}}}, message(bob_id, hello)}));
  Json listed = value(*alice, "contacts");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "Request");
  EXPECT_EQ(listed[0]["name"], "Bob");  // from his profile
  EXPECT_EQ(listed[0]["unread"], 1);
  EXPECT_EQ(text(*alice, "accept", {{"id", bob_id}}), "null");
  EXPECT_EQ(text(*alice, "mark_read", {{"id", bob_id}}), "null");

  // Texts both ways.
  std::vector<Json> sent;
  for (int i = 0; i < 3; ++i)
    sent.push_back(value(*alice, "send", {{"id", bob_id}, {"text", "a" + std::to_string(i)}}));
  Json events = Json::array();
  for (const Json& v : sent) events.push_back(message(alice_id, v));
  EXPECT_EQ(value(bob, "sync"), events);
  const Json reply = value(bob, "send", {{"id", alice_id}, {"text", "b0"}});
  EXPECT_EQ(value(*alice, "sync"), Json::array({message(bob_id, reply)}));
  listed = value(*alice, "contacts");
  EXPECT_EQ(listed[0]["last_text"], "b0");
  EXPECT_EQ(listed[0]["pq_confirmed"], true);
  EXPECT_EQ(value(bob, "contacts")[0]["name"], "Alice");  // "Contact ..." gave way to her profile

  // The history in pages.
  const Json all = value(*alice, "messages", {{"id", bob_id}, {"limit", nullptr}});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(value(*alice, "messages", {{"id", bob_id}}), all);
  EXPECT_EQ(value(*alice, "messages", {{"id", bob_id}, {"limit", 2}}),
            Json::array({all[3], all[4]}));
  EXPECT_EQ(value(*alice, "messages", {{"id", bob_id}, {"limit", 0}}), Json::array());
  EXPECT_EQ(value(*alice, "messages", {{"id", bob_id}, {"limit", 50}}), all);

  // A picture: its metadata never leaves Alice's machine.
  const Bytes photo = jpeg(true);
  Args body{
      Args::Form::Raw,
      upload(Json{{"id", bob_id}, {"name", "beach.jpg"}, {"mime", "image/jpeg"}}.dump(), photo)};
  const Json picture = value_of(alice->call("send_file", body));
  EXPECT_EQ(picture["file"]["image"], true);
  EXPECT_EQ(value(bob, "sync"), Json::array({message(alice_id, picture)}));
  const Answer bytes = bob.call("file", args({{"id", alice_id}, {"msg", picture["id"]}}));
  ASSERT_EQ(bytes.kind, Answer::Kind::Raw) << shown(bytes);
  EXPECT_EQ(bytes.raw, jpeg(false));
  EXPECT_EQ(bytes.raw.size(), picture["file"]["size"].get<std::size_t>());
  EXPECT_FALSE(contains(bytes.raw, "GPS"));
  const Json which = {{"id", alice_id}, {"msg", picture["id"]}};
  EXPECT_EQ(value(bob, "save_file", which), (bob.downloads() / "beach.jpg").string());
  EXPECT_EQ(value(bob, "save_file", which), (bob.downloads() / "beach (1).jpg").string());
  EXPECT_EQ(read_bytes(bob.downloads() / "beach (1).jpg"), bytes.raw);

  // Verification: the same safety number on both sides, and Bob scans Alice's code.
  const Json alice_safety = value(*alice, "safety", {{"id", bob_id}});
  const Json bob_safety = value(bob, "safety", {{"id", alice_id}});
  EXPECT_EQ(alice_safety["number"], bob_safety["number"]);
  EXPECT_EQ(alice_safety["number"].get<std::string>().size(), 71u);
  EXPECT_EQ(bob_safety["verified"], false);
  EXPECT_EQ(
      value(bob, "scan_verify", {{"code", "  " + alice_safety["my_code"].get<std::string>()}}),
      alice_id);
  EXPECT_EQ(value(bob, "safety", {{"id", alice_id}})["verified"], true);
  EXPECT_EQ(value(bob, "contacts")[0]["verified"], true);

  // Alice's backup, restored on a third machine; the first one is gone.
  const std::string backup_path = value(*alice, "export_backup");
  EXPECT_EQ(fs::path(backup_path).parent_path(), alice->downloads());
  const Bytes backup = read_bytes(backup_path);
  EXPECT_EQ(backup, read_bytes(alice->account()));
  alice.reset();
  Peer carol(dir / "carol", server.ca_pem());
  EXPECT_EQ(text(carol, "status"), R"({"state":"none","error":null})");
  EXPECT_EQ(text(carol, "restore",
                 {{"backup", Json::parse(byte_array(backup))}, {"recovery", alice_key}}),
            "null");
  EXPECT_EQ(value(carol, "me")["fingerprint"], alice_id);
  EXPECT_EQ(value(carol, "recovery"), alice_key);

  // The conversation goes on.
  const Json again = value(carol, "send", {{"id", bob_id}, {"text", "restored and back"}});
  EXPECT_EQ(value(bob, "sync"), Json::array({message(alice_id, again)}));
  const Json answer = value(bob, "send", {{"id", alice_id}, {"text", "welcome back"}});
  EXPECT_EQ(value(carol, "sync"), Json::array({message(bob_id, answer)}));
  const Json history = value(carol, "messages", {{"id", bob_id}});
  ASSERT_EQ(history.size(), 8u);
  EXPECT_EQ(history[0]["text"], "Hello Alice, it's Bob");
  EXPECT_EQ(history[7]["text"], "welcome back");
}

// Alice's account on her first computer and, restored from its backup, on a second one, and Bob,
// who added her from her invite: she accepted him and they wrote once each before the backup.
// Every text Bob sends must be shown by at least one of the two copies.
class TwoCopies : public TwoUsers {
 protected:
  // A new Alice and her copy, in a folder of `row`'s; Bob, once made, stays for every row.
  void two_copies(const std::string& row) {
    copy.reset();
    first.reset();
    sent.clear();
    const std::string mailbox = server.base_url();
    if (!bob) {
      bob.emplace(dir / "bob", server.ca_pem());
      value(*bob, "create", {{"name", "Bob"}, {"mailbox", mailbox}});
      bob_id = value(*bob, "me")["fingerprint"];
    }
    first.emplace(dir / row / "first", server.ca_pem());
    const std::string key = value(*first, "create", {{"name", "Alice"}, {"mailbox", mailbox}});
    alice_id = value(*first, "me")["fingerprint"];
    EXPECT_EQ(
        value(*bob, "add_contact", {{"code", value(*first, "me")["invite"]}, {"name", nullptr}}),
        alice_id);
    value(*bob, "send", {{"id", alice_id}, {"text", "hello"}});
    EXPECT_EQ(value(*first, "sync").size(), 2u);
    EXPECT_EQ(text(*first, "accept", {{"id", bob_id}}), "null");
    value(*first, "send", {{"id", bob_id}, {"text", "hi"}});
    EXPECT_EQ(value(*bob, "sync").size(), 1u);

    const Bytes backup = read_bytes(value(*first, "export_backup").get<std::string>());
    copy.emplace(dir / row / "copy", server.ca_pem());
    EXPECT_EQ(
        text(*copy, "restore", {{"backup", Json::parse(byte_array(backup))}, {"recovery", key}}),
        "null");
  }

  // The copies diverge without ever synchronising together: each opens one of Bob's texts, on
  // the chain he began before the backup, and answers him with a ratchet key of its own. His
  // session follows the copy whose answer reaches him first, `answered`; the other's comes under
  // the same header key and number, as one he has had.
  void diverge(Peer& answered, Peer& other) {
    writes("one");
    EXPECT_EQ(value(*first, "sync").size(), 1u);
    writes("two");
    EXPECT_EQ(value(*copy, "sync").size(), 1u);
    value(answered, "send", {{"id", bob_id}, {"text", "answered"}});
    EXPECT_EQ(value(*bob, "sync").size(), 1u);
    value(other, "send", {{"id", bob_id}, {"text", "not answered"}});
    value(*bob, "sync");
  }

  // Bob writes to Alice.
  void writes(const std::string& t) {
    value(*bob, "send", {{"id", alice_id}, {"text", t}});
    sent.push_back(t);
  }

  // The computer's program ends while `meanwhile` runs; its folder, with the account and its key
  // store, stays, and the program started again over it opens the account as at any start.
  void while_shut(std::optional<Peer>& computer, const std::function<void()>& meanwhile) {
    const fs::path folder = computer->dir();
    computer.reset();
    meanwhile();
    computer.emplace(folder, server.ca_pem());
    EXPECT_EQ(text(*computer, "status"), kReady);
  }

  // Bob's texts that a copy shows.
  std::set<std::string> shown(Peer& p) {
    std::set<std::string> out;
    for (const Json& m : value(p, "messages", {{"id", bob_id}, {"limit", nullptr}}))
      if (!m["from_me"].get<bool>()) out.insert(m["text"].get<std::string>());
    return out;
  }
  // Those of `texts` that `copies` do not show, by their beginnings.
  std::vector<std::string> missing(const std::vector<std::string>& texts,
                                   std::initializer_list<Peer*> copies) {
    std::set<std::string> all;
    for (Peer* p : copies) all.merge(shown(*p));
    std::vector<std::string> out;
    for (const std::string& t : texts)
      if (!all.count(t)) out.push_back(t.substr(0, 24));
    return out;
  }
  std::vector<std::string> lost() { return missing(sent, {&*first, &*copy}); }

  std::optional<Peer> bob, first, copy;
  std::string alice_id, bob_id;
  std::vector<std::string> sent;  // Bob's texts to the current Alice
};

const std::vector<std::string> kNone;

// The user restores a backup on a second computer while the first one still runs, and both
// copies go on: they synchronise and write to Bob, each answering him with keys of its own. Bob
// answers one of them; the other recognises what he sends next and cannot open it, so it leaves
// it on the server for the first. Every text Bob sends reaches at least one copy, whichever
// synchronises first.
TEST_F(TwoCopies, BetweenThemShowEveryTextOfAContactAfterBothOpenedOne) {
  two_copies("together");
  // Bob writes; both copies synchronise at the same time, so both open his text.
  writes("one");
  server.set_fault(qm::test::mailbox::Route::Fetch, {.delay = 1000ms});
  std::thread other([&] { value(*copy, "sync"); });
  value(*first, "sync");
  other.join();
  server.clear_faults();
  // Each copy writes to him, with a ratchet key of its own; he synchronises.
  value(*first, "send", {{"id", bob_id}, {"text", "from the first"}});
  value(*copy, "send", {{"id", bob_id}, {"text", "from the second"}});
  value(*bob, "sync");
  // He writes twice more, and the copies synchronise in one order and then the other.
  writes("two");
  value(*first, "sync");
  value(*copy, "sync");
  writes("three");
  value(*copy, "sync");
  value(*first, "sync");
  for (int i = 0; i < 2; ++i) {
    value(*copy, "sync");
    value(*first, "sync");
  }
  EXPECT_EQ(lost(), kNone);
}

// The copies diverged, and from then on they synchronise one after the other, never together,
// while Bob writes on: what the copy he does not answer fetches first, it leaves for the other.
TEST_F(TwoCopies, CopiesThatSynchroniseInTurnShowEveryTextOfAContactInEitherOrder) {
  for (const bool copy_first : {true, false}) {
    SCOPED_TRACE(copy_first ? "the copy synchronises first" : "the first synchronises first");
    two_copies(copy_first ? "copy-first" : "first-first");
    diverge(*copy, *first);
    Peer& earlier = copy_first ? *copy : *first;
    Peer& later = copy_first ? *first : *copy;
    for (int round = 0; round < 3; ++round) {
      writes("round " + std::to_string(round));
      writes("round " + std::to_string(round) + " again");
      value(earlier, "sync");
      value(later, "sync");
    }
    EXPECT_EQ(lost(), kNone);
  }
}

// The computer that Bob answers is switched off while he writes and the other synchronises,
// again and again; when it is back, it shows what he wrote. Also when the other wrote to him
// meanwhile. Between them the cases switch off each of the two.
TEST_F(TwoCopies, TheCopyAContactAnswersShowsWhatHeWroteWhileItWasOff) {
  const struct {
    const char* what;
    bool copy_answered;
    bool other_writes;
  } cases[] = {
      {"the copy answered", true, false},
      {"the first answered, the copy writes meanwhile", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    two_copies(std::string("off-") + (c.copy_answered ? "copy" : "first") +
               (c.other_writes ? "-writes" : ""));
    std::optional<Peer>& answered = c.copy_answered ? copy : first;
    std::optional<Peer>& other = c.copy_answered ? first : copy;
    diverge(*answered, *other);
    while_shut(answered, [&] {
      writes("while you were off");
      value(*other, "sync");
      if (c.other_writes) {
        value(*other, "send", {{"id", bob_id}, {"text", "I am here"}});
        value(*bob, "sync");
      }
      writes("still off?");
      writes("see you");
      for (int i = 0; i < 3; ++i) value(*other, "sync");
    });
    value(*answered, "sync");
    EXPECT_EQ(lost(), kNone);
  }
}

// While the computer Bob answers is away, he writes 40 short texts, and later a short one and 8
// of the longest, and the other computer synchronises after every one: each waits on the server
// for the one he answers, which shows them all when it is back.
TEST_F(TwoCopies, TheCopyAContactAnswersShowsFortyShortOrEightOfTheLongestTextsWrittenWhileAway) {
  two_copies("away");
  diverge(*copy, *first);
  const struct {
    const char* what;
    int short_ones, longest;
  } bursts[] = {
      {"forty short texts", 40, 0},
      {"a short text and eight of the longest", 1, 8},
  };
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.what);
    std::vector<std::string> burst;
    while_shut(copy, [&] {
      for (int i = 0; i < b.short_ones + b.longest; ++i) {
        std::string t = std::string(b.what) + " " + std::to_string(i);
        if (i >= b.short_ones) t.resize(account::kMaxTextBytes, 'x');
        writes(t);
        burst.push_back(t);
        value(*first, "sync");
      }
    });
    value(*copy, "sync");
    EXPECT_EQ(missing(burst, {&*copy}), kNone);
    EXPECT_EQ(lost(), kNone);
  }
}

}  // namespace
}  // namespace qm::app::test
