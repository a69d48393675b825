#include "protocol/prekey.hpp"

#include <gtest/gtest.h>

#include "protocol/clock.hpp"
#include "protocol/encoding.hpp"
#include "protocol/x25519.hpp"
#include "tests/support/fakes.hpp"

namespace {

using qm::Bytes;
using qm::error::Error;
using qm::identity::IdentityKeyPair;
using qm::prekey::PrekeyBundle;
using qm::prekey::PrekeySecrets;

constexpr std::uint64_t kCreated = 1700000000;

class Prekey : public testing::Test {
 protected:
  static void SetUpTestSuite() { owner_ = new IdentityKeyPair(IdentityKeyPair::generate()); }
  static void TearDownTestSuite() { delete owner_; }
  static IdentityKeyPair* owner_;
};
IdentityKeyPair* Prekey::owner_;

std::vector<std::uint32_t> ids(const PrekeySecrets& s) {
  std::vector<std::uint32_t> out;
  for (const auto& e : s.one_time_secrets) out.push_back(e.id);
  return out;
}

TEST(PrekeySecrets, GenerateAndRecordLayout) {
  const PrekeySecrets s = [] {
    const qm::test::ScopedClock clock(1700000000999);
    return PrekeySecrets::generate(1);
  }();
  EXPECT_EQ(s.signed_id, 1u);
  EXPECT_EQ(s.created, kCreated);
  EXPECT_TRUE(s.one_time_secrets.empty());
  EXPECT_FALSE(s.previous.has_value());
  EXPECT_EQ(s.signed_kem.seed.size(), 64u);
  EXPECT_EQ(s.signed_kem.public_key.size(), 1184u);
  // ... then the empty list, the absent option byte 0 and the varint of created.
  const auto bytes = qm::encoding::encode_secret(s);
  const Bytes created = qm::encoding::encode(kCreated);
  ASSERT_GT(bytes.size(), created.size() + 2);
  const std::size_t tail = bytes.size() - created.size();
  EXPECT_EQ(bytes[tail - 2], 0);  // no one-time secrets
  EXPECT_EQ(bytes[tail - 1], 0);  // no previous
  EXPECT_TRUE(std::equal(created.begin(), created.end(), bytes.begin() + static_cast<long>(tail)));
  auto back = qm::error::decode_exact<PrekeySecrets>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(qm::encoding::encode_secret(*back), bytes);
}

TEST(PrekeySecrets, RotationKeepsOnlyTheLastReplaced) {
  PrekeySecrets s = PrekeySecrets::generate(1);
  s.new_one_time();
  const auto first_secret = s.signed_secret;
  s.rotate(100);
  ASSERT_TRUE(s.previous.has_value());
  EXPECT_EQ(s.previous->id, 1u);
  EXPECT_EQ(s.previous->secret, first_secret);
  const auto second_secret = s.signed_secret;
  const auto second_kem = s.signed_kem;
  EXPECT_FALSE(second_secret == first_secret);
  s.rotate(200);
  EXPECT_EQ(s.signed_id, 3u);
  EXPECT_EQ(s.created, 200u);
  ASSERT_TRUE(s.previous.has_value());
  EXPECT_EQ(s.previous->id, 2u);
  EXPECT_EQ(s.previous->secret, second_secret);
  EXPECT_EQ(s.previous->kem.seed, second_kem.seed);
  EXPECT_EQ(s.previous->kem.public_key, second_kem.public_key);
  EXPECT_FALSE(s.signed_secret == second_secret);
  EXPECT_NE(s.signed_kem.seed, second_kem.seed);
  EXPECT_EQ(s.one_time_secrets.size(), 1u);  // untouched

  s.signed_id = 4294967295u;
  s.rotate(300);
  EXPECT_EQ(s.signed_id, 0u);
  EXPECT_EQ(s.previous->id, 4294967295u);
}

TEST(PrekeySecrets, OneTimeCapEvictsTheOldestOnce) {
  PrekeySecrets s = PrekeySecrets::generate(1);
  std::vector<std::uint32_t> made;
  for (std::size_t i = 0; i < qm::prekey::kMaxOneTime; ++i) made.push_back(s.new_one_time());
  EXPECT_EQ(ids(s), made);
  const std::uint32_t newest = s.new_one_time();
  ASSERT_EQ(s.one_time_secrets.size(), 500u);
  EXPECT_EQ(s.one_time_secrets.front().id, made[1]);
  EXPECT_EQ(s.one_time_secrets.back().id, newest);
  EXPECT_EQ(s.one_time_secrets.back().secret.size(), 32u);
  EXPECT_EQ(s.one_time_secrets.back().kem.seed.size(), 64u);

  // A record read with more than the cap is kept whole; each addition drops only one.
  s.one_time_secrets.push_back(s.one_time_secrets[0]);
  s.one_time_secrets.push_back(s.one_time_secrets[1]);
  auto back = qm::error::decode_exact<PrekeySecrets>(qm::encoding::encode_secret(s));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->one_time_secrets.size(), 502u);
  const std::uint32_t second = back->one_time_secrets[1].id;
  back->new_one_time();
  EXPECT_EQ(back->one_time_secrets.size(), 502u);
  EXPECT_EQ(back->one_time_secrets.front().id, second);
}

TEST(PrekeySecrets, ConsumeRemovesEveryMatchKeepingOrder) {
  PrekeySecrets s = PrekeySecrets::generate(1);
  for (int i = 0; i < 4; ++i) s.new_one_time();
  for (std::uint32_t i = 0; i < 4; ++i) s.one_time_secrets[i].id = 10 + i;
  s.one_time_secrets[3].id = 11;  // shares an id with the second entry
  s.consume_one_time(99);
  EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{10, 11, 12, 11}));
  const auto kept_seed = s.one_time_secrets[2].kem.seed;
  s.consume_one_time(11);
  EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{10, 12}));
  EXPECT_EQ(s.one_time_secrets[1].kem.seed, kept_seed);
}

TEST_F(Prekey, BundleCarriesThePublicHalvesAndRoundTrips) {
  PrekeySecrets s = PrekeySecrets::generate(7);
  s.new_one_time();
  const std::uint32_t id = s.new_one_time();
  const PrekeyBundle b = s.bundle(*owner_, kCreated, id);
  EXPECT_EQ(b.identity, owner_->public_identity);
  EXPECT_EQ(b.signed_id, 7u);
  EXPECT_EQ(b.signed_public, qm::x25519::x25519_base(s.signed_secret));
  EXPECT_EQ(b.signed_kem_public, s.signed_kem.public_key);
  EXPECT_EQ(b.inbox, qm::identity::ed25519_public(s.inbox_seed));
  EXPECT_EQ(b.created, kCreated);
  ASSERT_TRUE(b.one_time.has_value());
  EXPECT_EQ(b.one_time->id, id);
  EXPECT_EQ(b.one_time->public_key, qm::x25519::x25519_base(s.one_time_secrets[1].secret));
  EXPECT_EQ(b.one_time->kem_public, s.one_time_secrets[1].kem.public_key);
  EXPECT_TRUE(b.verify().ok());

  const Bytes bytes = b.to_bytes();
  auto back = PrekeyBundle::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
  EXPECT_EQ(back->to_bytes(), bytes);

  // The signed bytes are the encoding with the signature cut off the end.
  const Bytes sig = qm::encoding::encode(b.signature);
  const Bytes signed_part(bytes.begin(), bytes.end() - static_cast<long>(sig.size()));
  EXPECT_EQ(signed_part, qm::encoding::encode(b.tbs()));
  EXPECT_TRUE(
      b.identity.device_signing.verify(qm::identity::kPrekeyBundleContext, signed_part, b.signature)
          .ok());
  // Signed by the device key, not the identity key.
  EXPECT_FALSE(
      b.identity.identity_key.verify(qm::identity::kPrekeyBundleContext, signed_part, b.signature)
          .ok());
}

TEST_F(Prekey, FallbackAndUnknownOneTimeIdGiveNoOneTimePrekey) {
  PrekeySecrets s = PrekeySecrets::generate(1);
  const std::uint32_t id = s.new_one_time();
  for (const auto& requested :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{id + 1}}) {
    const PrekeyBundle b = s.bundle(*owner_, kCreated, requested);
    EXPECT_FALSE(b.one_time.has_value());
    auto back = PrekeyBundle::from_bytes(b.to_bytes());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);
  }
}

TEST_F(Prekey, TamperingIsRefused) {
  PrekeySecrets s = PrekeySecrets::generate(1);
  const PrekeyBundle b = s.bundle(*owner_, kCreated, s.new_one_time());
  const Bytes bytes = b.to_bytes();
  auto size = [](const auto& v) { return qm::encoding::encode(v).size(); };

  // Offsets of bytes inside fields 1 to 7 whose lowest bit can flip without changing the layout.
  const std::size_t identity_end = size(b.identity);
  const std::size_t signed_public = identity_end + size(b.signed_id);
  const std::size_t kem = signed_public + 32;
  const std::size_t inbox = kem + size(b.signed_kem_public);
  const std::size_t created = inbox + 32;
  const std::size_t one_time = created + size(b.created) + 1;
  const std::size_t one_time_public = one_time + size(b.one_time->id);
  struct Case {
    const char* name;
    std::size_t offset;
    bool in_identity;
  };
  // clang-format off
  const Case cases[] = {
      {"identity ed25519 key", 0, true},
      {"identity ml-dsa key", 40, true},
      {"device id", 32 + 2 + 1952 + 3, true},
      {"device x25519 key", 32 + 2 + 1952 + 16 + 5, true},
      {"device certificate", identity_end - 1, true},
      {"signed id", identity_end, false},
      {"signed public", signed_public + 31, false},
      {"signed kem public", kem + 2 + 1000, false},
      {"inbox", inbox, false},
      {"created", created, false},
      {"one-time id", one_time, false},
      {"one-time public", one_time_public + 3, false},
      {"one-time kem public", one_time_public + 32 + 2 + 1183, false},
  };
  // clang-format on
  ASSERT_EQ(one_time_public + 32 + size(b.one_time->kem_public) + size(b.signature), bytes.size());
  for (const auto& c : cases) {
    Bytes changed = bytes;
    changed[c.offset] ^= 0x01;
    auto decoded = qm::error::decode_exact<PrekeyBundle>(changed);
    ASSERT_TRUE(decoded.ok()) << c.name << ": layout changed";
    EXPECT_EQ(decoded->identity.validate().ok(), !c.in_identity) << c.name;
    auto r = PrekeyBundle::from_bytes(changed);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::bad_signature()) << c.name;
  }

  // A bundle signed by another account's device key over this one's identity.
  const IdentityKeyPair stranger = IdentityKeyPair::generate();
  PrekeyBundle forged = b;
  forged.signature = stranger.device_signing.sign(qm::identity::kPrekeyBundleContext,
                                                  qm::encoding::encode(b.tbs()));
  EXPECT_EQ(forged.verify().error(), Error::bad_signature());
}

TEST_F(Prekey, MalformedBundleBytes) {
  PrekeySecrets s = PrekeySecrets::generate(1);
  const PrekeyBundle with = s.bundle(*owner_, kCreated, s.new_one_time());
  const PrekeyBundle fallback = s.bundle(*owner_, kCreated, std::nullopt);
  const Bytes bytes = with.to_bytes();

  Bytes trailing = bytes;
  trailing.push_back(0);
  const Bytes truncated(bytes.begin(), bytes.end() - 1);
  Bytes bad_option = fallback.to_bytes();
  const std::size_t option_at =
      bad_option.size() - qm::encoding::encode(fallback.signature).size() - 1;
  ASSERT_EQ(bad_option[option_at], 0);
  bad_option[option_at] = 2;
  PrekeyBundle short_kem = with;
  short_kem.identity.device_kem.pop_back();
  short_kem.signature = qm::identity::HybridSignature{};  // broken as well

  struct Case {
    const char* name;
    Bytes input;
    Error error;
  };
  // clang-format off
  const Case cases[] = {
      {"trailing byte", trailing, Error::malformed("trailing bytes")},
      {"truncated", truncated, Error::malformed("encoding")},
      {"empty", {}, Error::malformed("encoding")},
      {"option byte 2", bad_option, Error::malformed("encoding")},
      {"device kem 1183 bytes", short_kem.to_bytes(), Error::malformed("device KEM key length")},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = PrekeyBundle::from_bytes(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
