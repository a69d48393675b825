// PNG metadata removal on arbitrary chunks after the signature.
#include "fuzz/metadata_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return fuzz_strip(data, size, kSignature, 0, true);
}
