#include "protocol/x25519.hpp"

#include <sodium.h>

namespace qm::x25519 {

error::Result<SharedSecret> x25519(const Secret& secret, const Public& peer) {
  SharedSecret shared;
  // libsodium fails exactly when the result is all zero, which is what a small-order point gives.
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0)
    return error::Error::weak_dh();
  return shared;
}

Public x25519_base(const Secret& secret) {
  Public pub;
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

}  // namespace qm::x25519
