// The post-quantum initial handshake.
#pragma once

#include "core/error.hpp"
#include "core/secret.hpp"

namespace qm::handshake {

using DhSecret = secret::Array<32>;
using DhPublic = std::array<std::uint8_t, 32>;

// X25519 of a secret and a public key, refusing the all-zero (non-contributory) result.
error::Result<secret::Array<32>> dh(const DhSecret& secret, const DhPublic& peer);

// The X25519 public key of a secret (the base-point multiple).
DhPublic dh_public(const DhSecret& secret);

}  // namespace qm::handshake
