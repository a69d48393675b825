#include "protocol/pad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

using qm::Bytes;
using qm::ByteView;
namespace pad = qm::pad;

TEST(Pad, SizeClassBoundaries) {
  struct Case {
    std::size_t n, minimum, size;
  };
  // clang-format off
  const Case cases[] = {
      {0, 0, 256},          {1, 0, 256},          {255, 0, 256},        {256, 0, 1024},
      {1023, 0, 1024},      {1024, 0, 2048},      {2047, 0, 2048},      {2048, 0, 4096},
      {4095, 0, 4096},      {4096, 0, 16384},     {16383, 0, 16384},    {16384, 0, 65536},
      {65535, 0, 65536},    {65536, 0, 131072},   {131071, 0, 131072},  {131072, 0, 196608},
      // Minimum sizes: envelopes ask for 16384.
      {0, 16384, 16384},    {10, 16384, 16384},   {16383, 16384, 16384}, {16384, 16384, 65536},
      {10, 16385, 65536},   {10, 256, 256},       {10, 257, 1024},      {10, 65536, 65536},
      // A minimum above the last class plays no part once the classes run out.
      {10, 65537, 65536},   {70000, 1000000, 131072},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " minimum=" << c.minimum);
    EXPECT_EQ(pad::padded_size(c.n, c.minimum), c.size);
    Bytes data(c.n, 0x80);  // data ending in the marker value itself
    const Bytes out = pad::pad(data, c.minimum);
    ASSERT_EQ(out.size(), c.size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(out[c.n], 0x80);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.n) + 1, out.end(),
                            [](std::uint8_t b) { return b == 0; }));
    auto back = pad::unpad(out, "padding");
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin(), data.end()));
  }
}

TEST(Pad, LargestSizesDoNotWrap) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::size_t last_block = max / pad::kLargeBlock * pad::kLargeBlock;  // the top multiple
  EXPECT_EQ(pad::padded_size(last_block - 1, 0), last_block);
  EXPECT_THROW(pad::padded_size(last_block, 0), std::length_error);
  EXPECT_THROW(pad::padded_size(max, 0), std::length_error);
}

TEST(Pad, RoundTripKeepsTrailingZerosAndMarkers) {
  const Bytes datas[] = {{}, {0x00}, {0x80}, {0x01, 0x00, 0x00}, {0x80, 0x00, 0x80}, Bytes(300, 0)};
  for (const auto& data : datas) {
    for (std::size_t minimum : {std::size_t{0}, std::size_t{16384}}) {
      const Bytes out = pad::pad(data, minimum);
      auto back = pad::unpad(out, "envelope padding");
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(Bytes(back->begin(), back->end()), data);
      const auto secret_out = pad::pad_secret(data, minimum);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), secret_out.begin(), secret_out.end()));
    }
  }
}

// The zeros are passed over a word at a time: the marker is found wherever it falls against the
// words, at every length and every alignment of the input, after data with zeros and marker
// bytes of its own; a last non-zero byte that is no marker, or zeros only, fail.
TEST(Pad, UnpadFindsTheMarkerAtEveryLengthAndAlignment) {
  constexpr std::size_t kLongest = 40;
  Bytes buffer(kLongest + 8);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size = 0; size <= kLongest; ++size) {
      std::fill(buffer.begin(), buffer.end(), 0);
      const ByteView input(buffer.data() + offset, size);
      ASSERT_FALSE(pad::unpad(input, "padding").ok()) << offset << " " << size;
      // The last non-zero byte at `last`, after `last` bytes of data.
      for (std::size_t last = 0; last < size; ++last) {
        for (const std::uint8_t value : {std::uint8_t{0x80}, std::uint8_t{0x01}}) {
          std::fill(buffer.begin(), buffer.end(), 0);
          for (std::size_t i = 0; i < last; ++i) buffer[offset + i] = i % 3 == 0 ? 0 : 0x80;
          buffer[offset + last] = value;
          auto r = pad::unpad(input, "padding");
          ASSERT_EQ(r.ok(), value == 0x80) << offset << " " << size << " " << last;
          if (!r.ok()) continue;
          ASSERT_EQ(r->data(), input.data());
          ASSERT_EQ(r->size(), last) << offset << " " << size;
        }
      }
    }
  }
}

TEST(Pad, MalformedPaddingCarriesTheCallersText) {
  const Bytes cases[] = {
      {}, Bytes(100, 0), {0x01}, {0x80, 0x01}, {0x80, 0x7f, 0x00, 0x00}, {0xff, 0x00},
  };
  for (const char* what : {"padding", "envelope padding"}) {
    for (const auto& input : cases) {
      auto r = pad::unpad(input, what);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), qm::error::Error::malformed(what));
    }
  }
  // No size check: a marker alone or after odd lengths is accepted.
  const Bytes odd = {0x05, 0x80, 0x00};
  auto r = pad::unpad(odd, "padding");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes{0x05});
}

}  // namespace
