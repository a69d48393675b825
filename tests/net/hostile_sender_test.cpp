// Strangers who hold only the invite link, against a real account on the test mailbox server:
// a newcomer who writes while the requests are full is not lost, however many strangers came
// before it and however long it waits; junk before or after a newcomer's early text does not push
// it out; and a request's file messages leave no more file-table entries than its history keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "net/mailbox.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/wire.hpp"
#include "tests/net/conversation.hpp"
#include "tests/support/fakes.hpp"

namespace qm::client {
namespace {

using namespace e2e;

class HostileSenderTest : public ClientTest {
 protected:
  explicit HostileSenderTest(test::mailbox::Options options = {})
      : ClientTest(std::move(options)) {}

  void SetUp() override {
    ClientTest::SetUp();
    alice.emplace(take(create(file("alice"), alice_key, "Alice")));
    alice_id = text::hex(alice->account().identity.public_identity.fingerprint());
    code = take(alice->invite());
    directory.emplace(server.base_url(), agent());
    EXPECT_TRUE(sync(*alice).empty());  // the first synchronisation of the day records the day
  }

  // A stranger in memory, who has read Alice's invite link and fetched a bundle with it; its
  // envelopes reach the server as if it had put them.
  account::Account stranger(const char* name) {
    account::Account a = account::Account::create(name, server.base_url());
    const std::optional<Bytes> bundle = take(directory->get_bundle(code->directory_key()));
    EXPECT_TRUE(bundle && a.add_contact(*code, *bundle, std::nullopt).ok());
    return a;
  }
  void deposit(const std::vector<account::Delivery>& deliveries) {
    for (const account::Delivery& d : deliveries) server.deposit(d.inbox, d.envelope);
  }

  // Synchronises until the server has nothing left for Alice; every event on the way.
  std::vector<account::Event> drain() {
    std::vector<account::Event> events;
    for (int i = 0; i < 20; ++i) {
      std::vector<account::Event> got = sync(*alice);
      const bool more = !got.empty();
      for (account::Event& e : got) events.push_back(std::move(e));
      bool empty = true;
      for (const Listed& l : take(alice->sync_plan().fetch())) empty = empty && l.items.empty();
      if (empty && !more) break;
    }
    return events;
  }

  // Carol, with her own client and Alice's invite, and her text "early" prepared: its two
  // deliveries (her first message, then the text) reach the server as the test puts them.
  struct Carol {
    Client client;
    std::string id;
    Outgoing out;
  };
  Carol carol() {
    Client client = take(create(file("carol"), new_key(), "Carol"));
    std::string id = text::hex(client.account().identity.public_identity.fingerprint());
    take(client.add_contact(code->to_string(), std::nullopt));
    Outgoing out = take(client.send_prepare(alice_id, "early"));
    EXPECT_EQ(out.deliveries.size(), 2u);
    return {std::move(client), std::move(id), std::move(out)};
  }

  // 32 tiny junk envelopes to the inbox of `like`, each with its proof of work: ratchet
  // messages of its shape that no session opens.
  void put_junk(const account::Delivery& like) {
    const mailbox::Mailbox attacker(server.base_url(), agent());
    auto envelope = wire::Envelope::decode(like.envelope);
    ASSERT_TRUE(envelope.ok());
    for (int i = 0; i < 32; ++i) {
      auto& junk = std::get<ratchet::RatchetMessage>(envelope->message);
      junk.header.assign(64, static_cast<std::uint8_t>(i));
      junk.body.assign(64, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(attacker.put(like.inbox, envelope->encode()).ok());
    }
  }

  // Carol's first message and text are on the server: one pass gives her request and "early".
  void expect_early(Carol& c) {
    const account::Message early = take(c.client.send_finish(std::move(c.out)));
    const std::vector<account::Event> events = sync(*alice);
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_TRUE(std::holds_alternative<account::RequestEvent>(events[0]));
    EXPECT_TRUE(is_message(events[1], c.id, early)) << describe(events);
    EXPECT_EQ(last_message(*alice, c.id).text, "early");
  }

  std::size_t requests() const {
    const auto& contacts = alice->account().contacts;
    return static_cast<std::size_t>(std::count_if(contacts.begin(), contacts.end(), [](auto& c) {
      return c.second.status == account::ContactStatus::Request;
    }));
  }

  secret::Array<32> alice_key = new_key();
  std::optional<Client> alice;
  std::string alice_id;
  std::optional<invite::InviteCode> code;
  std::optional<mailbox::Mailbox> directory;  // one connection for the strangers' bundles
};

TEST_F(HostileSenderTest, ANewcomerRefusedWhileTheRequestsAreFullAppearsOnceOneIsBlocked) {
  for (std::size_t i = 0; i < account::kMaxRequests; ++i) {
    account::Account s = stranger(("Stranger " + std::to_string(i)).c_str());
    deposit(take(s.prepare_text(alice_id, "hello")).deliveries);
  }
  drain();
  ASSERT_EQ(requests(), account::kMaxRequests);

  // Dave writes with his own client while the requests are full.
  const secret::Array<32> dave_key = new_key();
  Client dave = take(create(file("dave"), dave_key, "Dave"));
  const std::string dave_id = text::hex(dave.account().identity.public_identity.fingerprint());
  take(dave.add_contact(code->to_string(), std::nullopt));
  const account::Message hello = send(dave, alice_id, "hello, I am new here");
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(alice->account().contacts.count(dave_id));

  // The user blocks one request: Dave appears at the next synchronisation, with his text.
  expect_ok(alice->block(alice->account().contacts.begin()->first));
  const std::vector<account::Event> events = sync(*alice);
  ASSERT_EQ(events.size(), 2u) << describe(events);
  const auto* request = std::get_if<account::RequestEvent>(&events[0]);
  ASSERT_TRUE(request) << describe(events);
  EXPECT_EQ(request->contact, dave_id);
  EXPECT_TRUE(is_message(events[1], dave_id, hello)) << describe(events);
  EXPECT_EQ(last_message(*alice, dave_id).text, "hello, I am new here");
  EXPECT_TRUE(alice->account().held.empty());
  // And it was saved.
  EXPECT_TRUE(account::Account::open(read_bytes(file("alice")), store::SealKey::key(alice_key))
                  ->contacts.count(dave_id));
}

TEST_F(HostileSenderTest, ANewcomersEarlyTextOutlastsTheJunkBehindIt) {
  Carol c = carol();
  const account::Delivery& first = c.out.deliveries[0];
  const account::Delivery& text = c.out.deliveries[1];
  // Her text reaches the server before her initial message; nothing recognises it, and it
  // stays there.
  ASSERT_TRUE(c.out.mailbox.put(text.inbox, text.envelope).ok());
  EXPECT_TRUE(sync(*alice).empty());
  ASSERT_EQ(alice->account().recorded.size(), 1u);
  // The junk behind it stays beside it, newer.
  put_junk(text);
  EXPECT_TRUE(sync(*alice).empty());
  EXPECT_EQ(alice->account().recorded.size(), 33u);
  EXPECT_TRUE(alice->account().held.empty());
  // Her initial message arrives: her text opens behind it.
  ASSERT_TRUE(c.out.mailbox.put(first.inbox, first.envelope).ok());
  expect_early(c);
}

TEST_F(HostileSenderTest, ANewcomersTextOpensInThePassOfItsFirstMessageBehindJunk) {
  Carol c = carol();
  const account::Delivery& first = c.out.deliveries[0];
  const account::Delivery& text = c.out.deliveries[1];
  // The junk comes first and stays on the server.
  put_junk(text);
  EXPECT_TRUE(sync(*alice).empty());
  ASSERT_EQ(alice->account().recorded.size(), 32u);
  // Her text reaches the server before her first message; one pass fetches both.
  ASSERT_TRUE(c.out.mailbox.put(text.inbox, text.envelope).ok());
  ASSERT_TRUE(c.out.mailbox.put(first.inbox, first.envelope).ok());
  expect_early(c);
}

// On a clock of the test's own, which the server shares, so that days pass in a moment.
class WaitingNewcomerTest : public HostileSenderTest {
 protected:
  static constexpr std::int64_t kStart = 1'800'000'000'000;  // milliseconds
  WaitingNewcomerTest()
      : HostileSenderTest(test::mailbox::Options{.clock = [] { return clock::now_unix(); }}) {}
  test::ScopedClock clock{kStart};
};

TEST_F(WaitingNewcomerTest, ANewcomerBehindFortyStrangersEntersWithItsTextsHoweverLongItWaits) {
  // Frank, whom Alice accepted, writes all along.
  account::Account frank = stranger("Frank");
  const std::string frank_id = text::hex(frank.identity.public_identity.fingerprint());
  deposit(take(frank.prepare_text(alice_id, "hi, it's Frank")).deliveries);
  drain();
  expect_ok(alice->accept(frank_id));
  // The requests are full, and 40 strangers with a first text each wait for room.
  for (std::size_t i = 0; i < account::kMaxRequests; ++i) {
    account::Account s = stranger(("Stranger " + std::to_string(i)).c_str());
    deposit(take(s.prepare_text(alice_id, "hello")).deliveries);
  }
  drain();
  ASSERT_EQ(requests(), account::kMaxRequests);
  for (int i = 0; i < 40; ++i) {
    account::Account s = stranger(("Waiting " + std::to_string(i)).c_str());
    deposit(take(s.prepare_text(alice_id, "let me in")).deliveries);
  }
  EXPECT_TRUE(sync(*alice).empty());

  // Dave writes three texts with his own client, then waits eight days, through 60 passes in
  // which Frank's texts open.
  Client dave = take(create(file("dave"), new_key(), "Dave"));
  const std::string dave_id = text::hex(dave.account().identity.public_identity.fingerprint());
  take(dave.add_contact(code->to_string(), std::nullopt));
  for (const char* t : {"one", "two", "three"}) send(dave, alice_id, t);
  constexpr int kPasses = 60;
  for (int pass = 1; pass <= kPasses; ++pass) {
    clock.set(kStart + std::int64_t(pass) * 8 * 86'400'000 / kPasses);
    deposit(take(frank.prepare_text(alice_id, "still here")).deliveries);
    const std::vector<account::Event> events = sync(*alice);
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_TRUE(std::holds_alternative<account::MessageEvent>(events[0]));
  }
  ASSERT_FALSE(alice->account().contacts.count(dave_id));

  // The user blocks requests one at a time: the 40 strangers enter in turn, then Dave.
  int blocks = 0;
  std::vector<account::Event> events;
  while (!alice->account().contacts.count(dave_id) && blocks < 50) {
    for (const auto& [id, c] : alice->account().contacts)
      if (c.status == account::ContactStatus::Request) {
        expect_ok(alice->block(id));
        break;
      }
    ++blocks;
    events = sync(*alice);
  }
  EXPECT_EQ(blocks, 41);
  ASSERT_EQ(events.size(), 4u) << describe(events);
  EXPECT_TRUE(std::holds_alternative<account::RequestEvent>(events[0]));
  std::vector<std::string> shown;
  for (const account::Message& m : alice->account().contacts.at(dave_id).messages)
    shown.push_back(m.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(account::Account::open(read_bytes(file("alice")), store::SealKey::key(alice_key))
                  ->contacts.count(dave_id));
}

TEST_F(HostileSenderTest, TwoThousandFileMessagesFromARequestLeaveTwentyFileEntries) {
  account::Account bob = stranger("Bob");
  const std::string bob_id = text::hex(bob.identity.public_identity.fingerprint());
  const file::FilePointer pointer = take(file::FilePointer::create("photo.jpg", "image/jpeg", 5));
  for (int i = 0; i < 2000; ++i) {
    account::Prepared sent = take(bob.prepare_file(alice_id, pointer));
    deposit(sent.deliveries);
    EXPECT_TRUE(bob.record_sent(alice_id, sent.message).ok());  // the initial message went once
  }
  drain();
  const account::Account& a = alice->account();
  ASSERT_EQ(a.contacts.at(bob_id).status, account::ContactStatus::Request);
  const account::History& history = a.contacts.at(bob_id).messages;
  EXPECT_EQ(history.size(), account::kMaxRequestHistory);
  EXPECT_EQ(a.files.size(), account::kMaxRequestHistory);
  for (const auto& [id, entry] : a.files) EXPECT_TRUE(history.contains(id));
  const auto saved =
      account::Account::open(read_bytes(file("alice")), store::SealKey::key(alice_key));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->files.size(), account::kMaxRequestHistory);
}

}  // namespace
}  // namespace qm::client
