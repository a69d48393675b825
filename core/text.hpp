// Text forms of bytes: lowercase hexadecimal (read in either case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace qm::text {

std::string hex(ByteView bytes);
// Any case; nullopt for an odd length or a character outside 0-9, a-f, A-F.
std::optional<Bytes> unhex(std::string_view s);

}  // namespace qm::text
