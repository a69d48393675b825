#include "account/account.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"
#include "tests/support/fakes.hpp"

namespace {

using qm::Bytes;
using qm::account::Account;
using qm::account::ContactStatus;
using qm::account::Event;

const qm::secret::Array<32> kKey = [] {
  qm::secret::Array<32> k;
  k.bytes.fill(7);
  return k;
}();

// Everything one account sends, delivered to another account's receive path in order.
std::vector<std::optional<qm::account::Acknowledge>> deliver_all(
    Account& to, const std::vector<qm::account::Delivery>& deliveries) {
  std::vector<std::optional<qm::account::Acknowledge>> out;
  for (const auto& d : deliveries) out.push_back(to.receive(d.envelope));
  return out;
}

// Two accounts that found each other through an invite: alice added bob from his bundle.
struct Pair {
  Account alice = Account::create(" Alice\t", " https://mail.example/ ");
  Account bob = Account::create("Bob", "https://mail.example");
  std::string bob_id, alice_id;

  Pair() {
    auto publish = bob.invite_publish(qm::clock::now_unix());
    EXPECT_TRUE(publish.has_value());
    auto added = alice.add_contact(bob.invite_code(), publish->one_time.front(), std::nullopt);
    EXPECT_TRUE(added.ok()) << added.error().display();
    bob_id = added.value();
    alice_id = qm::text::hex(alice.identity.public_identity.fingerprint());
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

TEST(Account, OlderLayoutsOpenAndUpgrade) {
  Pair p;
  p.open_both_ways();
  const auto full = qm::encoding::encode_secret(p.alice);
  // The current layout minus the held items (an empty list is one 0x00 byte) is the third
  // layout; minus the file table (an empty map, one 0x00 byte) the second; minus the unsent map
  // as well the first.
  ASSERT_TRUE(p.alice.files.empty());
  ASSERT_TRUE(p.alice.held.empty());
  qm::secret::Bytes v3(full.begin(), full.end() - 1);
  qm::secret::Bytes v2(v3.begin(), v3.end() - 1);
  const auto unsent = qm::encoding::encode(p.alice.unsent);
  qm::secret::Bytes v1(v2.begin(), v2.end() - static_cast<std::ptrdiff_t>(unsent.size()));
  const auto key = qm::store::SealKey::key(kKey);
  for (const auto* layout : {&v1, &v2, &v3}) {
    auto sealed = qm::store::seal_bytes(key, *layout);
    ASSERT_TRUE(sealed.ok());
    auto opened = Account::open(sealed.value(), key);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_TRUE(opened->files.empty());
    EXPECT_TRUE(opened->held.empty());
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

  // A blocked contact's texts are acknowledged and dropped.
  ASSERT_TRUE(p.bob.block(p.alice_id).ok());
  auto more = p.alice.prepare_text(p.bob_id, "ignored");
  ASSERT_TRUE(more.ok());
  auto blocked = p.bob.receive(more->deliveries.back().envelope);
  ASSERT_TRUE(blocked && !blocked->event);
  EXPECT_EQ(p.bob.contacts.at(p.alice_id).messages.size(), 1u);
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

// The texts that the contact's history shows, oldest first.
std::vector<std::string> texts(const qm::account::Contact& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.text);
  return out;
}

// An account's first text to a contact, delivered: the initial message and the text.
void first_text(Account& from, const std::string& to_id, Account& to, const char* text) {
  auto sent = from.prepare_text(to_id, text);
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  deliver_all(to, sent->deliveries);
  ASSERT_TRUE(from.record_sent(to_id, sent->message).ok());
}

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
  // 4999 older messages in front of the one received.
  std::vector<qm::account::Message> older(4998);
  for (std::size_t i = 0; i < older.size(); ++i) older[i].text = "old " + std::to_string(i);
  history.insert(history.begin(), older.begin(), older.end());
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

// Sends one content from `from` to `to`, whatever its fields; the outcome of its last envelope.
std::optional<qm::account::Acknowledge> send_content(Account& from, const std::string& to_id,
                                                     Account& to,
                                                     const qm::content::Content& content) {
  auto pairs = from.outgoing(to_id, content);
  EXPECT_TRUE(pairs.ok()) << pairs.error().display();
  if (!pairs.ok()) return std::nullopt;
  return deliver_all(to, Account::deliveries(pairs.value())).back();
}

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

TEST(ReceiveLimits, NewSendersAreRefusedWhileTheRequestsAreFull) {
  Account bob = Account::create("Bob", "https://mail.example");
  auto publish = bob.invite_publish(qm::clock::now_unix());
  ASSERT_TRUE(publish && publish->one_time.size() >= 3);
  const std::string bob_id = qm::text::hex(bob.identity.public_identity.fingerprint());
  std::size_t bundle = 0;
  // A new sender's first text; the outcome of its initial message.
  auto stranger = [&](Account& from) {
    auto added = from.add_contact(bob.invite_code(), publish->one_time.at(bundle++), std::nullopt);
    EXPECT_TRUE(added.ok());
    auto sent = from.prepare_text(bob_id, "hello Bob");
    EXPECT_TRUE(sent.ok());
    return deliver_all(bob, sent->deliveries).front();
  };
  Account first = Account::create("First", "");
  ASSERT_TRUE(stranger(first)->event);
  const std::string first_id = qm::text::hex(first.identity.public_identity.fingerprint());
  // Copies of that request under other ids fill the requests.
  for (std::size_t i = 1; i < qm::account::kMaxRequests; ++i) {
    std::string id = qm::text::hex(qm::kdf::sha256({qm::as_bytes(std::to_string(i))}));
    qm::account::Contact copy = bob.contacts.at(first_id);
    copy.session.reset();  // so that only the real one opens what it sends
    bob.contacts.emplace(id, std::move(copy));
  }
  Account late = Account::create("Late", "");
  const std::string late_id = qm::text::hex(late.identity.public_identity.fingerprint());
  auto refused = stranger(late);
  ASSERT_TRUE(refused);  // acknowledged
  EXPECT_FALSE(refused->event);
  EXPECT_FALSE(bob.contacts.count(late_id));
  EXPECT_EQ(bob.contacts.size(), qm::account::kMaxRequests);

  // A known request still writes while the requests are full.
  first_text(first, bob_id, bob, "still here");
  EXPECT_EQ(bob.contacts.at(first_id).messages.back().text, "still here");

  // Answering one request (here: blocking it) makes room for the next new sender.
  ASSERT_TRUE(bob.block(first_id).ok());
  Account next = Account::create("Next", "");
  auto admitted = stranger(next);
  ASSERT_TRUE(admitted && admitted->event);
  EXPECT_TRUE(std::holds_alternative<qm::account::RequestEvent>(*admitted->event));
}

TEST(HeldItems, AnItemThatOpensLaterLeavesWithItsEvent) {
  Pair p;
  auto first = p.alice.prepare_text(p.bob_id, "early");
  ASSERT_TRUE(first.ok());
  const std::uint64_t now = 1'800'000'000;
  ASSERT_FALSE(p.bob.receive(first->deliveries[1].envelope));
  p.bob.hold(first->deliveries[1].envelope, now);
  EXPECT_TRUE(p.bob.retry_held(now).empty());  // nothing opens it yet
  ASSERT_EQ(p.bob.held.size(), 1u);
  EXPECT_EQ(p.bob.held[0].tries, 1u);
  ASSERT_TRUE(p.bob.receive(first->deliveries[0].envelope));
  const std::vector<Event> events = p.bob.retry_held(now + 60);
  ASSERT_EQ(events.size(), 1u);
  const auto* m = std::get_if<qm::account::MessageEvent>(&events[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, qm::text::hex(first->message.id));
  EXPECT_TRUE(p.bob.held.empty());
  EXPECT_EQ(p.bob.contacts.at(p.alice_id).messages.back().text, "early");
}

TEST(HeldItems, TheHoldingAreaIsBoundedOldestFirst) {
  using namespace qm::account;
  Account a = Account::create("A", "");
  auto item = [](std::size_t size, int tag) { return Bytes(size, static_cast<std::uint8_t>(tag)); };
  // By count.
  for (int i = 0; i <= static_cast<int>(kMaxHeld); ++i) a.hold(item(1000, i), 0);
  ASSERT_EQ(a.held.size(), kMaxHeld);
  EXPECT_EQ(a.held.front().item, item(1000, 1));
  // By bytes: the largest items fill the budget exactly; one more pushes the oldest out.
  a.held.clear();
  for (int i = 0; i < 4; ++i) a.hold(item(kMaxHeldItem, i), 0);
  EXPECT_EQ(a.held.size(), kMaxHeldBytes / kMaxHeldItem);
  a.hold(item(1, 9), 0);
  ASSERT_EQ(a.held.size(), 4u);
  EXPECT_EQ(a.held.front().item, item(kMaxHeldItem, 1));
  // An item larger than any this program writes is not held at all, nor a second copy.
  a.hold(item(kMaxHeldItem + 1, 10), 0);
  a.hold(item(1, 9), 0);
  ASSERT_EQ(a.held.size(), 4u);
  EXPECT_EQ(a.held.back().item, item(1, 9));
}

TEST(HeldItems, AnItemThatNeverOpensIsDroppedAfterItsTriesOrItsAge) {
  Pair p;
  auto first = p.alice.prepare_text(p.bob_id, "hello");
  ASSERT_TRUE(first.ok());
  Bytes later_suite = first->deliveries[0].envelope;
  later_suite[0] = 3;  // a suite of a later version: kept, never opened here
  ASSERT_FALSE(p.bob.receive(later_suite));
  const std::uint64_t since = 1'800'000'000;
  using qm::account::kMaxHeldAge;
  using qm::account::kMaxHeldTries;

  p.bob.hold(later_suite, since);
  for (std::uint32_t i = 1; i < kMaxHeldTries; ++i) p.bob.retry_held(since);
  ASSERT_EQ(p.bob.held.size(), 1u);
  p.bob.retry_held(since);
  EXPECT_TRUE(p.bob.held.empty());

  p.bob.hold(later_suite, since);
  p.bob.retry_held(since + kMaxHeldAge);
  ASSERT_EQ(p.bob.held.size(), 1u);
  p.bob.retry_held(since + kMaxHeldAge + 1);
  EXPECT_TRUE(p.bob.held.empty());
  // A clock that went back does not age an item.
  p.bob.hold(later_suite, since);
  p.bob.retry_held(since - 10 * kMaxHeldAge);
  EXPECT_EQ(p.bob.held.size(), 1u);
}

}  // namespace
