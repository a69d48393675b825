// Coefficient-by-coefficient code written once for both code paths. The code is a generic lambda
// taking a Lanes tag, whose type is T itself on the portable path and a vector of 32 bytes of T
// (GCC's and clang's vector extension) on the AVX2 path, where run() inlines the lambda into a
// function compiled for AVX2. The vector types have the scalar operators, lane by lane and
// with scalars broadcast, so arithmetic on masks reads the same for both.
//
// The lambda must carry __attribute__((always_inline)) (AVX2 code comes only from inlining), and
// helpers called from it with lane values must be always-inline templates: their 32-byte
// arguments never cross a call, which is all that the compilers' -Wpsabi note is about (and why
// pqc/ is built without it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pqc/avx2.hpp"
#include "pqc/cpu.hpp"

namespace qm::pqc::lanes {

template <class T>
struct VectorOf;
template <>
struct VectorOf<std::int8_t> {
  using type = std::int8_t __attribute__((vector_size(32)));
};
template <>
struct VectorOf<std::int32_t> {
  using type = std::int32_t __attribute__((vector_size(32)));
};
template <class T>
using Vector = typename VectorOf<T>::type;

// The tag handed to the code: its lane type, how many T that holds, and loads and stores of it.
template <class T, class V>
struct Lanes {
  using type = V;
  static constexpr std::size_t width = sizeof(V) / sizeof(T);

  [[gnu::always_inline]] static V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  [[gnu::always_inline]] static void store(T* p, const V& v) { std::memcpy(p, &v, sizeof v); }

  // The lanes of v ORed, or added, together.
  [[gnu::always_inline]] static T or_lanes(const V& v) {
    if constexpr (width == 1) {
      return v;
    } else {
      T r = v[0];
      for (std::size_t i = 1; i < width; ++i) r |= v[i];
      return r;
    }
  }
  [[gnu::always_inline]] static T add_lanes(const V& v) {
    if constexpr (width == 1) {
      return v;
    } else {
      T r = v[0];
      for (std::size_t i = 1; i < width; ++i) r += v[i];
      return r;
    }
  }
};

template <class T, class F>
QM_AVX2 void run_avx2(F& f) {
  f(Lanes<T, Vector<T>>{});
}

// Runs f on lanes of T for the current path.
template <class T, class F>
void run(F&& f) {
  if (use_avx2())
    run_avx2<T>(f);
  else
    f(Lanes<T, T>{});
}

}  // namespace qm::pqc::lanes
