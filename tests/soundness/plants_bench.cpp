// Benchmark plants for tests/soundness/check: one that passes, one whose own check fails.
#include <benchmark/benchmark.h>

namespace {

void BM_Passes(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x += 1);
}
BENCHMARK(BM_Passes);

// As a benchmark reports a result that it verified and found wrong.
void BM_CheckFails(benchmark::State& state) {
  for (auto _ : state) {
    state.SkipWithError("verification failed");
    break;
  }
}
BENCHMARK(BM_CheckFails);

}  // namespace
