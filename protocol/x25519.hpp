// X25519 (RFC 7748): the agreement that refuses a non-contributory result, and the public key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::x25519 {

inline constexpr std::size_t kKeyBytes = 32;

using Secret = secret::Array<kKeyBytes>;
using Public = std::array<std::uint8_t, kKeyBytes>;
using SharedSecret = secret::Array<kKeyBytes>;

// X25519 of a secret and a public key, refusing the all-zero (non-contributory) result.
error::Result<SharedSecret> x25519(const Secret& secret, const Public& peer);

// The X25519 public key of a secret (the base-point multiple).
Public x25519_base(const Secret& secret);

}  // namespace qm::x25519
