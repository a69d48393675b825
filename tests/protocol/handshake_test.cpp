/*
 * Runs a handshake between two parties in one process: the initiator turns the peer's prekey
 * bundle and a first plaintext into a message and a session, and the responder opens that message
 * with its own secrets to reach a matching session. The fixture keeps one pair of parties for the
 * whole suite, so one-time prekeys added or spent by one case stay visible to the next, and counts
 * are compared with a size read in the same case. Cases that rotate prekeys build a party of their
 * own. The last case takes both message kinds through the padded wire envelope.
 */
#include "protocol/handshake.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/wire.hpp"

namespace {

using qm::Bytes;
using qm::error::Kind;
namespace handshake = qm::handshake;
namespace identity = qm::identity;
namespace prekey = qm::prekey;

struct Party {
  identity::IdentityKeyPair id = identity::IdentityKeyPair::generate();
  prekey::PrekeySecrets prekeys = prekey::PrekeySecrets::generate(1);

  // Asking for a one-time prekey creates a new one in this party's secrets, so the call changes
  // state. Read sizes or snapshots after it, not before.
  prekey::PrekeyBundle bundle(bool with_one_time) {
    std::optional<std::uint32_t> otk;
    if (with_one_time) otk = prekeys.new_one_time();
    return prekeys.bundle(id, prekeys.created, otk);
  }
};

// Copies up to the terminator and leaves it out: text("hello") is 5 bytes.
Bytes text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

// Both parties of one process, the shared fixtures of every case.
class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new Party;
    bob_ = new Party;
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  // Owned by the suite: allocated before its first case and deleted after its last. Being static,
  // they are null until SetUpTestSuite runs.
  static Party* alice_;
  static Party* bob_;
};
Party* Handshake::alice_;
Party* Handshake::bob_;

TEST_F(Handshake, BothSidesAgreeWithAndWithoutOneTimePrekey) {
  for (bool with_one_time : {false, true}) {
    const auto bundle = bob_->bundle(with_one_time);
    // Read after bundle(), so it already counts the new one-time secret. In the second round
    // respond() must bring the size to held - 1; in the first it must stay at held.
    const std::size_t held = bob_->prekeys.one_time_secrets.size();

    auto init = handshake::initiate(alice_->id, bundle, text("hello"));
    // ASSERT leaves the test here on failure, which keeps the lines below from reading a value
    // that is not there.
    ASSERT_TRUE(init.ok()) << init.error().display();
    EXPECT_EQ(init->message.version, 2);
    EXPECT_EQ(init->message.one_time_id.has_value(), with_one_time);
    EXPECT_EQ(init->message.prekey_ct.size(), 1088u);
    EXPECT_EQ(init->message.device_ct.size(), 1088u);
    EXPECT_EQ(init->session.bundle_inbox, bundle.inbox);

    auto resp = handshake::respond(bob_->id, bob_->prekeys, init->message);
    ASSERT_TRUE(resp.ok()) << resp.error().display();
    EXPECT_EQ(Bytes(resp->plaintext.begin(), resp->plaintext.end()), text("hello"));
    EXPECT_EQ(resp->sender, alice_->id.public_identity);
    EXPECT_EQ(resp->session.ad, init->session.ad);
    EXPECT_EQ(resp->session.ad.size(), 96u);
    EXPECT_EQ(resp->session.peer_inbox, alice_->id.inbox_public());
    EXPECT_EQ(bob_->prekeys.one_time_secrets.size(), with_one_time ? held - 1 : held);

    // The sessions talk both ways, and the answer carries the key confirmation.
    auto reply = resp->session.encrypt(text("hi back"));
    ASSERT_TRUE(reply.ok());
    auto opened = init->session.decrypt(reply.value());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), text("hi back"));
    // The initiator sends this after decrypting the reply, so its session is used in both
    // directions before the responder decrypts with it again.
    auto again = init->session.encrypt(text("third"));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(resp->session.decrypt(again.value()).ok());

    // A one-time prekey answers once; without one, the signed prekey answers again.
    auto replay = handshake::respond(bob_->id, bob_->prekeys, init->message);
    if (with_one_time) {
      ASSERT_FALSE(replay.ok());
      EXPECT_EQ(replay.error(), qm::error::Error::unknown_prekey(*init->message.one_time_id));
    } else {
      EXPECT_TRUE(replay.ok());
    }
  }
}

TEST_F(Handshake, OpeningAFirstMessageSpendsNothingUntilResponded) {
  const auto bundle = bob_->bundle(true);
  const std::size_t held = bob_->prekeys.one_time_secrets.size();
  auto init = handshake::initiate(alice_->id, bundle, text("hello"));
  ASSERT_TRUE(init.ok());
  // Comparing the whole encoded secrets catches any change that reaches the encoding, where a
  // count of one-time secrets would miss a swap.
  const auto before = qm::encoding::encode_secret(bob_->prekeys);
  for (int i = 0; i < 2; ++i) {  // as often as asked
    auto opened = handshake::open_initial(bob_->id, bob_->prekeys, init->message);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), text("hello"));
    EXPECT_EQ(opened->sender, alice_->id.public_identity);
  }
  EXPECT_EQ(qm::encoding::encode_secret(bob_->prekeys), before);
  // Two openings came before this, yet respond() still finds the one-time secret. It is respond()
  // that removes it, after which even opening fails with the id that is gone.
  ASSERT_TRUE(handshake::respond(bob_->id, bob_->prekeys, init->message).ok());
  EXPECT_EQ(bob_->prekeys.one_time_secrets.size(), held - 1);
  EXPECT_EQ(handshake::open_initial(bob_->id, bob_->prekeys, init->message).error(),
            qm::error::Error::unknown_prekey(*init->message.one_time_id));
}

// Bundle, identity and plaintext are the same in both calls, so a difference can come only from
// what initiate() draws afresh each time.
TEST_F(Handshake, TwoInitiationsDiffer) {
  const auto bundle = bob_->bundle(false);
  auto a = handshake::initiate(alice_->id, bundle, text("x"));
  auto b = handshake::initiate(alice_->id, bundle, text("x"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->message.ephemeral, b->message.ephemeral);
  EXPECT_NE(a->session.root_key, b->session.root_key);
}

TEST_F(Handshake, PreviousSignedPrekeyStillAnswers) {
  // A party of its own, because rotating the shared one would change the signed prekey other cases
  // build on.
  Party bob;
  const auto bundle = bob.bundle(false);
  auto init = handshake::initiate(alice_->id, bundle, text("late"));
  ASSERT_TRUE(init.ok());
  bob.prekeys.rotate(bob.prekeys.created + 1);
  // The bundle has no one-time prekey, so this success spends nothing and the same message can be
  // tried again. The refusal after the second rotation is then due to the rotation alone.
  EXPECT_TRUE(handshake::respond(bob.id, bob.prekeys, init->message).ok());
  bob.prekeys.rotate(bob.prekeys.created + 2);
  auto r = handshake::respond(bob.id, bob.prekeys, init->message);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), qm::error::Error::unknown_prekey(bundle.signed_id));
}

TEST_F(Handshake, RespondRefusesTamperedMessages) {
  Party bob;
  const auto bundle = bob.bundle(true);
  auto init = handshake::initiate(alice_->id, bundle, text("secret"));
  ASSERT_TRUE(init.ok());
  const handshake::InitialMessage good = init->message;
  // Present because the bundle was asked for with a one-time prekey. The party is new and made
  // just this one here, so otk + 1 names none it holds.
  const std::uint32_t otk = *good.one_time_id;

  using Change = void (*)(handshake::InitialMessage&);
  // One way to spoil a good message and the exact error it must give. The change is a plain
  // function pointer, so its lambdas capture nothing; the one-time case therefore works from
  // m.one_time_id and not from otk. Flipped ciphertext bytes keep their length and end in
  // decrypt_failed, while a ciphertext one byte short or long is malformed.
  struct Case {
    const char* what;
    Change change;
    qm::error::Error expected;
  };
  // clang-format off
  const Case cases[] = {
      {"version 1", [](auto& m) { m.version = 1; }, qm::error::Error::unsupported_version(1)},
      {"version 3 with unknown ids",
       [](auto& m) {
         // Two things are wrong here, and the expected error names the version: it must be checked
         // before the prekey ids are looked up.
         m.version = 3;
         m.signed_id = 99;
       },
       qm::error::Error::unsupported_version(3)},
      {"unknown signed and one-time id",
       [](auto& m) {
         // Both ids are unknown, and the error must carry 99, so the signed prekey is looked up
         // before the one-time prekey.
         m.signed_id = 99;
         m.one_time_id = 12345;
       },
       qm::error::Error::unknown_prekey(99)},
      {"unknown one-time id", [](auto& m) { m.one_time_id = *m.one_time_id + 1; },
       qm::error::Error::unknown_prekey(otk + 1)},
      {"zero ephemeral", [](auto& m) { m.ephemeral.fill(0); }, qm::error::Error::weak_dh()},
      {"ephemeral byte", [](auto& m) { m.ephemeral[5] ^= 1; }, qm::error::Error::decrypt_failed()},
      {"prekey ciphertext byte", [](auto& m) { m.prekey_ct[100] ^= 1; },
       qm::error::Error::decrypt_failed()},
      {"device ciphertext byte", [](auto& m) { m.device_ct[7] ^= 1; },
       qm::error::Error::decrypt_failed()},
      {"sealed introduction byte", [](auto& m) { m.sealed_intro[40] ^= 1; },
       qm::error::Error::decrypt_failed()},
      {"short prekey ciphertext", [](auto& m) { m.prekey_ct.pop_back(); },
       qm::error::Error::malformed("kem ciphertext length")},
      {"long device ciphertext", [](auto& m) { m.device_ct.push_back(0); },
       qm::error::Error::malformed("kem ciphertext length")},
      {"one-time prekey dropped", [](auto& m) { m.one_time_id.reset(); },
       qm::error::Error::decrypt_failed()},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up from one case to the next.
    handshake::InitialMessage m = good;
    c.change(m);
    // A refused message must leave the secrets byte for byte as they were, or a spoiled copy could
    // use up the prekey the real message needs.
    const auto before = qm::encoding::encode_secret(bob.prekeys);
    auto r = handshake::respond(bob.id, bob.prekeys, m);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what << ": " << r.error().display();
    EXPECT_EQ(qm::encoding::encode_secret(bob.prekeys), before) << c.what;
  }
  // Untouched, it still opens: no failure above used up the one-time prekey.
  EXPECT_TRUE(handshake::respond(bob.id, bob.prekeys, good).ok());
}

TEST_F(Handshake, InitiateRefusesBadBundles) {
  auto bundle = bob_->bundle(false);
  auto forged = bundle;
  // Changed after signing, so the signature no longer covers what the bundle says.
  forged.signed_id += 1;
  EXPECT_EQ(handshake::initiate(alice_->id, forged, text("x")).error().kind(), Kind::BadSignature);

  // A zero signed prekey, signed as it is: the first agreement is non-contributory.
  Party bob;
  auto weak = bob.bundle(false);
  weak.signed_public.fill(0);
  // Signing comes after the key is zeroed, since tbs() must describe the changed bundle. The other
  // way round the call would stop at the signature, as for the forged bundle, and not reach the
  // agreement.
  weak.signature =
      bob.id.device_signing.sign(identity::kPrekeyBundleContext, qm::encoding::encode(weak.tbs()));
  EXPECT_EQ(handshake::initiate(alice_->id, weak, text("x")).error(), qm::error::Error::weak_dh());
}

TEST(Wire, EnvelopeForm) {
  Party alice, bob;
  auto init = handshake::initiate(alice.id, bob.bundle(false), text("x"));
  ASSERT_TRUE(init.ok());
  auto msg = init->session.encrypt(text("y"));
  ASSERT_TRUE(msg.ok());

  for (const qm::wire::Envelope& e :
       {qm::wire::Envelope{init->message}, qm::wire::Envelope{msg.value()}}) {
    const Bytes wire = e.encode();
    // Padding hides the exact length: a small envelope takes 16384 bytes, a larger one a multiple
    // of 65536 such as 131072.
    EXPECT_TRUE(wire.size() == 16384 || wire.size() % 65536 == 0) << wire.size();
    EXPECT_EQ(wire[0], 0x02);
    auto back = qm::wire::Envelope::decode(wire);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->encode(), wire);

    // More zeros after the marker are still padding. The result, 17384 bytes for a small envelope,
    // shows that decoding does not insist on the sizes encoding produces.
    Bytes longer = wire;
    longer.insert(longer.end(), 1000, 0x00);
    EXPECT_TRUE(qm::wire::Envelope::decode(longer).ok());

    Bytes suite3 = wire;
    suite3[0] = 0x03;
    EXPECT_EQ(qm::wire::Envelope::decode(suite3).error(), qm::error::Error::unsupported_suite(3));

    // The second byte selects the kind of message, and 2 is not a known kind.
    Bytes variant2 = wire;
    variant2[1] = 0x02;
    EXPECT_EQ(qm::wire::Envelope::decode(variant2).error(),
              qm::error::Error::malformed("encoding"));

    // One byte before the marker.
    Bytes extra = wire;
    // Walks back over the zero padding to the last nonzero byte. The loop must stop, because the
    // first byte is 0x02.
    std::size_t marker = extra.size() - 1;
    while (extra[marker] == 0) --marker;
    // An ending of 80 00 00 becomes 00 80 00 00, so the new zero belongs to the body and is left
    // over once the message has been read.
    extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(marker), 0x00);
    EXPECT_EQ(qm::wire::Envelope::decode(extra).error(),
              qm::error::Error::malformed("trailing bytes"));
  }
  const auto padding = qm::error::Error::malformed("envelope padding");
  EXPECT_EQ(qm::wire::Envelope::decode(Bytes{}).error(), padding);
  EXPECT_EQ(qm::wire::Envelope::decode(Bytes(100, 0)).error(), padding);
  // The last nonzero byte is 0x01 and not the marker 0x80, so this fails like the inputs with no
  // marker. A lone 0x80 below is valid padding around an empty body, and the error moves on to the
  // encoding.
  EXPECT_EQ(qm::wire::Envelope::decode(Bytes{0x02, 0x00, 0x01}).error(), padding);
  EXPECT_EQ(qm::wire::Envelope::decode(Bytes{0x80}).error(),
            qm::error::Error::malformed("encoding"));
}

}  // namespace
