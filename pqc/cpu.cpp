#include "pqc/cpu.hpp"

#include <atomic>

namespace qm::pqc {
namespace {

// GCC's and clang's feature test also checks that the operating system saves the AVX state.
bool detect_avx2() noexcept {
  __builtin_cpu_init();  // may run before the library's own initialiser
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

std::atomic<bool> g_forced_portable{false};

}  // namespace

bool cpu_has_avx2() noexcept {
  static const bool has = detect_avx2();
  return has;
}

bool use_avx2() noexcept {
  return cpu_has_avx2() && !g_forced_portable.load(std::memory_order_relaxed);
}

void testing::force_portable(bool portable) noexcept {
  g_forced_portable.store(portable, std::memory_order_relaxed);
}

}  // namespace qm::pqc
