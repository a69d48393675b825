#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace {
struct Sample {
  std::uint32_t a = 0;
  std::string b;
  std::optional<std::vector<std::uint16_t>> c;
  QM_FIELDS(a, b, c)
};
}  // namespace

TEST(Encoding, Builds) {
  Sample s{7, "x", std::vector<std::uint16_t>{1, 2}};
  auto bytes = qm::encoding::encode(s);
  auto back = qm::error::decode_exact<Sample>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->b, "x");
}
