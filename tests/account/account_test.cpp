#include "account/account.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "protocol/clock.hpp"
#include "protocol/encoding.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"
#include "tests/account/pair.hpp"
#include "tests/support/fakes.hpp"

namespace {

using namespace qm::account::test;
using qm::Bytes;
using qm::account::Account;
using qm::account::ContactStatus;
using qm::account::Event;

TEST(Account, CreateTrimsAndSealsRoundTrip) {
  Pair p;
  EXPECT_EQ(p.alice.name, "Alice");
  EXPECT_EQ(p.alice.mailbox, "https://mail.example/");
  const auto file = p.alice.seal(qm::store::SealKey::key(kKey));
  ASSERT_TRUE(file.ok());
  auto back = Account::open(file.value(), qm::store::SealKey::key(kKey));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(qm::encoding::encode_secret(back.value()), qm::encoding::encode_secret(p.alice));
}

// What 0.4.0 recorded of an item left on the server: no digest of its bytes.
struct RecordedOf040 {
  qm::inbox::InboxId inbox{};
  std::uint64_t id = 0, size = 0;
  std::uint32_t reason = 0;
  std::string contact;
  std::uint64_t order = 0;
  QM_FIELDS(inbox, id, size, reason, contact, order)
};

TEST(Account, OlderLayoutsOpenAndUpgrade) {
  Pair p;
  p.open_both_ways();
  const auto full = qm::encoding::encode_secret(p.alice);
  // The current layout minus the memo of what opened (an empty list is one 0x00 byte) is the
  // layout of 0.4.0; minus the waiting newcomers and the record of what stays on the server as
  // well, that of 0.3.0; minus the held items as well the third layout; minus the file table (an
  // empty map, one 0x00 byte) the second; minus the unsent map as well the first.
  ASSERT_TRUE(p.alice.files.empty());
  ASSERT_TRUE(p.alice.held.empty() && p.alice.newcomers.empty() && p.alice.recorded.empty() &&
              p.alice.opened.empty());
  qm::secret::Bytes v6(full.begin(), full.end() - 1);
  qm::secret::Bytes v5(v6.begin(), v6.end() - 2);
  qm::secret::Bytes v3(v5.begin(), v5.end() - 1);
  qm::secret::Bytes v2(v3.begin(), v3.end() - 1);
  const auto unsent = qm::encoding::encode(p.alice.unsent);
  qm::secret::Bytes v1(v2.begin(), v2.end() - static_cast<std::ptrdiff_t>(unsent.size()));
  // 0.4.0's record of one item, which is let go: the first pass works out again what stays.
  qm::secret::Bytes v6_recorded(v5.begin(), v5.end());
  v6_recorded.push_back(0);  // no newcomers
  const Bytes record = qm::encoding::encode(std::vector<RecordedOf040>{{{}, 7, 16384, 0, "", 1}});
  v6_recorded.insert(v6_recorded.end(), record.begin(), record.end());
  const auto key = qm::store::SealKey::key(kKey);
  for (const auto* layout : {&v1, &v2, &v3, &v5, &v6, &v6_recorded}) {
    auto sealed = qm::store::seal_bytes(key, *layout);
    ASSERT_TRUE(sealed.ok());
    auto opened = Account::open(sealed.value(), key);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_TRUE(opened->files.empty());
    EXPECT_TRUE(opened->held.empty());
    EXPECT_TRUE(opened->recorded.empty());
    EXPECT_EQ(opened->contacts.size(), 1u);
    // Sealing writes the current layout, which opens as such.
    auto again = Account::open(opened->seal(key).value(), key);
    ASSERT_TRUE(again.ok());
  }
  qm::secret::Bytes extra = full;
  extra.push_back(0);
  auto bad = Account::open(qm::store::seal_bytes(key, extra).value(), key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "storage error: this account can't be read; it may come from a newer version of "
            "Quenmarrow");
  qm::secret::Array<32> other;
  EXPECT_NE(Account::open(p.alice.seal(key).value(), qm::store::SealKey::key(other)).error(),
            bad.error());
}

// A held item as the first holding area wrote it: no reason, and only the attempts after the
// first counted.
struct FirstHeldItem {
  Bytes item;
  std::uint64_t since = 0;
  std::uint32_t tries = 0;
  QM_FIELDS(item, since, tries)
};

TEST(Account, TheFirstHoldingAreasItemsOpenAndWaitOn) {
  Pair p;
  p.open_both_ways();
  const auto full = qm::encoding::encode_secret(p.alice);
  ASSERT_TRUE(p.alice.held.empty());
  const std::vector<FirstHeldItem> first = {{Bytes(20000, 1), 1'800'000'000, 0},
                                            {Bytes(16384, 2), 1'800'000'100, 7}};
  qm::secret::Bytes v4(full.begin(), full.end() - 4);  // without the four empty lists
  const Bytes list = qm::encoding::encode(first);
  v4.insert(v4.end(), list.begin(), list.end());
  const auto key = qm::store::SealKey::key(kKey);
  auto opened = Account::open(qm::store::seal_bytes(key, v4).value(), key);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  ASSERT_EQ(opened->held.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(opened->held[i].item, first[i].item);
    EXPECT_EQ(opened->held[i].since, first[i].since);
    EXPECT_EQ(opened->held[i].tries, first[i].tries + 1);
    EXPECT_EQ(opened->held[i].waiting, qm::account::Waiting::Session);
    EXPECT_TRUE(opened->held[i].contact.empty());
  }
  EXPECT_EQ(opened->contacts.at(p.bob_id).messages.size(), 2u);
  // Sealing writes the current layout, which opens as such with the same items.
  auto again = Account::open(opened->seal(key).value(), key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(qm::encoding::encode_secret(*again), qm::encoding::encode_secret(*opened));
}

TEST(Account, ContactOperations) {
  Pair p;
  const std::string& id = p.bob_id;
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(p.alice.block(upper).error().display(), "unknown contact");
  EXPECT_EQ(p.alice.rename("nobody", " \t\n").error().display(), "name can't be empty");
  EXPECT_EQ(p.alice.rename("nobody", "x").error().display(), "unknown contact");
  ASSERT_TRUE(p.alice.rename(id, "  Bobby ").ok());
  EXPECT_EQ(p.alice.contacts.at(id).name, "Bobby");
  ASSERT_TRUE(p.alice.block(id).ok());
  ASSERT_TRUE(p.alice.accept(id).ok());
  EXPECT_EQ(p.alice.contacts.at(id).status, ContactStatus::Accepted);
  EXPECT_EQ(p.alice.contacts.at(id).short_id(), id.substr(0, 4) + " " + id.substr(4, 4) + " " +
                                                    id.substr(8, 4) + " " + id.substr(12, 4));
  EXPECT_EQ(*p.alice.safety_number(id),
            qm::identity::safety_number(p.bob.identity.public_identity,
                                        p.alice.identity.public_identity));
  EXPECT_EQ(p.alice.safety_number(upper).error().display(), "unknown contact");
}

TEST(Account, ConversationBothWays) {
  Pair p;
  // First send: the initial message and the content, both to the bundle's inbox.
  auto first = p.alice.prepare_text(p.bob_id, "  hello  ");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->deliveries.size(), 2u);
  EXPECT_EQ(first->deliveries[0].inbox, first->deliveries[1].inbox);
  EXPECT_EQ(first->message.text, "  hello");
  EXPECT_TRUE(p.alice.unsent.count(p.bob_id));
  // A second send before anything was recorded repeats the same initial message.
  auto second = p.alice.prepare_text(p.bob_id, "again");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->deliveries.size(), 2u);
  EXPECT_EQ(second->deliveries[0].envelope, first->deliveries[0].envelope);

  auto got = deliver_all(p.bob, first->deliveries);
  ASSERT_TRUE(got[0] && got[0]->event);
  const auto* request = std::get_if<qm::account::RequestEvent>(&*got[0]->event);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->contact, p.alice_id);
  ASSERT_TRUE(got[1] && got[1]->event);
  const auto& contact = p.bob.contacts.at(p.alice_id);
  EXPECT_EQ(contact.status, ContactStatus::Request);
  EXPECT_EQ(contact.name, "Alice");  // the profile inside the initial message named her
  ASSERT_EQ(contact.messages.size(), 1u);
  EXPECT_EQ(contact.messages[0].text, "  hello");
  EXPECT_EQ(contact.unread, 1u);

  // The repeated initial message is acknowledged without event; the second text arrives.
  auto repeat = deliver_all(p.bob, second->deliveries);
  ASSERT_TRUE(repeat[0] && !repeat[0]->event);
  ASSERT_TRUE(repeat[1] && repeat[1]->event);
  ASSERT_TRUE(p.alice.record_sent(p.bob_id, second->message).ok());
  EXPECT_FALSE(p.alice.unsent.count(p.bob_id));

  // Bob answers: his first message carries his profile first.
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
  auto answer = p.bob.prepare_text(p.alice_id, "hi");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->deliveries.size(), 2u);
  auto at_alice = deliver_all(p.alice, answer->deliveries);
  ASSERT_TRUE(at_alice[0] && !at_alice[0]->event);  // the profile
  ASSERT_TRUE(at_alice[1] && at_alice[1]->event);
  EXPECT_EQ(p.alice.contacts.at(p.bob_id).name, "Bob");  // replaced the default name

  // A replayed ratchet message is acknowledged without event and changes nothing.
  auto replay = deliver_all(p.alice, {answer->deliveries[1]});
  ASSERT_TRUE(replay[0]);
  EXPECT_FALSE(replay[0]->event);
  EXPECT_EQ(p.alice.contacts.at(p.bob_id).messages.size(), 2u);  // her "again" and his "hi"

  // Files and call steps.
  auto pointer = qm::file::FilePointer::create("notes.txt", "text/plain", 5);
  ASSERT_TRUE(pointer.ok());
  auto file = p.alice.prepare_file(p.bob_id, pointer.value());
  ASSERT_TRUE(file.ok()) << file.error().display();
  EXPECT_TRUE(p.alice.files.count(file->message.id));
  auto file_at_bob = deliver_all(p.bob, file->deliveries);
  ASSERT_TRUE(file_at_bob.back() && file_at_bob.back()->event);
  auto access = p.bob.file_of(p.alice_id, file->message.id);
  ASSERT_TRUE(access.ok()) << access.error().display();
  EXPECT_TRUE(access->delete_after);
  EXPECT_EQ(access->pointer.name, "notes.txt");
  ASSERT_TRUE(p.alice.record_sent(p.bob_id, file->message).ok());
  auto own = p.alice.file_of(p.bob_id, file->message.id);
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(own->delete_after);

  qm::call::Call offer;
  offer.id.fill(1);
  offer.step = qm::call::Offer{true, {}, "v=0"};
  auto call = p.alice.prepare_call(p.bob_id, offer);
  ASSERT_TRUE(call.ok()) << call.error().display();
  ASSERT_TRUE(call->message);
  EXPECT_EQ(call->message->text, "Video call");
  auto call_at_bob = deliver_all(p.bob, call->deliveries);
  ASSERT_TRUE(call_at_bob.back() && call_at_bob.back()->event);
  EXPECT_TRUE(std::holds_alternative<qm::account::CallEvent>(*call_at_bob.back()->event));

  qm::call::Call end;
  end.id = offer.id;
  end.step = qm::call::End{qm::call::EndReason::Declined};
  auto ended = p.bob.prepare_call(p.alice_id, end);
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->message);
  auto end_at_alice = deliver_all(p.alice, ended->deliveries);
  ASSERT_TRUE(end_at_alice.back() && end_at_alice.back()->event);
  const auto* ended_event = std::get_if<qm::account::CallEvent>(&*end_at_alice.back()->event);
  ASSERT_TRUE(ended_event);
  EXPECT_EQ(ended_event->call.reason, qm::call::EndReason::Declined);
}

TEST(Account, SendingRefusals) {
  Pair p;
  EXPECT_EQ(p.alice.prepare_text("nobody", " \t\n").error().display(), "empty message");
  EXPECT_EQ(p.alice.prepare_text("nobody", "x").error().display(), "unknown contact");
  // What every receiver drops is refused before anything changes; blanks at its end go first.
  const auto before = qm::encoding::encode_secret(p.alice);
  EXPECT_EQ(p.alice.prepare_text("nobody", std::string(32001, 'a')).error().display(),
            "messages can be up to 32000 bytes");
  EXPECT_EQ(p.alice.prepare_text(p.bob_id, std::string(32001, 'a')).error().display(),
            "messages can be up to 32000 bytes");
  EXPECT_EQ(qm::encoding::encode_secret(p.alice), before);
  EXPECT_TRUE(p.alice.prepare_text(p.bob_id, std::string(32000, 'a') + " \n").ok());
  qm::call::Call long_offer;
  long_offer.step = qm::call::Offer{false, {}, std::string(10001, 'a')};
  EXPECT_EQ(p.alice.prepare_call("nobody", long_offer).error(),
            qm::error::Error::malformed("call description out of bounds"));
  ASSERT_TRUE(p.alice.block(p.bob_id).ok());
  EXPECT_EQ(p.alice.prepare_text(p.bob_id, "x").error().display(), "unblock this contact first");
  qm::call::Call offer;
  offer.step = qm::call::Offer{false, {}, "v=0"};
  EXPECT_EQ(p.alice.prepare_call(p.bob_id, offer).error().display(),
            "accept this contact before calling");
  EXPECT_EQ(p.alice.record_sent("nobody", {}).error().display(), "unknown contact");
}

TEST(Account, ReceiveOutcomes) {
  Pair p;
  auto first = p.alice.prepare_text(p.bob_id, "hello");
  ASSERT_TRUE(first.ok());
  const Bytes initial = first->deliveries[0].envelope;
  const Bytes ratchet = first->deliveries[1].envelope;

  Bytes suite3 = initial;
  suite3[0] = 3;
  Bytes bad_padding = initial;
  bad_padding.back() = 1;

  // Before the initial message arrives, bob has no session for the ratchet message: keep.
  EXPECT_FALSE(p.bob.receive(ratchet).has_value());
  EXPECT_FALSE(p.bob.receive(suite3).has_value());  // unknown suite: keep
  auto acked = p.bob.receive(bad_padding);          // undecodable: acknowledge silently
  ASSERT_TRUE(acked && !acked->event);
  EXPECT_TRUE(p.bob.receive(initial) && p.bob.contacts.count(p.alice_id));
  const auto before = qm::encoding::encode_secret(p.bob);
  auto replay = p.bob.receive(initial);  // the same initial message again: silent, unchanged
  ASSERT_TRUE(replay && !replay->event);
  EXPECT_EQ(qm::encoding::encode_secret(p.bob), before);
  EXPECT_TRUE(p.bob.receive(ratchet)->event);

  // A blocked contact's texts are acknowledged and dropped (and a blocked request's earlier
  // texts left with the block).
  ASSERT_TRUE(p.bob.block(p.alice_id).ok());
  auto more = p.alice.prepare_text(p.bob_id, "ignored");
  ASSERT_TRUE(more.ok());
  auto blocked = p.bob.receive(more->deliveries.back().envelope);
  ASSERT_TRUE(blocked && !blocked->event);
  EXPECT_TRUE(p.bob.contacts.at(p.alice_id).messages.empty());
}

TEST(Account, InvitesAndVerification) {
  Pair p;
  const std::uint64_t now = qm::clock::now_unix();
  // Until the server's acceptance is recorded, every call publishes again.
  ASSERT_TRUE(p.bob.invite_publish(now).has_value());
  p.bob.invite->published_at = now;
  EXPECT_FALSE(p.bob.invite_publish(now + 604800).has_value());
  EXPECT_TRUE(p.bob.invite_publish(now + 604801).has_value());
  auto publish = p.bob.invite_publish(now + 604801);
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->one_time.size(), 20u);
  EXPECT_TRUE(publish->fallback);

  Account carol = Account::create("Carol", "");
  EXPECT_FALSE(carol.invite_refresh(now).has_value());
  EXPECT_FALSE(carol.invite.has_value());

  auto revoked = p.bob.revoke_invite();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->one_time, std::vector<Bytes>{Bytes({'r', 'e', 'v', 'o', 'k', 'e', 'd'})});
  EXPECT_FALSE(p.bob.revoke_invite());

  // Scanning bob's code verifies him for alice.
  const std::string code = p.bob.verify_code(now);
  auto scanned = p.alice.scan_verify(code, now);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display();
  EXPECT_TRUE(std::holds_alternative<qm::account::ScanVerified>(scanned.value()));
  EXPECT_TRUE(p.alice.contacts.at(p.bob_id).verified);
  EXPECT_FALSE(p.alice.scan_verify(code, now + 3600).ok());  // expired

  // An unknown person's code asks for a fetch; the fetched bundle must match the code.
  auto fetch = carol.scan_verify(code, now);
  ASSERT_TRUE(fetch.ok());
  ASSERT_TRUE(std::holds_alternative<qm::account::ScanFetch>(fetch.value()));
  auto bob_bundles = p.bob.invite_publish(now);
  auto wrong = carol.scan_verify_bundle(code, p.alice.invite_publish(now)->fallback.value());
  EXPECT_EQ(wrong.error().kind(), qm::error::Kind::IdentityMismatch);
  auto added = carol.scan_verify_bundle(code, bob_bundles->fallback.value());
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_TRUE(carol.contacts.at(added.value()).verified);
}

// ---- rules that a changed line of the account would break silently -------------------------

TEST(AccountRules, AReplayedInitialMessageOfTheFallbackBundleChangesNothing) {
  Pair p;
  // Without a one-time prekey, respond would accept the same message again: only the replay
  // set stops it.
  auto publish = p.bob.invite_publish(qm::clock::now_unix());
  ASSERT_TRUE(publish && publish->fallback);
  ASSERT_TRUE(p.alice.add_contact(p.bob.invite_code(), *publish->fallback, std::nullopt).ok());
  auto first = p.alice.prepare_text(p.bob_id, "hello");
  ASSERT_TRUE(first.ok());
  const Bytes initial = first->deliveries[0].envelope;
  deliver_all(p.bob, first->deliveries);
  ASSERT_TRUE(p.alice.record_sent(p.bob_id, first->message).ok());
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
  auto answer = p.bob.prepare_text(p.alice_id, "hi");
  ASSERT_TRUE(answer.ok());
  deliver_all(p.alice, answer->deliveries);

  // The replay id: SHA-256 of the label, the ephemeral key and both ciphertexts without counts.
  auto decoded = qm::wire::Envelope::decode(initial);
  ASSERT_TRUE(decoded.ok());
  const auto& m = std::get<qm::handshake::InitialMessage>(decoded->message);
  qm::account::ReplayId id{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const std::string label = "Quenmarrow-v2:InitReplay";
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  crypto_hash_sha256_update(&st, m.ephemeral.data(), m.ephemeral.size());
  crypto_hash_sha256_update(&st, m.prekey_ct.data(), m.prekey_ct.size());
  crypto_hash_sha256_update(&st, m.device_ct.data(), m.device_ct.size());
  crypto_hash_sha256_final(&st, id.data());
  EXPECT_EQ(p.bob.seen, std::set<qm::account::ReplayId>{id});

  const auto before = qm::encoding::encode_secret(p.bob);
  auto replayed = p.bob.receive(initial);
  ASSERT_TRUE(replayed);
  EXPECT_FALSE(replayed->event);
  EXPECT_EQ(qm::encoding::encode_secret(p.bob), before);

  // Alice's next text comes from the chain that Bob's answer started, and still opens.
  auto next = p.alice.prepare_text(p.bob_id, "still there?");
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->deliveries.size(), 1u);
  auto got = p.bob.receive(next->deliveries[0].envelope);
  ASSERT_TRUE(got && got->event);
  EXPECT_EQ(texts(p.bob.contacts.at(p.alice_id)),
            (std::vector<std::string>{"hello", "still there?"}));
}

TEST(AccountRules, CrossedHandshakesEndOnTheSessionOfTheSmallerFingerprint) {
  Pair p;
  auto alice_publish = p.alice.invite_publish(qm::clock::now_unix());
  ASSERT_TRUE(alice_publish);
  ASSERT_TRUE(
      p.bob.add_contact(p.alice.invite_code(), alice_publish->one_time.front(), std::nullopt).ok());
  // Both send a first text before either has received anything.
  auto from_alice = p.alice.prepare_text(p.bob_id, "from alice");
  auto from_bob = p.bob.prepare_text(p.alice_id, "from bob");
  ASSERT_TRUE(from_alice.ok() && from_bob.ok());

  const bool alice_smaller =
      p.alice.identity.public_identity.fingerprint() < p.bob.identity.public_identity.fingerprint();
  Account& smaller = alice_smaller ? p.alice : p.bob;
  Account& larger = alice_smaller ? p.bob : p.alice;
  const std::string& smaller_id = alice_smaller ? p.alice_id : p.bob_id;
  const std::string& larger_id = alice_smaller ? p.bob_id : p.alice_id;
  const auto& to_smaller = alice_smaller ? from_bob->deliveries : from_alice->deliveries;
  const auto& to_larger = alice_smaller ? from_alice->deliveries : from_bob->deliveries;

  // The larger side installs the session that the smaller side started, and reads its text.
  auto at_larger = deliver_all(larger, to_larger);
  ASSERT_TRUE(at_larger[1] && at_larger[1]->event);
  // The smaller side keeps its own session; the larger side's text came from the session it
  // discarded, which nothing opens: it stays on the server.
  auto at_smaller = deliver_all(smaller, to_smaller);
  ASSERT_TRUE(at_smaller[0]);
  EXPECT_FALSE(at_smaller[1].has_value());
  ASSERT_TRUE(smaller.contacts.at(larger_id).session && larger.contacts.at(smaller_id).session);
  EXPECT_TRUE(smaller.contacts.at(larger_id).session->initiator);
  EXPECT_FALSE(larger.contacts.at(smaller_id).session->initiator);

  // Both now hold the same session: texts go both ways.
  auto reply = larger.prepare_text(smaller_id, "on your session");
  ASSERT_TRUE(reply.ok());
  auto got = deliver_all(smaller, reply->deliveries);
  ASSERT_TRUE(got.back() && got.back()->event);
  EXPECT_EQ(texts(smaller.contacts.at(larger_id)).back(), "on your session");
}

TEST(AccountRules, AReceivedProfileReplacesOnlyADefaultName) {
  struct Case {
    const char* chosen;
    const char* after;
  };
  // The profile is "Bob"; a name that begins with "Contact " is still open to it.
  const Case cases[] = {{"Bobby", "Bobby"}, {"Contact B", "Bob"}, {"Contac", "Contac"}};
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.alice.rename(p.bob_id, c.chosen).ok());
    first_text(p.alice, p.bob_id, p.bob, "hello");
    ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
    auto answer = p.bob.prepare_text(p.alice_id, "hi");  // carries his profile first
    ASSERT_TRUE(answer.ok());
    ASSERT_EQ(answer->deliveries.size(), 2u);
    deliver_all(p.alice, answer->deliveries);
    EXPECT_EQ(p.alice.contacts.at(p.bob_id).name, c.after) << c.chosen;
  }
}

TEST(AccountRules, HistoryKeepsTheNewest5000Messages) {
  Pair p;
  first_text(p.alice, p.bob_id, p.bob, "hello");
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());  // a request keeps fewer (RequestsAreBounded)
  auto& history = p.bob.contacts.at(p.alice_id).messages;
  ASSERT_EQ(history.size(), 1u);
  // 4998 older messages in front of the one received.
  qm::account::History longer;
  for (std::size_t i = 0; i < 4998; ++i)
    longer.push_back({{}, false, "old " + std::to_string(i), 0});
  longer.push_back(history.back());
  history = std::move(longer);
  ASSERT_EQ(history.size(), 4999u);
  const std::uint32_t unread = p.bob.contacts.at(p.alice_id).unread;

  auto send = [&](const char* text) {
    auto sent = p.alice.prepare_text(p.bob_id, text);
    ASSERT_TRUE(sent.ok());
    deliver_all(p.bob, sent->deliveries);
  };
  send("the 5000th");
  EXPECT_EQ(history.size(), 5000u);
  EXPECT_EQ(history.front().text, "old 0");
  send("the 5001st");
  ASSERT_EQ(history.size(), 5000u);
  EXPECT_EQ(history.front().text, "old 1");
  EXPECT_EQ(history.back().text, "the 5001st");
  EXPECT_EQ(p.bob.contacts.at(p.alice_id).unread, unread + 2);  // every stored message counts

  // Recording a sent message keeps the same bound.
  auto own = p.bob.prepare_text(p.alice_id, "mine");
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(p.bob.record_sent(p.alice_id, own->message).ok());
  ASSERT_EQ(history.size(), 5000u);
  EXPECT_EQ(history.front().text, "old 2");
  EXPECT_EQ(history.back().text, "mine");
}

TEST(AccountRules, TheSignedPrekeyRotatesAtFourteenDays) {
  Account a = Account::create("A", "");
  const std::uint64_t made = a.prekeys.created;
  auto early = a.invite_publish(made + 1209599);
  ASSERT_TRUE(early);  // never published: it publishes, without rotating
  EXPECT_EQ(a.prekeys.signed_id, 1u);
  EXPECT_EQ(a.prekeys.created, made);
  a.invite->published_at = made + 1209599;

  // Fourteen days to the second: it rotates, and publishes although the last publication is
  // a second old.
  const std::uint64_t now = made + 1209600;
  auto due = a.invite_publish(now);
  ASSERT_TRUE(due);
  EXPECT_EQ(a.prekeys.signed_id, 2u);
  EXPECT_EQ(a.prekeys.created, now);
  ASSERT_TRUE(a.prekeys.previous);
  EXPECT_EQ(a.prekeys.previous->id, 1u);
  std::vector<Bytes> bundles = due->one_time;
  bundles.push_back(due->fallback.value());
  ASSERT_EQ(bundles.size(), 21u);
  for (const Bytes& b : bundles) {
    auto bundle = qm::prekey::PrekeyBundle::from_bytes(b);
    ASSERT_TRUE(bundle.ok());
    EXPECT_EQ(bundle->signed_id, 2u);
    EXPECT_EQ(bundle->created, now);
  }
  // And not again until the new signed prekey is fourteen days old.
  a.invite->published_at = now;
  EXPECT_FALSE(a.invite_publish(now + 604800));
  EXPECT_EQ(a.prekeys.signed_id, 2u);
}

TEST(AccountRules, AddingAgainFromABundleDropsOnlyAnUnansweredSession) {
  Pair p;
  auto first = p.alice.prepare_text(p.bob_id, "hello");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(p.alice.contacts.at(p.bob_id).awaiting_answer());
  ASSERT_TRUE(p.alice.unsent.count(p.bob_id));

  // Bob is added again from a new bundle before he answered: the next send is a fresh handshake.
  const std::string name = p.alice.contacts.at(p.bob_id).name;
  auto publish = p.bob.invite_publish(qm::clock::now_unix());
  ASSERT_TRUE(publish);
  auto again = p.alice.add_contact(p.bob.invite_code(), publish->one_time.front(), "Robert");
  ASSERT_TRUE(again.ok());
  const auto& bob = p.alice.contacts.at(p.bob_id);
  EXPECT_FALSE(bob.session);
  EXPECT_FALSE(p.alice.unsent.count(p.bob_id));
  EXPECT_TRUE(bob.bundle);
  EXPECT_EQ(bob.name, name);  // a name given for a known contact is ignored
  auto fresh = p.alice.prepare_text(p.bob_id, "hello again");
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->deliveries.size(), 2u);
  EXPECT_NE(fresh->deliveries[0].envelope, first->deliveries[0].envelope);
  auto at_bob = deliver_all(p.bob, fresh->deliveries);
  ASSERT_TRUE(at_bob[1] && at_bob[1]->event);

  // Once Bob has answered, adding him again keeps the session.
  ASSERT_TRUE(p.alice.record_sent(p.bob_id, fresh->message).ok());
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
  auto answer = p.bob.prepare_text(p.alice_id, "hi");
  ASSERT_TRUE(answer.ok());
  deliver_all(p.alice, answer->deliveries);
  ASSERT_TRUE(p.alice.contacts.at(p.bob_id).session->has_received);
  const auto session = qm::encoding::encode_secret(*p.alice.contacts.at(p.bob_id).session);
  ASSERT_TRUE(
      p.alice.add_contact(p.bob.invite_code(), publish->one_time.back(), std::nullopt).ok());
  ASSERT_TRUE(p.alice.contacts.at(p.bob_id).session);
  EXPECT_EQ(qm::encoding::encode_secret(*p.alice.contacts.at(p.bob_id).session), session);
}

// ---- what a hostile sender can leave behind --------------------------------------------------

TEST(ReceiveLimits, TextsBeyondWhatTheComposerTakesAreDropped) {
  Pair p;
  first_text(p.alice, p.bob_id, p.bob, "hello");
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
  std::string four_byte_chars;
  for (int i = 0; i < 8000; ++i) four_byte_chars += "\xF0\x9F\x98\x80";  // U+1F600
  const struct {
    std::string text;
    bool stored;
  } cases[] = {
      {four_byte_chars, true},             // 8000 characters of the widest kind: 32000 bytes
      {std::string(32000, 'a'), true},     // at the limit
      {std::string(32001, 'a'), false},    // one byte over
      {std::string(980'000, 'a'), false},  // what froze the window
  };
  for (const auto& c : cases) {
    const std::size_t before = p.bob.contacts.at(p.alice_id).messages.size();
    auto outcome = send_content(p.alice, p.bob_id, p.bob, qm::content::Content::text(c.text));
    ASSERT_TRUE(outcome) << c.text.size();  // acknowledged either way
    EXPECT_EQ(outcome->event.has_value(), c.stored) << c.text.size();
    EXPECT_EQ(p.bob.contacts.at(p.alice_id).messages.size(), before + (c.stored ? 1 : 0))
        << c.text.size();
  }
}

TEST(ReceiveLimits, NoMessageIsLaterThanItsArrival) {
  Pair p;
  first_text(p.alice, p.bob_id, p.bob, "hello");
  const std::uint64_t now = 1'800'000'000'000;
  qm::test::ScopedClock clock(now);
  const struct {
    std::uint64_t sent, stored;
  } cases[] = {
      {UINT64_MAX, now},
      {now + 3'600'000, now},
      {now + 1, now},
      {now, now},
      {now - 5000, now - 5000},  // a slow clock is the sender's business
      {0, 0},
  };
  for (const auto& c : cases) {
    qm::content::Content content = qm::content::Content::text("when?");
    content.sent = c.sent;
    ASSERT_TRUE(send_content(p.alice, p.bob_id, p.bob, content)) << c.sent;
    EXPECT_EQ(p.bob.contacts.at(p.alice_id).messages.back().ts, c.stored) << c.sent;
  }
}

TEST(ReceiveLimits, ARequestKeepsItsNewestMessagesUntilAccepted) {
  Pair p;
  first_text(p.alice, p.bob_id, p.bob, "text 0");
  const auto& alice = p.bob.contacts.at(p.alice_id);
  ASSERT_EQ(alice.status, ContactStatus::Request);
  const std::size_t sent = qm::account::kMaxRequestHistory + 5;
  for (std::size_t i = 1; i < sent; ++i)
    first_text(p.alice, p.bob_id, p.bob, ("text " + std::to_string(i)).c_str());
  ASSERT_EQ(alice.messages.size(), qm::account::kMaxRequestHistory);
  EXPECT_EQ(alice.messages.front().text, "text 5");
  EXPECT_EQ(alice.messages.back().text, "text " + std::to_string(sent - 1));
  EXPECT_EQ(alice.unread, sent);  // every stored message counts

  // Accepted, the contact's history grows to the full bound again.
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
  for (int i = 0; i < 5; ++i) first_text(p.alice, p.bob_id, p.bob, "after");
  EXPECT_EQ(alice.messages.size(), qm::account::kMaxRequestHistory + 5);
  EXPECT_EQ(alice.messages.front().text, "text 5");
}

TEST(ReceiveLimits, CallEventsCarryTheSendersTimeAndTheirLineTheArrival) {
  Pair p;
  p.open_both_ways();
  const std::uint64_t now = 1'800'000'000'000;
  qm::test::ScopedClock clock(now);
  qm::call::Call offer, answer;
  offer.step = qm::call::Offer{false, {}, "v=0"};
  answer.step = qm::call::Answer{"v=0"};
  const struct {
    const qm::call::Call* step;
    std::uint64_t sent;
    std::optional<std::uint64_t> line;  // the time of its line in the conversation, if any
  } cases[] = {
      {&offer, now + 3'600'000, now},  // the page judges an offer by the sender's clock
      {&offer, now - 5000, now - 5000},
      {&answer, now + 3'600'000, std::nullopt},
  };
  for (const auto& c : cases) {
    qm::call::Call step = *c.step;
    step.id = qm::rng::random_array<16>().bytes;
    qm::content::Content content = qm::content::Content::call(step);
    content.sent = c.sent;
    const std::size_t before = p.bob.contacts.at(p.alice_id).messages.size();
    auto outcome = send_content(p.alice, p.bob_id, p.bob, content);
    ASSERT_TRUE(outcome && outcome->event) << c.sent;
    const auto* event = std::get_if<qm::account::CallEvent>(&*outcome->event);
    ASSERT_TRUE(event) << c.sent;
    EXPECT_EQ(event->ts, c.sent);
    const auto& history = p.bob.contacts.at(p.alice_id).messages;
    ASSERT_EQ(history.size(), before + (c.line ? 1 : 0));
    if (c.line) {
      EXPECT_EQ(history.back().ts, *c.line);
    }
  }
}

// ---- a history's bounds and its index --------------------------------------------------------

// A message of a history built by hand: its id from `n`, its text `size` bytes.
qm::account::Message filler(std::uint32_t n, std::size_t size) {
  qm::account::Message m;
  for (int i = 0; i < 4; ++i) m.id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  m.id[15] = 0xF1;
  m.text.assign(size, static_cast<char>('a' + n % 26));
  return m;
}

// Bob, who accepted Alice's request, with the history `history` in front of her first text.
void with_history(Pair& p, qm::account::History history) {
  first_text(p.alice, p.bob_id, p.bob, "hello");
  ASSERT_TRUE(p.bob.accept(p.alice_id).ok());
  auto& messages = p.bob.contacts.at(p.alice_id).messages;
  history.push_back(messages.back());
  messages = std::move(history);
}

TEST(HistoryBounds, AHistoryKeepsItsNewestTextsWithinItsBytes) {
  using qm::account::kMaxHistoryBytes;
  using qm::account::kMaxTextBytes;
  Pair p;
  const std::size_t fit = kMaxHistoryBytes / kMaxTextBytes;  // 524 of the longest texts
  qm::account::History longest;
  for (std::uint32_t n = 0; n < fit; ++n) longest.push_back(filler(n, kMaxTextBytes));
  with_history(p, std::move(longest));  // and her "hello"
  const auto& history = p.bob.contacts.at(p.alice_id).messages;
  ASSERT_EQ(history.size(), fit + 1);
  ASSERT_EQ(history.text_bytes(), fit * kMaxTextBytes + 5);

  // One more of the longest: the oldest goes, though the count is far from its bound.
  ASSERT_TRUE(send_content(p.alice, p.bob_id, p.bob,
                           qm::content::Content::text(std::string(kMaxTextBytes, 'z'))));
  EXPECT_EQ(history.size(), fit + 1);
  EXPECT_EQ(history.front().id, filler(1, 0).id);
  EXPECT_EQ(history.text_bytes(), fit * kMaxTextBytes + 5);
  // A short one still fits beside them.
  ASSERT_TRUE(send_content(p.alice, p.bob_id, p.bob, qm::content::Content::text("short")));
  EXPECT_EQ(history.size(), fit + 2);
  EXPECT_EQ(history.front().id, filler(1, 0).id);
}

TEST(HistoryBounds, AFileEntryLeavesWithTheLastMessageThatNamesIt) {
  const auto pointer = qm::file::FilePointer::create("notes.txt", "text/plain", 5).value();
  {
    SCOPED_TRACE("a request's trimmed history");
    Pair p;
    first_text(p.alice, p.bob_id, p.bob, "hello");
    for (std::size_t i = 0; i < qm::account::kMaxRequestHistory + 5; ++i) {
      auto file = p.alice.prepare_file(p.bob_id, pointer);
      ASSERT_TRUE(file.ok());
      deliver_all(p.bob, file->deliveries);
    }
    const auto& history = p.bob.contacts.at(p.alice_id).messages;
    ASSERT_EQ(history.size(), qm::account::kMaxRequestHistory);
    EXPECT_EQ(p.bob.files.size(), qm::account::kMaxRequestHistory);
    for (const auto& [id, entry] : p.bob.files) EXPECT_TRUE(history.contains(id));
  }
  // The oldest message of a full history is a file message; one more text pushes it out.
  const struct {
    const char* what;
    std::size_t fillers, size;
    bool named_elsewhere;
  } cases[] = {
      {"at the count's bound", qm::account::kMaxHistory - 2, 10, false},
      {"at the bytes' bound", qm::account::kMaxHistoryBytes / qm::account::kMaxTextBytes,
       qm::account::kMaxTextBytes, false},
      {"named by another history too", qm::account::kMaxHistory - 2, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    qm::account::History history;
    const qm::account::Message file{filler(9999999, 0).id, false, "notes.txt", 1};
    history.push_back(file);
    p.bob.files[file.id] = pointer;
    for (std::uint32_t n = 0; n < c.fillers; ++n) history.push_back(filler(n, c.size));
    with_history(p, std::move(history));
    if (c.named_elsewhere) {
      qm::account::Contact other = p.bob.contacts.at(p.alice_id);
      other.messages = {};
      other.messages.push_back(file);
      p.bob.contacts.emplace(std::string(64, 'f'), std::move(other));
    }
    ASSERT_TRUE(p.bob.contacts.at(p.alice_id).messages.contains(file.id));
    ASSERT_TRUE(send_content(p.alice, p.bob_id, p.bob,
                             qm::content::Content::text(std::string(c.size, 'z'))));
    EXPECT_FALSE(p.bob.contacts.at(p.alice_id).messages.contains(file.id));
    EXPECT_EQ(p.bob.files.count(file.id), c.named_elsewhere ? 1u : 0u);
  }
}

TEST(HistoryBounds, TheDuplicateCheckFindsEveryMessageOfTheHistoryAndOnlyThose) {
  Pair p;
  qm::account::History history;
  for (std::uint32_t n = 0; n + 1 < qm::account::kMaxHistory; ++n) history.push_back(filler(n, 10));
  with_history(p, std::move(history));
  const auto& messages = p.bob.contacts.at(p.alice_id).messages;
  ASSERT_EQ(messages.size(), qm::account::kMaxHistory);
  // A content whose id is that of a stored message: stored already, wherever it stands.
  auto again = [&](Account& to, std::uint32_t n) {
    qm::content::Content content = qm::content::Content::text("again");
    content.id = filler(n, 0).id;
    return send_content(p.alice, p.bob_id, to, content);
  };
  for (std::uint32_t n : {0u, 2500u, 4998u}) {
    auto outcome = again(p.bob, n);
    ASSERT_TRUE(outcome) << n;
    EXPECT_FALSE(outcome->event) << n;
  }
  EXPECT_EQ(messages.size(), qm::account::kMaxHistory);
  // Once a message has left the history, its id is new again.
  ASSERT_TRUE(send_content(p.alice, p.bob_id, p.bob, qm::content::Content::text("new"))->event);
  EXPECT_EQ(messages.front().id, filler(1, 0).id);
  EXPECT_TRUE(again(p.bob, 0)->event);
  // An opened account finds them too.
  const auto key = qm::store::SealKey::key(kKey);
  Account opened = Account::open(p.bob.seal(key).value(), key).value();
  EXPECT_FALSE(again(opened, 3000)->event);
  EXPECT_TRUE(again(opened, 1)->event);  // the oldest went for the one before
}

// ---- requests, blocks and the file table -----------------------------------------------------

TEST(Requests, AllRequestsTogetherKeepNoMoreThanTheirCeilingAndEachItsShare) {
  using namespace qm::account;
  Pair p;
  first_text(p.alice, p.bob_id, p.bob, "hello");
  const Contact like = p.bob.contacts.at(p.alice_id);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxRequests; ++i) {
    ids.push_back(qm::text::hex(qm::kdf::sha256({qm::as_bytes("request " + std::to_string(i))})));
    Contact c = like;
    c.messages = {};
    p.bob.contacts.insert_or_assign(ids.back(), std::move(c));
  }
  p.bob.contacts.erase(p.alice_id);
  std::uint32_t n = 0;
  auto longest = [&] {
    Message m{filler(n++, 0).id, false, std::string(kMaxTextBytes, 'x'), 1};
    return m;
  };
  // Every request sends as many of the longest texts as a request keeps.
  for (std::size_t round = 0; round < kMaxRequestHistory; ++round)
    for (const std::string& id : ids) p.bob.append_message(p.bob.contacts.at(id), longest());
  std::size_t total = 0;
  for (const std::string& id : ids) {
    const History& h = p.bob.contacts.at(id).messages;
    total += h.text_bytes();
    EXPECT_GE(h.size(), kMaxRequestBytes / kMaxRequests / kMaxTextBytes) << id;
  }
  EXPECT_LE(total, kMaxRequestBytes);
  EXPECT_GT(total, kMaxRequestBytes - kMaxTextBytes);
  // Within their share, none gave anything up: a newcomer's first eight texts of 8000 characters
  // stay whole beside 99 requests at their share.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    p.bob.contacts.at(ids[i]).messages = {};
    const std::size_t each = i + 1 < ids.size() ? kMaxRequestShare / 16 : 8000;
    for (std::size_t t = 0; t < (i + 1 < ids.size() ? 16u : 8u); ++t) {
      Message m = longest();
      m.text.assign(each, 'y');
      p.bob.append_message(p.bob.contacts.at(ids[i]), std::move(m));
    }
  }
  EXPECT_EQ(p.bob.contacts.at(ids.back()).messages.size(), 8u);
  for (const std::string& id : ids)
    EXPECT_EQ(p.bob.contacts.at(id).messages.size(), id == ids.back() ? 8u : 16u);
  // The one that keeps most beyond its share gives up first.
  p.bob.append_message(p.bob.contacts.at(ids[0]), longest());
  EXPECT_EQ(p.bob.contacts.at(ids.back()).messages.size(), 8u);
  EXPECT_LE(p.bob.contacts.at(ids[0]).messages.text_bytes(), kMaxRequestShare + kMaxTextBytes);
  // One request alone may take what the others leave.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(p.bob.block(ids[i]).ok());
  for (std::size_t i = 0; i < kMaxRequestHistory; ++i)
    p.bob.append_message(p.bob.contacts.at(ids[0]), longest());
  EXPECT_EQ(p.bob.contacts.at(ids[0]).messages.size(), kMaxRequestHistory);
  // An accepted contact's history is not a request's.
  ASSERT_TRUE(p.bob.accept(ids[0]).ok());
  for (std::size_t i = 0; i < 200; ++i) p.bob.append_message(p.bob.contacts.at(ids[0]), longest());
  EXPECT_EQ(p.bob.contacts.at(ids[0]).messages.size(), kMaxRequestHistory + 200);
}

TEST(Requests, ABlockedRequestsTextsAndFilesLeaveWithTheBlockAndItStaysBlocked) {
  const auto pointer = qm::file::FilePointer::create("notes.txt", "text/plain", 5).value();
  Pair p;
  first_text(p.alice, p.bob_id, p.bob, "hello");
  auto file = p.alice.prepare_file(p.bob_id, pointer);
  ASSERT_TRUE(file.ok());
  deliver_all(p.bob, file->deliveries);
  ASSERT_EQ(p.bob.files.size(), 1u);
  const auto identity = p.bob.contacts.at(p.alice_id).identity;

  ASSERT_TRUE(p.bob.block(p.alice_id).ok());
  const qm::account::Contact& c = p.bob.contacts.at(p.alice_id);
  EXPECT_TRUE(c.messages.empty());
  EXPECT_EQ(c.unread, 0u);
  EXPECT_TRUE(p.bob.files.empty());
  EXPECT_TRUE(c.identity == identity);
  EXPECT_TRUE(c.session);
  // She stays blocked: what she sends next is dropped.
  auto more = p.alice.prepare_text(p.bob_id, "let me in");
  ASSERT_TRUE(more.ok());
  auto got = p.bob.receive(more->deliveries.back().envelope);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->event);
  EXPECT_TRUE(p.bob.contacts.at(p.alice_id).messages.empty());

  // A contact the user accepted keeps its history when blocked.
  Pair q;
  q.open_both_ways();
  ASSERT_TRUE(q.alice.block(q.bob_id).ok());
  EXPECT_EQ(texts(q.alice.contacts.at(q.bob_id)), (std::vector<std::string>{"hello", "hi"}));
}

TEST(Files, AReceivedMessageNeverTakesTheIdOfAnotherMessagesFile) {
  const auto mine = qm::file::FilePointer::create("mine.pdf", "application/pdf", 5).value();
  const auto theirs = qm::file::FilePointer::create("theirs.pdf", "application/pdf", 6).value();
  Pair p;
  p.open_both_ways();
  // Bob's own file to Alice, and Carol, another contact of Bob's, who knows its id.
  auto sent = p.bob.prepare_file(p.alice_id, mine);
  ASSERT_TRUE(sent.ok());
  const qm::account::MessageId id = sent->message.id;
  Account carol = Account::create("Carol", "");
  auto bundle = p.bob.invite_publish(qm::clock::now_unix());
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(carol.add_contact(p.bob.invite_code(), bundle->one_time.front(), std::nullopt).ok());
  first_text(carol, p.bob_id, p.bob, "hello Bob");
  const std::string carol_id = id_of(carol);
  for (qm::content::Content content :
       {qm::content::Content::file(theirs), qm::content::Content::text("not a file")}) {
    content.id = id;
    auto outcome = send_content(carol, p.bob_id, p.bob, content);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->event);
  }
  ASSERT_TRUE(p.bob.file(id));
  EXPECT_EQ(p.bob.file(id)->name, "mine.pdf");
  EXPECT_EQ(texts(p.bob.contacts.at(carol_id)), std::vector<std::string>{"hello Bob"});

  // Bob's own text to Alice: a file under its id from Carol, who knows it, makes no file of it.
  auto text = p.bob.prepare_text(p.alice_id, "just words");
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(p.bob.record_sent(p.alice_id, text->message).ok());
  qm::content::Content file = qm::content::Content::file(theirs);
  file.id = text->message.id;
  auto outcome = send_content(carol, p.bob_id, p.bob, file);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->event);
  EXPECT_FALSE(p.bob.file(text->message.id));
  EXPECT_EQ(texts(p.bob.contacts.at(p.alice_id)).back(), "just words");
  EXPECT_EQ(texts(p.bob.contacts.at(carol_id)), std::vector<std::string>{"hello Bob"});
}

}  // namespace
