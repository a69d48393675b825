/*
 * Converts bytes to and from hexadecimal and base32 text. Both decoders return nullopt for the
 * whole input at the first bad character, never a partial result. The base32 pair moves bits
 * through a small accumulator, taking in 8 and giving out 5 when encoding, and the reverse when
 * decoding.
 */
#include "core/text.hpp"

namespace qm::text {

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace qm::text

namespace qm::text {

namespace {
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32(ByteView bytes) {
  std::string out;
  // Rounds up to whole characters: one byte gives (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Bits already written out are not cleared; the mask with 31 drops them, and they shift off
    // the top in time.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // Pads the leftover bits with zeros on the right: FF gives 31, then 111 becomes 11100 = 28, so
  // "74".
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<Bytes> unbase32(std::string_view s) {
  // A last character that carries no whole bit of data (5 or more spare bits) means a length
  // that no byte count produces: 1, 3 or 6 characters past a multiple of 8.
  const std::size_t spare = s.size() * 5 % 8;
  if (spare >= 5) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    // Keeps only the bits not yet written, so that after the loop acc holds just the spare ones.
    acc &= (1u << bits) - 1;
  }
  // Gives each byte string a single spelling, letter case aside: "74" decodes to FF, but "75"
  // leaves a spare 1 and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace qm::text
