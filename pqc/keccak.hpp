// Keccak-f[1600] and the FIPS 202 functions, with incremental absorb and squeeze.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pqc/wipe.hpp"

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

// Up to four SHAKE sponges over inputs of one length, run side by side: ML-KEM and ML-DSA sample
// their matrices and noise from many independent streams. The first `streams` of in[] are read
// (and of out[] written); the AVX2 permutation computes four states whatever their number, the
// portable one only those in use. Output comes in whole blocks of rate() bytes; the states are
// wiped when the sponges are released.
class Shake4 {
 public:
  static Shake4 shake128(const std::uint8_t* const in[], std::size_t n, int streams = 4);
  static Shake4 shake256(const std::uint8_t* const in[], std::size_t n, int streams = 4);

  Shake4(const Shake4&) = delete;
  Shake4& operator=(const Shake4&) = delete;
  ~Shake4();

  std::size_t rate() const { return rate_; }
  int streams() const { return streams_; }

  // The next `blocks` blocks of each stream: out[i] receives blocks * rate() bytes.
  void squeeze_blocks(std::uint8_t* const out[], std::size_t blocks);

 private:
  Shake4(std::size_t rate, const std::uint8_t* const in[], std::size_t n, int streams);
  void xor_bytes(int stream, std::size_t offset, const std::uint8_t* in, std::size_t n);
  void permute();

  alignas(32) std::uint64_t state_[100];  // lane-interleaved: lane l of stream i at 4 l + i
  std::size_t rate_;                      // bytes
  int streams_;
};

// For rejection sampling from the streams: squeezes `Blocks` blocks of each, then one more block
// of each while any stream wants more. parse(i, bytes, n) takes stream i's new output and returns
// whether the stream has had enough (and must accept more output after that, to ignore it). The
// output is wiped afterwards.
template <std::size_t Blocks, class Parse>
void squeeze_until_done(Shake4& sponges, Parse parse) {
  std::uint8_t buf[4][Blocks * 168];  // 168: the largest rate
  std::uint8_t* const out[4] = {buf[0], buf[1], buf[2], buf[3]};
  sponges.squeeze_blocks(out, Blocks);
  for (std::size_t n = Blocks * sponges.rate();; n = sponges.rate()) {
    bool done = true;
    for (int i = 0; i < sponges.streams(); ++i) done &= parse(i, buf[i], n);
    if (done) break;
    sponges.squeeze_blocks(out, 1);
  }
  wipe(buf, sizeof buf);
}

void sha3_256(const std::uint8_t* in, std::size_t n, std::uint8_t out[32]);
void sha3_512(const std::uint8_t* in, std::size_t n, std::uint8_t out[64]);
void shake128(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len);
void shake256(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len);

}  // namespace qm::pqc
