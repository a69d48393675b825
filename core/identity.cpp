/*
 * Signs and verifies with Ed25519 and ML-DSA-65 side by side. Both schemes cover the same framed
 * bytes from signed_message, so signer and verifier must pass the same context and message. Key
 * generation draws two independent seeds and derives the public halves from them; signing expands
 * those seeds again, and verification needs only the public key.
 */
#include "core/identity.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/rng.hpp"
#include "pqc/mldsa65.hpp"

namespace qm::identity {

namespace mldsa = pqc::mldsa65;
// The header states these sizes as plain numbers, while the library calls below write through raw
// pointers; a mismatch must stop the build rather than overrun a buffer.
static_assert(kMlDsaSeedBytes == mldsa::kSeedBytes && kMlDsaPublicBytes == mldsa::kPublicKeyBytes &&
              kMlDsaSignatureBytes == mldsa::kSignatureBytes);
static_assert(kEd25519PublicBytes == crypto_sign_PUBLICKEYBYTES &&
              kEd25519SignatureBytes == crypto_sign_BYTES && kEd25519SeedBytes == crypto_sign_SEEDBYTES);

namespace {

constexpr std::string_view kSignatureLabel = "Quenmarrow-v2:sig:";

using Ed25519Secret = secret::Array<crypto_sign_SECRETKEYBYTES>;  // seed || public key
using MlDsaSecret = secret::Array<mldsa::kSecretKeyBytes>;

}  // namespace

Bytes signed_message(std::string_view context, ByteView message) {
  // A longer context would have its length cut to 16 bits below and no longer be framed
  // unambiguously.
  if (context.size() > 0xFFFF) throw std::length_error("signing context");
  // The length marks where the context ends: without it, context "ab" with message "c" would give
  // the same bytes as "a" with "bc". For "device-cert", 11 bytes, it is 00 0B.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(context.size() >> 8),
                                  static_cast<std::uint8_t>(context.size())};
  return concat({as_bytes(kSignatureLabel), length, as_bytes(context), message});
}

SigningKeyPair SigningKeyPair::generate() {
  SigningKeyPair pair;
  pair.ed25519_seed = rng::random_array<kEd25519SeedBytes>();
  pair.mldsa_seed = rng::random_array<kMlDsaSeedBytes>();
  Ed25519Secret ed_secret;
  crypto_sign_seed_keypair(pair.public_key.ed25519.data(), ed_secret.data(),
                           pair.ed25519_seed.data());
  MlDsaSecret mldsa_secret;
  // keygen writes through a bare pointer, so the vector needs its full size first.
  pair.public_key.mldsa.resize(kMlDsaPublicBytes);
  mldsa::keygen(pair.mldsa_seed.data(), pair.public_key.mldsa.data(), mldsa_secret.data());
  return pair;
}

HybridSignature SigningKeyPair::sign(std::string_view context, ByteView message) const {
  const Bytes m = signed_message(context, message);
  HybridSignature signature;

  std::uint8_t mldsa_public[kMlDsaPublicBytes];
  MlDsaSecret mldsa_secret;
  // The public key comes out as a by-product and is dropped; only the expanded secret key is used.
  mldsa::keygen(mldsa_seed.data(), mldsa_public, mldsa_secret.data());
  const auto rnd = rng::random_array<mldsa::kRandomBytes>();
  signature.mldsa.resize(kMlDsaSignatureBytes);
  if (!mldsa::sign(mldsa_secret.data(), m.data(), m.size(), nullptr, 0, rnd.data(),
                   signature.mldsa.data()))
    error::fatal("ML-DSA signing with an empty context cannot fail");

  std::uint8_t ed_public[kEd25519PublicBytes];
  Ed25519Secret ed_secret;
  crypto_sign_seed_keypair(ed_public, ed_secret.data(), ed25519_seed.data());
  signature.ed25519.resize(kEd25519SignatureBytes);
  crypto_sign_detached(signature.ed25519.data(), nullptr, m.data(), m.size(), ed_secret.data());
  return signature;
}

error::Status SigningPublic::verify(std::string_view context, ByteView message,
                                    const HybridSignature& signature) const {
  const Bytes m = signed_message(context, message);
  // libsodium's verification is the strict form: the key and R must be canonical curve points of
  // no small order, S below the group order, and R equal to the encoding of [S]B - [k]A.
  if (signature.ed25519.size() != kEd25519SignatureBytes ||
      crypto_sign_verify_detached(signature.ed25519.data(), m.data(), m.size(), ed25519.data()) !=
          0)
    return error::Error::bad_signature();
  // Reached only after the Ed25519 half has passed. The size tests come first, so mldsa::verify is
  // handed only full-length keys and signatures.
  if (mldsa.size() != kMlDsaPublicBytes || signature.mldsa.size() != kMlDsaSignatureBytes ||
      !mldsa::verify(mldsa.data(), mldsa.size(), m.data(), m.size(), nullptr, 0,
                     signature.mldsa.data(), signature.mldsa.size()))
    return error::Error::bad_signature();
  return {};
}

}  // namespace qm::identity
