// Which code the primitives run: their AVX2 forms where the processor has AVX2, the portable
// forms otherwise. Both give the same bytes; the choice is made at run time because the program
// is built for every x86-64 processor.
#pragma once

#include <atomic>

namespace qm::pqc {

// Whether the processor and the operating system support the AVX2 code (AVX2 with BMI1, BMI2 and
// POPCNT, which every processor with AVX2 has).
bool cpu_has_avx2() noexcept;

namespace detail {
// cpu_has_avx2() unless a test asked for the portable code; false until the library's static
// initialisation has run, so that nothing earlier runs AVX2 code unchecked.
extern std::atomic<bool> g_use_avx2;
}  // namespace detail

// Whether the primitives run their AVX2 code. Read before every kernel, so inline.
inline bool use_avx2() noexcept {
  return detail::g_use_avx2.load(std::memory_order_relaxed);
}

namespace testing {
// Makes the primitives run their portable code (true) or the fastest code again (false), so that
// tests can check both on one machine.
void force_portable(bool portable) noexcept;
}  // namespace testing

}  // namespace qm::pqc
