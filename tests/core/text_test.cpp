// Base32 (RFC 4648, unpadded, strict) against the RFC's own examples and every way a text can
// fail to be one.
#include "core/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
