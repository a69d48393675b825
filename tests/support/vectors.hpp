// Known-answer vectors, read from the shared folder beside the checkout.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace qm::test {

// Reads `name` (a path below the vectors folder); false when the folder or file is absent.
bool load_vectors(const std::string& name, nlohmann::json& out);

// Hex to bytes; the test fails on bad hex.
Bytes hex(std::string_view s);

}  // namespace qm::test

// Loads a vector file into `var`. Where it is absent the test skips saying so, or fails in CI
// (QM_VECTORS_REQUIRED), where a missing vector must never pass as a skipped test.
#if QM_VECTORS_REQUIRED
#define QM_VECTORS_ABSENT GTEST_FAIL
#else
#define QM_VECTORS_ABSENT GTEST_SKIP
#endif
#define QM_LOAD_VECTORS(var, name)          \
  nlohmann::json var;                       \
  if (!::qm::test::load_vectors(name, var)) \
  QM_VECTORS_ABSENT() << "known-answer vectors not found (" << name << " below " QM_VECTORS_DIR ")"
