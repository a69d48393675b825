// The public root authorities built into the program (PEM), the only ones the HTTP agent trusts.
#pragma once

#include "protocol/bytes.hpp"

namespace qm::http {

ByteView public_roots();

}  // namespace qm::http
