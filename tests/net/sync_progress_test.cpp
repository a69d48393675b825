// Synchronisation keeps making progress when more waits than one answer holds: the server
// answers with the oldest items that fit, and what the client acknowledges makes room for the
// rest; items that no session opens and that fill whole answers are forgotten by the server in
// time, and what came after them then arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/ratchet.hpp"
#include "core/wire.hpp"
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
  explicit QueuedTest(test::mailbox::Options options = {}) : ConversationTest(std::move(options)) {}

  void SetUp() override {
    ConversationTest::SetUp();
    introduce();
    send(*alice, bob_id, "hi Bob");
    ASSERT_EQ(sync(*bob).size(), 1u);
    writer.emplace(bob->account());
  }

  // Queues one text from Bob's copy; with `lost`, its body is replaced, so that no session
  // opens it and Alice keeps it on the server.
  void queue(const std::string& text, bool lost = false) {
    auto prepared = writer->prepare_text(alice_id, text);
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    for (const account::Delivery& d : prepared->deliveries) {
      if (!lost) {
        server.deposit(d.inbox, d.envelope);
        continue;
      }
      auto envelope = wire::Envelope::decode(d.envelope);
      ASSERT_TRUE(envelope.ok());
      std::get<ratchet::RatchetMessage>(envelope->message).body.assign(900'000, 0x42);
      server.deposit(d.inbox, envelope->encode());
    }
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
  // No answer below 10 MiB holds 500 padded envelopes.
  EXPECT_GE(syncs, static_cast<std::size_t>(kQueued / 500));
  EXPECT_GT(server.requests(test::mailbox::Route::Fetch), fetches);
  for (const auto& items : take(alice->sync_plan().fetch())) EXPECT_TRUE(items.empty());
}

// The server forgets items after 14 days, on a clock the test moves; signed requests stay
// within its tolerance.
std::atomic<std::uint64_t> server_offset{0};

test::mailbox::Options expiring() {
  test::mailbox::Options o;
  o.clock = [] { return clock::now_unix() + server_offset.load(); };
  o.max_skew = 30 * clock::kSecondsPerDay;
  o.max_age = 14 * clock::kSecondsPerDay;
  return o;
}

class ExpiringQueueTest : public QueuedTest {
 protected:
  ExpiringQueueTest() : QueuedTest(expiring()) {}
  void TearDown() override {
    server_offset = 0;
    QueuedTest::TearDown();
  }
};

TEST_F(ExpiringQueueTest, KeptItemsThatFillTheAnswersExpireAndTheTextBehindThemArrives) {
  // Twelve envelopes of about 1 MiB that no session opens: more than one answer holds.
  for (int i = 0; i < 12; ++i) queue("lost " + std::to_string(i), /*lost=*/true);
  server_offset = 7 * clock::kSecondsPerDay;
  queue("after the lost ones");
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(sync(*alice).empty()) << i;
  EXPECT_TRUE(received().empty());
  // Fourteen days and an hour after the lost ones came, the server has forgotten them; the text
  // that came a week later is still there.
  server_offset = 14 * clock::kSecondsPerDay + 3600;
  const std::vector<account::Event> events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(received(), std::vector<std::string>{"after the lost ones"});
}

}  // namespace
}  // namespace qm::client
