// The account identity: device certificate, fingerprints, short ids and safety numbers.
#include "protocol/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/clock.hpp"
#include "protocol/encoding.hpp"
#include "protocol/text.hpp"
#include "protocol/x25519.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/vectors.hpp"

namespace {

using qm::Bytes;
using qm::error::Error;
using qm::identity::IdentityKeyPair;
using qm::identity::PublicIdentity;
using qm::test::hex;

// An identity whose identity key is fixed bytes: enough for fingerprints, which read only that.
PublicIdentity fixed_identity(std::uint8_t ed, std::uint8_t mldsa) {
  PublicIdentity p;
  // The array has a fixed size and is filled, while the ML-DSA key is a vector that needs its
  // length set. 1952 is 0x07a0, the length that appears in the hash input of the known answers.
  p.identity_key.ed25519.fill(ed);
  p.identity_key.mldsa.assign(1952, mldsa);
  return p;
}

// One generated identity serves the whole suite. Cases that alter it must work on a copy, which is
// why pub() hands out a const reference.
class Identity : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must stand before generate(), which takes the creation time from the clock. The fixed time
    // ends with this function, so identities generated inside the cases do not get it.
    const qm::test::ScopedClock clock(1700000000123);
    pair_ = new IdentityKeyPair(IdentityKeyPair::generate());
  }
  static void TearDownTestSuite() { delete pair_; }
  static const PublicIdentity& pub() { return pair_->public_identity; }
  static IdentityKeyPair* pair_;
};
IdentityKeyPair* Identity::pair_;

TEST_F(Identity, GeneratedIdentityIsConsistentAndValid) {
  const IdentityKeyPair& p = *pair_;
  ASSERT_TRUE(p.identity_signing.has_value());
  EXPECT_EQ(pub().identity_key, p.identity_signing->public_key);
  EXPECT_EQ(pub().device_signing, p.device_signing.public_key);
  // The secret half is stored and the public half recomputed from it, which shows that the two
  // belong together.
  EXPECT_EQ(pub().device_x25519, qm::x25519::x25519_base(p.device_x25519_secret));
  EXPECT_EQ(pub().device_kem, p.device_kem.public_key);
  // The clock counts milliseconds and the record whole seconds: 1700000000123 becomes 1700000000,
  // with the 123 dropped.
  EXPECT_EQ(pub().created, 1700000000u);
  EXPECT_EQ(p.inbox_public(), qm::identity::ed25519_public(p.inbox_seed));
  // The inbox has a key pair of its own, apart from the device signing key.
  EXPECT_NE(p.inbox_public(), pub().device_signing.ed25519);
  EXPECT_TRUE(pub().validate().ok());
}

TEST_F(Identity, RecordsReadBackToTheSameIdentity) {
  auto pub_back = qm::error::decode_exact<PublicIdentity>(qm::encoding::encode(pub()));
  ASSERT_TRUE(pub_back.ok());
  EXPECT_EQ(*pub_back, pub());
  EXPECT_EQ(pub_back->fingerprint(), pub().fingerprint());
  EXPECT_TRUE(pub_back->validate().ok());

  // The signed part is the public identity's encoding without its trailing certificate.
  const Bytes whole = qm::encoding::encode(pub());
  const Bytes tbs = qm::encoding::encode(pub().tbs());
  const Bytes cert = qm::encoding::encode(pub().certificate);
  // Equal sums leave no room for another field between the signed part and the certificate.
  // Stopping here on a mismatch also keeps std::equal below from reading past the end of the whole
  // encoding.
  ASSERT_EQ(tbs.size() + cert.size(), whole.size());
  EXPECT_TRUE(std::equal(tbs.begin(), tbs.end(), whole.begin()));

  auto pair_back = qm::error::decode_exact<IdentityKeyPair>(qm::encoding::encode_secret(*pair_));
  ASSERT_TRUE(pair_back.ok());
  EXPECT_EQ(pair_back->public_identity, pub());
  EXPECT_EQ(pair_back->inbox_public(), pair_->inbox_public());
  EXPECT_EQ(pair_back->device_kem.seed, pair_->device_kem.seed);
}

TEST_F(Identity, RecordWithoutIdentitySigningKeyWorksTheSame) {
  IdentityKeyPair without = *pair_;
  // Done on a copy, as the shared pair must keep its signing key for the case that certifies a
  // second device.
  without.identity_signing.reset();
  const auto bytes = qm::encoding::encode_secret(without);
  const auto with_bytes = qm::encoding::encode_secret(*pair_);
  // The optional signing key is the first field of the record, so its presence flag is byte 0.
  EXPECT_EQ(bytes[0], 0);  // option absent
  EXPECT_EQ(with_bytes[0], 1);
  auto back = qm::error::decode_exact<IdentityKeyPair>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->identity_signing.has_value());
  // Validation needs the public identity key and the certificate, not the signing secret, so a
  // record without that secret still passes.
  EXPECT_TRUE(back->public_identity.validate().ok());
  EXPECT_EQ(back->inbox_public(), pair_->inbox_public());
}

TEST_F(Identity, AnyChangeToTheCertifiedFieldsIsBadSignature) {
  // Each case changes one field alone. Spoiling either the Ed25519 or the ML-DSA half of a key or
  // certificate is enough to fail, so one good half does not make up for a bad one. Index 1183 is
  // the last byte of the 1184-byte KEM key.
  struct Case {
    const char* name;
    void (*change)(PublicIdentity&);
  };
  // clang-format off
  const Case cases[] = {
      {"created", [](PublicIdentity& p) { p.created += 1; }},
      {"device id", [](PublicIdentity& p) { p.device_id[15] ^= 1; }},
      {"device x25519 key", [](PublicIdentity& p) { p.device_x25519[0] ^= 1; }},
      {"device kem key", [](PublicIdentity& p) { p.device_kem[1183] ^= 1; }},
      {"device signing ed25519", [](PublicIdentity& p) { p.device_signing.ed25519[5] ^= 1; }},
      {"device signing ml-dsa", [](PublicIdentity& p) { p.device_signing.mldsa[7] ^= 1; }},
      {"device signing ml-dsa shorter", [](PublicIdentity& p) { p.device_signing.mldsa.pop_back(); }},
      {"identity ed25519", [](PublicIdentity& p) { p.identity_key.ed25519[3] ^= 1; }},
      {"identity ml-dsa", [](PublicIdentity& p) { p.identity_key.mldsa[9] ^= 1; }},
      {"certificate ed25519 byte", [](PublicIdentity& p) { p.certificate.ed25519[0] ^= 1; }},
      {"certificate ml-dsa byte", [](PublicIdentity& p) { p.certificate.mldsa[2000] ^= 1; }},
  };
  // clang-format on
  for (const auto& c : cases) {
    PublicIdentity p = pub();
    c.change(p);
    auto r = p.validate();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::bad_signature()) << c.name;
  }
}

TEST_F(Identity, ChangedCertificateByteInTheEncodingIsBadSignature) {
  Bytes bytes = qm::encoding::encode(pub());
  bytes[bytes.size() - 1] ^= 0x01;  // the last byte of the ML-DSA certificate half
  auto decoded = qm::error::decode_exact<PublicIdentity>(bytes);
  // Flipping a bit leaves the lengths alone, so the record still decodes. Decoding does not check
  // the certificate; a caller has to call validate() for that.
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->validate().error(), Error::bad_signature());
}

TEST_F(Identity, DeviceKemLengthIsReportedBeforeTheSignature) {
  // One byte below the right length of 1184, one above it, and empty. Spelling out std::size_t
  // gives the list a single element type.
  for (std::size_t n : {std::size_t{1183}, std::size_t{1185}, std::size_t{0}}) {
    PublicIdentity p = pub();
    p.device_kem.resize(n);
    // With two faults present, the expected error shows which check comes first. Had the signature
    // been tested first, this would be bad_signature.
    p.certificate.ed25519.clear();  // broken as well
    EXPECT_EQ(p.validate().error(), Error::malformed("device KEM key length")) << n;
  }
}

TEST_F(Identity, NewDeviceCertificateKeepsFingerprintAndSafetyNumber) {
  const IdentityKeyPair other_device = IdentityKeyPair::generate();
  PublicIdentity moved = other_device.public_identity;
  // Joins the second device's keys to the first account's identity key. This and the new time must
  // be set before signing, because the certificate covers tbs() as it stands at that moment.
  moved.identity_key = pub().identity_key;
  moved.created = pub().created + 60;
  moved.certificate = pair_->identity_signing->sign(qm::identity::kDeviceCertContext,
                                                    qm::encoding::encode(moved.tbs()));
  ASSERT_TRUE(moved.validate().ok());
  EXPECT_FALSE(moved.certificate == pub().certificate);
  EXPECT_EQ(moved.fingerprint(), pub().fingerprint());
  EXPECT_EQ(moved.contact_id(), pub().contact_id());
  EXPECT_EQ(moved.short_id(), pub().short_id());
  const PublicIdentity& peer = other_device.public_identity;
  // The peer is the same on both sides and only the device behind the identity key differs, so a
  // contact who compared numbers before need not do it again.
  EXPECT_EQ(qm::identity::safety_number(moved, peer), qm::identity::safety_number(pub(), peer));
  EXPECT_NE(other_device.public_identity.fingerprint(), pub().fingerprint());
}

TEST_F(Identity, ShortIdIsTheContactIdPrefixInGroups) {
  const std::string contact = pub().contact_id();
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  ASSERT_EQ(contact.size(), 64u);
  EXPECT_TRUE(std::all_of(contact.begin(), contact.end(), lower_hex));
  const std::string short_id = pub().short_id();
  // Four groups of 4 digits and 3 spaces make 19 characters. The spaces fall at 4, 9 and 14, the
  // positions where i % 5 is 4.
  ASSERT_EQ(short_id.size(), 19u);
  for (std::size_t i = 0; i < short_id.size(); ++i)
    EXPECT_TRUE(i % 5 == 4 ? short_id[i] == ' ' : lower_hex(short_id[i])) << short_id;
  EXPECT_EQ(short_id, contact.substr(0, 4) + " " + contact.substr(4, 4) + " " +
                          contact.substr(8, 4) + " " + contact.substr(12, 4));
}

TEST(Fingerprint, KnownAnswers) {
  // Worked by hand from the algorithm: SHA-256("Quenmarrow-v2:FP" || ed25519 || 07a0 || ml-dsa),
  // then H1 = SHA-256("Quenmarrow-v2:safety" || lo || hi), H2 = SHA-256("Quenmarrow-v2:safety-2"
  // || H1), and 12 five-byte big-endian pieces of H1 || H2 modulo 100000.
  const PublicIdentity a = fixed_identity(0x01, 0x02);
  const PublicIdentity b = fixed_identity(0x81, 0x82);
  EXPECT_EQ(a.contact_id(), "aff89a997398786c68180ebef0832965eba388107f23a2ed2b7e48f421c6490e");
  EXPECT_EQ(b.contact_id(), "7888d210133738a3741688326c63c0d43a9fe73fde43e836ac364ff16aba1417");
  EXPECT_EQ(a.short_id(), "aff8 9a99 7398 786c");
  // b's fingerprint is the smaller, so it goes first whichever way the call is made.
  const std::string expected =
      "67510 97324 08164 59002 32003 61882 33182 96820 28888 39841 08698 32022";
  // Both orders must give the same text, so that two people can compare what their own devices
  // show.
  EXPECT_EQ(qm::identity::safety_number(a, b), expected);
  EXPECT_EQ(qm::identity::safety_number(b, a), expected);
  // Twelve groups of 5 digits and 11 spaces: 60 + 11 = 71. Small remainders keep their leading
  // zeros, as in 08164, or the length would vary. The groups use 60 of the 64 bytes in H1 || H2.
  EXPECT_EQ(expected.size(), 71u);
  // An identity paired with itself is accepted too; lo and hi are then the same fingerprint.
  EXPECT_EQ(qm::identity::safety_number(a, a),
            "78718 10200 45349 88502 58897 66040 18741 63441 72700 19003 05728 63185");
}

TEST(Fingerprint, OnlyTheIdentityKeyCounts) {
  PublicIdentity a = fixed_identity(0x01, 0x02);
  const auto fp = a.fingerprint();
  // None of these fields enters the fingerprint, so it survives a change of device.
  a.device_id.fill(9);
  a.device_kem.assign(1184, 3);
  a.device_signing.ed25519.fill(4);
  a.created = 5;
  EXPECT_EQ(a.fingerprint(), fp);
  // Going from 1952 to 1951 bytes also turns the hashed length from 07a0 into 079f.
  a.identity_key.mldsa.pop_back();  // the length enters the hash
  EXPECT_NE(a.fingerprint(), fp);
}

}  // namespace
