// Yesterday's inbox, which a copy fetches in the first hour of the day and then no more, against
// the test mailbox server on a clock of the test's own. Stuffed after the copy's last pass of its
// day by a contact who knows the user's inbox key: the honest text behind the stuffing shows in
// the next morning's first pass, although the stuffing is more than one fetch answer carries, and
// what stays keeps within its share through the hour. An acknowledgement that failed there goes
// out once the copy no longer asks for that inbox.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/clock.hpp"
#include "tests/net/conversation.hpp"
#include "tests/support/fakes.hpp"

namespace qm::client {
namespace {

using namespace e2e;

struct Stuffing {
  const char* name;
  int count;
  std::size_t size;
  Headers headers;
  std::size_t share;  // the bytes that may stay of it: its contact's part, or the daily share
};
void PrintTo(const Stuffing& s, std::ostream* os) {
  *os << s.name;
}

constexpr std::int64_t kDay = 20834;
constexpr std::int64_t hours(std::int64_t day, double h) {
  return day * 86'400'000 + static_cast<std::int64_t>(h * 3'600'000);
}

class YesterdayTest : public ConversationTest {
 protected:
  YesterdayTest()
      : ConversationTest(test::mailbox::Options{.clock = [] { return clock::now_unix(); }}) {}

  // Alice and Bob, who talk, and Mallory, whom Alice accepted and who knows (as if Alice had
  // answered her) Alice's daily inboxes; Alice's last pass of the day is at eight in the evening.
  void SetUp() override {
    ConversationTest::SetUp();
    introduce_and_answer();
    mallory.emplace(accepted_contact("Mallory"));
    clock.set(hours(kDay, 20));
    EXPECT_TRUE(sync(*alice).empty());
  }

  // The items of one inbox on the server, and their bytes.
  std::pair<std::size_t, std::size_t> on_server(const inbox::InboxId& inbox) const {
    std::size_t bytes = 0;
    const std::vector<test::mailbox::Item> items = server.inbox(inbox);
    for (const test::mailbox::Item& item : items) bytes += item.blob.size();
    return {items.size(), bytes};
  }

  test::ScopedClock clock{hours(kDay, 10)};
  std::optional<account::Account> mallory;
};

TEST_F(YesterdayTest, AnAcknowledgementThatFailedGoesOutWhenTheInboxIsNoLongerAskedFor) {
  clock.set(hours(kDay, 22));
  Outgoing out = take(bob->send_prepare(alice_id, "late"));
  const inbox::InboxId day_inbox = out.deliveries.back().inbox;
  ASSERT_FALSE(out.deliver());
  const account::Message late = take(bob->send_finish(std::move(out)));

  // The first pass after midnight opens it; its acknowledgement fails.
  clock.set(hours(kDay + 1, 0.5));
  const SyncPlan plan = alice->sync_plan();
  const Applied applied = take(alice->sync_apply(plan, take(plan.fetch())));
  ASSERT_EQ(applied.events.size(), 1u);
  EXPECT_TRUE(is_message(applied.events[0], bob_id, late));
  server.set_fault(test::mailbox::Route::Ack, {std::chrono::milliseconds(0), 500, "", -1});
  alice->unacknowledged(plan, plan.ack(applied.acks));
  server.clear_faults();
  ASSERT_EQ(on_server(day_inbox).first, 1u);

  // After one o'clock no pass fetches yesterday's inbox; the next acknowledges the text there.
  clock.set(hours(kDay + 1, 1.5));
  EXPECT_TRUE(sync(*alice).empty());
  EXPECT_EQ(on_server(day_inbox).first, 0u);
}

class StuffedYesterdayTest : public YesterdayTest,
                             public ::testing::WithParamInterface<Stuffing> {};

TEST_P(StuffedYesterdayTest, TheTextBehindItShowsInTheMorningsFirstPassAndWhatStaysKeepsItsShare) {
  const Stuffing& s = GetParam();
  // At ten in the evening Mallory stuffs the inbox of the day that Bob writes to, then Bob writes.
  clock.set(hours(kDay, 22));
  Outgoing out = take(bob->send_prepare(alice_id, "at ten in the evening"));
  const inbox::InboxId day_inbox = out.deliveries.back().inbox;
  flood(*mallory, s.count, s.headers, s.size, day_inbox);
  ASSERT_GT(on_server(day_inbox).second, s.share);
  ASSERT_FALSE(out.deliver());
  const account::Message honest = take(bob->send_finish(std::move(out)));

  // Half past midnight: today's inbox, and yesterday's for the first hour.
  clock.set(hours(kDay + 1, 0.5));
  const std::vector<account::Event> events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_TRUE(is_message(events[0], bob_id, honest));
  EXPECT_EQ(last_message(*alice, bob_id).text, "at ten in the evening");

  // What stays of the stuffing, and so what each later pass of the hour fetches from that inbox,
  // is within its share; nothing more leaves or comes.
  const auto [items, bytes] = on_server(day_inbox);
  EXPECT_LE(bytes, s.share);
  EXPECT_LE(items, account::kMaxPart);
  EXPECT_GT(items, 0u) << "what another copy may open stays";
  for (double minute = 31; minute < 60; minute += 7) {
    clock.set(hours(kDay + 1, minute / 60));
    EXPECT_TRUE(sync(*alice).empty());
    EXPECT_EQ(on_server(day_inbox), std::make_pair(items, bytes)) << "at 00:" << minute;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stuffings, StuffedYesterdayTest,
    ::testing::Values(
        // 90 of the largest, more than one fetch answer carries, that Alice's session of Mallory
        // recognises: Mallory's own part.
        Stuffing{"Recognised", 90, account::kMaxWaitingItem, Headers::Real, account::kMaxPartBytes},
        // 90 of the largest that nothing recognises: the daily inboxes' share.
        Stuffing{"Unrecognised", 90, account::kMaxWaitingItem, Headers::Random,
                 account::kMaxDailyBytes},
        // 600 of the smallest: the share's count.
        Stuffing{"Small", 600, 16 * 1024, Headers::Random, account::kMaxDaily * 16 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::client
