// Stand-ins for the process clock and the random source, installed for one scope. A failing
// assertion that leaves the scope early still puts back what was there before, so no fake leaks
// into later tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/clock.hpp"
#include "protocol/rng.hpp"

namespace qm::test {

class ScopedClock {
 public:
  // Any clock function.
  explicit ScopedClock(clock::testing::Clock clock);
  // A clock that stands at `millis` (milliseconds since the epoch) until set() moves it. Any
  // integer, 0 included, means a time and never a null clock.
  template <class Millis>
  requires std::is_integral_v<Millis>
  explicit ScopedClock(Millis millis)
      : ScopedClock(static_cast<std::int64_t>(millis), Standing{}) {}
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  // Moves the standing clock; only for a guard made with a time.
  void set(std::int64_t millis);

 private:
  struct Standing {};
  ScopedClock(std::int64_t millis, Standing);

  clock::testing::Clock previous_;
  std::int64_t previous_millis_;
};

class ScopedRandom {
 public:
  explicit ScopedRandom(rng::testing::Source source);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  rng::testing::Source previous_;
};

// A random source that gives each queued byte string to one draw of exactly its size, in order,
// and otherwise bytes that depend only on how many draws came before, so that a run repeats
// itself. It keeps every draw, in order, as it was served. One at a time.
class FixedRandom {
 public:
  FixedRandom();
  ~FixedRandom();
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

  // The next draw must be of next.size() bytes and gets these bytes; a draw of another size fails
  // the test and the draw.
  void queue(Bytes next);
  const std::vector<Bytes>& draws() const;

 private:
  ScopedRandom installed_;
};

}  // namespace qm::test
