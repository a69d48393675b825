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

// Concatenates byte views into one plain buffer (for public data only).
Bytes concat(std::initializer_list<ByteView> parts);

}  // namespace qm
