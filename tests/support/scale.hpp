// The size of the heavy tests. QM_TEST_SCALE, a fraction in (0, 1], shrinks them where every
// step is slow (the sanitizer build runs them at 0.1); unset, they run at full size.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qm::test {

// `full` times QM_TEST_SCALE, at least 1; a malformed value fails the test that asks.
inline int scaled(int full) {
  const char* value = std::getenv("QM_TEST_SCALE");
  if (value == nullptr || *value == '\0') return full;
  char* end = nullptr;
  const double scale = std::strtod(value, &end);
  if (*end != '\0' || !(scale > 0 && scale <= 1))
    throw std::invalid_argument("QM_TEST_SCALE must be a number in (0, 1], not \"" +
                                std::string(value) + "\"");
  return std::max(1, static_cast<int>(full * scale));
}

}  // namespace qm::test
