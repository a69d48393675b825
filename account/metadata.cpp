/*
 * Copies a picture into a new buffer unit by unit, leaving out the units that hold metadata. strip
 * picks a walker from the leading bytes, and each walker relies on that check for the header it
 * copies unread. A walker that meets a declared length running past the input gives up with
 * nothing, so no partly cleaned picture is returned. The JPEG walker alone also calls
 * exif_orientation, to carry the orientation over from an EXIF segment it drops.
 */
#include "account/metadata.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace qm::metadata {

namespace {

// Positions and lengths are computed in 64 bits: a declared length of up to 2^32 - 1 added to a
// position can never wrap, and every end is compared with the input's length before any read.
using Pos = std::uint64_t;

// The position is compared first because the subtraction is unsigned and would wrap for a position
// past the end.
bool starts_with(ByteView data, Pos at, std::string_view s) {
  return at <= data.size() && data.size() - at >= s.size() &&
         std::memcmp(data.data() + at, s.data(), s.size()) == 0;
}

void append(Bytes& out, ByteView data, Pos from, Pos to) {
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
             data.begin() + static_cast<std::ptrdiff_t>(to));
}

// Like the two readers below, it checks no bounds: the caller must have established that the bytes
// exist.
std::uint16_t be16(ByteView d, Pos at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}
std::uint32_t be32(ByteView d, Pos at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
         std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}
std::uint32_t le32(ByteView d, Pos at) {
  return std::uint32_t{d[at + 3]} << 24 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 1]} << 8 | d[at];
}

// ---- JPEG ----

constexpr std::uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kApp0 = 0xE0, kApp1 = 0xE1,
                       kApp2 = 0xE2, kApp14 = 0xEE, kApp15 = 0xEF, kCom = 0xFE;

bool is_restart(std::uint8_t m) {
  return m >= 0xD0 && m <= 0xD7;
}

// An EXIF segment that holds only the orientation: TIFF header, one directory with one entry.
std::array<std::uint8_t, 36> orientation_segment(std::uint16_t v) {
  // The length field 0x22 is 34: all 36 bytes but the two of the marker. The TIFF header starts at
  // byte 10 and its directory 8 bytes later; the value sits in the first two of the entry's four
  // value bytes.
  return {0xFF,
          0xE1,
          0x00,
          0x22,
          'E',
          'x',
          'i',
          'f',
          0x00,
          0x00,
          'M',
          'M',
          0x00,
          0x2A,
          0x00,
          0x00,
          0x00,
          0x08,
          0x00,
          0x01,
          0x01,
          0x12,
          0x00,
          0x03,
          0x00,
          0x00,
          0x00,
          0x01,
          static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v),
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00};
}

bool keep_segment(std::uint8_t m, ByteView payload) {
  if (m == kApp0) return true;
  // The explicit length 12 makes the terminating zero part of the comparison; other APP2 payloads
  // are dropped.
  if (m == kApp2)
    return payload.size() >= 12 && starts_with(payload, 0, std::string_view("ICC_PROFILE\0", 12));
  // Decoders take the colour transform from Adobe's segment, so losing it could change the
  // colours.
  if (m == kApp14) return payload.size() >= 5 && starts_with(payload, 0, "Adobe");
  if (m >= kApp1 && m <= kApp15) return false;
  return m != kCom;
}

std::optional<Bytes> strip_jpeg(ByteView d) {
  const Pos n = d.size();
  Bytes out{0xFF, kSoi};
  out.reserve(d.size() + 36);
  Pos p = 2;
  std::size_t insert_at = 2;
  std::optional<std::uint16_t> orientation;
  for (;;) {
    if (p + 1 >= n || d[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = d[p + 1];
    // Extra FF bytes before a marker are fill: stepping by one drops them and leaves the last FF
    // to pair with the marker code.
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    // These markers stand alone, with no length field to read. Ending at EOI also drops whatever
    // follows the image.
    if (m == 0x01 || is_restart(m) || m == kEoi) {
      out.push_back(0xFF);
      out.push_back(m);
      p += 2;
      if (m == kEoi) break;
      continue;
    }
    if (p + 3 >= n) return std::nullopt;
    // The length counts its own two bytes, so the smallest value is 2; the clamp keeps length - 2
    // below from wrapping.
    const Pos length = std::max<Pos>(be16(d, p + 2), 2);
    const Pos end = p + 2 + length;
    if (end > n) return std::nullopt;
    const ByteView payload = d.subspan(p + 4, length - 2);
    if (m == kApp1 && !orientation && payload.size() >= 6 &&
        starts_with(payload, 0, std::string_view("Exif\0\0", 6)))
      orientation = exif_orientation(payload.subspan(6));
    if (keep_segment(m, payload)) {
      const bool first_kept = out.size() == 2;
      append(out, d, p, end);
      // A leading APP0 must stay directly after SOI, so the orientation segment goes behind it;
      // otherwise it goes right after SOI, at 2.
      if (m == kApp0 && first_kept) insert_at = out.size();
    }
    p = end;
    if (m == kSos) {
      // Entropy-coded data runs to the first marker that is neither a stuffed 00 nor a restart.
      Pos q = p;
      while (q + 1 < n && !(d[q] == 0xFF && d[q + 1] != 0x00 && !is_restart(d[q + 1]))) ++q;
      // Scan data that reaches the end of the input without another marker is a truncated picture.
      if (q + 1 >= n) return std::nullopt;
      append(out, d, p, q);
      p = q;
    }
  }
  // Orientation 1 is the default and needs no segment; values outside 1 to 8 are not carried over.
  if (orientation && *orientation >= 2 && *orientation <= 8) {
    const auto segment = orientation_segment(*orientation);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), segment.begin(),
               segment.end());
  }
  return out;
}

// ---- PNG ----

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::optional<Bytes> strip_png(ByteView d) {
  const Pos n = d.size();
  Bytes out(d.begin(), d.begin() + 8);
  out.reserve(d.size());
  Pos p = 8;
  for (;;) {
    if (p + 8 > n) return std::nullopt;
    // The 12 bytes around the data are length, type and CRC: a chunk at 33 with 20 bytes of data
    // ends at 65. Kept chunks are copied whole, so their CRCs stay valid.
    const Pos end = p + 12 + be32(d, p);
    if (end > n) return std::nullopt;
    const bool dropped = starts_with(d, p + 4, "eXIf") || starts_with(d, p + 4, "iTXt") ||
                         starts_with(d, p + 4, "zTXt") || starts_with(d, p + 4, "tEXt") ||
                         starts_with(d, p + 4, "tIME");
    if (!dropped) append(out, d, p, end);
    // The only successful exit: input without IEND runs into the bounds checks above, and bytes
    // after IEND are not copied.
    if (starts_with(d, p + 4, "IEND")) return out;
    p = end;
  }
}

// ---- WebP ----

std::optional<Bytes> strip_webp(ByteView d) {
  const Pos n = d.size();
  Bytes out(d.begin(), d.begin() + 12);
  out.reserve(d.size());
  Pos p = 12;
  while (p < n) {
    if (p + 8 > n) return std::nullopt;
    const Pos size = le32(d, p + 4);
    const Pos data_end = p + 8 + size;
    if (data_end > n) return std::nullopt;
    // Chunks are padded to even length, and the size does not count the pad: at 12 with size 5,
    // the data ends at 25 and the next chunk starts at 26.
    const Pos end = data_end + (size & 1);
    const bool dropped = starts_with(d, p, "EXIF") || starts_with(d, p, "XMP ");
    if (!dropped) {
      const std::size_t at = out.size();
      append(out, d, p, data_end);
      if (size & 1) out.push_back(end <= n ? d[data_end] : 0);  // a last chunk may lack its pad
      // The extended header's flags must not announce the EXIF and XMP chunks just removed.
      if (starts_with(d, p, "VP8X") && size > 0) out[at + 8] &= 0xF3;
    }
    // Reached only when the last chunk's pad is absent; the copy has been given a zero in its
    // place.
    if (end > n) break;
    p = end;
  }
  const std::uint64_t riff_size = out.size() - 8;
  if (riff_size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Dropped chunks shorten the file, so the size is written anew, low byte first: 300 bytes of
  // output give 292, stored as 24 01 00 00 in hex.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
  return out;
}

}  // namespace

std::optional<std::uint16_t> exif_orientation(ByteView t) {
  const Pos n = t.size();
  if (n < 4) return std::nullopt;
  bool little;
  if (starts_with(t, 0, std::string_view("II\x2A\0", 4))) {
    little = true;
  } else if (starts_with(t, 0, std::string_view("MM\0\x2A", 4))) {
    little = false;
  } else {
    return std::nullopt;
  }
  const auto u16 = [&](Pos at) {
    return little ? static_cast<std::uint16_t>(t[at + 1] << 8 | t[at]) : be16(t, at);
  };
  if (n < 8) return std::nullopt;
  // The directory's offset counts from the start of the TIFF header, not from the segment.
  const Pos o = little ? le32(t, 4) : be32(t, 4);
  if (o + 2 > n) return std::nullopt;
  const Pos count = u16(o);
  for (Pos i = 0; i < count; ++i) {
    const Pos e = o + 2 + 12 * i;
    if (e + 12 > n) return std::nullopt;
    // A SHORT fills the first two bytes of the value field in either byte order. The value is
    // returned unchecked, so the caller must test its range.
    if (u16(e) == 274 && u16(e + 2) == 3) return u16(e + 8);
  }
  return std::nullopt;
}

std::optional<Bytes> strip(ByteView data) {
  if (data.size() < 3) return std::nullopt;
  if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return strip_jpeg(data);
  if (data.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin()))
    return strip_png(data);
  if (data.size() >= 12 && starts_with(data, 0, "RIFF") && starts_with(data, 8, "WEBP"))
    return strip_webp(data);
  return std::nullopt;
}

}  // namespace qm::metadata
