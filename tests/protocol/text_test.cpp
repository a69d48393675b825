// Base32 (RFC 4648, unpadded, strict) against the RFC's own examples and every way a text can
// fail to be one; base64 (padded, strict) against the RFC's examples and libsodium's decoder.
#include "protocol/text.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

namespace {

using qm::text::base32;
using qm::text::unbase32;

TEST(Base32, Rfc4648Examples) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    const std::string plain = c.plain;
    EXPECT_EQ(base32(qm::as_bytes(plain)), c.encoded);
    const auto back = unbase32(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base32, ReadsEitherCase) {
  const auto back = unbase32("mzXw6YtBoi");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "foobar");
}

TEST(Base32, StrictRejections) {
  const char* cases[] = {
      "M",          // 1 character: no whole byte
      "MZX",        // 3 characters past a multiple of 8
      "MZXW6Y",     // 6 characters past a multiple of 8
      "MZXW6YTBO",  // 9 = 8 + 1
      "MZ",         // spare bits of the last character not zero
      "MZXR",       // the same for 2 bytes
      "MZXW7",      // the same for 3 bytes
      "MZXW6YR",    // the same for 4 bytes
      "MY======",   // padding is not accepted
      "MZX0",       // "0" is outside the alphabet, and so are "1", "8" and "9"
      "MZX1",       "MZX8", "MZX9",
      "MZX ",  // blanks and dashes are the callers' to remove
      "M-XQ",
      "MZ\xc3\xbf",  // non-ASCII
  };
  for (const char* c : cases) EXPECT_FALSE(unbase32(c)) << '"' << c << '"';
}

TEST(Base32, RoundTripOfEveryLength) {
  qm::Bytes data;
  for (int n = 0; n < 40; ++n) {
    const auto back = unbase32(base32(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<std::uint8_t>(0xA5 ^ (n * 37)));
  }
}

TEST(Base64, Rfc4648ExamplesAndStrictRejections) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const std::string plain = c.plain;
    EXPECT_EQ(qm::text::base64(qm::as_bytes(plain)), c.encoded);
    const auto back = qm::text::unbase64(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zm8==",
                          "Zm=8", "=m8=", "Zm 8", "Zm-8", "Zm_8", "Zm8=Zm8=", "Zm\xc3\xbf"})
    EXPECT_FALSE(qm::text::unbase64(bad)) << '"' << bad << '"';
}

// Random texts over the alphabet, "=" and a stray byte decode exactly when libsodium's strict
// decoder accepts them, to the same bytes.
TEST(Base64, AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  constexpr char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=*";
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s(std::uniform_int_distribution<int>(0, 12)(random), 'A');
    // Mostly alphabet characters, so that a fair share of texts is valid.
    for (char& c : s)
      c = symbols[std::uniform_int_distribution<int>(0, random() % 16 == 0 ? 65 : 63)(random)];
    if (s.size() >= 2 && random() % 3 == 0) s.back() = '=';
    if (s.size() >= 2 && random() % 6 == 0) s[s.size() - 2] = '=';
    qm::Bytes expected(s.size() + 1);  // never empty: libsodium takes no null buffer
    std::size_t n = 0;
    const bool valid = sodium_base642bin(expected.data(), expected.size(), s.data(), s.size(),
                                         nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    expected.resize(n);
    const auto decoded = qm::text::unbase64(s);
    ASSERT_EQ(decoded.has_value(), valid) << '"' << s << '"';
    if (valid) {
      EXPECT_EQ(*decoded, expected) << s;
    }
    accepted += valid;
  }
  EXPECT_GT(accepted, 10000);
}

}  // namespace
