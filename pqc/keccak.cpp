#include "pqc/keccak.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "pqc/avx2.hpp"
#include "pqc/cpu.hpp"
#include "pqc/wipe.hpp"

namespace qm::pqc {
namespace {

// Lanes are indexed A[x + 5y]. The step tables are computed at compile time from the
// definitions in FIPS 202 section 3.2 rather than written out by hand.

// rho (Algorithm 2): the rotation offset of each lane.
constexpr std::array<int, 25> rho_offsets() {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

// pi (Algorithm 3): A'[x, y] = A[(x + 3y) mod 5, x]; the source lane of each destination.
constexpr std::array<int, 25> pi_sources() {
  std::array<int, 25> s{};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) s[x + 5 * y] = (x + 3 * y) % 5 + 5 * x;
  return s;
}

// rc (Algorithm 5): the output bit of the degree-8 LFSR after t steps.
constexpr std::uint64_t rc(int t) {
  unsigned r = 1;  // bit i holds R[i]
  for (int i = 0; i < t % 255; ++i) {
    r <<= 1;
    unsigned r8 = (r >> 8) & 1;
    r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
    r &= 0xFF;
  }
  return r & 1;
}

// iota (Algorithm 6): the round constants.
constexpr std::array<std::uint64_t, 24> round_constants() {
  std::array<std::uint64_t, 24> c{};
  for (int ir = 0; ir < 24; ++ir)
    for (int j = 0; j <= 6; ++j) c[ir] |= rc(j + 7 * ir) << ((1 << j) - 1);
  return c;
}

constexpr auto kRho = rho_offsets();
constexpr auto kPi = pi_sources();
constexpr auto kRoundConstants = round_constants();
static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008ULL);

// On little-endian machines a lane is its bytes in memory order: one copy instead of a byte loop
// (the compiler does not merge the loop, and squeezing the matrix of ML-DSA spends most of its
// non-permutation time here).
inline std::uint64_t load64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline void store64_le(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The round and the permutation are written once for a lane type L: std::uint64_t for one
// state, and a vector of four 64-bit lanes for four states side by side (lane-interleaved: the
// vector at index l holds lane l of each state). Only the operators ^, &, ~, << and >> are used,
// which GCC's and clang's vector types provide; inlined into a function compiled for AVX2, the
// vector form becomes AVX2 instructions. Every use is inlined, so passing 32-byte vectors by
// value never happens: the rotations are written out where they are used.

// One round from `in` to `out`. Output row by row, so that only the five lanes of one row after
// rho and pi are live at a time: theta's D is folded into the lanes as they are read, then chi
// combines them and iota touches the first lane. The loops are unrolled completely, so that every
// lane index and rotation is a constant and the arrays become registers; the round is inlined,
// which GCC does not do by itself for a function this long.
template <class L>
[[gnu::always_inline]] inline void keccak_round(const L in[25], L out[25], std::uint64_t rc) {
  L c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    const L r = c[(x + 1) % 5];
    d[x] = c[(x + 4) % 5] ^ ((r << 1) | (r >> 63));
  }
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    L b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int src = kPi[x + 5 * y], n = kRho[src];
      const L v = in[src] ^ d[src % 5];
      b[x] = (v << n) | (v >> ((64 - n) & 63));  // rotation left; & 63 keeps n = 0 defined
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) out[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  out[0] ^= rc;
}

// The 24 rounds on the 25 lanes of type L at `state`. The rounds alternate between two local
// copies, so the compiler knows that no store changes the lanes of the next round.
template <class L>
[[gnu::always_inline]] inline void permute(std::uint64_t* state) {
  L a[25], e[25];
  std::memcpy(a, state, sizeof a);
  for (int round = 0; round < 24; round += 2) {
    keccak_round(a, e, kRoundConstants[round]);
    keccak_round(e, a, kRoundConstants[round + 1]);
  }
  std::memcpy(state, a, sizeof a);
  wipe_inline(a, sizeof a);
  wipe_inline(e, sizeof e);
}

using Lanes4 = std::uint64_t __attribute__((vector_size(32)));

// Four lane-interleaved states permuted as one.
QM_AVX2 void keccak_f1600_x4_avx2(std::uint64_t state[100]) {
  permute<Lanes4>(state);
}

// One state, compiled for the same processors: BMI's andn and rorx (three operands, flags
// untouched) save a tenth of the time.
QM_AVX2 void keccak_f1600_bmi(std::uint64_t state[25]) {
  permute<std::uint64_t>(state);
}

// The first `streams` of four lane-interleaved states permuted one after another, each gathered
// from its lanes and put back.
void keccak_f1600_x4_portable(std::uint64_t state[100], int streams) {
  std::uint64_t one[25];
  for (int i = 0; i < streams; ++i) {
    for (int l = 0; l < 25; ++l) one[l] = state[4 * l + i];
    keccak_f1600(one);
    for (int l = 0; l < 25; ++l) state[4 * l + i] = one[l];
  }
  wipe_inline(one, sizeof one);
}

}  // namespace

void keccak_f1600(std::uint64_t state[25]) {
  if (use_avx2())
    keccak_f1600_bmi(state);
  else
    permute<std::uint64_t>(state);
}

Keccak::Keccak(std::size_t rate, std::uint8_t domain)
    : state_{}, rate_(rate), offset_(0), domain_(domain), squeezing_(false) {}

Keccak::~Keccak() {
  wipe(state_, sizeof state_);
}

Keccak Keccak::sha3_256() {
  return Keccak(136, 0x06);
}
Keccak Keccak::sha3_512() {
  return Keccak(72, 0x06);
}
Keccak Keccak::shake128() {
  return Keccak(168, 0x1F);
}
Keccak Keccak::shake256() {
  return Keccak(136, 0x1F);
}

void Keccak::absorb(const std::uint8_t* in, std::size_t n) {
  // Absorbing after output has been read would silently give a wrong result.
  if (squeezing_) std::abort();
  while (n > 0) {
    if (offset_ % 8 == 0 && n >= 8) {
      state_[offset_ / 8] ^= load64_le(in);
      offset_ += 8;
      in += 8;
      n -= 8;
    } else {
      state_[offset_ / 8] ^= std::uint64_t{*in} << (8 * (offset_ % 8));
      ++offset_;
      ++in;
      --n;
    }
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
  }
}

// pad10*1 after the domain bits (FIPS 202 section 5.1 and 6).
void Keccak::finish_absorbing() {
  state_[offset_ / 8] ^= std::uint64_t{domain_} << (8 * (offset_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  offset_ = 0;
  squeezing_ = true;
}

void Keccak::squeeze(std::uint8_t* out, std::size_t n) {
  if (!squeezing_) finish_absorbing();
  while (n > 0) {
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
    if (offset_ % 8 == 0 && n >= 8) {
      store64_le(out, state_[offset_ / 8]);
      offset_ += 8;
      out += 8;
      n -= 8;
    } else {
      *out = static_cast<std::uint8_t>(state_[offset_ / 8] >> (8 * (offset_ % 8)));
      ++offset_;
      ++out;
      --n;
    }
  }
}

// ---- Four sponges side by side ----------------------------------------------------------------

Shake4::Shake4(std::size_t rate, const std::uint8_t* const in[], std::size_t n, int streams)
    : state_{}, rate_(rate), streams_(streams) {
  std::size_t at = 0;
  for (; n - at >= rate_; at += rate_) {
    for (int i = 0; i < streams_; ++i) xor_bytes(i, 0, in[i] + at, rate_);
    permute();
  }
  // pad10*1 after the SHAKE domain bits 1111 (FIPS 202 sections 5.1 and 6.2).
  const std::size_t last = n - at;
  for (int i = 0; i < streams_; ++i) {
    xor_bytes(i, 0, in[i] + at, last);
    const std::uint8_t pad[2] = {0x1F, 0x80};
    xor_bytes(i, last, pad, 1);
    xor_bytes(i, rate_ - 1, pad + 1, 1);
  }
}

Shake4::~Shake4() {
  wipe(state_, sizeof state_);
}

Shake4 Shake4::shake128(const std::uint8_t* const in[], std::size_t n, int streams) {
  return Shake4(168, in, n, streams);
}
Shake4 Shake4::shake256(const std::uint8_t* const in[], std::size_t n, int streams) {
  return Shake4(136, in, n, streams);
}

void Shake4::permute() {
  if (use_avx2())
    keccak_f1600_x4_avx2(state_);
  else
    keccak_f1600_x4_portable(state_, streams_);
}

void Shake4::xor_bytes(int stream, std::size_t offset, const std::uint8_t* in, std::size_t n) {
  while (n > 0) {
    std::uint64_t& lane = state_[4 * (offset / 8) + stream];
    if (offset % 8 == 0 && n >= 8) {
      lane ^= load64_le(in);
      offset += 8, in += 8, n -= 8;
    } else {
      lane ^= std::uint64_t{*in} << (8 * (offset % 8));
      ++offset, ++in, --n;
    }
  }
}

void Shake4::squeeze_blocks(std::uint8_t* const out[], std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    permute();
    for (int i = 0; i < streams_; ++i) {
      std::uint8_t* o = out[i] + b * rate_;
      for (std::size_t l = 0; l < rate_ / 8; ++l) store64_le(o + 8 * l, state_[4 * l + i]);
    }
  }
}

namespace {
void one_shot(Keccak k, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
              std::size_t out_len) {
  k.absorb(in, n);
  k.squeeze(out, out_len);
}
}  // namespace

void sha3_256(const std::uint8_t* in, std::size_t n, std::uint8_t out[32]) {
  one_shot(Keccak::sha3_256(), in, n, out, 32);
}
void sha3_512(const std::uint8_t* in, std::size_t n, std::uint8_t out[64]) {
  one_shot(Keccak::sha3_512(), in, n, out, 64);
}
void shake128(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len) {
  one_shot(Keccak::shake128(), in, n, out, out_len);
}
void shake256(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t out_len) {
  one_shot(Keccak::shake256(), in, n, out, out_len);
}

}  // namespace qm::pqc
