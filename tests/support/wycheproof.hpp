// One loop over the tests of a Wycheproof vector file (read with load_vectors), counting what ran.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::test {

// "tcId N: comment", how a failure names the vector it came from.
std::string describe(const nlohmann::json& test);

// Whether a test carries the flag.
bool has_flag(const nlohmann::json& test, std::string_view flag);

// Runs check(group, test) for every test of every group, each under a trace that names the
// vector, and returns how many ran. A count other than the file's numberOfTests fails the test,
// so a file that lost vectors does not pass quietly.
template <class Check>
int for_each_vector(const nlohmann::json& file, Check&& check) {
  int ran = 0;
  for (const auto& group : file["testGroups"]) {
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE(describe(test));
      check(group, test);
      ++ran;
    }
  }
  EXPECT_EQ(ran, file["numberOfTests"].get<int>()) << "vectors run of those the file declares";
  return ran;
}

}  // namespace qm::test
