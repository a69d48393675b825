// What the account tests share: two accounts that found each other through an invite, and what
// one sends delivered to the other's receiving, item by item.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/text.hpp"

namespace qm::account::test {

inline const secret::Array<32> kKey = [] {
  secret::Array<32> k;
  k.bytes.fill(7);
  return k;
}();

inline std::string id_of(const Account& a) {
  return text::hex(a.identity.public_identity.fingerprint());
}

// Everything one account sends, delivered to another account's receive path in order.
inline std::vector<std::optional<Acknowledge>> deliver_all(
    Account& to, const std::vector<Delivery>& deliveries) {
  std::vector<std::optional<Acknowledge>> out;
  for (const auto& d : deliveries) out.push_back(to.receive(d.envelope));
  return out;
}

// Two accounts that found each other through an invite: alice added bob from his bundle.
struct Pair {
  Account alice = Account::create(" Alice\t", " https://mail.example/ ");
  Account bob = Account::create("Bob", "https://mail.example");
  std::string bob_id, alice_id;

  Pair() {
    auto publish = bob.invite_publish(clock::now_unix());
    EXPECT_TRUE(publish.has_value());
    auto added = alice.add_contact(bob.invite_code(), publish->one_time.front(), std::nullopt);
    EXPECT_TRUE(added.ok()) << added.error().display();
    bob_id = added.value();
    alice_id = id_of(alice);
  }

  // alice's first text opens the session; bob sees a request, accepts it and answers.
  void open_both_ways() {
    auto first = alice.prepare_text(bob_id, "hello");
    ASSERT_TRUE(first.ok()) << first.error().display();
    deliver_all(bob, first->deliveries);
    ASSERT_TRUE(alice.record_sent(bob_id, first->message).ok());
    ASSERT_TRUE(bob.accept(alice_id).ok());
    auto answer = bob.prepare_text(alice_id, "hi");
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    deliver_all(alice, answer->deliveries);
  }
};

// The texts that the contact's history shows, oldest first.
inline std::vector<std::string> texts(const Contact& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.text);
  return out;
}

// An account's first text to a contact, delivered: the initial message and the text.
inline void first_text(Account& from, const std::string& to_id, Account& to, const char* text) {
  auto sent = from.prepare_text(to_id, text);
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  deliver_all(to, sent->deliveries);
  ASSERT_TRUE(from.record_sent(to_id, sent->message).ok());
}

// Sends one content from `from` to `to`, whatever its fields; the outcome of its last envelope.
inline std::optional<Acknowledge> send_content(Account& from, const std::string& to_id, Account& to,
                                               const content::Content& content) {
  auto pairs = from.outgoing(to_id, content);
  EXPECT_TRUE(pairs.ok()) << pairs.error().display();
  if (!pairs.ok()) return std::nullopt;
  return deliver_all(to, Account::deliveries(pairs.value())).back();
}

}  // namespace qm::account::test
