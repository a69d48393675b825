// Runs a test on each code path of the primitives: the portable code, and the AVX2 code where the
// processor has it (skipped where it has not).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pqc/cpu.hpp"

namespace qm::test {

enum class Path { portable, avx2 };

class OnEachPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Path::avx2 && !pqc::cpu_has_avx2())
      GTEST_SKIP() << "no AVX2 on this processor";
    pqc::testing::force_portable(GetParam() == Path::portable);
  }
  void TearDown() override { pqc::testing::force_portable(false); }
};

inline std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::portable ? "portable" : "avx2";
}

}  // namespace qm::test

// Instantiates the TEST_P cases of `suite`, a fixture derived from OnEachPath, for both paths.
#define QM_ON_EACH_PATH(suite)                                                                    \
  INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                          \
                           ::testing::Values(::qm::test::Path::portable, ::qm::test::Path::avx2), \
                           ::qm::test::path_name)
