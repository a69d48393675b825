#include "protocol/pq.hpp"

#include "pqc/mlkem768.hpp"
#include "protocol/rng.hpp"

namespace qm::pq {

namespace mlkem = pqc::mlkem768;
static_assert(kSeedBytes == mlkem::kSeedBytes && kPublicKeyBytes == mlkem::kEncapsKeyBytes &&
              kCiphertextBytes == mlkem::kCiphertextBytes &&
              kSharedSecretBytes == mlkem::kSharedSecretBytes);

KemKeyPair KemKeyPair::generate() {
  const auto seed = rng::random_array<kSeedBytes>();  // wiped when it goes out of scope
  KemKeyPair pair;
  pair.public_key.resize(kPublicKeyBytes);
  secret::Array<mlkem::kDecapsKeyBytes> dk;
  mlkem::keygen(seed.data(), pair.public_key.data(), dk.data());
  pair.seed = secret::bytes_of(seed);
  return pair;
}

error::Result<SharedSecret> KemKeyPair::decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != kCiphertextBytes)
    return error::Error::malformed("kem ciphertext length");
  if (seed.size() != kSeedBytes) return error::Error::malformed("kem seed");
  std::uint8_t ek[kPublicKeyBytes];
  secret::Array<mlkem::kDecapsKeyBytes> dk;
  mlkem::keygen(seed.data(), ek, dk.data());
  SharedSecret shared;
  mlkem::decaps(dk.data(), ciphertext.data(), shared.data());
  return shared;
}

error::Result<Encapsulation> encapsulate(ByteView encapsulation_key) {
  if (encapsulation_key.size() != kPublicKeyBytes)
    return error::Error::malformed("kem public key length");
  if (!mlkem::check_encaps_key(encapsulation_key.data()))
    return error::Error::malformed("kem public key");
  const auto m = rng::random_array<mlkem::kMessageBytes>();
  Encapsulation out;
  out.ciphertext.resize(kCiphertextBytes);
  // The key passed the check above, which is the only way encapsulation refuses.
  (void)mlkem::encaps(encapsulation_key.data(), m.data(), out.ciphertext.data(),
                      out.shared_secret.data());
  return out;
}

}  // namespace qm::pq
