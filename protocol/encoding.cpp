#include "protocol/encoding.hpp"

#include <cstring>

#include "protocol/text.hpp"

namespace qm::encoding {

bool Reader::varint(std::uint64_t& v, unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t x = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    std::uint8_t b;
    if (!u8(b)) return false;
    if (i + 1 == max_bytes && b > last_max) return false;
    x |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      v = x;
      return true;
    }
  }
  return false;
}

bool Reader::raw(std::uint8_t* out, std::size_t n) {
  if (n > remaining()) return false;
  if (n != 0) std::memcpy(out, in_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool valid_utf8(ByteView s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Step step = text::utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace qm::encoding
