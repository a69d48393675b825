#include "core/handshake.hpp"

#include <sodium.h>

namespace qm::handshake {

error::Result<secret::Array<32>> dh(const DhSecret& secret, const DhPublic& peer) {
  secret::Array<32> shared;
  // libsodium fails exactly when the result is all zero, which is what a small-order point gives.
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0)
    return error::Error::weak_dh();
  return shared;
}

DhPublic dh_public(const DhSecret& secret) {
  DhPublic pub;
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

}  // namespace qm::handshake
