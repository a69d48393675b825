// Keccak-f[1600] and the FIPS 202 functions, with incremental absorb and squeeze.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::pqc {

void keccak_f1600(std::uint64_t state[25]);

// Four Keccak-f[1600] permutations at once, on lane-interleaved states: lane l of state i is
// state[4 l + i]. With AVX2 the four run as one vectorised permutation.
void keccak_f1600_x4(std::uint64_t state[100]);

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

// Four SHAKE sponges over four inputs of one length, run side by side: ML-KEM and ML-DSA sample
// their matrices and noise from many independent streams. Output comes in whole blocks of
// rate() bytes; the states are wiped when the sponges are released.
class Shake4 {
 public:
  static Shake4 shake128(const std::uint8_t* const in[4], std::size_t n);
  static Shake4 shake256(const std::uint8_t* const in[4], std::size_t n);

  Shake4(const Shake4&) = delete;
  Shake4& operator=(const Shake4&) = delete;
  ~Shake4();

  std::size_t rate() const { return rate_; }

  // The next `blocks` blocks of each stream: out[i] receives blocks * rate() bytes.
  void squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks);

 private:
  Shake4(std::size_t rate, const std::uint8_t* const in[4], std::size_t n);
  void xor_bytes(int stream, std::size_t offset, const std::uint8_t* in, std::size_t n);

  alignas(32) std::uint64_t state_[100];
  std::size_t rate_;  // bytes
};

void sha3_256(const std::uint8_t* in, std::size_t n, std::uint8_t out[32]);
void sha3_512(const std::uint8_t* in, std::size_t n, std::uint8_t out[64]);
void shake128(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len);
void shake256(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len);

}  // namespace qm::pqc
