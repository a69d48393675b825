// Inbox keys, day blinding, request signatures, proof of work and the days that a
// synchronisation reads.
#include "account/inbox.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/kdf.hpp"
#include "protocol/text.hpp"
#include "tests/support/vectors.hpp"

namespace {

namespace inbox = qm::inbox;
using inbox::PublicKey;

// A hex string of the wrong length fails the test, while the bounded copy keeps within both
// buffers and leaves the rest zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  const qm::Bytes b = qm::test::hex(h);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// Gives each small fill its own run of bytes: fill 1 starts at 31, fill 2 at 62.
inbox::Seed seed_of(std::uint8_t fill) {
  inbox::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

// Uses libsodium's ordinary verification, with the key carried in the request itself. The caller
// rebuilds the message, so a wrong label, time or id list shows up as a failure.
bool verifies(const inbox::FetchAuth& auth, const qm::Bytes& message) {
  return crypto_sign_verify_detached(auth.signature.data(), message.data(), message.size(),
                                     auth.public_key.data()) == 0;
}

// k · p by double-and-add over libsodium's point addition, which takes points of any order:
// an independent check of the blinding, slow but plain.
PublicKey slow_multiple(const std::array<std::uint8_t, 32>& k, const PublicKey& p) {
  // The encoding of y = 1 is the neutral element, so the doublings before the first set bit change
  // nothing.
  PublicKey acc = {1};
  // Scalars are little-endian, so bit 255 is the top bit of k[31]. For k = 5, binary 101, the
  // accumulator ends by going through p, 2p and 5p.
  for (int bit = 255; bit >= 0; --bit) {
    EXPECT_EQ(crypto_core_ed25519_add(acc.data(), acc.data(), acc.data()), 0);
    if ((k[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) {
      EXPECT_EQ(crypto_core_ed25519_add(acc.data(), acc.data(), p.data()), 0);
    }
  }
  return acc;
}

// The blinding scalar as defined: SHA-256(label || P || day), clamped, reduced modulo L.
std::array<std::uint8_t, 32> blinding_scalar(const PublicKey& p, std::uint64_t day) {
  auto h = qm::kdf::sha256({qm::as_bytes("Quenmarrow-v2:blind"), p, qm::be64(day)});
  // Clamping clears the three lowest bits and bit 255 and sets bit 254.
  h[0] &= 0xF8;
  h[31] = (h[31] & 0x3F) | 0x40;
  // The reduction reads 64 bytes, so the upper half is zero. It has to come before the
  // multiplication: for a point with a small-order part, k and k modulo L give different
  // multiples.
  std::array<std::uint8_t, 64> wide{};
  std::copy(h.begin(), h.end(), wide.begin());
  std::array<std::uint8_t, 32> s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  return s;
}

// A point of order 8 (from the list of small-order encodings).
const PublicKey kOrder8 =
    arr<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

// Holds the first and last possible days, two neighbours and a value beyond 32 bits, so that a day
// cut short on its way into the hash would be noticed.
const std::uint64_t kDays[] = {0, 1, 19700, 19701, std::uint64_t{1} << 40, UINT64_MAX};

// Compares with a fixed value, because a change to the label or the hash would give every existing
// key another inbox id.
TEST(InboxId, IsTheLabelledHashOfTheKey) {
  const PublicKey pk = arr<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(qm::text::hex(inbox::inbox_id(pk)),
            "82928f956e0b9bac3f5cb3e1e1bee2c0cc331101e1f4787cdc2d4b70fc14f7c8");
}

TEST(InboxKey, FixedKeySignsLikeStandardEd25519) {
  // RFC 8032, 7.1, test 1: seed and public key.
  inbox::Seed seed(arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const auto key = inbox::InboxKey::fixed(seed);
  EXPECT_EQ(qm::text::hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signing from the expanded key gives libsodium's own signature from the seed, byte for byte.
  const std::uint64_t ids[] = {7, 1ull << 63};
  // The second id has its top bit set, to show that ids are signed as full unsigned 64-bit
  // numbers.
  const auto auth = key.authorize(1700000000, ids);
  const qm::Bytes m =
      inbox::auth_message(qm::as_bytes("Quenmarrow-v2:fetch"), key.public_key(), 1700000000, ids);
  // libsodium's secret key is the seed followed by the public key, hence 64 bytes.
  std::array<std::uint8_t, 64> sk;
  PublicKey pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<std::uint8_t, 64> expected;
  crypto_sign_detached(expected.data(), nullptr, m.data(), m.size(), sk.data());
  EXPECT_EQ(auth.signature, expected);
  EXPECT_EQ(auth.public_key, pk);
  EXPECT_EQ(auth.time, 1700000000u);
}

TEST(InboxKey, BlindedKeyMatchesBlindPublicAndVerifiesStandardly) {
  for (std::uint8_t fill : {1, 2, 3}) {
    const inbox::Seed seed = seed_of(fill);
    const PublicKey long_term = inbox::InboxKey::fixed(seed).public_key();
    // Starting with the long-term key makes the loop below check that no day's key equals it or
    // the key of an earlier day.
    std::vector<PublicKey> seen = {long_term};
    for (std::uint64_t day : kDays) {
      SCOPED_TRACE(day);
      const auto key = inbox::InboxKey::blinded(seed, day);
      const auto blinded = inbox::blind_public(long_term, day);
      ASSERT_TRUE(blinded.ok());
      // The owner derives the key from the seed, a sender from the public key alone; both must
      // arrive at the same point.
      EXPECT_EQ(key.public_key(), *blinded);
      EXPECT_EQ(key.public_key(), slow_multiple(blinding_scalar(long_term, day), long_term));
      EXPECT_EQ(inbox::InboxKey::blinded(seed, day).public_key(), key.public_key());
      for (const PublicKey& other : seen) EXPECT_NE(key.public_key(), other);
      seen.push_back(key.public_key());

      const std::uint64_t ids[] = {1, 2, 3};
      // For the largest day 86400 * day wraps around, which is well defined for unsigned numbers,
      // and the message below is built from the same wrapped time.
      const auto ack = key.authorize(86400 * day, ids);
      EXPECT_TRUE(verifies(ack, inbox::auth_message(qm::as_bytes("Quenmarrow-v2:fetch"),
                                                    key.public_key(), 86400 * day, ids)));
      // A wake request has its own label and no ids, so its signature can't stand in for a fetch.
      const auto wake = key.authorize_wake(5);
      EXPECT_TRUE(verifies(
          wake, inbox::auth_message(qm::as_bytes("Quenmarrow-v2:wake"), key.public_key(), 5, {})));
      // Nor under the long-term key, nor over another message.
      inbox::FetchAuth wrong = wake;
      // The message is rebuilt for the long-term key as well, so the signature has to fail because
      // of the key and not because of mismatched text.
      wrong.public_key = long_term;
      EXPECT_FALSE(verifies(
          wrong, inbox::auth_message(qm::as_bytes("Quenmarrow-v2:wake"), long_term, 5, {})));
      EXPECT_FALSE(verifies(
          wake, inbox::auth_message(qm::as_bytes("Quenmarrow-v2:wake"), key.public_key(), 6, {})));
    }
  }
}

TEST(BlindPublic, RefusesNonPointsAndSmallOrder) {
  std::vector<PublicKey> bad;
  // The eight points of small order, the neutral element among them.
  PublicKey multiple = {1};
  // Adding the order-8 point again and again runs through all its multiples, from the neutral
  // element to seven times the point; the eighth addition leads back to the start.
  for (int i = 0; i < 8; ++i) {
    bad.push_back(multiple);
    ASSERT_EQ(crypto_core_ed25519_add(multiple.data(), multiple.data(), kOrder8.data()), 0);
  }
  EXPECT_EQ(qm::text::hex(bad[0]), "01" + std::string(62, '0'));
  // y = 2 is on no point of the curve.
  bad.push_back(PublicKey{2});
  // A y coordinate of p or more is not a canonical encoding, whatever point y - p names:
  // y = p + 1 (the neutral element) and y = p + k for the first valid large-order y = k.
  const auto non_canonical = [](std::uint8_t low) {
    PublicKey p;
    // The prime is 2^255 - 19, in little-endian bytes ED, then FF throughout, then 7F. Adding low
    // to the first byte gives p + low without a carry as long as low is at most 18, since 0xED +
    // 18 = 0xFF.
    p.fill(0xFF);
    p[31] = 0x7F;
    p[0] = static_cast<std::uint8_t>(0xED + low);
    return p;
  };
  bad.push_back(non_canonical(1));
  bool found = false;
  // Starts at 2 because y = 0 and y = 1 belong to small-order points, and stops before 19, where
  // the first byte would overflow. The canonical form must be accepted first; otherwise a refusal
  // of y = p + k would prove nothing about the encoding.
  for (std::uint8_t k = 2; k < 19 && !found; ++k) {
    const PublicKey canonical = {k};
    if (inbox::blind_public(canonical, 1).ok()) {
      bad.push_back(non_canonical(k));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  for (const PublicKey& p : bad) {
    const auto r = inbox::blind_public(p, 19700);
    ASSERT_FALSE(r.ok()) << qm::text::hex(p);
    EXPECT_EQ(r.error().display(), "malformed input: inbox key");
  }
}

TEST(BlindPublic, PointsWithATorsionComponentAreBlindedAsGiven) {
  // libsodium's own multiplication refuses these; the blinding multiplies them all the same.
  const PublicKey a = inbox::InboxKey::fixed(seed_of(4)).public_key();
  // Adds 1 to 7 times the order-8 point to an ordinary key. Eight times would cancel out and give
  // the key back.
  for (int k = 1; k < 8; ++k) {
    PublicKey mixed = a;
    for (int i = 0; i < k; ++i)
      ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), mixed.data(), kOrder8.data()), 0);
    // Confirms that the point really lies outside the prime-order group, so the case tests what it
    // is meant to.
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
    for (std::uint64_t day : {std::uint64_t{3}, std::uint64_t{19700}}) {
      const auto r = inbox::blind_public(mixed, day);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, slow_multiple(blinding_scalar(mixed, day), mixed));
    }
  }
}

TEST(AuthMessage, LayoutAndLengths) {
  const PublicKey pk = arr<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::uint64_t ids[] = {1, 0x0102030405060708, UINT64_MAX};
  const auto ack =
      inbox::auth_message(qm::as_bytes("Quenmarrow-v2:fetch"), pk, 0x1122334455667788, ids);
  // 19 bytes of label, 32 of key, 8 of time and 3 * 8 of ids make 83. The numbers are big-endian,
  // and no count stands before the ids.
  EXPECT_EQ(ack.size(), 83u);
  EXPECT_EQ(qm::text::hex(ack), qm::text::hex(qm::as_bytes("Quenmarrow-v2:fetch")) +
                                    qm::text::hex(pk) +
                                    "1122334455667788"
                                    "0000000000000001"
                                    "0102030405060708"
                                    "ffffffffffffffff");
  // Without ids only label, key and time remain: 19 + 32 + 8 = 59, and one less for the shorter
  // wake label.
  EXPECT_EQ(inbox::auth_message(qm::as_bytes("Quenmarrow-v2:fetch"), pk, 0, {}).size(), 59u);
  EXPECT_EQ(inbox::auth_message(qm::as_bytes("Quenmarrow-v2:wake"), pk, 0, {}).size(), 58u);
}

TEST(FetchAuth, Query) {
  const auto key = inbox::InboxKey::fixed(seed_of(5));
  const auto auth = key.authorize_wake(1700000123);
  EXPECT_EQ(auth.query(), "public=" + qm::text::hex(key.public_key()) +
                              "&ts=1700000123&sig=" + qm::text::hex(auth.signature));
  // Counts the parts in order: "public=", 64 hex digits, "&ts=", ten digits of time, "&sig=" and
  // 128 hex digits.
  EXPECT_EQ(auth.query().size(), 7 + 64 + 4 + 10 + 5 + 128);
}

TEST(ProofOfWork, FoundCheckedAndRefused) {
  std::array<std::uint8_t, 32> target;
  for (std::size_t i = 0; i < 32; ++i) target[i] = static_cast<std::uint8_t>(i);
  const auto body = qm::as_bytes("envelope");
  // With difficulty 0 any hash will do, so the search stops at its first counter, zero.
  EXPECT_EQ(inbox::proof_of_work(target, body, 0), inbox::Counter{});

  // Difficulty 16, as uploads use it: counter 7751 (worked out independently from the definition).
  const inbox::Counter c = inbox::proof_of_work(target, body, 16);
  EXPECT_EQ(qm::text::hex(c), "0000000000001e47");
  EXPECT_TRUE(inbox::proof_of_work_valid(target, body, c, 16));
  inbox::Counter earlier = c;
  // The counter is big-endian, so byte 7 is the lowest; 0x47 becomes 0x46 without a borrow. The
  // search returns the smallest counter that works, so the one before it must fail.
  earlier[7] -= 1;
  EXPECT_FALSE(inbox::proof_of_work_valid(target, body, earlier, 16));
  EXPECT_FALSE(inbox::proof_of_work_valid(target, qm::as_bytes("envelopf"), c, 16));
  auto other_target = target;
  other_target[0] ^= 1;
  EXPECT_FALSE(inbox::proof_of_work_valid(other_target, body, c, 16));
  // A SHA-256 hash has 256 bits, so 257 leading zeros can't be reached by any counter.
  EXPECT_FALSE(inbox::proof_of_work_valid(target, body, c, 257));
  EXPECT_TRUE(inbox::proof_of_work_valid(target, body, earlier, 0));
}

// The search straight from its definition: hash the whole input for each counter in turn.
inbox::Counter naive_proof_of_work(const std::array<std::uint8_t, 32>& target, qm::ByteView body,
                                   std::uint32_t difficulty) {
  const qm::kdf::Digest b = qm::kdf::sha256(body);
  for (std::uint64_t n = 0;; ++n) {
    inbox::Counter c;
    for (int i = 0; i < 8; ++i) c[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    // Label, target and body hash take 17 + 32 + 32 = 81 bytes, so the counter falls in the second
    // 64-byte block and the first block is the same for every counter.
    const qm::kdf::Digest h = qm::kdf::sha256({qm::as_bytes("Quenmarrow-v2:pow"), target, b, c});
    // Counts zero bits from the top of the first byte: a hash starting 00 1F has 8 + 3 = 11. The
    // bound of 256 keeps an all-zero hash from being read past its end.
    std::uint32_t zeros = 0;
    while (zeros < 256 && (h[zeros / 8] >> (7 - zeros % 8) & 1) == 0) ++zeros;
    if (zeros >= difficulty) return c;
  }
}

TEST(ProofOfWork, SearchAgreesWithTheDefinition) {
  // Every difficulty up to 14 over bodies of many lengths (the body is hashed first, so its
  // length never reaches the counter's block), and a few at the uploads' 16.
  for (std::uint32_t i = 0; i < 300; ++i) {
    std::array<std::uint8_t, 32> target;
    for (std::size_t j = 0; j < 32; ++j) target[j] = static_cast<std::uint8_t>(i * 7 + j);
    const std::string body(i % 150, static_cast<char>('a' + i % 26));
    // The first 285 inputs go through difficulties 0 to 14 nineteen times. Only the last 15 use
    // 16, where the plain search needs about 65536 hashes each.
    const std::uint32_t difficulty = i < 285 ? i % 15 : 16;
    const inbox::Counter fast = inbox::proof_of_work(target, qm::as_bytes(body), difficulty);
    ASSERT_EQ(qm::text::hex(fast),
              qm::text::hex(naive_proof_of_work(target, qm::as_bytes(body), difficulty)))
        << "input " << i << ", difficulty " << difficulty;
    EXPECT_TRUE(inbox::proof_of_work_valid(target, qm::as_bytes(body), fast, difficulty));
  }
}

// Today comes first, then the missed days in ascending order, then tomorrow. The missed days start
// one day before the last synchronisation, but at most 14 days back and not below day 0: on day 5,
// synced on day 1, they are 0 to 4. After a synchronisation today, tomorrow is left out and
// yesterday is read only during the first hour. On day 0 a synced value of 0 counts as today, and
// yesterday stays at 0, hence the two zeros.
TEST(SyncDays, Plans) {
  const std::uint64_t today = 19700, midday = today * 86400 + 43200;
  const struct {
    const char* what;
    std::uint64_t now, synced;
    std::vector<std::uint64_t> days;
  } cases[] = {
      {"never synced", midday, 0, {today, today - 1, today + 1}},
      {"synced yesterday", midday, today - 1, {today, today - 2, today - 1, today + 1}},
      {"synced 30 days ago",
       midday,
       today - 30,
       {today, today - 14, today - 13, today - 12, today - 11, today - 10, today - 9, today - 8,
        today - 7, today - 6, today - 5, today - 4, today - 3, today - 2, today - 1, today + 1}},
      {"synced 14 days ago",
       midday,
       today - 14,
       {today, today - 14, today - 13, today - 12, today - 11, today - 10, today - 9, today - 8,
        today - 7, today - 6, today - 5, today - 4, today - 3, today - 2, today - 1, today + 1}},
      {"synced in the future", midday, today + 5, {today, today + 1}},
      {"synced tomorrow", midday, today + 1, {today, today + 1}},
      {"synced today, 00:59:59", today * 86400 + 3599, today, {today, today - 1}},
      {"synced today, 01:00:00", today * 86400 + 3600, today, {today}},
      {"synced today, 00:00:00", today * 86400, today, {today, today - 1}},
      {"day 0, never synced", 100, 0, {0, 0}},
      {"day 1, never synced", 86400 + 7200, 0, {1, 0, 2}},
      {"day 5, synced day 1", 5 * 86400 + 7200, 1, {5, 0, 1, 2, 3, 4, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::sync_days(c.now, c.synced), c.days) << c.what;
}

TEST(SyncKeys, FixedKeyThenTheBlindedKeysOfThePlan) {
  const inbox::Seed fixed = seed_of(6), inbox = seed_of(7);
  // One minute past midnight, ten days after the last synchronisation: the plan is 19700, then
  // 19689 to 19699, then 19701, so 13 days and 14 keys.
  const std::uint64_t now = 19700 * 86400 + 60, synced = 19690;
  const auto keys = inbox::sync_keys(fixed, inbox, synced, now);
  const auto days = inbox::sync_days(now, synced);
  ASSERT_EQ(keys.size(), 1 + days.size());
  EXPECT_EQ(keys[0].public_key(), inbox::InboxKey::fixed(fixed).public_key());
  for (std::size_t i = 0; i < days.size(); ++i)
    EXPECT_EQ(keys[i + 1].public_key(), inbox::InboxKey::blinded(inbox, days[i]).public_key());

  // Waking takes no synchronisation day: the result is the fixed key and today's key, even this
  // soon after midnight, when the plan above also reads yesterday.
  const auto wake = inbox::wake_keys(fixed, inbox, now);
  ASSERT_EQ(wake.size(), 2u);
  EXPECT_EQ(wake[0].public_key(), keys[0].public_key());
  EXPECT_EQ(wake[1].public_key(), inbox::InboxKey::blinded(inbox, 19700).public_key());
}

}  // namespace
