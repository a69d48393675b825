// Test plants for tests/soundness/check: each CTest entry runs one of them.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A status to end the process with after main, as LeakSanitizer does when it finds a leak.
int status_at_exit = 0;
struct EndsWithStatus {
  ~EndsWithStatus() {
    if (status_at_exit != 0) std::_Exit(status_at_exit);
  }
} ends_with_status;

TEST(Plant, Passes) {
  EXPECT_EQ(1 + 1, 2);
}

TEST(Plant, Skips) {
  GTEST_SKIP() << "as a test skips on a machine without what it needs";
}

TEST(Plant, SkipsThenEndsWithStatus23) {
  status_at_exit = 23;
  GTEST_SKIP() << "and then a leak report ends the process";
}

// As a test that reaches an exit(0) on a path it did not expect: after a failure it recorded, or
// before its assertion.
TEST(Plant, RecordsAFailureThenEndsWithStatus0) {
  ADD_FAILURE() << "a failure that the status does not show";
  std::exit(0);
}

TEST(Plant, EndsWithStatus0BeforeItsAssertion) {
  std::exit(0);
  EXPECT_EQ(1 + 1, 3);
}

TEST(Plant, DISABLED_IsLeftOut) {}

}  // namespace
