/*
 * Checks how a file becomes sealed bytes plus the pointer that opens them again. Most tests build
 * a pointer by hand, seal patterned bytes with it, then open, cut or alter the result. The sealed
 * length follows from the plain size alone, so the expected numbers can be worked out in advance.
 * Further tests cover the rules on size, type and name, and seal_new, which makes the pointer
 * itself. The table test at the end fixes the byte layout in which many pointers are stored.
 */
#include "account/file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/kdf.hpp"
#include "protocol/text.hpp"
#include "tests/support/vectors.hpp"

namespace {

using qm::Bytes;
using qm::file::FilePointer;

// Fills the fields directly and skips FilePointer::checked, so a test can also have a pointer of
// size 0 or one over the limit.
FilePointer pointer_of(std::uint64_t size, std::uint8_t key_byte = 0x42) {
  FilePointer p;
  p.key.fill(key_byte);
  p.size = size;
  p.name = "f";
  p.mime = "application/octet-stream";
  return p;
}

// The i >> 8 term shifts each run of 256 bytes: b[0] is 0 and b[256] is 1, where i * 7 alone gives
// 0 for both. The sequence starts again after 65536 bytes.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return b;
}

// Plain bytes are cut into chunks of 262144, the last padded to whole units of 16384, and sealing
// adds 16 bytes to each chunk. So 16385 bytes take two units, 32768 + 16 = 32784, and 20971520
// bytes take 80 full chunks, 20971520 + 80 * 16 = 20972800.
TEST(File, SizeTable) {
  struct Case {
    std::uint64_t size, chunks, sealed;
  };
  // clang-format off
  const Case cases[] = {
      {0, 1, 16400},  // never checked, still one unit
      {1, 1, 16400},
      {16384, 1, 16400},
      {16385, 1, 32784},
      {262144, 1, 262160},
      {262145, 2, 278560},
      {20971520, 80, 20972800},
  };
  // clang-format on
  for (const auto& c : cases) {
    const FilePointer p = pointer_of(c.size);
    EXPECT_EQ(p.chunks(), c.chunks) << c.size;
    EXPECT_EQ(p.sealed_len(), c.sealed) << c.size;
  }
  // Sizes no file reaches saturate instead of wrapping.
  EXPECT_EQ(pointer_of(~std::uint64_t{0}).sealed_len(), ~std::uint64_t{0});
}

TEST(File, SealedChunkLayout) {
  // 262145 bytes: one full chunk of 262160 and one of a single unit, 16400.
  const Bytes plain = pattern(262145);
  const FilePointer p = pointer_of(plain.size());
  auto sealed = p.seal(plain);
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 278560u);
  // Each chunk is opened here with the lower-level call and its own label, so a layout mistake
  // that seal and open share would still show.
  qm::kdf::Key key(p.key);
  const auto label0 = qm::file::chunk_label(0), label1 = qm::file::chunk_label(1);
  const qm::ByteView all(*sealed);
  auto first = qm::kdf::open(key, label0, all.first(262160), {});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::equal(first->begin(), first->end(), plain.begin()));
  auto second = qm::kdf::open(key, label1, all.subspan(262160), {});
  ASSERT_TRUE(second.ok());
  // The one byte left over is followed by 16383 zeros of padding.
  ASSERT_EQ(second->size(), 16384u);
  EXPECT_EQ((*second)[0], plain[262144]);
  EXPECT_TRUE(std::all_of(second->begin() + 1, second->end(), [](auto b) { return b == 0; }));

  // The size in the pointer tells open where the padding starts; comparing both ranges to their
  // ends checks that length too.
  auto opened = p.open(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
}

TEST(File, ChunkLabelAndId) {
  // The label is 24 bytes of text and then the chunk index as four big-endian bytes.
  const auto label = qm::file::chunk_label(0x01020304);
  EXPECT_EQ(std::string(label.begin(), label.begin() + 24), "Quenmarrow-v2:file-chunk");
  EXPECT_EQ(Bytes(label.begin() + 24, label.end()), (Bytes{1, 2, 3, 4}));

  const FilePointer p = pointer_of(1);
  const auto id = p.id();
  Bytes expected(32);
  const std::string info = "Quenmarrow-v2:file-id";
  // The expected id is expanded from the key alone; size, name and type take no part in it.
  qm::kdf::expand_into(p.key, qm::as_bytes(info), expected);
  EXPECT_EQ(Bytes(id.begin(), id.end()), expected);
  EXPECT_NE(pointer_of(1, 0x43).id(), id);
}

TEST(File, OpenFailures) {
  const Bytes plain = pattern(3 * 262144);
  const FilePointer p = pointer_of(plain.size());
  const Bytes sealed = p.seal(plain).value();
  const auto decrypt_failed = qm::error::Error::decrypt_failed();

  Bytes shorter(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(p.open(shorter).error(), decrypt_failed);
  Bytes longer = sealed;
  longer.push_back(0);
  EXPECT_EQ(p.open(longer).error(), decrypt_failed);

  // The pattern repeats every 65536 bytes, so the two swapped chunks hold the same plain bytes.
  // Only their differing labels make the swap fail.
  Bytes swapped = sealed;
  std::swap_ranges(swapped.begin(), swapped.begin() + 262160, swapped.begin() + 262160);
  EXPECT_EQ(p.open(swapped).error(), decrypt_failed);
  Bytes tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(p.open(tampered).error(), decrypt_failed);
  // The size is the same, so the length fits and the wrong key alone causes the failure.
  EXPECT_EQ(pointer_of(plain.size(), 0x43).open(sealed).error(), decrypt_failed);
  // Another size with the same sealed length opens, cut to its own size.
  auto cut = pointer_of(plain.size() - 5).open(sealed);
  // 786427 bytes still round up to 48 units of 16384. The five bytes cut off are pattern bytes, so
  // open must accept padding that is not zero.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), plain.size() - 5);
}

TEST(File, SealChecksTheSize) {
  const FilePointer p = pointer_of(10);
  auto r = p.seal(pattern(11));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), qm::error::Error::account("file size changed while sending"));
}

// The limit of 20971520 bytes is itself allowed. A type is trimmed, including Unicode spaces, and
// lower-cased; one that breaks the rules is replaced by the octet-stream default and is no error.
// Its longest length is 100: "a/" and 98 letters pass, 99 do not.
TEST(File, Checked) {
  auto empty = FilePointer::checked(pointer_of(0));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "that file is empty");
  EXPECT_TRUE(FilePointer::checked(pointer_of(20971520)).ok());
  auto big = FilePointer::checked(pointer_of(20971521));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), qm::error::Error::account("files can be up to 20 MB"));

  const std::string octet = "application/octet-stream";
  // clang-format off
  const std::pair<std::string, std::string> mimes[] = {
      {" Image/PNG ", "image/png"},
      {"\u3000text/plain\u2003", "text/plain"},
      {"text/plain; charset=utf-8", octet},
      {"textplain", octet},
      {"", octet},
      {"   ", octet},
      {"a/" + std::string(98, 'b'), "a/" + std::string(98, 'b')},
      {"a/" + std::string(99, 'b'), octet},
      {"/", "/"},
      {"a/b/c", "a/b/c"},
      {"application/vnd.api+json", "application/vnd.api+json"},
      {"image/p\u00e9g", octet},
      {"image/png_", octet},
  };
  // clang-format on
  for (const auto& [in, out] : mimes) {
    FilePointer p = pointer_of(1);
    p.mime = in;
    EXPECT_EQ(FilePointer::checked(p).value().mime, out) << in;
  }
}

// Dots and blanks go from both ends, reserved characters become underscores, and control and
// direction marks vanish. A name is cut to 100 characters but keeps a short extension: 95 letters
// and ".jpeg" make 100. An extension of 11 letters is cut like the rest of the name.
TEST(File, CleanName) {
  const std::string stem300(300, 's');
  const std::string ext17 = "a." + std::string(17, 'x');
  // clang-format off
  const std::pair<std::string, std::string> names[] = {
      {"..report.pdf..", "report.pdf"},
      {"a:b/c.txt", "a_b_c.txt"},
      {"\"*<>?\\|", "_______"},
      {"...", "file"},
      {"\x01\x02\x1f\x7f", "file"},
      {"", "file"},
      {" . \t", "file"},
      {"\u202Egnp.exe", "gnp.exe"},
      {"a\u2066b\u200Fc", "abc"},
      {ext17, ext17},
      {stem300 + ".jpeg", std::string(95, 's') + ".jpeg"},
      {stem300, std::string(100, 's')},
      {stem300 + "." + std::string(11, 'e'), std::string(100, 's')},
      {"photo.JPEG", "photo.JPEG"},
      {"\u00e9t\u00e9 " + std::string(200, 'x') + ".png",
       "\u00e9t\u00e9 " + std::string(92, 'x') + ".png"},
      {"a . b", "a . b"},
  };
  // clang-format on
  for (const auto& [in, out] : names) EXPECT_EQ(qm::file::clean_name(in), out) << in;
  // Lengths count characters; text that is not UTF-8 is cleaned as replacement characters.
  const std::string invalid = qm::file::clean_name(std::string(120, '\xc3'));
  // Each lone 0xC3 byte turns into one U+FFFD, so 120 of them are cut to 100 characters, which is
  // 300 bytes.
  EXPECT_EQ(qm::text::code_points(invalid), std::u32string(100, U'\uFFFD'));
}

TEST(File, SealNew) {
  const Bytes plain = pattern(40000);
  auto r = FilePointer::seal_new("notes.txt", "Text/Plain", plain);
  ASSERT_TRUE(r.ok());
  const auto& [pointer, sealed] = r.value();
  EXPECT_EQ(pointer.size, plain.size());
  EXPECT_EQ(pointer.name, "notes.txt");
  EXPECT_EQ(pointer.mime, "text/plain");
  EXPECT_EQ(sealed.size(), pointer.sealed_len());
  auto opened = pointer.open(sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));

  // Every call needs a fresh key, even for the same name and content.
  auto other = FilePointer::seal_new("notes.txt", "text/plain", plain);
  EXPECT_NE(other->first.key, pointer.key);
  EXPECT_EQ(FilePointer::seal_new("e", "", {}).error().display(), "that file is empty");
}

TEST(File, SealNewStripsBeforeTheLimit) {
  // A PNG just above 20 MiB, almost all of it a text chunk: the stripped picture fits.
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // A PNG chunk is a big-endian length, four type letters, the data and a four-byte checksum, 12
  // bytes beyond its data. The checksum is left at zero, so stripping must not depend on it.
  auto chunk = [&](const char* type, std::uint32_t n) {
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), n, 'x');
    png.insert(png.end(), 4, 0);
  };
  chunk("IHDR", 13);
  chunk("tEXt", 20971520);
  chunk("IDAT", 10);
  chunk("IEND", 0);
  ASSERT_GT(png.size(), qm::file::kMaxSize);
  auto r = FilePointer::seal_new("big.png", "image/png", png);
  ASSERT_TRUE(r.ok());
  // Signature, IHDR, IDAT and IEND remain, 67 bytes; the size in the pointer is that of the
  // stripped picture.
  EXPECT_EQ(r->first.size, 8u + 25 + 22 + 12);
  EXPECT_TRUE(r->first.is_image());

  // Bytes that are no picture have nothing to strip, so one byte over the limit is refused.
  Bytes raw(qm::file::kMaxSize + 1, 0);
  EXPECT_EQ(FilePointer::seal_new("big.bin", "", raw).error().display(),
            "files can be up to 20 MB");
}

TEST(File, IsImage) {
  for (const char* mime : {"image/jpeg", "image/webp", "image/png", "image/gif"}) {
    FilePointer p = pointer_of(1);
    p.mime = mime;
    EXPECT_TRUE(p.is_image()) << mime;
  }
  // The comparison is exact, so "Image/png" fails here although FilePointer::checked would have
  // lower-cased it first.
  for (const char* mime : {"image/svg+xml", "image/bmp", "Image/png", "image/jpg", "text/plain"}) {
    FilePointer p = pointer_of(1);
    p.mime = mime;
    EXPECT_FALSE(p.is_image()) << mime;
  }
}

TEST(File, TableRecord) {
  qm::file::FileTable table;
  // Id 2 goes in first so that the order in the record must come from sorting.
  table[{2}] = pointer_of(5, 2);
  table[{1}] = pointer_of(300, 1);
  const Bytes record = qm::encoding::encode(table);
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(record[1], 1);  // ascending ids
  const FilePointer& first = table.begin()->second;
  Bytes entry(16, 0);
  entry[0] = 1;
  const Bytes pointer = qm::encoding::encode(first);
  // After the count byte, an entry is a 16-byte id followed directly by its pointer.
  EXPECT_EQ(Bytes(record.begin() + 1, record.begin() + 17), entry);
  EXPECT_EQ(Bytes(record.begin() + 17, record.begin() + 17 + pointer.size()), pointer);
  // The size follows the 32-byte key, seven bits to a byte with the lowest first: 300 = 2 * 128 +
  // 44, which gives 0xAC (44 with the top bit set) and 0x02.
  EXPECT_EQ(Bytes(pointer.begin() + 32, pointer.begin() + 34), (Bytes{0xAC, 0x02}));

  // A repeated id keeps the later pointer.
  Bytes repeated = {2};
  for (std::uint8_t key : {7, 8}) {
    repeated.insert(repeated.end(), entry.begin(), entry.end());
    const Bytes p = qm::encoding::encode(pointer_of(1, key));
    repeated.insert(repeated.end(), p.begin(), p.end());
  }
  auto read = qm::error::decode_exact<qm::file::FileTable>(repeated);
  ASSERT_TRUE(read.ok());
  // The record counts two entries, but both have id 1, so one is left.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->begin()->second.key[0], 8);
}

}  // namespace
