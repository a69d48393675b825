// ML-KEM-768 key pairs kept as their seed, and encapsulation to a peer's key.
#pragma once

#include <cstddef>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::pq {

inline constexpr std::size_t kSeedBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 1184;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;

using SharedSecret = secret::Array<kSharedSecretBytes>;

// An ML-KEM-768 key pair. Only the key-generation seed (d || z) is kept; the decapsulation key is
// derived again for every use. Copies are deep; the seed buffer wipes itself, spare capacity
// included, when it is released. Lengths are whatever was read: the operations check them.
struct KemKeyPair {
  secret::Bytes seed;  // 64 bytes when made here
  Bytes public_key;    // the encapsulation key, 1184 bytes when made here
  QM_FIELDS(seed, public_key)

  static KemKeyPair generate();

  // The shared secret of a ciphertext for this key pair. A ciphertext made for another key, or
  // altered, gives an unrelated secret (implicit rejection), never an error. Malformed
  // "kem ciphertext length" or "kem seed" for wrong lengths, in that order.
  error::Result<SharedSecret> decapsulate(ByteView ciphertext) const;
};

struct Encapsulation {
  Bytes ciphertext;  // 1088 bytes
  SharedSecret shared_secret;
};

// Encapsulates a fresh secret to a peer's encapsulation key: Malformed "kem public key length"
// for a key that is not 1184 bytes, "kem public key" for one that fails the modulus check.
error::Result<Encapsulation> encapsulate(ByteView encapsulation_key);

}  // namespace qm::pq
