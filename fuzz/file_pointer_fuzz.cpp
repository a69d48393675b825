// File pointers from raw bytes: decoding, the checks and cleaning, the size table on any size,
// and opening whatever follows the pointer as a sealed file.
#include "account/file.hpp"
#include "protocol/text.hpp"

namespace {

bool clean_mime(const std::string& m) {
  if (m == "application/octet-stream") return true;
  if (m.empty() || m.size() > 100 || m.find('/') == std::string::npos) return false;
  for (char c : m)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView in(data, size);
  qm::file::FilePointer pointer;
  std::size_t used = 0;
  if (!qm::encoding::decode_prefix(in, pointer, used)) return 0;
  if (pointer.sealed_len() < pointer.chunks() * 16) __builtin_trap();

  auto checked = qm::file::FilePointer::checked(pointer);
  if (!checked.ok()) return 0;
  const qm::file::FilePointer& p = checked.value();
  const auto name = qm::text::code_points(p.name);
  if (name.empty() || name.size() > 100 || !qm::encoding::valid_utf8(qm::as_bytes(p.name)))
    __builtin_trap();
  if (!clean_mime(p.mime)) __builtin_trap();

  // Opening: a wrong length fails at once; the right length must still fail without the key.
  const qm::ByteView sealed = in.subspan(used);
  auto opened = p.open(sealed);
  if (opened.ok() && opened->size() != p.size) __builtin_trap();

  // Small files seal and open back.
  if (p.size <= 40000) {
    qm::Bytes plain(p.size, 0x5A);
    auto s = p.seal(plain);
    if (!s.ok() || s->size() != p.sealed_len()) __builtin_trap();
    auto back = p.open(s.value());
    if (!back.ok() || !std::equal(back->begin(), back->end(), plain.begin(), plain.end()))
      __builtin_trap();
  }
  return 0;
}
