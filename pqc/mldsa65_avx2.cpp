// The AVX2 kernels of ML-DSA-65: 8 coefficients per vector, multiplied by Montgomery's method
// with R = 2^32. The transforms perform the portable code's butterflies with the same twiddles
// (as residues), so every result is the portable one modulo q; the callers reduce to the same
// representatives before anything is encoded or compared.
#include <array>
#include <cstring>

#include "pqc/avx2.hpp"
#include "pqc/ct_check.hpp"
#include "pqc/mldsa65_kernels.hpp"

namespace qm::pqc::mldsa65::avx2 {
namespace {

using pqc::avx2::forward_last_three;
using pqc::avx2::inverse_first_three;
using pqc::avx2::load;
using pqc::avx2::store;

// ---- Constants ---------------------------------------------------------------------------------

constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;  // 2^32 mod q

// q^-1 mod 2^32 by Newton's iteration (each step doubles the correct bits).
constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
  std::uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::int32_t kQinv = static_cast<std::int32_t>(inverse_mod_2_32(kQ));
static_assert(static_cast<std::uint32_t>(kQinv) * static_cast<std::uint32_t>(kQ) == 1);

// A factor b in Montgomery form (b R mod q), so that the product below multiplies by b exactly,
// with the q^-1 multiple the product needs.
struct Factor {
  std::int32_t value;
  std::int32_t qinv;
};

constexpr Factor montgomery_factor(std::int64_t b) {
  const auto v = static_cast<std::int32_t>(((b % kQ + kQ) % kQ) * kR % kQ);
  return {v, static_cast<std::int32_t>(static_cast<std::uint32_t>(v) *
                                       static_cast<std::uint32_t>(kQinv))};
}

// The portable code's twiddles: zeta^BitRev8(m) forwards, -zeta^BitRev8(m) backwards.
constexpr std::int64_t forward_twiddle(unsigned m) {
  return pow_mod(kZeta, bit_rev8(m));
}
constexpr std::int64_t inverse_twiddle(unsigned m) {
  return kQ - pow_mod(kZeta, bit_rev8(m));
}

struct Twiddles {
  std::array<Factor, kN> forward;
  std::array<Factor, kN> inverse;
};

constexpr Twiddles make_twiddles() {
  Twiddles t{};
  for (unsigned m = 0; m < kN; ++m) {
    t.forward[m] = montgomery_factor(forward_twiddle(m));
    t.inverse[m] = montgomery_factor(inverse_twiddle(m));
  }
  return t;
}
constexpr Twiddles kTwiddles = make_twiddles();

// The layers with len = 4, 2 and 1 work on the 16 coefficients of a pair of vectors at a time,
// rearranged so that the blocks of the layer stand in natural order, len lanes each (see
// forward_last_three in avx2.hpp). The portable loops take block k's twiddle at m = 128/len + k
// going forwards and at m = 256/len - 1 - k going backwards.
//
// Each table holds the factors and their q^-1 multiples and, moved down into the even positions,
// the factors of the odd lanes, as montgomery_multiply() takes them.
struct LayerTwiddles {
  std::array<std::int32_t, 128> value;
  std::array<std::int32_t, 128> qinv;
  std::array<std::int32_t, 128> odd_value;
};

constexpr LayerTwiddles layer_twiddles(unsigned len, bool inverse) {
  LayerTwiddles z{};
  const unsigned blocks_per_pair = 16 / (2 * len);
  for (unsigned pair = 0; pair < 16; ++pair)
    for (unsigned lane = 0; lane < 8; ++lane) {
      const unsigned k = blocks_per_pair * pair + lane / len;
      const Factor f =
          inverse ? kTwiddles.inverse[256 / len - 1 - k] : kTwiddles.forward[128 / len + k];
      const unsigned at = 8 * pair + lane;
      z.value[at] = f.value;
      z.qinv[at] = f.qinv;
      z.odd_value[at - lane % 2] = f.value;  // lane 2i + 1 goes to 2i; odd positions unused
    }
  return z;
}

constexpr LayerTwiddles kForwardPairs[3] = {layer_twiddles(4, false), layer_twiddles(2, false),
                                            layer_twiddles(1, false)};
constexpr LayerTwiddles kInversePairs[3] = {layer_twiddles(4, true), layer_twiddles(2, true),
                                            layer_twiddles(1, true)};

// The last inverse layer and the final scaling together, as in the portable code: the sum is
// multiplied by R / 256 (undoing the transform's factor 256 and the R^-1 of the product in the
// NTT domain), the difference by that times the layer's twiddle -zeta^BitRev8(1). As Montgomery
// factors, R / 256 is R^2 / 256 mod q.
constexpr std::int64_t kInvScale = kR * pow_mod(256, kQ - 2) % kQ;
constexpr Factor kInvScaleSum = montgomery_factor(kInvScale);
constexpr Factor kInvScaleDifference = montgomery_factor(kInvScale * inverse_twiddle(1) % kQ);

// For the rejection samplers: the lane permutation that moves the lanes whose bits are set in an
// 8-bit mask to the front, in order, as bytes (widened when used).
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_to_front_table() {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned k = 0;
    for (unsigned lane = 0; lane < 8; ++lane)
      if ((mask >> lane) & 1) t[mask][k++] = static_cast<std::uint8_t>(lane);
  }
  return t;
}
constexpr auto kToFront = make_to_front_table();

// ---- Arithmetic on 8 lanes ---------------------------------------------------------------------

// A second factor b as montgomery_multiply() takes it: b q^-1 mod 2^32, and b for the even lanes
// and moved down into the even positions for the odd lanes (for a broadcast factor the same).
struct Multiplier {
  __m256i qinv;
  __m256i even;
  __m256i odd;
};

QM_AVX2_INLINE Multiplier broadcast(Factor f) {
  const __m256i b = _mm256_set1_epi32(f.value);
  return {_mm256_set1_epi32(f.qinv), b, b};
}

QM_AVX2_INLINE Multiplier lane_factors(const LayerTwiddles& z, unsigned at) {
  return {load(&z.qinv[at]), load(&z.value[at]), load(&z.odd_value[at])};
}

QM_AVX2_INLINE Multiplier variable_factor(__m256i b) {
  return {_mm256_mullo_epi32(b, _mm256_set1_epi32(kQinv)), b, _mm256_srli_epi64(b, 32)};
}

// a b R^-1 mod q lane by lane, in (-q, q) when |a b| < q 2^31: t = a b q^-1 mod 2^32, and as a b
// and t q agree in their low 32 bits, (a b - t q) / 2^32 is the difference of their high halves.
// _mm256_mul_epi32 gives the 64-bit products of the even lanes, so the odd ones are shifted down
// for a second round.
QM_AVX2_INLINE __m256i montgomery_multiply(__m256i a, const Multiplier& b) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i t = _mm256_mullo_epi32(a, b.qinv);
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i r_even = _mm256_sub_epi32(_mm256_mul_epi32(a, b.even), _mm256_mul_epi32(t, q));
  const __m256i r_odd = _mm256_sub_epi32(_mm256_mul_epi32(a_odd, b.odd),
                                         _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q));
  // The results are in the high (odd) 32-bit halves.
  return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA);
}

// The butterflies of the portable loops: t = zeta b; a + t, a - t forwards; a + b, z (a - b)
// backwards.
QM_AVX2_INLINE void forward_butterfly(__m256i& a, __m256i& b, const Multiplier& z) {
  const __m256i t = montgomery_multiply(b, z);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

QM_AVX2_INLINE void inverse_butterfly(__m256i& a, __m256i& b, const Multiplier& z) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = montgomery_multiply(_mm256_sub_epi32(t, b), z);
}

// Layer k of the last three (first three backwards) on the pair of vectors starting at
// coefficient 16 pair.
struct ForwardPairLayer {
  unsigned pair;
  QM_AVX2_INLINE void operator()(__m256i& x, __m256i& y, int k) const {
    forward_butterfly(x, y, lane_factors(kForwardPairs[k], 8 * pair));
  }
};

struct InversePairLayer {
  unsigned pair;
  QM_AVX2_INLINE void operator()(__m256i& x, __m256i& y, int k) const {
    inverse_butterfly(x, y, lane_factors(kInversePairs[k], 8 * pair));
  }
};

// The lanes of v whose bits are set in mask, moved to the front and stored at out; returns how
// many they are.
QM_AVX2_INLINE std::size_t store_selected(std::int32_t* out, __m256i v, std::uint32_t mask) {
  const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kToFront[mask].data()));
  store(out, _mm256_permutevar8x32_epi32(v, _mm256_cvtepu8_epi32(index)));
  return static_cast<std::size_t>(_mm_popcnt_u32(mask));
}

}  // namespace

// The transforms run in two passes over registers rather than layer by layer over memory. The
// first (forwards) or last (backwards) three layers pair vectors 16, 8 and 4 apart: a pass holds
// the eight vectors c, c + 4, ..., c + 28. The other five stay within 32 coefficients: a pass
// holds four consecutive vectors, pairs them 2 and 1 apart, then works inside each pair.

QM_AVX2 void ntt(std::int32_t p[kN]) {
  for (unsigned c = 0; c < 4; ++c) {
    __m256i v[8];
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) v[k] = load(p + 8 * (c + 4 * k));
#pragma GCC unroll 4
    for (unsigned k = 0; k < 4; ++k)
      forward_butterfly(v[k], v[k + 4], broadcast(kTwiddles.forward[1]));
#pragma GCC unroll 4
    for (unsigned k : {0u, 1u, 4u, 5u})
      forward_butterfly(v[k], v[k + 2], broadcast(kTwiddles.forward[2 + k / 4]));
#pragma GCC unroll 4
    for (unsigned k : {0u, 2u, 4u, 6u})
      forward_butterfly(v[k], v[k + 1], broadcast(kTwiddles.forward[4 + k / 2]));
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) store(p + 8 * (c + 4 * k), v[k]);
  }
  for (unsigned g = 0; g < 8; ++g) {
    std::int32_t* q = p + 32 * g;
    __m256i v0 = load(q), v1 = load(q + 8), v2 = load(q + 16), v3 = load(q + 24);
    forward_butterfly(v0, v2, broadcast(kTwiddles.forward[8 + g]));
    forward_butterfly(v1, v3, broadcast(kTwiddles.forward[8 + g]));
    forward_butterfly(v0, v1, broadcast(kTwiddles.forward[16 + 2 * g]));
    forward_butterfly(v2, v3, broadcast(kTwiddles.forward[17 + 2 * g]));
    forward_last_three(v0, v1, ForwardPairLayer{2 * g});
    forward_last_three(v2, v3, ForwardPairLayer{2 * g + 1});
    store(q, v0);
    store(q + 8, v1);
    store(q + 16, v2);
    store(q + 24, v3);
  }
}

QM_AVX2 void ntt_inverse(std::int32_t p[kN]) {
  for (unsigned g = 0; g < 8; ++g) {
    std::int32_t* q = p + 32 * g;
    __m256i v0 = load(q), v1 = load(q + 8), v2 = load(q + 16), v3 = load(q + 24);
    inverse_first_three(v0, v1, InversePairLayer{2 * g});
    inverse_first_three(v2, v3, InversePairLayer{2 * g + 1});
    inverse_butterfly(v0, v1, broadcast(kTwiddles.inverse[31 - 2 * g]));
    inverse_butterfly(v2, v3, broadcast(kTwiddles.inverse[30 - 2 * g]));
    inverse_butterfly(v0, v2, broadcast(kTwiddles.inverse[15 - g]));
    inverse_butterfly(v1, v3, broadcast(kTwiddles.inverse[15 - g]));
    store(q, v0);
    store(q + 8, v1);
    store(q + 16, v2);
    store(q + 24, v3);
  }
  for (unsigned c = 0; c < 4; ++c) {
    __m256i v[8];
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) v[k] = load(p + 8 * (c + 4 * k));
#pragma GCC unroll 4
    for (unsigned k : {0u, 2u, 4u, 6u})
      inverse_butterfly(v[k], v[k + 1], broadcast(kTwiddles.inverse[7 - k / 2]));
#pragma GCC unroll 4
    for (unsigned k : {0u, 1u, 4u, 5u})
      inverse_butterfly(v[k], v[k + 2], broadcast(kTwiddles.inverse[3 - k / 4]));
      // The last layer with the final scaling.
#pragma GCC unroll 4
    for (unsigned k = 0; k < 4; ++k) {
      const __m256i a = v[k], b = v[k + 4];
      v[k] = montgomery_multiply(_mm256_add_epi32(a, b), broadcast(kInvScaleSum));
      v[k + 4] = montgomery_multiply(_mm256_sub_epi32(a, b), broadcast(kInvScaleDifference));
    }
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) store(p + 8 * (c + 4 * k), v[k]);
  }
}

QM_AVX2 void multiply(const std::int32_t a[kN], const std::int32_t b[kN], std::int32_t out[kN]) {
  for (std::size_t i = 0; i < kN; i += 8)
    store(out + i, montgomery_multiply(load(a + i), variable_factor(load(b + i))));
}

QM_AVX2 void multiply_add(const std::int32_t a[kN], const std::int32_t b[kN],
                          std::int32_t out[kN]) {
  for (std::size_t i = 0; i < kN; i += 8)
    store(out + i, _mm256_add_epi32(load(out + i), montgomery_multiply(
                                                       load(a + i), variable_factor(load(b + i)))));
}

QM_AVX2 void dot_product(const std::int32_t* const a[], const std::int32_t* const b[],
                         std::size_t n, std::int32_t out[kN]) {
  const __m256i q = _mm256_set1_epi32(kQ), half = _mm256_set1_epi32(1 << 22);
  for (std::size_t i = 0; i < kN; i += 8) {
    __m256i sum = _mm256_setzero_si256();  // n products below q each
    for (std::size_t j = 0; j < n; ++j)
      sum = _mm256_add_epi32(sum,
                             montgomery_multiply(load(a[j] + i), variable_factor(load(b[j] + i))));
    // sum - round(sum / 2^23) q, as reduce32() in mldsa65.cpp
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(sum, half), 23);
    store(out + i, _mm256_sub_epi32(sum, _mm256_mullo_epi32(t, q)));
  }
}

// 24 bytes make 8 candidates of three bytes each: two 128-bit loads put bytes 0 to 15 in the low
// half and 8 to 23 in the high half (whose candidates start at its byte 4), and a byte shuffle
// gives each 32-bit lane its three bytes. The lanes below q are moved to the front and stored;
// rho is public, so the table index reveals nothing.
QM_AVX2 std::size_t rej_uniform(std::int32_t out[kN], std::size_t& n, const std::uint8_t* bytes,
                                std::size_t len) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i q = _mm256_set1_epi32(kQ), low23 = _mm256_set1_epi32(0x7FFFFF);
  std::size_t used = 0;
  for (; n + 8 <= kN && used + 24 <= len; used += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + used));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + used + 8));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
    const auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    n += store_selected(out + n, v, mask);
  }
  return used;
}

// 4 bytes make 8 half-bytes, low half first: each byte is copied into two lanes and shifted by 0
// or 4. Which half-bytes are accepted is public (see mldsa65.cpp), so the mask is marked so
// before it serves as a table index.
QM_AVX2 std::size_t rej_eta(std::int32_t out[kN], std::size_t& n, const std::uint8_t* bytes,
                            std::size_t len) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i nine = _mm256_set1_epi32(9), four = _mm256_set1_epi32(4);
  const __m128i twice = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t used = 0;
  for (; n + 8 <= kN && used + 4 <= len; used += 4) {
    std::int32_t word;
    std::memcpy(&word, bytes + used, 4);
    const __m128i four_bytes = _mm_cvtsi32_si128(word);
    const __m256i b = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(four_bytes, twice)), shifts),
        _mm256_set1_epi32(15));
    std::uint32_t mask = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nine, b))));
    QM_CT_PUBLIC(&mask, sizeof mask);
    n += store_selected(out + n, _mm256_sub_epi32(four, b), mask);
  }
  return used;
}

}  // namespace qm::pqc::mldsa65::avx2
