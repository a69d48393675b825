#include "protocol/kdf.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/vectors.hpp"
#include "tests/support/wycheproof.hpp"

namespace {

using nlohmann::json;
using qm::Bytes;
using qm::ByteView;
using qm::test::hex;

qm::kdf::Key key_from(const Bytes& b) {
  qm::kdf::Key k;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

Bytes okm(ByteView salt, ByteView ikm, ByteView info, std::size_t n) {
  Bytes out(n);
  qm::kdf::hkdf_into(salt, ikm, info, out);
  return out;
}

TEST(Kdf, HkdfRfc5869) {
  struct Case {
    const char *ikm, *salt, *info, *okm;
  };
  // clang-format off
  const Case cases[] = {
      // A.1
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // A.2
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
       "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c"
       "8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdc"
       "dddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // A.3
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const Bytes expected = hex(c.okm);
    EXPECT_EQ(okm(hex(c.salt), hex(c.ikm), hex(c.info), expected.size()), expected) << c.okm;
  }
}

TEST(Kdf, HkdfWycheproof) {
  QM_LOAD_VECTORS(v, "wycheproof/hkdf_sha256_test.json");
  qm::test::for_each_vector(v, [&](const json&, const json& t) {
    const std::size_t size = t["size"];
    if (t["result"] == "invalid") {
      // Only the over-long outputs are invalid; nothing in the system asks for more than 56.
      EXPECT_GT(size, 255u * 32);
      return;
    }
    const Bytes expected = hex(t["okm"].get<std::string>());
    EXPECT_EQ(okm(hex(t["salt"].get<std::string>()), hex(t["ikm"].get<std::string>()),
                  hex(t["info"].get<std::string>()), size),
              expected);
  });
}

TEST(Kdf, HmacWycheproof) {
  QM_LOAD_VECTORS(v, "wycheproof/hmac_sha256_test.json");
  qm::test::for_each_vector(v, [&](const json& g, const json& t) {
    const std::size_t tag_bytes = g["tagSize"].get<std::size_t>() / 8;
    const auto mac =
        qm::kdf::hmac_sha256(hex(t["key"].get<std::string>()), hex(t["msg"].get<std::string>()));
    const Bytes tag = hex(t["tag"].get<std::string>());
    const bool matches = tag.size() == tag_bytes && std::equal(tag.begin(), tag.end(), mac.begin());
    EXPECT_EQ(matches, t["result"] == "valid");
  });
}

TEST(Kdf, SealRndWycheproof) {
  QM_LOAD_VECTORS(v, "wycheproof/xchacha20_poly1305_test.json");
  int sealed_again = 0;
  qm::test::for_each_vector(v, [&](const json&, const json& t) {
    const Bytes key = hex(t["key"].get<std::string>()), iv = hex(t["iv"].get<std::string>()),
                aad = hex(t["aad"].get<std::string>()), msg = hex(t["msg"].get<std::string>()),
                ct = hex(t["ct"].get<std::string>()), tag = hex(t["tag"].get<std::string>());
    const bool valid = t["result"] == "valid";
    if (key.size() != 32) return;  // the system's keys are always 32 bytes
    if (iv.size() != 24) {
      // Our sealed form fixes the nonce at 24 bytes: a value with another nonce does not exist.
      EXPECT_FALSE(valid);
      EXPECT_FALSE(qm::kdf::aead_open(key, iv, qm::concat({ct, tag}), aad).ok());
      return;
    }
    const Bytes sealed = qm::concat({iv, ct, tag});
    auto opened = qm::kdf::open_rnd(key_from(key), sealed, aad);
    EXPECT_EQ(opened.ok(), valid);
    if (valid) {
      EXPECT_TRUE(std::equal(msg.begin(), msg.end(), opened->begin(), opened->end()));
      // The nonce that seal_rnd draws, given through the random source.
      qm::test::FixedRandom random;
      random.queue(iv);
      EXPECT_EQ(qm::kdf::seal_rnd(key_from(key), msg, aad), sealed);
      ++sealed_again;
    }
  });
  EXPECT_GT(sealed_again, 0);
}

TEST(Kdf, SealAndOpen) {
  const auto key = qm::rng::random_array<32>();
  const Bytes info = {'i'}, ad = {1, 2, 3};

  const Bytes empty = qm::kdf::seal(key, info, {}, ad);
  EXPECT_EQ(empty.size(), 16u);
  auto opened = qm::kdf::open(key, info, empty, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());

  const Bytes msg = {'h', 'i'};
  const Bytes a = qm::kdf::seal(key, info, msg, ad);
  EXPECT_EQ(a, qm::kdf::seal(key, info, msg, ad));  // deterministic by design
  EXPECT_EQ(a.size(), msg.size() + 16);

  Bytes other_ad = ad;
  other_ad[0] ^= 1;
  EXPECT_EQ(qm::kdf::open(key, Bytes{'j'}, a, ad).error().kind(), qm::error::Kind::DecryptFailed);
  EXPECT_EQ(qm::kdf::open(key, info, a, other_ad).error().kind(), qm::error::Kind::DecryptFailed);
  EXPECT_FALSE(qm::kdf::open(key, info, Bytes(15), ad).ok());

  const Bytes r1 = qm::kdf::seal_rnd(key, msg, ad), r2 = qm::kdf::seal_rnd(key, msg, ad);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(r1.size(), msg.size() + 40);
  EXPECT_TRUE(qm::kdf::open_rnd(key, r1, ad).ok());
  EXPECT_FALSE(qm::kdf::open_rnd(key, Bytes(23), ad).ok());
  EXPECT_FALSE(qm::kdf::open_rnd(key, Bytes(24), ad).ok());
  EXPECT_FALSE(qm::kdf::open_rnd(key, Bytes(39), ad).ok());
}

TEST(Kdf, DerivationsAgree) {
  const auto key = qm::rng::random_array<32>();
  const Bytes info = {'l', 'a', 'b'};
  const auto kn = qm::kdf::key_nonce(key, info);
  EXPECT_EQ(qm::kdf::expand(key, info), kn.key);
  // expand is HMAC(key, info || 0x01).
  const auto mac = qm::kdf::hmac_sha256(key, Bytes{'l', 'a', 'b', 0x01});
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), kn.key.begin()));

  const Bytes ab = {'a', 'b'};
  EXPECT_EQ(qm::kdf::sha256({Bytes{'a'}, Bytes{'b'}}), qm::kdf::sha256(ab));
  EXPECT_EQ(qm::text::hex(qm::kdf::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

bool failing_source(std::uint8_t*, std::size_t) {
  return false;
}

TEST(Rng, FailureIsFatal) {
  const qm::test::ScopedRandom failing(failing_source);
  bool fatal = false;
  try {
    (void)qm::rng::random_array<32>();
  } catch (const qm::error::Fatal& f) {
    fatal = std::string(f.message()) == "OS RNG failure";
  }
  EXPECT_TRUE(fatal);
  // seal_rnd draws its nonce first: no sealed value escapes a failed source.
  EXPECT_THROW((void)qm::kdf::seal_rnd(qm::kdf::Key{}, Bytes{1}, {}), qm::error::Fatal);
}

TEST(Rng, DrawsDifferentBytes) {
  EXPECT_NE(qm::rng::random_array<32>(), qm::rng::random_array<32>());
}

}  // namespace
