// The one place the system clock is read, so that tests can stand it anywhere.
#pragma once

#include <cstdint>

namespace qm::clock {

// Time since 1970-01-01 UTC, rounded down; 0 when the clock stands before then.
std::uint64_t unix_millis();
std::uint64_t unix_seconds();

namespace testing {
// Replaces the system clock for tests: a source gives signed milliseconds since the epoch.
// Passing nullptr restores the system clock.
using Source = std::int64_t (*)();
void set_source(Source source);
}  // namespace testing

}  // namespace qm::clock
