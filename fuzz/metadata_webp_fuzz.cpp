// WebP metadata removal on arbitrary chunks after the RIFF header.
#include <cstring>

#include "fuzz/metadata_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kRiff[] = {'R', 'I', 'F', 'F'};
  static constexpr std::uint8_t kWebp[] = {'W', 'E', 'B', 'P'};
  qm::Bytes in(data, data + size);
  if (in.size() >= 12) std::memcpy(in.data() + 8, kWebp, 4);
  // At most one padding byte is added to a last chunk that lacks it.
  return fuzz_strip(in.data(), in.size(), kRiff, 1, true);
}
