// Which code the primitives run: their AVX2 forms where the processor has AVX2, the portable
// forms otherwise. Both give the same bytes; the choice is made at run time because the program
// is built for every x86-64 processor.
#pragma once

namespace qm::pqc {

// Whether the processor and the operating system support the AVX2 code (AVX2 with BMI1, BMI2 and
// POPCNT, which every processor with AVX2 has).
bool cpu_has_avx2() noexcept;

// Whether the primitives run their AVX2 code: cpu_has_avx2(), unless a test asked for the
// portable code.
bool use_avx2() noexcept;

namespace testing {
// Makes the primitives run their portable code (true) or the fastest code again (false), so that
// tests can check both on one machine.
void force_portable(bool portable) noexcept;
}  // namespace testing

}  // namespace qm::pqc
