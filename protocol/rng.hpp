// The operating system's random source. A failure is fatal ("OS RNG failure"); there is no
// weaker fallback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/secret.hpp"

namespace qm::rng {

// Fills `out` from the kernel (getrandom, looped over interruptions and short reads).
void fill(std::uint8_t* out, std::size_t n);

template <std::size_t N>
secret::Array<N> random_array() {
  secret::Array<N> a;
  fill(a.data(), N);
  return a;
}

namespace testing {
// Replaces the kernel source for tests: a source returns false to report a failure.
// Passing nullptr restores the kernel source.
using Source = bool (*)(std::uint8_t* out, std::size_t n);
void set_source(Source source);
}  // namespace testing

}  // namespace qm::rng
