#include "pqc/keccak.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// Calls f(integral_constant<I>) for I = 0..N-1, so that every lane index is a constant and the
// round is fully unrolled without writing it out.
template <std::size_t N, class F>
inline void unroll(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<N>{});
}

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

// One round from `in` to `out`. Output row by row, so that only the five lanes of one row after
// rho and pi are live at a time: theta's D is folded into the lanes as they are read, then chi
// combines them and iota touches the first lane.
inline void keccak_round(const std::uint64_t in[25], std::uint64_t out[25], std::uint64_t rc) {
  std::uint64_t c[5], d[5];
  unroll<5>([&](auto x) { c[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20]; });
  unroll<5>([&](auto x) { d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1); });
  unroll<5>([&](auto y) {
    std::uint64_t b[5];
    unroll<5>([&](auto x) {
      constexpr int src = kPi[x + 5 * y];
      b[x] = std::rotl(in[src] ^ d[src % 5], kRho[src]);
    });
    unroll<5>([&](auto x) { out[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]); });
  });
  out[0] ^= rc;
}

}  // namespace

void keccak_f1600(std::uint64_t state[25]) {
  // Two local copies that the rounds alternate between; the state itself is read and written
  // once, so the compiler need not assume that its stores change the lanes of the next round.
  std::uint64_t a[25], e[25];
  std::memcpy(a, state, sizeof a);
  for (int round = 0; round < 24; round += 2) {
    keccak_round(a, e, kRoundConstants[round]);
    keccak_round(e, a, kRoundConstants[round + 1]);
  }
  std::memcpy(state, a, sizeof a);
  wipe(a, sizeof a);
  wipe(e, sizeof e);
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
