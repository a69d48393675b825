/*
 * Reads single vector entries, to name them in failures and to pick them out by flag.
 */
#include "tests/support/wycheproof.hpp"

#include <algorithm>

namespace qm::test {

std::string describe(const nlohmann::json& test) {
  // A missing comment reads as empty text; tcId must be present.
  return "tcId " + std::to_string(test["tcId"].get<int>()) + ": " + test.value("comment", "");
}

bool has_flag(const nlohmann::json& test, std::string_view flag) {
  if (!test.contains("flags")) return false;
  const auto& flags = test["flags"];
  return std::any_of(flags.begin(), flags.end(),
                     [&](const nlohmann::json& f) { return f.get<std::string>() == flag; });
}

}  // namespace qm::test
