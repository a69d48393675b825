#include <benchmark/benchmark.h>

#include <array>

#include "bench/pqc_path.hpp"
#include "pqc/mldsa65.hpp"

namespace {

namespace dsa = qm::pqc::mldsa65;

struct Keys {
  std::array<std::uint8_t, dsa::kPublicKeyBytes> pk;
  std::array<std::uint8_t, dsa::kSecretKeyBytes> sk;
  Keys() {
    std::array<std::uint8_t, dsa::kSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    dsa::keygen(seed.data(), pk.data(), sk.data());
  }
};

void BM_MlDsa65_KeyGen(benchmark::State& state, qm::bench::Path path) {
  if (!qm::bench::use_path(state, path)) return;
  std::array<std::uint8_t, dsa::kSeedBytes> seed{};
  Keys k;
  for (auto _ : state) {
    dsa::keygen(seed.data(), k.pk.data(), k.sk.data());
    benchmark::DoNotOptimize(k.sk.data());
    ++seed[0];
  }
}
QM_BENCH_BOTH_PATHS(BM_MlDsa65_KeyGen);

// The number of attempts varies from one signature to the next, so each repetition times one
// signature of a new message: the median over repetitions is the median signing time. Both paths
// sign the same messages.
void BM_MlDsa65_Sign(benchmark::State& state, qm::bench::Path path) {
  if (!qm::bench::use_path(state, path)) return;
  static const Keys k;
  static std::uint32_t counter[2] = {};
  std::array<std::uint8_t, dsa::kRandomBytes> rnd{};
  std::array<std::uint8_t, dsa::kSignatureBytes> sig{};
  for (auto _ : state) {
    const std::uint32_t n = counter[static_cast<int>(path)]++;
    const std::uint8_t msg[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 24)};
    rnd[0] = msg[0];
    rnd[1] = msg[1];
    benchmark::DoNotOptimize(
        dsa::sign(k.sk.data(), msg, sizeof msg, nullptr, 0, rnd.data(), sig.data()));
  }
}
BENCHMARK_CAPTURE(BM_MlDsa65_Sign, portable, qm::bench::Path::portable)
    ->Iterations(1)
    ->Repetitions(1001)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_MlDsa65_Sign, avx2, qm::bench::Path::avx2)
    ->Iterations(1)
    ->Repetitions(1001)
    ->ReportAggregatesOnly(true);

void BM_MlDsa65_Verify(benchmark::State& state, qm::bench::Path path) {
  if (!qm::bench::use_path(state, path)) return;
  Keys k;
  const std::uint8_t msg[] = {'m', 's', 'g'};
  std::array<std::uint8_t, dsa::kRandomBytes> rnd{};
  std::array<std::uint8_t, dsa::kSignatureBytes> sig{};
  dsa::sign(k.sk.data(), msg, sizeof msg, nullptr, 0, rnd.data(), sig.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        dsa::verify(k.pk.data(), k.pk.size(), msg, sizeof msg, nullptr, 0, sig.data(), sig.size()));
  }
}
QM_BENCH_BOTH_PATHS(BM_MlDsa65_Verify);

}  // namespace
