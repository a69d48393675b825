// What the constant-time programs share: marking bytes secret or public for valgrind memcheck,
// counting wrong results, and running on both code paths.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pqc/cpu.hpp"

namespace qm::ct {

template <std::size_t N>
void secret(std::uint8_t (&a)[N]) {
  VALGRIND_MAKE_MEM_UNDEFINED(a, N);
}
template <std::size_t N>
void public_again(std::uint8_t (&a)[N]) {
  VALGRIND_MAKE_MEM_DEFINED(a, N);
}

inline int failures = 0;

inline void expect(bool ok, const char* program, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", program, what);
    ++failures;
  }
}

// Runs check() on the portable code, then on the AVX2 code where the processor has it; returns
// the exit status.
inline int check_each_path(const char* program, void (*check)()) {
  pqc::testing::force_portable(true);
  check();
  std::printf("%s: portable code checked\n", program);
  pqc::testing::force_portable(false);
  if (pqc::cpu_has_avx2()) {
    check();
    std::printf("%s: AVX2 code checked\n", program);
  }
  std::printf("%s: %s\n", program, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace qm::ct
