// CTest's brief run of every benchmark sets QM_BENCH_SMOKE=1: the same steps on a small amount of
// work, so that a benchmark that breaks is noticed within the test's time limit on a slow, busy
// machine. The figures come from runs without it.
#pragma once

#include <cstdlib>
#include <cstring>

namespace qm::bench {

inline bool smoke() {
  const char* value = std::getenv("QM_BENCH_SMOKE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// `full`, or `brief` in the smoke run.
template <class T>
T work(T full, T brief) {
  return smoke() ? brief : full;
}

}  // namespace qm::bench
