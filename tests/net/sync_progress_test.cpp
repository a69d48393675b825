// Synchronisation keeps making progress when more waits than one answer holds: the server
// answers with the oldest items that fit, and what the client acknowledges makes room for the
// rest; items that no session opens are taken off the server too, so that whole answers of them
// hold nothing back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "net/mailbox.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/wire.hpp"
#include "tests/net/conversation.hpp"

namespace qm::client {
namespace {

using namespace e2e;

constexpr int kQueued = 2000;  // about four and a half answers of padded envelopes

// Bob has heard from Alice, so his texts go without his initial message; a copy of his account
// then writes texts in memory (without 2,000 saves), and the server takes their envelopes as if
// Bob had put them.
class QueuedTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    introduce_and_answer();
    writer.emplace(bob->account());
  }

  // Queues one text from Bob's copy.
  void queue(const std::string& text) {
    auto prepared = writer->prepare_text(alice_id, text);
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    for (const account::Delivery& d : prepared->deliveries) server.deposit(d.inbox, d.envelope);
  }

  // Alice's texts from Bob since the introduction.
  std::vector<std::string> received() const {
    std::vector<std::string> texts;
    for (const account::Message& m : alice->account().contacts.at(bob_id).messages)
      if (!m.from_me && m.text != "hello Alice") texts.push_back(m.text);
    return texts;
  }

  std::optional<account::Account> writer;
};

TEST_F(QueuedTest, TwoThousandQueuedEnvelopesDrainOverSuccessiveSyncs) {
  std::vector<std::string> texts;
  for (int i = 0; i < kQueued; ++i) {
    texts.push_back("queued " + std::to_string(i));
    queue(texts.back());
    if (HasFatalFailure()) return;
  }
  const std::size_t fetches = server.requests(test::mailbox::Route::Fetch);
  std::size_t syncs = 0, events = 0;
  while (events < texts.size() && syncs < 20) {
    const std::size_t got = sync(*alice).size();
    ASSERT_GT(got, 0u) << "a synchronisation brought nothing";
    events += got;
    ++syncs;
  }
  EXPECT_EQ(received(), texts);  // each once, in order
  // No answer below 10 MiB holds 500 padded envelopes, and a synchronisation fetches again what
  // came back full: each fetches the fixed inbox and then its day's as often as that takes.
  EXPECT_GE(server.requests(test::mailbox::Route::Fetch) - fetches,
            syncs + static_cast<std::size_t>(kQueued / 500));
  EXPECT_LT(syncs, static_cast<std::size_t>(kQueued / 500));
  for (const Listed& l : take(alice->sync_plan().fetch())) EXPECT_TRUE(l.items.empty());
}

// An attacker who knows an inbox id puts junk at its head, each envelope with its own proof of
// work: about 0.9 MB apiece that decodes as a ratchet message no session opens, eleven of them,
// more than one answer holds. Bob, a contact, knows Alice's inbox of the day; any holder of her
// invite link knows the inbox of her bundle.
class JunkTest : public QueuedTest {
 protected:
  void put_junk(const account::Delivery& like) {
    auto envelope = wire::Envelope::decode(like.envelope);
    ASSERT_TRUE(envelope.ok());
    auto& message = std::get<ratchet::RatchetMessage>(envelope->message);
    const mailbox::Mailbox attacker(server.base_url(), agent());
    for (int i = 0; i < 11; ++i) {
      message.body.assign(900'000, static_cast<std::uint8_t>(i));
      auto put = attacker.put(like.inbox, envelope->encode());
      ASSERT_TRUE(put.ok()) << put.error().display();
    }
  }
};

TEST_F(JunkTest, JunkAtTheHeadOfBothInboxesHoldsBackNeitherAFriendNorAStranger) {
  ASSERT_TRUE(bob->account().contacts.at(alice_id).session->peer_inbox);  // writes to her day
  const auto to_day = writer->prepare_text(alice_id, "template");
  ASSERT_TRUE(to_day.ok());
  put_junk(to_day->deliveries.back());

  const secret::Array<32> carol_key = new_key();
  Client carol = take(create(file("carol"), carol_key, "Carol"));
  const std::string carol_id = text::hex(carol.account().identity.public_identity.fingerprint());
  take(carol.add_contact(take(alice->invite()).to_string(), std::nullopt));
  Outgoing request = take(carol.send_prepare(alice_id, "hello from Carol"));
  ASSERT_EQ(request.deliveries.size(), 2u);
  put_junk(request.deliveries.back());
  if (HasFatalFailure()) return;
  ASSERT_FALSE(request.deliver());
  take(carol.send_finish(std::move(request)));
  const account::Message later = send(*bob, alice_id, "after the junk");

  std::vector<account::Event> events;
  for (int i = 0; i < 2; ++i)
    for (account::Event& e : sync(*alice)) events.push_back(std::move(e));
  EXPECT_EQ(received(), std::vector<std::string>{"after the junk"}) << describe(events);
  ASSERT_TRUE(alice->account().contacts.count(carol_id)) << describe(events);
  const account::Contact& stranger = alice->account().contacts.at(carol_id);
  EXPECT_EQ(stranger.status, account::ContactStatus::Request);
  ASSERT_EQ(stranger.messages.size(), 1u);
  EXPECT_EQ(stranger.messages[0].text, "hello from Carol");
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [&](const account::Event& e) { return is_message(e, bob_id, later); }),
            events.end());
  // The junk is gone from the server, and too large to be held.
  EXPECT_TRUE(alice->account().held.empty());
  for (const Listed& l : take(alice->sync_plan().fetch())) EXPECT_TRUE(l.items.empty());
}

}  // namespace
}  // namespace qm::client
