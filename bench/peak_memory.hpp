// Every allocation through operator new in the program, counted, so that a benchmark can read
// the peak of what it held. Include it in one source file of a benchmark program only: it
// replaces the global operators.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace qm::bench::memory {
inline std::atomic<std::size_t> current{0}, peak{0};

inline void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = current += malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}
inline void uncounted(void* p) noexcept {
  if (!p) return;
  current -= malloc_usable_size(p);
  std::free(p);
}

// The peak beyond what is held now, from here on.
inline std::size_t start() {
  const std::size_t now = current.load();
  peak = now;
  return now;
}
}  // namespace qm::bench::memory

void* operator new(std::size_t n) {
  return qm::bench::memory::counted(n);
}
void* operator new[](std::size_t n) {
  return qm::bench::memory::counted(n);
}
void operator delete(void* p) noexcept {
  qm::bench::memory::uncounted(p);
}
void operator delete[](void* p) noexcept {
  qm::bench::memory::uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  qm::bench::memory::uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  qm::bench::memory::uncounted(p);
}
