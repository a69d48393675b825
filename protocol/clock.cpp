#include "protocol/clock.hpp"

#include <atomic>
#include <chrono>

namespace qm::clock {

namespace {

std::atomic<testing::Clock> g_clock{nullptr};

}  // namespace

std::uint64_t now_millis() {
  const testing::Clock clock = g_clock.load(std::memory_order_relaxed);
  const std::int64_t ms = clock ? clock()
                                : std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t current_epoch() {
  return now_millis() / (kSecondsPerDay * 1000);
}
std::uint64_t now_unix() {
  return now_millis() / 1000;
}

void testing::set_clock(Clock clock) {
  g_clock.store(clock, std::memory_order_relaxed);
}

}  // namespace qm::clock
