#include <benchmark/benchmark.h>

#include <array>

#include "bench/pqc_path.hpp"
#include "pqc/mlkem768.hpp"

namespace {

namespace kem = qm::pqc::mlkem768;

struct Keys {
  std::array<std::uint8_t, kem::kEncapsKeyBytes> ek;
  std::array<std::uint8_t, kem::kDecapsKeyBytes> dk;
  std::array<std::uint8_t, kem::kCiphertextBytes> ct;
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss;
  Keys() {
    std::array<std::uint8_t, kem::kSeedBytes> seed{};
    std::array<std::uint8_t, kem::kMessageBytes> m{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(3 * i);
    kem::keygen(seed.data(), ek.data(), dk.data());
    kem::encaps(ek.data(), m.data(), ct.data(), ss.data());
  }
};

void BM_MlKem768_KeyGen(benchmark::State& state, qm::bench::Path path) {
  if (!qm::bench::use_path(state, path)) return;
  std::array<std::uint8_t, kem::kSeedBytes> seed{};
  Keys k;
  for (auto _ : state) {
    kem::keygen(seed.data(), k.ek.data(), k.dk.data());
    benchmark::DoNotOptimize(k.dk.data());
    ++seed[0];
  }
}
QM_BENCH_BOTH_PATHS(BM_MlKem768_KeyGen);

// Includes the encapsulation key check, as every caller runs it.
void BM_MlKem768_Encaps(benchmark::State& state, qm::bench::Path path) {
  if (!qm::bench::use_path(state, path)) return;
  Keys k;
  std::array<std::uint8_t, kem::kMessageBytes> m{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kem::encaps(k.ek.data(), m.data(), k.ct.data(), k.ss.data()));
    ++m[0];
  }
}
QM_BENCH_BOTH_PATHS(BM_MlKem768_Encaps);

void BM_MlKem768_Decaps(benchmark::State& state, qm::bench::Path path) {
  if (!qm::bench::use_path(state, path)) return;
  Keys k;
  for (auto _ : state) {
    kem::decaps(k.dk.data(), k.ct.data(), k.ss.data());
    benchmark::DoNotOptimize(k.ss.data());
  }
}
QM_BENCH_BOTH_PATHS(BM_MlKem768_Decaps);

}  // namespace
