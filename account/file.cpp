/*
 * Cleans file names and media types, lays a file out in padded chunks, and seals and opens those
 * chunks. Sending runs through seal_new: strip metadata, create a pointer with a fresh key, then
 * seal. Both seal and open take their sizes from layout_of and their labels from chunk_label, so a
 * change to either function must suit both directions and makes files sealed earlier unreadable.
 */
#include "account/file.hpp"

#include <algorithm>
#include <cstring>

#include "account/metadata.hpp"
#include "protocol/kdf.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"

namespace qm::file {

namespace {

constexpr std::string_view kChunkLabel = "Quenmarrow-v2:file-chunk";
constexpr std::string_view kIdInfo = "Quenmarrow-v2:file-id";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Units, padded length, chunks and sealed length of a plaintext size. Sizes beyond any real file
// (an unchecked pointer read from storage) saturate instead of wrapping.
struct Layout {
  std::uint64_t units, padded, chunks, sealed;
};
// For 300000 bytes: 19 units, padded to 311296, in 2 chunks, sealed to 311328. A size of 0 still
// gets one unit and so one chunk.
Layout layout_of(std::uint64_t size) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // Rounds up by testing the remainder, because adding kUnit - 1 first could wrap near the top of
  // the range.
  const std::uint64_t units = std::max<std::uint64_t>(1, size / kUnit + (size % kUnit != 0));
  const std::uint64_t chunks = units / 16 + (units % 16 != 0);
  if (units > kMax / kUnit) return {units, kMax, chunks, kMax};
  const std::uint64_t padded = units * kUnit;
  // Each sealed chunk is 16 bytes longer than its plaintext, the same 16 as in kSealedChunk.
  const std::uint64_t tags = 16 * chunks;  // chunks < 2^50, no wrap
  return {units, padded, chunks, padded > kMax - tags ? kMax : padded + tags};
}

kdf::Key secret_key(const FileKey& key) {
  return kdf::Key(key);
}

// Any character outside the allowed set rejects the whole type, not just that character:
// "Image/PNG" becomes "image/png", but "text/plain; charset=utf-8" falls back to the octet stream
// because of its semicolon.
std::string clean_mime(std::string_view mime) {
  const std::u32string cps = text::code_points(mime);
  const std::u32string_view trimmed = text::trim_white_space(cps);
  std::string out;
  bool slash = false;
  for (char32_t c : trimmed) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool allowed =
        letter || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '.' || c == '-';
    if (!allowed) return std::string(kOctetStream);
    slash |= c == '/';
    // Setting bit 0x20 lowers an ASCII capital: P, 0x50, becomes p, 0x70. The cast loses nothing,
    // as only ASCII gets this far.
    out += static_cast<char>(letter ? (c | 0x20) : c);
  }
  if (out.empty() || out.size() > 100 || !slash) return std::string(kOctetStream);
  return out;
}

bool path_character(char32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

}  // namespace

std::string clean_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : text::code_points(name)) {
    if (text::is_hidden_control(c)) continue;
    // Replaced rather than dropped, so "a/b.txt" becomes "a_b.txt".
    kept += path_character(c) ? U'_' : c;
  }
  std::u32string_view s = kept;
  // Dots go from both ends along with white space: "../x.pdf" is ".._x.pdf" by now and ends as
  // "_x.pdf". With no dot left at the end, an extension found below is never empty.
  const auto trimmed = [](char32_t c) { return text::is_white_space(c) || c == U'.'; };
  while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);

  std::u32string_view stem = s, extension;
  const std::size_t dot = s.rfind(U'.');
  // Only the last dot splits, so "a.tar.gz" has the extension "gz". With more than 10 characters
  // after the dot, the whole name counts as the stem and may be cut anywhere.
  if (dot != std::u32string_view::npos && s.size() - dot - 1 <= 10) {
    stem = s.substr(0, dot);
    extension = s.substr(dot + 1);
  }
  std::u32string out;
  if (extension.empty()) {
    out = stem.substr(0, 100);
  } else {
    // Leaves room for the dot and the extension: with "pdf", 96 + 1 + 3 = 100. The extension has
    // at most 10 characters, so the subtraction cannot wrap.
    out = stem.substr(0, 99 - extension.size());
    out += U'.';
    out += extension;
  }
  return out.empty() ? std::string("file") : text::utf8(out);
}

std::array<std::uint8_t, 28> chunk_label(std::uint32_t index) {
  std::array<std::uint8_t, 28> label{};
  std::memcpy(label.data(), kChunkLabel.data(), kChunkLabel.size());
  // The text fills bytes 0 to 23 and the index bytes 24 to 27, highest byte first: 258 gives 0, 0,
  // 1, 2.
  for (int i = 0; i < 4; ++i) label[24 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  return label;
}

error::Result<FilePointer> FilePointer::create(std::string name, std::string mime,
                                               std::uint64_t size) {
  FilePointer p;
  p.key = rng::random_array<32>().bytes;
  p.size = size;
  p.name = std::move(name);
  p.mime = std::move(mime);
  return checked(std::move(p));
}

error::Result<FilePointer> FilePointer::checked(FilePointer pointer) {
  if (pointer.size == 0) return error::Error::account("that file is empty");
  if (pointer.size > kMaxSize)
    return error::Error::account("files can be up to " + std::to_string(kMaxSize >> 20) + " MB");
  pointer.name = clean_name(pointer.name);
  pointer.mime = clean_mime(pointer.mime);
  return pointer;
}

error::Result<std::pair<FilePointer, Bytes>> FilePointer::seal_new(std::string name,
                                                                   std::string mime,
                                                                   ByteView plaintext) {
  // Stripping comes first because the pointer must record the length of what is sealed; seal
  // refuses any other. Without a stripped copy the input is used unchanged.
  const std::optional<Bytes> stripped = metadata::strip(plaintext);
  const ByteView bytes = stripped ? ByteView(*stripped) : plaintext;
  QM_TRY_ASSIGN(FilePointer pointer, create(std::move(name), std::move(mime), bytes.size()));
  QM_TRY_ASSIGN(Bytes sealed, pointer.seal(bytes));
  return std::pair<FilePointer, Bytes>(std::move(pointer), std::move(sealed));
}

FileId FilePointer::id() const {
  FileId out;
  // Depends on the key alone, so a changed name or media type leaves the id as it was.
  kdf::expand_into(key, as_bytes(kIdInfo), out);
  return out;
}

std::uint64_t FilePointer::sealed_len() const {
  return layout_of(size).sealed;
}
std::uint64_t FilePointer::chunks() const {
  return layout_of(size).chunks;
}

bool FilePointer::is_image() const {
  return mime == "image/jpeg" || mime == "image/webp" || mime == "image/png" || mime == "image/gif";
}

error::Result<Bytes> FilePointer::seal(ByteView plaintext) const {
  if (plaintext.size() != size) return error::Error::account("file size changed while sending");
  const Layout l = layout_of(size);
  const kdf::Key k = secret_key(key);
  Bytes out;
  out.reserve(l.sealed);
  for (std::uint64_t i = 0; i < l.chunks; ++i) {
    const std::uint64_t from = i * kChunk;
    // The last chunk ends at the padded length: for 300000 bytes the second holds 49152, of which
    // 37856 are file and 11296 zeros.
    const std::uint64_t to = std::min(l.padded, from + kChunk);
    secret::Bytes chunk(to - from, 0);  // zero past the end of the file; wiped when released
    // False only for size 0, whose single chunk is all padding.
    if (from < size) {
      const std::uint64_t have = std::min<std::uint64_t>(size, to) - from;
      std::memcpy(chunk.data(), plaintext.data() + from, have);
    }
    // A size that passed `checked` gives at most 80 chunks, so the index fits in 32 bits.
    const auto label = chunk_label(static_cast<std::uint32_t>(i));
    const Bytes sealed = kdf::seal(k, label, chunk, {});
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

error::Result<secret::Bytes> FilePointer::open(ByteView sealed) const {
  // Must precede the reserve and the slicing: a match ties the layout to the bytes really present,
  // so a huge size in an unchecked pointer fails here instead of asking for that much memory.
  if (sealed.size() != sealed_len()) return error::Error::decrypt_failed();
  const Layout l = layout_of(size);
  const kdf::Key k = secret_key(key);
  secret::Bytes out;  // wiped when released, also on failure
  out.reserve(l.padded);
  for (std::uint64_t i = 0; i < l.chunks; ++i) {
    const std::uint64_t from = i * kSealedChunk;
    // All pieces but the last are kSealedChunk long; for 300000 bytes the last is 49168.
    const ByteView piece = sealed.subspan(from, std::min(kSealedChunk, sealed.size() - from));
    const auto label = chunk_label(static_cast<std::uint32_t>(i));
    QM_TRY_ASSIGN(const secret::Bytes plain, kdf::open(k, label, piece, {}));
    out.insert(out.end(), plain.begin(), plain.end());
  }
  // Cuts off the zero padding that seal added, 311296 back to 300000 in that example.
  out.resize(size);
  return out;
}

}  // namespace qm::file
