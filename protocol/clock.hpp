// The process clock: every reading of the time goes through here, so that tests can replace it.
#pragma once

#include <cstdint>

namespace qm::clock {

inline constexpr std::uint64_t kSecondsPerDay = 86400;

// The current time in milliseconds since the Unix epoch (0 before 1970), today's day number
// (whole days since 1970-01-01 UTC) and the current Unix seconds, all from the one clock.
std::uint64_t now_millis();
std::uint64_t current_epoch();
std::uint64_t now_unix();

namespace testing {
// Replaces the system clock: a clock returns milliseconds since the Unix epoch (negative
// before 1970). Passing nullptr restores the system clock.
using Clock = std::int64_t (*)();
void set_clock(Clock clock);
}  // namespace testing

}  // namespace qm::clock
