/*
 * Wipes memory and compares secrets through libsodium, whose comparison time does not depend on
 * where the bytes differ.
 */
#include "core/secret.hpp"

#include <sodium.h>

namespace qm {

namespace secret {

void wipe(void* p, std::size_t n) noexcept {
  if (n != 0) sodium_memzero(p, n);
}

bool equal(ByteView a, ByteView b) noexcept {
  // Returns early, so timing can reveal a length mismatch.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace secret
}  // namespace qm
