#include "pqc/cpu.hpp"

namespace qm::pqc {
namespace {

// GCC's and clang's feature test also checks that the operating system saves the AVX state.
bool detect_avx2() noexcept {
  __builtin_cpu_init();  // may run before the library's own initialiser
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

}  // namespace

std::atomic<bool> detail::g_use_avx2{cpu_has_avx2()};

bool cpu_has_avx2() noexcept {
  static const bool has = detect_avx2();
  return has;
}

void testing::force_portable(bool portable) noexcept {
  detail::g_use_avx2.store(!portable && cpu_has_avx2(), std::memory_order_relaxed);
}

}  // namespace qm::pqc
