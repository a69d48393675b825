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
  std::vector<std::string> sent;           // texts reported as sent, in the order typed
  std::vector<std::string> failed;         // texts reported as failed
  std::map<std::string, int> events;       // message id -> message events seen
  int failed_syncs = 0, unrecognised = 0;  // unrecognised: copies left on the server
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

  // Whether the account's record says that this item of the plan's k-th inbox stays on the
  // server as what no session here recognises.
  static bool stays_unrecognised(const Side& side, const SyncPlan& plan, std::size_t k,
                                 std::uint64_t id) {
    const inbox::InboxId inbox = inbox::inbox_id(plan.keys[k].public_key());
    for (const account::KeptItem& kept : side.client->account().kept)
      if (kept.inbox == inbox && kept.id == id) return kept.kept == account::Kept::Unrecognised;
    return false;
  }

  // One synchronisation; a failed fetch or acknowledgement is left for the next one.
  // Returns whether the server had nothing more for this side than what no session here
  // recognises, which no later pass opens either while no session moves.
  bool sync_once(Side& side, bool faults) {
    if (faults) shake();
    SyncPlan plan = side.client->sync_plan();
    if (faults) plan.mailbox = lossy();
    Result<Fetched> fetched = plan.fetch();
    if (!fetched.ok()) {
      ++side.failed_syncs;
      return false;
    }
    Result<Applied> applied = side.client->sync_apply(plan, *fetched);
    EXPECT_TRUE(applied.ok()) << applied.error().display();
    if (!applied.ok()) return false;
    for (const account::Event& e : applied->events) {
      const auto* m = std::get_if<account::MessageEvent>(&e);
      EXPECT_TRUE(m && m->contact == side.peer) << describe(applied->events);
      if (m) ++side.events[m->message_id];
    }
    if (faults) shake();
    const bool acked = plan.ack(applied->acks).ok();
    if (!acked) ++side.failed_syncs;
    if (auto due = side.client->invite_due();
        due && publish(faults ? lossy() : side.client->transport(), *due).ok())
      expect_ok(side.client->invite_refreshed());
    bool settled = true;
    for (std::size_t k = 0; k < fetched->size(); ++k)
      for (const mailbox::Item& item : (*fetched)[k])
        settled = settled && stays_unrecognised(side, plan, k, item.id);
    return settled && acked;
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
  // acknowledges at least one item, or finds only what no session recognises, so twice the texts
  // typed is a bound no sound run reaches; copies never acknowledged are still there after it,
  // and counted below.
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
    // Nothing is left on the server that a session here recognises: with no envelope put twice
    // by a client, every copy that the server kept twice, or that came again after its
    // acknowledgement was lost, is recognised as a replay and acknowledged while its session
    // still holds that chain. A copy that comes once the session has left the chain is not
    // recognised; it stays, as a text for another copy of the account would, within that share.
    const SyncPlan plan = side->client->sync_plan();
    const Fetched left = take(plan.fetch());
    for (std::size_t k = 0; k < left.size(); ++k)
      for (const mailbox::Item& item : left[k]) {
        ++side->unrecognised;
        EXPECT_TRUE(stays_unrecognised(*side, plan, k, item.id)) << item.id;
      }
    EXPECT_LE(side->unrecognised, static_cast<int>(account::kMaxKeptUnrecognised));
    std::printf("[ lossy    ] %s: %zu sent, %zu failed (%zu of these arrived)\n",
                side == &a ? "Bob" : "Alice", other.sent.size(), other.failed.size(),
                arrived_failed.size());
    std::printf("[ lossy    ] %s: %d failed syncs, %d copies left unrecognised\n",
                side == &a ? "Alice" : "Bob", side->failed_syncs, side->unrecognised);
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
