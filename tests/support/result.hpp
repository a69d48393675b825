// Unwrapping results in tests.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "protocol/error.hpp"

namespace qm::test {

// The value of a result that must have one. An error ends the test with its text, by an exception
// that the test framework reports.
template <class T, class E>
T take(error::Result<T, E> r) {
  if (!r.ok()) throw std::runtime_error("unexpected error: " + r.error().display());
  return std::move(r).value();
}

}  // namespace qm::test
