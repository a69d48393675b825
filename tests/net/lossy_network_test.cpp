// Alice and Bob text each other through a server that fails, slows, loses and duplicates answers
// at random on every route they use, as the application sends: a text whose delivery fails is
// reported and dropped, never sent again (only a queued initial message goes out again, with the
// next send). Every text reported as sent must arrive exactly once and in order; a text reported
// as failed is not in the sender's history and arrives at most once (a lost answer may hide a
// delivery that took effect); both sessions must still work afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/net/conversation.hpp"
#include "tests/support/scale.hpp"

namespace qm::client {
namespace {

using namespace e2e;
using test::mailbox::Fault;
using test::mailbox::Route;

constexpr std::uint32_t kSeed = 0x51a7e5u;
constexpr int kMessages = 1000;  // both ways together, at full scale
// Requests in the lossy phase give up after kLimit; an answer held back for kLost arrives after
// the server has already done what was asked, so the client sees a failure that took effect (as
// it does when the server hangs up instead of answering).
constexpr auto kLimit = 150ms;
constexpr auto kLost = 200ms;

// One side as the application runs it: each text is prepared, delivered and finished in turn;
// one whose delivery fails is dropped.
struct Side {
  Side(Client& c, std::string p) : client(&c), peer(std::move(p)) {}
  Client* client;
  std::string peer;
  std::vector<std::string> sent;                    // texts reported as sent, in the order typed
  std::vector<std::string> failed;                  // texts reported as failed
  std::map<std::string, int> events;                // message id -> message events seen
  int failed_syncs = 0, failed_acks = 0, left = 0;  // left: items on the server at the end
};

class LossyNetworkTest : public ConversationTest {
 protected:
  // A transport with a short time limit, so that held-back answers become failures.
  mailbox::Mailbox lossy() const {
    return mailbox::Mailbox(server.base_url(), {server.ca_pem(), kLimit});
  }

  // Every route the conversation uses gets a fault for its next request, or none.
  void shake() {
    for (const Route route : {Route::Put, Route::Fetch, Route::Ack, Route::Publish}) {
      const unsigned roll = std::uniform_int_distribution<unsigned>(0, 99)(random);
      Fault fault;  // handled at once
      if (roll < 12)
        fault = {0ms, roll < 6 ? 500u : 503u, "lossy", 1};
      else if (roll < 17)
        fault = {kLost, 0, "", 1};
      else if (roll < 27)
        fault = {std::chrono::milliseconds(10 + roll * 3), 0, "", 1};
      else if (roll < 33 && (route == Route::Put || route == Route::Fetch))
        fault = {.times = 1, .duplicate = true};
      else if (roll < 37)
        fault = {.times = 1, .hang_up = true};
      server.set_fault(route, fault);
    }
  }

  // Sends one text as the send command does: prepare, deliver, then finish or drop.
  void send_text(Side& side, const std::string& text, bool faults) {
    Result<Outgoing> out = side.client->send_prepare(side.peer, text);
    ASSERT_TRUE(out.ok()) << out.error().display();
    if (faults) {
      shake();
      out->mailbox = lossy();
    }
    if (out->deliver()) {
      side.failed.push_back(text);
      return;
    }
    Result<account::Message> done = side.client->send_finish(std::move(out).value());
    ASSERT_TRUE(done.ok()) << done.error().display();
    side.sent.push_back(text);
  }

  // One synchronisation as the application runs it: its rounds, what fails to be acknowledged
  // kept for the next pass; a failed fetch is left for the next one. Returns whether the server
  // had nothing for this side and every acknowledgement arrived.
  bool sync_once(Side& side, bool faults) {
    if (faults) shake();
    bool settled = true;
    for (std::optional<SyncPlan> plan = side.client->sync_plan(); plan;) {
      if (faults) plan->mailbox = lossy();
      Result<Fetched> fetched = plan->fetch();
      if (!fetched.ok()) {
        ++side.failed_syncs;
        return false;
      }
      Result<Applied> applied = side.client->sync_apply(*plan, *fetched);
      EXPECT_TRUE(applied.ok()) << applied.error().display();
      if (!applied.ok()) return false;
      for (const account::Event& e : applied->events) {
        const auto* m = std::get_if<account::MessageEvent>(&e);
        EXPECT_TRUE(m && m->contact == side.peer) << describe(applied->events);
        if (m) ++side.events[m->message_id];
      }
      if (faults) shake();
      Acks failed = plan->ack(applied->acks);
      if (!failed.empty()) {
        ++side.failed_acks;
        settled = false;
      }
      side.client->unacknowledged(*plan, std::move(failed));
      for (const Listed& listed : *fetched) settled = settled && listed.items.empty();
      plan = plan->again(*applied);
    }
    if (auto due = side.client->invite_due();
        due && publish(faults ? lossy() : side.client->transport(), *due).ok())
      expect_ok(side.client->invite_refreshed());
    return settled;
  }

  std::vector<std::string> texts(const Side& side, bool from_me) const {
    std::vector<std::string> out;
    for (const account::Message& m : side.client->account().contacts.at(side.peer).messages)
      if (m.from_me == from_me) out.push_back(m.text);
    return out;
  }

  std::mt19937 random{kSeed};
};

TEST_F(LossyNetworkTest, EveryMessageArrivesOnceAndInOrder) {
  SCOPED_TRACE("fault seed " + std::to_string(kSeed));
  introduce();
  Side a(*alice, bob_id), b(*bob, alice_id);
  b.sent.push_back("hello Alice");  // the introduction, applied before the counting began
  const auto start = std::chrono::steady_clock::now();

  const int messages = test::scaled(kMessages);
  int typed = 0;
  while (typed < messages) {
    for (Side* side : {&a, &b}) {
      const int burst = std::uniform_int_distribution<int>(0, 3)(random);
      for (int i = 0; i < burst && typed < messages; ++i, ++typed) {
        send_text(*side, std::string(side == &a ? "a" : "b") + " " + std::to_string(typed), true);
        if (HasFatalFailure()) return;
      }
    }
    for (Side* side : {&a, &b}) sync_once(*side, true);
  }

  // The network heals: both sides sync until the server has nothing more for either. A slow run
  // leaves a long backlog, taken one answer's worth at a time. Every round that finds something
  // acknowledges it, so twice the texts typed is a bound no sound run reaches.
  server.clear_faults();
  int rounds = 0;
  for (bool drained = false; !drained && rounds < 2 * messages; ++rounds) {
    drained = true;
    for (Side* side : {&a, &b}) drained = sync_once(*side, false) && drained;
  }
  const auto took = std::chrono::steady_clock::now() - start;

  for (Side* side : {&a, &b}) {
    const Side& other = side == &a ? b : a;
    // The sender's history holds exactly the texts reported as sent.
    EXPECT_EQ(texts(*side, true), side->sent);
    // Of the other's texts, those reported as sent all arrived, once each and in order; those
    // reported as failed arrived at most once.
    const std::set<std::string> failed(other.failed.begin(), other.failed.end());
    std::vector<std::string> arrived_sent;
    std::map<std::string, int> arrived_failed;
    for (const std::string& text : texts(*side, false)) {
      if (failed.count(text))
        ++arrived_failed[text];
      else
        arrived_sent.push_back(text);
    }
    EXPECT_EQ(arrived_sent, other.sent);
    for (const auto& [text, count] : arrived_failed) EXPECT_EQ(count, 1) << text;
    for (const auto& [id, count] : side->events) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(side->events.size() + (side == &a ? 1 : 0), texts(*side, false).size());
    // Nothing that the faults left is on the server: every copy that the server kept twice, or
    // that came again after its acknowledgement was lost, is known as what opened here, however
    // far its session moved since, and every acknowledgement that failed went out again.
    for (const Listed& listed : take(side->client->sync_plan().fetch()))
      side->left += static_cast<int>(listed.items.size());
    EXPECT_EQ(side->left, 0);
    std::printf("[ lossy    ] %s: %zu sent, %zu failed (%zu of these arrived)\n",
                side == &a ? "Bob" : "Alice", other.sent.size(), other.failed.size(),
                arrived_failed.size());
    std::printf(
        "[ lossy    ] %s: %d failed fetches, %d passes with a failed acknowledgement, %d "
        "items left\n",
        side == &a ? "Alice" : "Bob", side->failed_syncs, side->failed_acks, side->left);
  }
  std::printf(
      "[ lossy    ] %d texts in %lld ms, with %d rounds of synchronisation to drain the server\n",
      messages,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      rounds);

  // Both sessions still work.
  const account::Message to_bob = send(*alice, bob_id, "still there, Bob?");
  auto events = sync(*bob);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_TRUE(is_message(events[0], alice_id, to_bob));
  const account::Message to_alice = send(*bob, alice_id, "still here, Alice");
  events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_TRUE(is_message(events[0], bob_id, to_alice));
}

}  // namespace
}  // namespace qm::client
