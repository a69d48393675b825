// The AVX2 kernels of ML-KEM-768: 16 coefficients per vector. The NTTs perform the portable
// code's butterflies lane for lane with the same Montgomery products, so they give the same
// values; the inner product sums exact 32-bit products before one reduction, which gives the
// same residues, and both end in the same canonical representatives.
#include <array>

#include "pqc/avx2.hpp"
#include "pqc/mlkem768_kernels.hpp"

namespace qm::pqc::mlkem768::avx2 {
namespace {

using namespace arith;
using pqc::avx2::forward_last_three;
using pqc::avx2::inverse_first_three;
using pqc::avx2::load;
using pqc::avx2::store;

// ---- Tables ------------------------------------------------------------------------------------

// b q^-1 mod 2^16, the second factor that fqmul() below needs with b.
constexpr std::int16_t times_qinv(std::int16_t b) {
  return static_cast<std::int16_t>(b * kQinv);
}

// Factors for fqmul() below, with their q^-1 multiples.
template <std::size_t N>
struct Factors {
  std::array<std::int16_t, N> value;
  std::array<std::int16_t, N> qinv;
};

template <std::size_t N>
constexpr Factors<N> with_qinv(const std::array<std::int16_t, N>& v) {
  Factors<N> l{};
  for (std::size_t i = 0; i < N; ++i) l.value[i] = v[i], l.qinv[i] = times_qinv(v[i]);
  return l;
}

// The layers with len = 8, 4 and 2 work on the 32 coefficients of a pair of vectors at a time,
// rearranged so that the blocks of the layer stand in natural order, len lanes each (see
// forward_last_three in avx2.hpp). The portable loops take block k's zeta from kZetas at
// 128/len + k going forwards and at 2 * 128/len - 1 - k going backwards.
constexpr std::array<std::int16_t, 128> layer_zetas(int len, bool inverse) {
  std::array<std::int16_t, 128> z{};
  const int blocks_per_pair = 32 / (2 * len), first = 128 / len;
  for (int pair = 0; pair < 8; ++pair)
    for (int lane = 0; lane < 16; ++lane) {
      const int k = blocks_per_pair * pair + lane / len;
      z[16 * pair + lane] = kZetas[inverse ? 2 * first - 1 - k : first + k];
    }
  return z;
}

constexpr auto kZetasQinv = with_qinv(kZetas);
constexpr Factors<128> kForward[3] = {with_qinv(layer_zetas(8, false)),
                                      with_qinv(layer_zetas(4, false)),
                                      with_qinv(layer_zetas(2, false))};
constexpr Factors<128> kInverse[3] = {with_qinv(layer_zetas(8, true)),
                                      with_qinv(layer_zetas(4, true)),
                                      with_qinv(layer_zetas(2, true))};

// gamma_i for the pair of coefficients 2i, 2i + 1, in the lane of the odd coefficient.
constexpr std::array<std::int16_t, kN> odd_lane_gammas() {
  std::array<std::int16_t, kN> g{};
  for (int i = 0; i < kN / 2; ++i) g[2 * i + 1] = kGammas[i];
  return g;
}
constexpr auto kGammaLanes = with_qinv(odd_lane_gammas());

// For rej_uniform: the byte shuffle that moves the 16-bit lanes whose bits are set in an 8-bit
// mask to the front, in order.
constexpr std::array<std::array<std::uint8_t, 16>, 256> make_to_front_table() {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (int mask = 0; mask < 256; ++mask) {
    int k = 0;
    for (int lane = 0; lane < 8; ++lane)
      if ((mask >> lane) & 1) {
        t[mask][k++] = static_cast<std::uint8_t>(2 * lane);
        t[mask][k++] = static_cast<std::uint8_t>(2 * lane + 1);
      }
    for (; k < 16; ++k) t[mask][k] = 0x80;  // zero
  }
  return t;
}
constexpr auto kToFront = make_to_front_table();

// ---- Arithmetic on 16 lanes --------------------------------------------------------------------

// fqmul(a, b) lane by lane, with b_qinv = b q^-1 mod 2^16: t = a b q^-1 mod 2^16 as in the
// portable code, and since the low halves of a b and t q are equal, (a b - t q) / 2^16 is the
// difference of the high halves.
QM_AVX2_INLINE __m256i fqmul(__m256i a, __m256i b, __m256i b_qinv) {
  const __m256i t = _mm256_mullo_epi16(a, b_qinv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// reduce() lane by lane: (a 20159) >> 26 as a high half shifted by 10 more.
QM_AVX2_INLINE __m256i reduce(__m256i a) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i t = _mm256_srai_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(20159)), 10);
  __m256i r = _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q));  // in [0, q]
  r = _mm256_sub_epi16(r, q);
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q));
}

// The butterflies of NTT (Cooley-Tukey) and NTT^-1 (Gentleman-Sande), as in the portable loops.
QM_AVX2_INLINE void forward_butterfly(__m256i& a, __m256i& b, __m256i z, __m256i z_qinv) {
  const __m256i t = fqmul(b, z, z_qinv);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

QM_AVX2_INLINE void inverse_butterfly(__m256i& a, __m256i& b, __m256i z, __m256i z_qinv) {
  const __m256i t = a;
  a = reduce(_mm256_add_epi16(t, b));
  b = fqmul(_mm256_sub_epi16(b, t), z, z_qinv);
}

// Layer k of the last three (first three backwards) on the pair of vectors starting at
// coefficient 32 pair.
struct ForwardPairLayer {
  int pair;
  QM_AVX2_INLINE void operator()(__m256i& x, __m256i& y, int k) const {
    forward_butterfly(x, y, load(&kForward[k].value[16 * pair]),
                      load(&kForward[k].qinv[16 * pair]));
  }
};

struct InversePairLayer {
  int pair;
  QM_AVX2_INLINE void operator()(__m256i& x, __m256i& y, int k) const {
    inverse_butterfly(x, y, load(&kInverse[k].value[16 * pair]),
                      load(&kInverse[k].qinv[16 * pair]));
  }
};

QM_AVX2_INLINE __m256i broadcast(const Factors<128>& z, int i) {
  return _mm256_set1_epi16(z.value[i]);
}
QM_AVX2_INLINE __m256i broadcast_qinv(const Factors<128>& z, int i) {
  return _mm256_set1_epi16(z.qinv[i]);
}

// The 32-bit sums of products in x, reduced by Montgomery's step to (-q, q) and returned in the
// even (low) and odd (high) 16-bit lanes: t = x q^-1 mod 2^16 from the low half, then the high
// half of x less the high half of t q.
QM_AVX2_INLINE __m256i reduce_pairs(__m256i even, __m256i odd) {
  const __m256i qinv = _mm256_set1_epi16(kQinv), q = _mm256_set1_epi16(kQ);
  const __m256i t_even = _mm256_mulhi_epi16(_mm256_mullo_epi16(even, qinv), q);
  const __m256i t_odd = _mm256_mulhi_epi16(_mm256_mullo_epi16(odd, qinv), q);
  const __m256i r_even = _mm256_sub_epi16(_mm256_srli_epi32(even, 16), t_even);  // low halves
  const __m256i r_odd = _mm256_sub_epi32(odd, _mm256_slli_epi32(t_odd, 16));     // high halves
  return _mm256_blend_epi16(r_even, r_odd, 0xAA);
}

// ML-KEM packs two 12-bit values in every three bytes. 24 bytes make 16 values: two 128-bit
// loads put bytes 0 to 15 in the low half and 8 to 23 in the high half, whose values start at its
// byte 4; a byte shuffle gives each 16-bit lane the two bytes that hold its 12 bits, shifted by 4
// in the odd lanes.
QM_AVX2_INLINE __m256i unpack_12(const std::uint8_t* in) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  __m256i v =
      _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
  v = _mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA);
  return _mm256_and_si256(v, _mm256_set1_epi16(0x0FFF));
}

}  // namespace

QM_AVX2 void ntt(std::int16_t f[kN]) {
  int i = 1;
  for (int len = 128; len >= 16; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len, ++i) {
      const __m256i z = _mm256_set1_epi16(kZetas[i]), zq = _mm256_set1_epi16(kZetasQinv.qinv[i]);
      for (int j = start; j < start + len; j += 16) {
        __m256i a = load(f + j), b = load(f + j + len);
        forward_butterfly(a, b, z, zq);
        store(f + j, a);
        store(f + j + len, b);
      }
    }
  }
  for (int pair = 0; pair < 8; ++pair) {
    __m256i x = load(f + 32 * pair), y = load(f + 32 * pair + 16);
    forward_last_three(x, y, ForwardPairLayer{pair});
    store(f + 32 * pair, reduce(x));
    store(f + 32 * pair + 16, reduce(y));
  }
}

QM_AVX2 void ntt_inverse(std::int16_t f[kN]) {
  for (int pair = 0; pair < 8; ++pair) {
    __m256i x = load(f + 32 * pair), y = load(f + 32 * pair + 16);
    inverse_first_three(x, y, InversePairLayer{pair});
    store(f + 32 * pair, x);
    store(f + 32 * pair + 16, y);
  }
  int i = 15;
  for (int len = 16; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len, --i) {
      const __m256i z = broadcast(kZetasQinv, i), zq = broadcast_qinv(kZetasQinv, i);
      for (int j = start; j < start + len; j += 16) {
        __m256i a = load(f + j), b = load(f + j + len);
        inverse_butterfly(a, b, z, zq);
        store(f + j, a);
        store(f + j + len, b);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi16(kInvNttScale);
  const __m256i scale_qinv = _mm256_set1_epi16(times_qinv(kInvNttScale));
  for (int j = 0; j < kN; j += 16) store(f + j, reduce(fqmul(load(f + j), scale, scale_qinv)));
}

// With pairs (a0, a1) and (b0, b1) in adjacent lanes, _mm256_madd_epi16 sums the two products of
// a pair in 32 bits: a0 (b0) + a1 (b1 gamma) is the even coefficient of BaseCaseMultiply and
// a0 b1 + a1 b0 the odd one. Three such sums of values below q stay below 6 q^2 < 2^31.
QM_AVX2 void inner_product(const std::int16_t* const a[kK], const std::int16_t* const b[kK],
                           std::int16_t out[kN]) {
  const __m256i swap_pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  for (int at = 0; at < kN; at += 16) {
    const __m256i gamma = load(&kGammaLanes.value[at]), gamma_qinv = load(&kGammaLanes.qinv[at]);
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int j = 0; j < kK; ++j) {
      const __m256i x = load(a[j] + at), y = load(b[j] + at);
      const __m256i y_gamma = _mm256_blend_epi16(y, fqmul(y, gamma, gamma_qinv), 0xAA);
      even = _mm256_add_epi32(even, _mm256_madd_epi16(x, y_gamma));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap_pairs)));
    }
    store(out + at, reduce(reduce_pairs(even, odd)));
  }
}

QM_AVX2 bool byte_decode_12(const std::uint8_t in[384], std::int16_t f[kN]) {
  const __m256i q = _mm256_set1_epi16(kQ);
  __m256i below = _mm256_set1_epi16(-1);
  for (int i = 0; i < kN; i += 16, in += 24) {
    const __m256i r = _mm256_sub_epi16(unpack_12(in), q);  // values below 4096 < 2q
    const __m256i negative = _mm256_srai_epi16(r, 15);
    below = _mm256_and_si256(below, negative);
    store(f + i, _mm256_add_epi16(r, _mm256_and_si256(negative, q)));
  }
  return _mm256_movemask_epi8(below) == -1;
}

// The values below q are moved to the front of each 128-bit half through kToFront and stored;
// rho is public, so the table index reveals nothing.
QM_AVX2 std::size_t rej_uniform(std::int16_t out[kN], std::size_t& n, const std::uint8_t* bytes,
                                std::size_t len) {
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t used = 0;
  for (; n + 16 <= kN && used + 24 <= len; used += 24) {
    const __m256i v = unpack_12(bytes + used);
    const __m256i below = _mm256_cmpgt_epi16(q, v);
    const auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_packs_epi16(below, _mm256_setzero_si256())));
    for (int half = 0; half < 2; ++half) {
      const std::uint32_t m = (mask >> (16 * half)) & 0xFF;
      const __m128i lanes = half ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
      const __m128i moved = _mm_shuffle_epi8(
          lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kToFront[m].data())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), moved);
      n += static_cast<std::size_t>(_mm_popcnt_u32(m));
    }
  }
  return used;
}

// The 16-bit lanes of x as two vectors of 32-bit lanes, and back.
QM_AVX2_INLINE void widen(__m256i x, __m256i& lo, __m256i& hi) {
  lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(x));
  hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1));
}

QM_AVX2_INLINE __m256i narrow(__m256i lo, __m256i hi) {
  // The pack works within 128-bit halves; the permutation puts the quarters back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

QM_AVX2 void compress(std::int16_t f[kN], int d) {
  const CompressFormula formula = compress_formula_for(d);
  const __m256i factor = _mm256_set1_epi32(static_cast<int>(formula.factor));
  const __m256i offset = _mm256_set1_epi32(static_cast<int>(formula.offset));
  const __m256i mask = _mm256_set1_epi16(static_cast<std::int16_t>((1 << d) - 1));
  for (int i = 0; i < kN; i += 16) {
    __m256i lo, hi;
    widen(load(f + i), lo, hi);
    lo =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, factor), offset), kCompressShift);
    hi =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(hi, factor), offset), kCompressShift);
    store(f + i, _mm256_and_si256(narrow(lo, hi), mask));
  }
}

// Decompress_d(y) = (q y + 2^(d-1)) >> d, as in mlkem768.cpp.
QM_AVX2 void decompress(std::int16_t f[kN], int d) {
  const __m256i q = _mm256_set1_epi32(kQ), half = _mm256_set1_epi32(1 << (d - 1));
  const __m128i shift = _mm_cvtsi32_si128(d);
  for (int i = 0; i < kN; i += 16) {
    __m256i lo, hi;
    widen(load(f + i), lo, hi);
    lo = _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, q), half), shift);
    hi = _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(hi, q), half), shift);
    store(f + i, narrow(lo, hi));
  }
}

// 16 bytes make 32 coefficients. In each byte, t holds the sums of its four bit pairs; each
// nibble of t then holds x (the first sum) in its low and y in its high two bits, and x + 2 - y in
// [0, 4] is computed for both nibbles of a byte at once without a borrow between them.
QM_AVX2 void sample_poly_cbd(const std::uint8_t in[128], std::int16_t f[kN]) {
  const __m128i bits01 = _mm_set1_epi8(0x55), fields = _mm_set1_epi8(0x33);
  const __m128i low = _mm_set1_epi8(0x0F), two8 = _mm_set1_epi8(0x22);
  const __m256i two = _mm256_set1_epi16(2);
  for (int i = 0; i < kN; i += 32, in += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i t =
        _mm_add_epi8(_mm_and_si128(w, bits01), _mm_and_si128(_mm_srli_epi16(w, 1), bits01));
    const __m128i x = _mm_and_si128(t, fields), y = _mm_and_si128(_mm_srli_epi16(t, 2), fields);
    const __m128i u = _mm_sub_epi8(_mm_add_epi8(x, two8), y);
    const __m128i lo = _mm_and_si128(u, low), hi = _mm_and_si128(_mm_srli_epi16(u, 4), low);
    store(f + i, _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi)), two));
    store(f + i + 16, _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi)), two));
  }
}

}  // namespace qm::pqc::mlkem768::avx2
