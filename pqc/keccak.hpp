// Keccak-f[1600] and the FIPS 202 functions, with incremental absorb and squeeze.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::pqc {

void keccak_f1600(std::uint64_t state[25]);

// A Keccak sponge. absorb() any number of times, then squeeze() any number of times; the first
// squeeze pads and permutes. The state is wiped when the sponge is released.
class Keccak {
 public:
  static Keccak sha3_256();
  static Keccak sha3_512();
  static Keccak shake128();
  static Keccak shake256();

  Keccak(const Keccak&) = default;
  Keccak& operator=(const Keccak&) = default;
  ~Keccak();

  void absorb(const std::uint8_t* in, std::size_t n);
  void squeeze(std::uint8_t* out, std::size_t n);

 private:
  Keccak(std::size_t rate, std::uint8_t domain);
  void finish_absorbing();

  std::uint64_t state_[25];
  std::size_t rate_;     // bytes
  std::size_t offset_;   // within the current block
  std::uint8_t domain_;  // 0x06 for SHA-3, 0x1F for SHAKE
  bool squeezing_;
};

void sha3_256(const std::uint8_t* in, std::size_t n, std::uint8_t out[32]);
void sha3_512(const std::uint8_t* in, std::size_t n, std::uint8_t out[64]);
void shake128(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len);
void shake256(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len);

}  // namespace qm::pqc
