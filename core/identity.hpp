// Hybrid Ed25519 + ML-DSA-65 signing keys, the account identity with its device certificate,
// fingerprints, short ids and safety numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace qm::identity {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kMlDsaSeedBytes = 32;
inline constexpr std::size_t kMlDsaPublicBytes = 1952;
inline constexpr std::size_t kMlDsaSignatureBytes = 3309;

// The signing contexts in use.
inline constexpr std::string_view kDeviceCertContext = "device-cert";
inline constexpr std::string_view kPrekeyBundleContext = "prekey-bundle";

// The bytes that both schemes sign: "Quenmarrow-v2:sig:", the context length as 16 bits big
// endian, the context, the message. A context is one of the fixed texts above (at most 65535
// bytes, else std::length_error).
Bytes signed_message(std::string_view context, ByteView message);

// Valid only when both halves verify. Lengths are whatever was read; verification checks them.
struct HybridSignature {
  Bytes ed25519;  // 64 bytes when made here
  Bytes mldsa;    // 3309 bytes when made here
  QM_FIELDS(ed25519, mldsa)

  // Both halves equal byte for byte (signatures are public, so no constant-time need).
  bool operator==(const HybridSignature&) const = default;
};

struct SigningPublic {
  std::array<std::uint8_t, kEd25519PublicBytes> ed25519{};
  Bytes mldsa;  // 1952 bytes in every key made here; checked only when verifying
  QM_FIELDS(ed25519, mldsa)

  // Strict Ed25519 and then ML-DSA-65 (empty context) over signed_message(context, message).
  // Every failure, wrong lengths and a key off the curve included, is BadSignature.
  error::Status verify(std::string_view context, ByteView message,
                       const HybridSignature& signature) const;

  bool operator==(const SigningPublic&) const = default;
};

// Holds the two seeds only; the expanded secret keys are derived again for each signature.
struct SigningKeyPair {
  secret::Array<kEd25519SeedBytes> ed25519_seed;
  secret::Array<kMlDsaSeedBytes> mldsa_seed;
  SigningPublic public_key;
  QM_FIELDS(ed25519_seed, mldsa_seed, public_key)

  static SigningKeyPair generate();

  // Deterministic Ed25519 and hedged ML-DSA-65 (fresh randomness each call, empty context), so two
  // signatures of one message share the Ed25519 half and differ in the ML-DSA half.
  HybridSignature sign(std::string_view context, ByteView message) const;
};

}  // namespace qm::identity
