// Runs the benchmarks of the post-quantum primitives on either code path: each is registered
// twice with BENCHMARK_CAPTURE, as .../portable and .../avx2.
#pragma once

#include <benchmark/benchmark.h>

#include "pqc/cpu.hpp"

namespace qm::bench {

enum class Path { portable, avx2 };

// Sets the path for `state`; false when the run is to be skipped (no AVX2 on this processor).
inline bool use_path(benchmark::State& state, Path path) {
  if (path == Path::avx2 && !pqc::cpu_has_avx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  pqc::testing::force_portable(path == Path::portable);
  return true;
}

}  // namespace qm::bench

// Both paths, each reported as the median (with mean and deviation) of 9 repetitions.
#define QM_BENCH_BOTH_PATHS(fn)                                \
  BENCHMARK_CAPTURE(fn, portable, ::qm::bench::Path::portable) \
      ->Repetitions(9)                                         \
      ->ReportAggregatesOnly(true);                            \
  BENCHMARK_CAPTURE(fn, avx2, ::qm::bench::Path::avx2)->Repetitions(9)->ReportAggregatesOnly(true)
