/*
 * Swaps the process clock and random source for test versions and puts the earlier ones back when
 * a guard goes out of scope. Each guard remembers the function it found in g_clock or g_source, so
 * guards nest and must be destroyed in reverse order. FixedRandom builds on ScopedRandom and keeps
 * its queue and log in g_fixed, because the installed function carries no object with it.
 */
#include "tests/support/fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "protocol/kdf.hpp"

namespace qm::test {

namespace {

// What the guards installed, since the hooks cannot be asked; nullptr is the real one.
clock::testing::Clock g_clock = nullptr;
rng::testing::Source g_source = nullptr;

std::atomic<std::int64_t> g_millis{0};
std::int64_t standing_clock() {
  return g_millis.load();
}

struct FixedState {
  std::mutex mutex;
  bool active = false;
  std::deque<Bytes> queued;
  std::vector<Bytes> draws;
};
FixedState g_fixed;

// A queued entry is removed before its size is checked, so a mismatched draw uses it up, and that
// draw is not logged.
bool fixed_source(std::uint8_t* out, std::size_t n) {
  std::lock_guard lock(g_fixed.mutex);
  Bytes served;
  if (!g_fixed.queued.empty()) {
    served = std::move(g_fixed.queued.front());
    g_fixed.queued.pop_front();
    if (served.size() != n) {
      ADD_FAILURE() << "a draw of " << n << " random bytes where " << served.size()
                    << " were queued";
      return false;
    }
  } else {
    // SHA-512 of the draw's number and the block's number, block after block.
    const auto index = be64(g_fixed.draws.size());
    // The draw number counts logged draws, queued ones included. A 100-byte draw takes all 64
    // bytes of block 0 and the first 36 of block 1.
    for (std::uint64_t block = 0; served.size() < n; ++block) {
      const auto h = kdf::sha512(concat({as_bytes("fixed random"), index, be64(block)}));
      served.insert(served.end(), h.begin(), h.begin() + std::min(h.size(), n - served.size()));
    }
  }
  std::copy(served.begin(), served.end(), out);
  g_fixed.draws.push_back(std::move(served));
  return true;
}

}  // namespace

ScopedClock::ScopedClock(clock::testing::Clock clock)
    : previous_(g_clock), previous_millis_(g_millis.load()) {
  g_clock = clock;
  clock::testing::set_clock(clock);
}

// The delegated constructor saves the old time before the new one is stored here, so an inner
// standing clock gives the outer one its time back.
ScopedClock::ScopedClock(std::int64_t millis, Standing) : ScopedClock(&standing_clock) {
  g_millis.store(millis);
}

ScopedClock::~ScopedClock() {
  g_millis.store(previous_millis_);
  g_clock = previous_;
  clock::testing::set_clock(previous_);
}

void ScopedClock::set(std::int64_t millis) {
  EXPECT_EQ(g_clock, &standing_clock) << "only a clock made with a time can be set";
  g_millis.store(millis);
}

ScopedRandom::ScopedRandom(rng::testing::Source source) : previous_(g_source) {
  g_source = source;
  rng::testing::set_source(source);
}

ScopedRandom::~ScopedRandom() {
  g_source = previous_;
  rng::testing::set_source(previous_);
}

FixedRandom::FixedRandom() : installed_(&fixed_source) {
  std::lock_guard lock(g_fixed.mutex);
  EXPECT_FALSE(g_fixed.active) << "one fixed random source at a time";
  g_fixed.active = true;
}

FixedRandom::~FixedRandom() {
  std::lock_guard lock(g_fixed.mutex);
  EXPECT_TRUE(g_fixed.queued.empty()) << g_fixed.queued.size() << " queued draws were not taken";
  g_fixed.active = false;
  g_fixed.queued.clear();
  g_fixed.draws.clear();
}

void FixedRandom::queue(Bytes next) {
  std::lock_guard lock(g_fixed.mutex);
  g_fixed.queued.push_back(std::move(next));
}

const std::vector<Bytes>& FixedRandom::draws() const {
  return g_fixed.draws;
}

}  // namespace qm::test
