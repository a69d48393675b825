// Overwrites working memory of the primitives with zeros (the compiler may not drop it).
#pragma once

#include <cstddef>

namespace qm::pqc {

void wipe(void* p, std::size_t n) noexcept;

}  // namespace qm::pqc
