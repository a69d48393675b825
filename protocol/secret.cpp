#include "protocol/secret.hpp"

#include <sodium.h>

namespace qm {

namespace {
// libsodium picks its implementations once, before any other call of ours.
const int g_sodium_ready = sodium_init();
}  // namespace

namespace secret {

void wipe(void* p, std::size_t n) noexcept {
  if (n != 0) sodium_memzero(p, n);
}

bool equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace secret
}  // namespace qm
