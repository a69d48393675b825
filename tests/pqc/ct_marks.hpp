// What the constant-time programs share: marking bytes secret or public for valgrind memcheck,
// and counting wrong results.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

}  // namespace qm::ct
