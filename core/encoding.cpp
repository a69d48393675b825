/*
 * Decoding steps that report bad input by returning false: variable-length integers and raw copies
 * from a Reader's input, and a UTF-8 check over a whole view.
 */
#include "core/encoding.hpp"

#include <cstring>

namespace qm::encoding {

bool Reader::varint(std::uint64_t& v, unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t x = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    std::uint8_t b;
    if (!u8(b)) return false;
    // Bounds the final byte to the bits still free: a 32-bit value in 5 bytes has 4 left after 28,
    // which calls for a last_max of 0x0F.
    if (i + 1 == max_bytes && b > last_max) return false;
    // Lowest seven bits first: AC 02 gives 0x2C + (2 << 7) = 300.
    x |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      v = x;
      return true;
    }
  }
  return false;
}

bool Reader::raw(std::uint8_t* out, std::size_t n) {
  // Tested before anything is copied, so a failure leaves both out and the position unchanged.
  if (n > remaining()) return false;
  if (n != 0) std::memcpy(out, in_.data() + pos_, n);
  pos_ += n;
  return true;
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteView s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Stops a sequence cut off by the end before its missing bytes are read.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace qm::encoding
