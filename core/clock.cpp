/*
 * Reads the time through one atomic function pointer, which set_source can swap while other
 * threads ask for the time.
 */
#include "core/clock.hpp"

#include <atomic>
#include <chrono>

namespace qm::clock {

namespace {

std::int64_t system_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<testing::Source> g_source{&system_millis};

}  // namespace

std::uint64_t unix_millis() {
  const std::int64_t ms = g_source.load(std::memory_order_relaxed)();
  // Without the clamp, -1 would convert to the largest 64-bit unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds() { return unix_millis() / 1000; }

void testing::set_source(Source source) {
  g_source.store(source ? source : &system_millis, std::memory_order_relaxed);
}

}  // namespace qm::clock
