// Text forms of bytes: lowercase hexadecimal and RFC 4648 base32 (both read in either case),
// base64; UTF-8 code points and the character classes that names are cleaned by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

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

// One step of strict UTF-8 (RFC 3629: no overlong forms, surrogates or values above U+10FFFF)
// at s[i]: the scalar value and its length, or, for an ill-formed sequence, its maximal subpart's
// length (at least 1) with `valid` false.
struct Utf8Step {
  char32_t value;
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(ByteView s, std::size_t i);

// UTF-8 to Unicode scalar values; each maximal ill-formed subpart becomes one U+FFFD.
std::u32string code_points(std::string_view utf8);
std::string utf8(std::u32string_view code_points);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C0 and C1 controls, DEL, and the invisible bidirectional marks, embeddings and isolates
// (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): characters a name must not carry.
bool is_hidden_control(char32_t c);
std::u32string_view trim_white_space(std::u32string_view s);
// UTF-8 text without the white space at both ends.
std::string trim(std::string_view utf8_text);

// Standard base64 with padding (RFC 4648, section 4).
std::string base64(ByteView bytes);
// Strict: exact padding, zero spare bits in the last character, nothing outside the alphabet;
// nullopt otherwise. Fast (a table lookup per character), so not for secrets: it serves public
// data such as envelopes.
std::optional<Bytes> unbase64(std::string_view s);
// The same into `out`, which keeps its storage when it is large enough; false when `s` is not
// strict base64 (`out` then holds nothing that matters).
bool unbase64(std::string_view s, Bytes& out);

}  // namespace qm::text
