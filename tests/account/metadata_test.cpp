#include "account/metadata.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using qm::Bytes;
using qm::metadata::exif_orientation;
using qm::metadata::strip;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// ---- JPEG pieces ----

Bytes segment(std::uint8_t marker, const Bytes& payload) {
  const std::size_t length = payload.size() + 2;
  return cat(
      {{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
       payload});
}

// A TIFF block whose first directory holds a Make entry and then the orientation.
Bytes tiff(bool little, std::uint16_t orientation, std::uint16_t type = 3) {
  auto u16 = [&](std::uint16_t v) {
    return little ? Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}
                  : Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  auto u32 = [&](std::uint32_t v) {
    return cat({u16(static_cast<std::uint16_t>(little ? v : v >> 16)),
                u16(static_cast<std::uint16_t>(little ? v >> 16 : v))});
  };
  Bytes value = little ? Bytes{static_cast<std::uint8_t>(orientation),
                               static_cast<std::uint8_t>(orientation >> 8), 0, 0}
                       : Bytes{static_cast<std::uint8_t>(orientation >> 8),
                               static_cast<std::uint8_t>(orientation), 0, 0};
  return cat({little ? str("II*\0"sv) : Bytes{'M', 'M', 0, 0x2A},
              u32(8),
              u16(2),
              u16(0x010F),
              u16(2),
              u32(4),
              str("Cam"),
              {0},  // Make, ASCII, "Cam"
              u16(274),
              u16(type),
              u32(1),
              value,
              u32(0)});
}

Bytes exif_app1(const Bytes& tiff_block) {
  return segment(0xE1, cat({str("Exif"), {0, 0}, tiff_block}));
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
const Bytes kApp0 = segment(0xE0, cat({str("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}}));
const Bytes kXmp =
    segment(0xE1, cat({str("http://ns.adobe.com/xap/1.0/"), {0}, str("<x:xmpmeta/>")}));
const Bytes kComment = segment(0xFE, str("made with a camera"));
const Bytes kDqt = segment(0xDB, cat({{0x00}, Bytes(64, 1)}));
const Bytes kSof = segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
const Bytes kDht = segment(0xC4, cat({{0x00, 1}, Bytes(15, 0), {0}}));
const Bytes kSos = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
// Entropy-coded data with a stuffed FF 00 and a restart marker.
const Bytes kScan = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD7, 0x78};

std::array<std::uint8_t, 36> orientation_segment(std::uint8_t v) {
  return {0xFF, 0xE1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4D, 0x4D,
          0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
          0x00, 0x00, 0x00, 0x01, 0x00, v,    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}
Bytes orientation(std::uint8_t v) {
  const auto s = orientation_segment(v);
  return Bytes(s.begin(), s.end());
}

Bytes image_part() {
  return cat({kDqt, kSof, kDht, kSos, kScan});
}

TEST(MetadataJpeg, KeepsImageDataAndCarriesTheOrientation) {
  const Bytes in = cat({kSoi, kApp0, exif_app1(tiff(true, 6)), kXmp, kComment, image_part(), kEoi});
  EXPECT_EQ(strip(in), cat({kSoi, kApp0, orientation(6), image_part(), kEoi}));

  const Bytes no_app0 = cat({kSoi, exif_app1(tiff(false, 6)), kXmp, kComment, image_part(), kEoi});
  EXPECT_EQ(strip(no_app0), cat({kSoi, orientation(6), image_part(), kEoi}));

  // An APP0 that is not the first kept segment does not move the insertion point; dropped
  // segments before it do not count.
  const Bytes late_app0 =
      cat({kSoi, kComment, kDqt, kApp0, exif_app1(tiff(true, 8)), kSof, kDht, kSos, kScan, kEoi});
  EXPECT_EQ(strip(late_app0),
            cat({kSoi, orientation(8), kDqt, kApp0, kSof, kDht, kSos, kScan, kEoi}));
  const Bytes app0_after_comment =
      cat({kSoi, kComment, kApp0, exif_app1(tiff(true, 3)), image_part(), kEoi});
  EXPECT_EQ(strip(app0_after_comment), cat({kSoi, kApp0, orientation(3), image_part(), kEoi}));
}

TEST(MetadataJpeg, OrientationRules) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const Bytes plain = cat({kSoi, kApp0, image_part(), kEoi});
  // clang-format off
  const Case cases[] = {
      {"upright", cat({kSoi, kApp0, exif_app1(tiff(true, 1)), image_part(), kEoi}), plain},
      {"no EXIF", cat({kSoi, kApp0, kXmp, image_part(), kEoi}), plain},
      {"value 9", cat({kSoi, kApp0, exif_app1(tiff(true, 9)), image_part(), kEoi}), plain},
      {"first of two counts",
       cat({kSoi, kApp0, exif_app1(tiff(true, 3)), exif_app1(tiff(false, 8)), image_part(), kEoi}),
       cat({kSoi, kApp0, orientation(3), image_part(), kEoi})},
      {"upright first still counts",
       cat({kSoi, kApp0, exif_app1(tiff(true, 1)), exif_app1(tiff(true, 8)), image_part(), kEoi}),
       plain},
      {"unreadable block then a good one",
       cat({kSoi, kApp0, exif_app1(str("II*\0\xff\xff\xff\xff"sv)), exif_app1(tiff(true, 5)),
            image_part(), kEoi}),
       cat({kSoi, kApp0, orientation(5), image_part(), kEoi})},
      {"orientation typed LONG is not read",
       cat({kSoi, kApp0, exif_app1(tiff(true, 6, 4)), image_part(), kEoi}), plain},
      {"APP1 that is not EXIF",
       cat({kSoi, kApp0, segment(0xE1, cat({str("Exif"), {0, 1}, tiff(true, 6)})), image_part(), kEoi}),
       plain},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.what;
}

TEST(MetadataJpeg, ApplicationSegments) {
  const Bytes icc1 = segment(0xE2, cat({str("ICC_PROFILE"), {0, 1, 2}, Bytes(20, 7)}));
  const Bytes icc2 = segment(0xE2, cat({str("ICC_PROFILE"), {0, 2, 2}, Bytes(20, 8)}));
  const Bytes fpxr = segment(0xE2, cat({str("FPXR"), {0}, Bytes(20, 9)}));
  const Bytes icc_short = segment(0xE2, cat({str("ICC_PROFILE"), {0}}));  // 12 bytes: kept
  const Bytes icc_no_zero = segment(0xE2, str("ICC_PROFILEX"));
  const Bytes adobe = segment(0xEE, cat({str("Adobe"), {0, 100, 0, 0, 0, 0, 1}}));
  const Bytes adobe_bare = segment(0xEE, str("Adobe"));
  const Bytes not_adobe = segment(0xEE, str("Adobf-and-more"));
  Bytes dropped;
  for (std::uint8_t m = 0xE3; m <= 0xED; ++m) dropped = cat({dropped, segment(m, str("meta"))});
  dropped = cat({dropped, segment(0xEF, str("meta")), segment(0xE1, {})});
  const Bytes in = cat({kSoi, kApp0, icc1, fpxr, dropped, icc2, icc_short, icc_no_zero, adobe,
                        not_adobe, adobe_bare, image_part(), kEoi});
  EXPECT_EQ(strip(in),
            cat({kSoi, kApp0, icc1, icc2, icc_short, adobe, adobe_bare, image_part(), kEoi}));
}

TEST(MetadataJpeg, MarkersAndScanData) {
  // Fill bytes before a marker lose the first FF; markers without a length pass through.
  const Bytes in =
      cat({kSoi, {0xFF}, kApp0, {0xFF, 0x01}, kDqt, kSof, kDht, kSos, kScan, {0xFF}, kEoi});
  EXPECT_EQ(strip(in), cat({kSoi, kApp0, {0xFF, 0x01}, kDqt, kSof, kDht, kSos, kScan, kEoi}));

  // Two scans, and bytes after the end of image are not copied.
  const Bytes two_scans = cat({kSoi, image_part(), kDht, kSos, {1, 2, 3}, kEoi, str("trailer")});
  EXPECT_EQ(strip(two_scans), cat({kSoi, image_part(), kDht, kSos, {1, 2, 3}, kEoi}));

  // A length below 3 is taken as 2: the segment is its four bytes.
  const Bytes short_lengths = cat({kSoi, {0xFF, 0xFE, 0x00, 0x00}, {0xFF, 0xDB, 0x00, 0x01}, kEoi});
  EXPECT_EQ(strip(short_lengths), cat({kSoi, {0xFF, 0xDB, 0x00, 0x01}, kEoi}));
  // A scan with no data ends at the next marker at once.
  EXPECT_EQ(strip(cat({kSoi, kSos, kEoi})), cat({kSoi, kSos, kEoi}));
}

TEST(MetadataJpeg, StructuralFaultsYieldNothing) {
  const Bytes good = cat({kSoi, kApp0, exif_app1(tiff(true, 6)), image_part(), kEoi});
  ASSERT_TRUE(strip(good));
  // Cut anywhere before the end-of-image marker completes: never rebuilt.
  for (std::size_t n = 3; n < good.size(); ++n)
    EXPECT_FALSE(strip(qm::ByteView(good).first(n))) << n;
  const Bytes cases[] = {
      cat({kSoi, kApp0, {0x00}, kEoi}),                            // not a marker
      cat({kSoi, kApp0, {0xFF, 0xDB, 0xFF, 0xFF, 1, 2}}),          // length past the end
      cat({kSoi, kApp0, {0xFF, 0xDB, 0x00}}),                      // length cut short
      cat({kSoi, kSos, {1, 2, 0xFF, 0x00, 0xFF, 0xD3, 4, 0xFF}}),  // scan never ends
      cat({kSoi, kApp0}),                                          // no end of image
      {0xFF, 0xD8, 0xFF},
  };
  for (const auto& c : cases) EXPECT_FALSE(strip(c));
}

TEST(Metadata, ExifOrientation) {
  EXPECT_EQ(exif_orientation(tiff(true, 6)), 6);
  EXPECT_EQ(exif_orientation(tiff(false, 7)), 7);
  EXPECT_EQ(exif_orientation(tiff(true, 1)), 1);
  EXPECT_EQ(exif_orientation(tiff(true, 300)), 300);  // any value; the caller judges it
  EXPECT_EQ(exif_orientation(tiff(true, 6, 4)), std::nullopt);

  Bytes t = tiff(true, 6);
  t[18 + 12 + 4] = 9;  // the orientation entry's count is not looked at
  EXPECT_EQ(exif_orientation(t), 6);

  const Bytes whole = tiff(true, 6);
  const Bytes cut_entry(whole.begin(), whole.end() - 5);
  const Bytes cases[] = {
      {},
      str("II*"),
      str("II\0*\x08\0\0\0"sv),          // wrong order of the magic bytes
      str("MM\0*\0\0\0"sv),              // no room for the offset
      str("II*\0\xff\xff\xff\xff"sv),    // offset far past the end
      str("II*\0\x08\0\0\0\x01"sv),      // count cut short
      str("II*\0\x08\0\0\0\xff\xff"sv),  // 65535 entries claimed, none present
      cut_entry,                         // last entry cut short
  };
  for (const auto& c : cases) EXPECT_EQ(exif_orientation(c), std::nullopt);
}

// ---- PNG ----

std::uint32_t crc32(const Bytes& b, std::size_t from) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = from; i < b.size(); ++i) {
    c ^= b[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes chunk(std::string_view type, const Bytes& data) {
  Bytes c = cat({be32(static_cast<std::uint32_t>(data.size())), str(type), data});
  return cat({c, be32(crc32(c, 4))});
}

const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A 1x1 grey picture: IHDR, and a zlib stream (one stored block) of the row "filter 0, 7F".
const Bytes kIhdr = chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
const Bytes kIdat =
    chunk("IDAT", {0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF, 0x00, 0x7F, 0x00, 0x81, 0x00, 0x80});
const Bytes kIend = chunk("IEND", {});

TEST(MetadataPng, DropsExifTextAndTime) {
  const Bytes iccp = chunk("iCCP", cat({str("icc"), {0, 0}, Bytes(8, 3)}));
  const Bytes in =
      cat({kPngSignature, kIhdr, chunk("eXIf", cat({str("MM\0*"sv), Bytes(8, 0)})), iccp,
           chunk("iTXt", cat({str("XML:com.adobe.xmp"), {0, 0, 0, 0, 0}, str("<x/>")})),
           chunk("zTXt", cat({str("Comment"), {0, 0, 0x78, 0x9C}})), kIdat,
           chunk("tEXt", cat({str("Author"), {0}, str("someone")})),
           chunk("tIME", {0x07, 0xEA, 12, 16, 8, 0, 0}), chunk("TEXt", str("kept")),
           chunk("teXt", str("kept too")), kIend, str("after the end")});
  EXPECT_EQ(strip(in), cat({kPngSignature, kIhdr, iccp, kIdat, chunk("TEXt", str("kept")),
                            chunk("teXt", str("kept too")), kIend}));
  // CRCs are passed on as they are, even wrong ones.
  Bytes bad_crc = cat({kPngSignature, kIhdr, kIdat, kIend});
  bad_crc[8 + 12 + 13 - 1] ^= 0xFF;
  EXPECT_EQ(strip(bad_crc), bad_crc);
}

TEST(MetadataPng, StructuralFaultsYieldNothing) {
  const Bytes good = cat({kPngSignature, kIhdr, chunk("tEXt", str("a")), kIdat, kIend});
  ASSERT_TRUE(strip(good));
  for (std::size_t n = 3; n < good.size(); ++n)
    EXPECT_FALSE(strip(qm::ByteView(good).first(n))) << n;
  // A declared length of 4 GiB, and a length that wraps a 32-bit sum.
  EXPECT_FALSE(
      strip(cat({kPngSignature, kIhdr, be32(0xFFFFFFFF), str("IDAT"), Bytes(8, 0), kIend})));
  EXPECT_FALSE(strip(cat({kPngSignature, be32(0xFFFFFFF4), str("IDAT"), Bytes(20, 0)})));
  // Signature with a wrong byte: not a PNG at all.
  Bytes not_png = good;
  not_png[1] = 'p';
  EXPECT_FALSE(strip(not_png));
}

// ---- WebP ----

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes riff_chunk(std::string_view fourcc, const Bytes& data) {
  Bytes c = cat({str(fourcc), le32(static_cast<std::uint32_t>(data.size())), data});
  if (data.size() % 2) c.push_back(0);
  return c;
}

Bytes webp(const Bytes& chunks, std::uint32_t riff_size) {
  return cat({str("RIFF"), le32(riff_size), str("WEBP"), chunks});
}
Bytes webp(const Bytes& chunks) {
  return webp(chunks, static_cast<std::uint32_t>(chunks.size() + 4));
}

Bytes vp8x(std::uint8_t flags) {
  return riff_chunk("VP8X", {flags, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// A lossless 1x1 picture's chunk; the stripper never looks inside it.
const Bytes kVp8l = riff_chunk(
    "VP8L", {0x2F, 0x00, 0x00, 0x00, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xFE, 0x07, 0x00});
const Bytes kIccp = riff_chunk("ICCP", Bytes(7, 0x33));  // odd: carries a padding byte

TEST(MetadataWebp, DropsExifAndXmp) {
  const Bytes exif = riff_chunk("EXIF", cat({str("MM\0*"sv), Bytes(9, 1)}));
  const Bytes xmp = riff_chunk("XMP ", str("<x:xmpmeta/>"));
  const Bytes in = webp(cat({vp8x(0x3C), kIccp, kVp8l, exif, xmp, riff_chunk("xmp ", str("k"))}));
  const Bytes chunks = cat({vp8x(0x30), kIccp, kVp8l, riff_chunk("xmp ", str("k"))});
  EXPECT_EQ(strip(in), webp(chunks));

  // The input's RIFF size is never consulted.
  EXPECT_EQ(strip(webp(cat({vp8x(0x3C), kVp8l, exif}), 0)), webp(cat({vp8x(0x30), kVp8l})));
  // Exactly the header: RIFF size 4.
  EXPECT_EQ(strip(webp({}, 1234)), webp({}, 4));
  // A simple-format file passes through with its size corrected.
  EXPECT_EQ(strip(webp(kVp8l, 7)), webp(kVp8l));
}

TEST(MetadataWebp, LastChunkWithoutItsPadding) {
  const Bytes exif_odd = riff_chunk("EXIF", Bytes(5, 1));
  const Bytes cut_exif = Bytes(exif_odd.begin(), exif_odd.end() - 1);
  EXPECT_EQ(strip(webp(cat({kVp8l, cut_exif}))), webp(kVp8l));
  const Bytes cut_iccp = Bytes(kIccp.begin(), kIccp.end() - 1);
  EXPECT_EQ(strip(webp(cat({kVp8l, cut_iccp}))), webp(cat({kVp8l, kIccp})));
  // An extended header kept this way still loses its EXIF and XMP flags.
  const Bytes odd_vp8x = riff_chunk("VP8X", {0x3C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes expected = odd_vp8x;
  expected[8] = 0x30;
  EXPECT_EQ(strip(webp(Bytes(odd_vp8x.begin(), odd_vp8x.end() - 1))), webp(expected));
}

TEST(MetadataWebp, StructuralFaultsYieldNothing) {
  const Bytes good = webp(cat({vp8x(0x08), kVp8l, riff_chunk("EXIF", Bytes(6, 1))}));
  ASSERT_TRUE(strip(good));
  for (std::size_t n = 13; n < good.size(); ++n) {
    const auto out = strip(qm::ByteView(good).first(n));
    // Cuts inside a chunk header or body fail; only a missing padding byte is forgiven, and
    // these chunks are all of even size.
    const bool at_boundary = n == 12 + 18 || n == 12 + 18 + kVp8l.size();
    EXPECT_EQ(out.has_value(), at_boundary) << n;
  }
  EXPECT_FALSE(strip(webp(cat({str("VP8L"), le32(0xFFFFFFFF), Bytes(10, 0)}))));
  EXPECT_FALSE(strip(webp(cat({str("VP8L"), le32(0xFFFFFFFE)}))));
  Bytes wrong = good;
  wrong[8] = 'w';
  EXPECT_FALSE(strip(wrong));
}

TEST(Metadata, OtherData) {
  const Bytes gif = str("GIF89a\x01\x00\x01\x00\x00\x00\x00;"sv);
  EXPECT_FALSE(strip(gif));
  EXPECT_FALSE(strip({}));
  EXPECT_FALSE(strip(Bytes{0xFF, 0xD8}));
  EXPECT_FALSE(strip(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}));  // a signature cut short
  EXPECT_FALSE(strip(str("RIFF\0\0\0\0WEB"sv)));
  EXPECT_FALSE(strip(str("RIFF\0\0\0\0WAVEfmt "sv)));
}

}  // namespace
