#include "pqc/wipe.hpp"

#include <sodium.h>

namespace qm::pqc {

void wipe(void* p, std::size_t n) noexcept {
  if (n != 0) sodium_memzero(p, n);
}

}  // namespace qm::pqc
