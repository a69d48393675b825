// Byte views and small helpers shared by every module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

using ByteView = std::span<const std::uint8_t>;
using MutByteView = std::span<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An unsigned 64-bit number as 8 bytes, most significant first.
inline std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 8; i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

// Concatenates byte views into one plain buffer (for public data only).
Bytes concat(std::initializer_list<ByteView> parts);

}  // namespace qm
