// Text forms of bytes: lowercase hexadecimal and RFC 4648 base32 (both read in either case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace qm::text {

std::string hex(ByteView bytes);
// Any case; nullopt for an odd length or a character outside 0-9, a-f, A-F.
std::optional<Bytes> unhex(std::string_view s);

// RFC 4648 base32 in upper case, without "=" padding.
std::string base32(ByteView bytes);
// Strict decoding of unpadded base32 in either case: nullopt for a character outside the
// alphabet, a length that no whole number of bytes produces, or non-zero spare bits in the last
// character.
std::optional<Bytes> unbase32(std::string_view s);

}  // namespace qm::text
