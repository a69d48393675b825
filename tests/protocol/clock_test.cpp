#include "protocol/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/fakes.hpp"

namespace {

TEST(Clock, DayAndSecondsRoundDownAndStopAtZero) {
  {
    qm::test::ScopedClock clock(0);
    const struct {
      std::int64_t ms;
      std::uint64_t unix_s, day;
    } cases[] = {{0, 0, 0},
                 {-1, 0, 0},
                 {-86400000LL * 3, 0, 0},
                 {999, 0, 0},
                 {86399999, 86399, 0},
                 {86400000, 86400, 1},
                 {1702684800123, 1702684800, 19707}};
    for (const auto& c : cases) {
      clock.set(c.ms);
      EXPECT_EQ(qm::clock::now_unix(), c.unix_s) << c.ms;
      EXPECT_EQ(qm::clock::current_epoch(), c.day) << c.ms;
    }
  }
  // The real clock is back once the guard is gone.
  EXPECT_GT(qm::clock::now_unix(), 1600000000u);
}

}  // namespace
