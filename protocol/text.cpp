/*
 * Converts bytes to and from hexadecimal, base64 and base32, and UTF-8 to and from code points.
 * The decoders check their whole input and report failure instead of returning a partial result,
 * while the UTF-8 side does not fail: it turns ill-formed parts into U+FFFD. All UTF-8 reading
 * goes through utf8_step, which code_points repeats until the input is used up. Trimming works on
 * code points, so trim decodes, cuts both ends and encodes again. Nothing here keeps state between
 * calls.
 */
#include "protocol/text.hpp"

#include <sodium.h>

#include <array>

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
  // Empty input passes the length check and gives an empty byte string, not nullopt.
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64(ByteView bytes) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length of libsodium counts a terminating zero, so the string is made one character
  // too long and shortened after the call.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // the terminator that libsodium writes
  return out;
}

namespace {
// The value of each base64 character; 0xff for every other byte, "=" included.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (std::uint8_t v = 0; v < 64; ++v) values[static_cast<unsigned char>(alphabet[v])] = v;
  return values;
}();
}  // namespace

std::optional<Bytes> unbase64(std::string_view s) {
  Bytes out;
  if (!unbase64(s, out)) return std::nullopt;
  return out;
}

bool unbase64(std::string_view s, Bytes& out) {
  // The output is cleared and then overwritten while `s` is still being read, so `s` must not view
  // the storage of `out`.
  out.clear();
  if (s.size() % 4 != 0) return false;
  if (s.empty()) return true;
  // The length is a non-zero multiple of 4 here, so looking at the last two characters stays in
  // range. "TWE=" has pad 1 and gives 4 / 4 * 3 - 1 = 2 bytes; "TQ==" has pad 2 and gives 1.
  const std::size_t pad = s.back() != '=' ? 0 : s[s.size() - 2] == '=' ? 2 : 1;
  out.resize(s.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  std::uint8_t* o = out.data();
  // Every value is below 64 unless some character is outside the alphabet.
  std::uint32_t seen = 0;
  // A padded last group is left out, since this loop writes three bytes per group and the output
  // has room for only one or two more.
  for (std::size_t groups = s.size() / 4 - (pad ? 1 : 0); groups > 0; --groups) {
    const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]],
                        c = kBase64Values[in[2]], d = kBase64Values[in[3]];
    // An invalid character contributes 0xff, whose two top bits no valid value has. Once merged
    // into `seen` they stay there, so a single test at the end covers all characters.
    seen |= a | b | c | d;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    in += 4;
    o += 3;
  }
  bool spare_bits = false;
  if (pad) {
    const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]],
                        c = pad == 1 ? kBase64Values[in[2]] : 0;
    seen |= a | b | c;
    const std::uint32_t v = a << 18 | b << 12 | c << 6;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(v >> 8);
    // The bits of the last character that reach no output byte must be zero, so that each byte
    // string has one encoding. "TQ==" ends in Q = 16, whose low four bits are zero; "TR==" ends in
    // R = 17 and is refused.
    spare_bits = pad == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0;
  }
  return seen < 64 && !spare_bits;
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
  // Rounds up to whole characters: 1 byte gives (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 4 bits wait from the byte before, so at most 12 low bits of `acc` matter; older bits
    // shift out at the top and the mask hides them.
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // The remaining bits are filled up with zeros on the right. For the byte 0x66 the loop emits 12,
  // "M", and leaves 3 bits; (0x66 << 2) & 31 = 24 then gives "Y".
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
    // Drops the bits already written out, so `acc` stays small and, after the last character,
    // holds just the spare bits. "MY" leaves 0 and decodes to 0x66; "MZ" leaves 1 and is refused
    // below.
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return std::nullopt;
  return out;
}

// `i` must be below the size of `s`, as the lead byte is read unchecked. A byte that cannot start
// a sequence leaves `length` at 0, skips the loop and comes back as one invalid byte.
Utf8Step utf8_step(ByteView s, std::size_t i) {
  const std::uint8_t c = s[i];
  if (c < 0x80) return {c, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
    // After E0 a second byte below A0 would be an overlong form of a value under U+0800; after ED
    // one above 9F would be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would exceed
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // Counts the bytes accepted so far. For E2 82 41 it stops at 2, so E2 82 is reported as one
  // ill-formed part and 41 is read afresh as the next character.
  std::size_t good = 1;
  while (good < length && i + good < s.size() && s[i + good] >= lo && s[i + good] <= hi) {
    value = value << 6 | (s[i + good] & 0x3F);
    ++good;
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  if (length != 0 && good == length) return {value, length, true};
  return {0xFFFD, good, false};
}

std::u32string code_points(std::string_view utf8_text) {
  const ByteView s = as_bytes(utf8_text);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    out += step.valid ? step.value : U'\uFFFD';
    // The length is at least 1 even for an invalid step, so the loop always advances.
    i += step.length;
  }
  return out;
}

std::string utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Overlaps with is_white_space: tab, line feed and U+0085, for example, belong to both classes.
bool is_hidden_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::u32string_view trim_white_space(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view utf8_text) {
  // trim_white_space returns a view into this string, so it needs a name and must live until utf8
  // has copied the result.
  const std::u32string points = code_points(utf8_text);
  return utf8(trim_white_space(points));
}

}  // namespace qm::text
