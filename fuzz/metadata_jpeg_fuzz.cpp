// JPEG metadata removal on arbitrary bytes after FF D8 FF.
#include "fuzz/metadata_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kSignature[] = {0xFF, 0xD8, 0xFF};
  // At most the 36-byte orientation segment is added.
  fuzz_strip(data, size, kSignature, 36, false);
  // The orientation reader on its own, on the same bytes taken as TIFF data.
  if (auto v = qm::metadata::exif_orientation(qm::ByteView(data, size)); v && size < 8)
    __builtin_trap();
  return 0;
}
