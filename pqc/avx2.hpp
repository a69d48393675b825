// What the AVX2 code of the primitives shares. Such code is compiled for AVX2 whatever the
// build's flags (the program is built for every x86-64 processor) and runs only when use_avx2()
// says so.
#pragma once

#include <immintrin.h>

#include <cstdint>

// A function compiled for AVX2, with BMI1, BMI2 and POPCNT, which processors with AVX2 have too.
#define QM_AVX2 [[gnu::target("avx2,bmi,bmi2,popcnt")]]

// A helper of such functions, always inlined into them.
#define QM_AVX2_INLINE [[gnu::target("avx2,bmi,bmi2,popcnt"), gnu::always_inline]] inline

namespace qm::pqc::avx2 {

template <class T>
QM_AVX2_INLINE __m256i load(const T* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <class T>
QM_AVX2_INLINE void store(T* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// ---- Rearranging a pair of vectors for the last layers of an NTT ------------------------------
// A layer pairs coefficient j with j + len. In the last three layers both lie in one vector;
// these steps move them into the same lane of two vectors x and y. Swapping the 128-bit halves
// serves the layer whose len fills half a vector, then swapping 64-bit and 32-bit groups the next
// two: after each step the blocks of the layer stand in natural order across the lanes (x holds
// the first, y the second half of each block). Each step is its own inverse, so applying them in
// the opposite order restores the natural order.
QM_AVX2_INLINE void swap_halves(__m256i& x, __m256i& y) {
  const __m256i lo = _mm256_permute2x128_si256(x, y, 0x20);
  y = _mm256_permute2x128_si256(x, y, 0x31);
  x = lo;
}

QM_AVX2_INLINE void swap_64(__m256i& x, __m256i& y) {
  const __m256i lo = _mm256_unpacklo_epi64(x, y);
  y = _mm256_unpackhi_epi64(x, y);
  x = lo;
}

QM_AVX2_INLINE void swap_32(__m256i& x, __m256i& y) {
  const __m256i lo = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  y = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
  x = lo;
}

// The last three layers of a forward transform on the pair x, y, where layer(x, y, k) performs
// the k-th of them on the rearranged pair; and the first three of an inverse transform, the same
// layers in the opposite order. Layer is a class whose call operator is QM_AVX2_INLINE (a lambda
// would not be compiled for AVX2).
template <class Layer>
QM_AVX2_INLINE void forward_last_three(__m256i& x, __m256i& y, const Layer& layer) {
  swap_halves(x, y);
  layer(x, y, 0);
  swap_64(x, y);
  layer(x, y, 1);
  swap_32(x, y);
  layer(x, y, 2);
  swap_32(x, y);
  swap_64(x, y);
  swap_halves(x, y);
}

template <class Layer>
QM_AVX2_INLINE void inverse_first_three(__m256i& x, __m256i& y, const Layer& layer) {
  swap_halves(x, y);
  swap_64(x, y);
  swap_32(x, y);
  layer(x, y, 2);
  swap_32(x, y);
  layer(x, y, 1);
  swap_64(x, y);
  layer(x, y, 0);
  swap_halves(x, y);
}

}  // namespace qm::pqc::avx2
