// Hybrid signatures and ML-KEM key pairs as the protocol uses them.
#include <gtest/gtest.h>

#include "protocol/encoding.hpp"
#include "protocol/identity.hpp"
#include "protocol/pq.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/vectors.hpp"
#include "tests/support/wycheproof.hpp"

namespace {

using qm::as_bytes;
using qm::Bytes;
using qm::error::Error;
using qm::identity::HybridSignature;
using qm::identity::SigningKeyPair;
using qm::identity::SigningPublic;
using qm::test::hex;
namespace pq = qm::pq;

// Two contexts of different lengths, 11 and 13 bytes. Most tests sign under kCert; kBundle stands
// in as the wrong context when a signature must not carry over.
constexpr std::string_view kCert = qm::identity::kDeviceCertContext;
constexpr std::string_view kBundle = qm::identity::kPrekeyBundleContext;

// Pins the exact bytes that get signed: an 18-byte label, the context's length as two big-endian
// bytes, the context, then the message with no length of its own. With an empty message that is 18
// + 2 + 11 = 31 bytes.
TEST(SignedMessage, LabelLengthContextMessage) {
  const Bytes cert = qm::identity::signed_message(kCert, {});
  ASSERT_EQ(cert.size(), 31u);
  EXPECT_EQ(cert,
            qm::concat({as_bytes("Quenmarrow-v2:sig:"), hex("000b"), as_bytes("device-cert")}));
  const Bytes bundle = qm::identity::signed_message(kBundle, hex("0102"));
  EXPECT_EQ(bundle, qm::concat({as_bytes("Quenmarrow-v2:sig:"), hex("000d"),
                                as_bytes("prekey-bundle"), hex("0102")}));
}

// Key generation and signing run once for the suite, and every test reads the same three objects.
// A test that needs a changed key or signature must alter a copy, or the tests after it would see
// the change.
class Hybrid : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new SigningKeyPair(SigningKeyPair::generate());
    sig_ = new HybridSignature(pair_->sign(kCert, as_bytes("message")));
    // Same key and context as sig_, with only the message different, so each of its halves is
    // genuine and can be spliced into sig_ below.
    other_ = new HybridSignature(pair_->sign(kCert, as_bytes("another message")));
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete sig_;
    delete other_;
  }
  static SigningKeyPair* pair_;
  static HybridSignature* sig_;
  static HybridSignature* other_;
};
SigningKeyPair* Hybrid::pair_;
HybridSignature* Hybrid::sig_;
HybridSignature* Hybrid::other_;

TEST_F(Hybrid, SizesAndRecordLayout) {
  const SigningPublic& pub = pair_->public_key;
  EXPECT_EQ(pub.mldsa.size(), 1952u);
  EXPECT_EQ(sig_->ed25519.size(), 64u);
  EXPECT_EQ(sig_->mldsa.size(), 3309u);
  // Ed25519 key raw, then the ML-DSA key as a counted byte string (1952 = varint a0 0f).
  const Bytes pub_bytes = qm::encoding::encode(pub);
  // The varint carries seven bits per byte, low bits first: 1952 = 15 * 128 + 32, giving 0x20 with
  // the continuation bit set (a0), then 15 (0f).
  ASSERT_EQ(pub_bytes.size(), 32u + 2 + 1952);
  EXPECT_TRUE(std::equal(pub.ed25519.begin(), pub.ed25519.end(), pub_bytes.begin()));
  EXPECT_EQ(pub_bytes[32], 0xa0);
  EXPECT_EQ(pub_bytes[33], 0x0f);
  // Two counted byte strings: 64 = varint 40, 3309 = varint ed 19.
  const Bytes sig_bytes = qm::encoding::encode(*sig_);
  // 64 fits in one length byte, so the second length starts at offset 1 + 64 = 65. There 3309 = 25
  // * 128 + 109 becomes ed 19.
  ASSERT_EQ(sig_bytes.size(), 1u + 64 + 2 + 3309);
  EXPECT_EQ(sig_bytes[0], 0x40);
  EXPECT_EQ(sig_bytes[65], 0xed);
  EXPECT_EQ(sig_bytes[66], 0x19);
  // The key pair: both seeds raw, then the public key; it reads back to the same keys.
  const auto pair_bytes = qm::encoding::encode_secret(*pair_);
  ASSERT_EQ(pair_bytes.size(), 64u + pub_bytes.size());
  auto back = qm::error::decode_exact<SigningKeyPair>(pair_bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->public_key, pub);
  // Equal public keys would not show that the private halves survived the round trip, so the
  // decoded pair signs and the original public key verifies.
  EXPECT_TRUE(pub.verify(kCert, as_bytes("m"), back->sign(kCert, as_bytes("m"))).ok());
}

TEST_F(Hybrid, VerifiesOnlyTheSignedContextAndMessage) {
  const SigningPublic& pub = pair_->public_key;
  EXPECT_TRUE(pub.verify(kCert, as_bytes("message"), *sig_).ok());
  // The context is part of the signed bytes, so the right message under another context fails just
  // like a changed message.
  EXPECT_EQ(pub.verify(kBundle, as_bytes("message"), *sig_).error(), Error::bad_signature());
  EXPECT_EQ(pub.verify(kCert, as_bytes("messagE"), *sig_).error(), Error::bad_signature());
  const SigningPublic stranger = SigningKeyPair::generate().public_key;
  EXPECT_EQ(stranger.verify(kCert, as_bytes("message"), *sig_).error(), Error::bad_signature());
}

// Starts each case from a valid key and signature and breaks one thing. Both halves must hold, and
// whichever part fails, wrong lengths included, the caller sees the same error.
TEST_F(Hybrid, EveryBrokenPartIsBadSignature) {
  struct Case {
    const char* name;
    SigningPublic key;
    HybridSignature sig;
  };
  std::vector<Case> cases;
  // Each case owns copies of the key and signature, so a change reaches neither the shared fixture
  // nor another case.
  auto add = [&](const char* name, auto change) {
    Case c{name, pair_->public_key, *sig_};
    change(c.key, c.sig);
    cases.push_back(std::move(c));
  };
  add("ed25519 part 63 bytes", [](SigningPublic&, HybridSignature& s) { s.ed25519.pop_back(); });
  add("ed25519 part 65 bytes", [](SigningPublic&, HybridSignature& s) { s.ed25519.push_back(0); });
  add("ml-dsa part 3308 bytes", [](SigningPublic&, HybridSignature& s) { s.mldsa.pop_back(); });
  add("ml-dsa part 3310 bytes", [](SigningPublic&, HybridSignature& s) { s.mldsa.push_back(0); });
  add("ml-dsa key 1951 bytes", [](SigningPublic& k, HybridSignature&) { k.mldsa.pop_back(); });
  add("ml-dsa key 1953 bytes", [](SigningPublic& k, HybridSignature&) { k.mldsa.push_back(0); });
  // Both halves here are real signatures by this key, so the case fails only if the ML-DSA half is
  // checked against this message too.
  add("ml-dsa half of another message",
      [](SigningPublic&, HybridSignature& s) { s.mldsa = other_->mldsa; });
  add("ed25519 half of another message",
      [](SigningPublic&, HybridSignature& s) { s.ed25519 = other_->ed25519; });
  add("ed25519 bit flipped", [](SigningPublic&, HybridSignature& s) { s.ed25519[10] ^= 1; });
  add("ml-dsa bit flipped", [](SigningPublic&, HybridSignature& s) { s.mldsa[100] ^= 1; });
  add("ed25519 key of small order (all zero)",
      [](SigningPublic& k, HybridSignature&) { k.ed25519.fill(0); });
  add("ed25519 key changed", [](SigningPublic& k, HybridSignature&) { k.ed25519[0] ^= 1; });
  add("ml-dsa key changed", [](SigningPublic& k, HybridSignature&) { k.mldsa[0] ^= 1; });
  add("empty signature", [](SigningPublic&, HybridSignature& s) { s = HybridSignature{}; });
  for (const auto& c : cases) {
    auto r = c.key.verify(kCert, as_bytes("message"), c.sig);
    // Stops at the first accepted case, before error() is asked of a successful result.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::bad_signature()) << c.name;
  }
}

// Ed25519 signing is deterministic, while the ML-DSA half must differ from one signing to the
// next. Two valid signatures of one message therefore compare unequal, so equality cannot replace
// verify.
TEST_F(Hybrid, TwoSignaturesShareOnlyTheEd25519Half) {
  const HybridSignature again = pair_->sign(kCert, as_bytes("message"));
  EXPECT_TRUE(pair_->public_key.verify(kCert, as_bytes("message"), again).ok());
  EXPECT_EQ(again.ed25519, sig_->ed25519);
  EXPECT_NE(again.mldsa, sig_->mldsa);
  EXPECT_FALSE(again == *sig_);
  HybridSignature copy = *sig_;
  EXPECT_TRUE(copy == *sig_);
  // The Ed25519 halves still match, so this comparison must reach the last byte of the ML-DSA
  // half.
  copy.mldsa.back() ^= 1;
  EXPECT_FALSE(copy == *sig_);
}

// A ciphertext of the right length that was altered, or made for another key, still decapsulates
// successfully but yields a different secret. Callers get no error and learn of the mismatch only
// when the secrets disagree.
TEST(Kem, RoundTripAndImplicitRejection) {
  const pq::KemKeyPair pair = pq::KemKeyPair::generate();
  ASSERT_EQ(pair.seed.size(), 64u);
  ASSERT_EQ(pair.public_key.size(), 1184u);
  auto enc = pq::encapsulate(pair.public_key);
  ASSERT_TRUE(enc.ok());
  ASSERT_EQ(enc->ciphertext.size(), 1088u);
  auto dec = pair.decapsulate(enc->ciphertext);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, enc->shared_secret);

  Bytes altered = enc->ciphertext;
  altered[0] ^= 1;
  auto rejected = pair.decapsulate(altered);
  ASSERT_TRUE(rejected.ok());
  EXPECT_FALSE(*rejected == enc->shared_secret);
  auto other = pq::KemKeyPair::generate().decapsulate(enc->ciphertext);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other == enc->shared_secret);
}

TEST(Kem, CopiesAreDeep) {
  pq::KemKeyPair pair = pq::KemKeyPair::generate();
  const pq::KemKeyPair copy = pair;
  auto enc = pq::encapsulate(copy.public_key);
  ASSERT_TRUE(enc.ok());
  // Changes the original after encapsulating to the copy. If the two shared storage, the copy's
  // seed would change as well and the secrets below would differ.
  pair.seed[0] ^= 1;
  pair.public_key[0] ^= 1;
  EXPECT_NE(copy.seed, pair.seed);
  EXPECT_NE(copy.public_key, pair.public_key);
  auto dec = copy.decapsulate(enc->ciphertext);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, enc->shared_secret);
}

TEST(Kem, LengthAndKeyErrors) {
  const pq::KemKeyPair pair = pq::KemKeyPair::generate();
  Bytes big_coefficient = pair.public_key;
  // Coefficients are packed low bits first: byte 0 holds the low eight bits and the low nibble of
  // byte 1 the high four. 4095 is not below the ML-KEM modulus 3329, and the key keeps its 1184
  // bytes, so it passes the length check and gets the other error.
  big_coefficient[0] = 0xff;  // the first 12-bit coefficient becomes 4095
  big_coefficient[1] |= 0x0f;
  pq::KemKeyPair short_seed = pair;
  short_seed.seed.pop_back();
  // The right length, so that in the last case below the seed is the only fault.
  const Bytes ct(1088, 0);

  struct Case {
    const char* name;
    qm::error::Result<pq::Encapsulation> result;
    const char* what;
  };
  // clang-format off
  const Case encaps[] = {
      {"1183-byte key", pq::encapsulate(Bytes(1183, 0)), "kem public key length"},
      {"1185-byte key", pq::encapsulate(Bytes(1185, 0)), "kem public key length"},
      {"empty key", pq::encapsulate({}), "kem public key length"},
      {"coefficient of 4095", pq::encapsulate(big_coefficient), "kem public key"},
  };
  // clang-format on
  for (const auto& c : encaps) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error(), Error::malformed(c.what)) << c.name;
  }

  // Holds the key pair by reference and decapsulates in the loop. The case with two faults fixes
  // the order of checks: the ciphertext length is reported before the seed.
  struct DecapsCase {
    const char* name;
    const pq::KemKeyPair& pair;
    Bytes ct;
    const char* what;
  };
  // clang-format off
  const DecapsCase decaps[] = {
      {"1087-byte ciphertext", pair, Bytes(1087, 0), "kem ciphertext length"},
      {"1087-byte ciphertext and 63-byte seed", short_seed, Bytes(1087, 0),
       "kem ciphertext length"},
      {"63-byte seed", short_seed, ct, "kem seed"},
  };
  // clang-format on
  for (const auto& c : decaps) {
    auto r = c.pair.decapsulate(c.ct);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::malformed(c.what)) << c.name;
  }
}

TEST(Kem, KnownAnswersThroughTheKeyPair) {
  QM_LOAD_VECTORS(v, "wycheproof/mlkem_768_test.json");
  int checked = 0;
  // A return inside the lambda, a failed ASSERT_TRUE included, leaves only the current vector, and
  // the loop goes on to the next.
  qm::test::for_each_vector(v, [&](const nlohmann::json&, const nlohmann::json& t) {
    if (t["result"] != "valid") return;
    // Key generation draws its seed from the random source.
    pq::KemKeyPair pair;
    {
      // The seed must be queued before generate() draws it. The inner block ends the fixed
      // source's life straight after, so decapsulation runs without it.
      qm::test::FixedRandom random;
      random.queue(hex(t["seed"].get<std::string>()));
      pair = pq::KemKeyPair::generate();
    }
    EXPECT_EQ(pair.public_key, hex(t["ek"].get<std::string>()));
    auto k = pair.decapsulate(hex(t["c"].get<std::string>()));
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(Bytes(k->begin(), k->end()), hex(t["K"].get<std::string>()));
    ++checked;
  });
  // Guards against a vacuous pass: if the filter matched nothing, no expectation above would run.
  EXPECT_GT(checked, 100);
}

}  // namespace
