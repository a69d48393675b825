// The public root authorities built into the program (PEM), the only ones the transport trusts.
#pragma once

#include "core/bytes.hpp"

namespace qm::mailbox {

ByteView public_roots();

}  // namespace qm::mailbox
