// Two copies of one account, the first and one restored from its backup, against the test mailbox
// server: what only the other copy can open waits on the server for it, whatever the account's
// other contacts leave there.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/net/conversation.hpp"

namespace qm::client {
namespace {

using namespace e2e;

// Alice, who accepted Bob and answered him, and two contacts in memory whom she accepted too,
// Mallory and Trudy; then a copy of her account, restored from its backup.
class TwoCopiesTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    introduce_and_answer();
    mallory.emplace(accepted_contact("Mallory"));
    trudy.emplace(accepted_contact("Trudy"));
    copy.emplace(
        take(Client::restore(file("copy"), read_bytes(file("alice")), alice_key, agent())));
  }

  std::optional<account::Account> mallory, trudy;
  std::optional<Client> copy;
};

TEST_F(TwoCopiesTest, AContactsTextForTheOtherCopyOutlastsTwoContactsFloodsOfTheLargestEnvelopes) {
  // The copies diverge: each opens one of Bob's texts and the copy answers him, with a ratchet
  // key of its own; his session follows it. What he writes next only the copy opens.
  send(*bob, alice_id, "one");
  EXPECT_EQ(sync(*alice).size(), 1u);
  send(*bob, alice_id, "two");
  EXPECT_EQ(sync(*copy).size(), 1u);
  send(*copy, bob_id, "from the copy");
  EXPECT_EQ(sync(*bob).size(), 1u);
  const account::Message later = send(*bob, alice_id, "for the copy");

  // Mallory and Trudy leave as many of the largest envelopes as they can, pass after pass of the
  // first copy: Bob's text stays on the server, in his own part of what waits there.
  for (int pass = 0; pass < 4; ++pass) {
    flood(*mallory, 4, Headers::Real);
    flood(*trudy, 4, Headers::Real);
    EXPECT_TRUE(sync(*alice).empty());
    const auto& kept = alice->account().recorded;
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [&](const account::Recorded& k) { return k.contact == bob_id; }),
              1)
        << "after pass " << pass;
  }

  const std::vector<account::Event> events = sync(*copy);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const account::Event& e) {
    return is_message(e, bob_id, later);
  })) << describe(events);
  EXPECT_EQ(last_message(*copy, bob_id).text, "for the copy");
}

}  // namespace
}  // namespace qm::client
