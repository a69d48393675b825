// Overwrites working memory of the primitives with zeros (the compiler may not drop it).
#pragma once

#include <cstddef>
#include <cstring>

namespace qm::pqc {

void wipe(void* p, std::size_t n) noexcept;

// The same inlined, for the copies a permutation makes of its state: a call per permutation
// costs a tenth of the permutation. The empty assembly statement may read the memory, so the
// compiler keeps the stores.
inline void wipe_inline(void* p, std::size_t n) noexcept {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace qm::pqc
