// Hybrid Ed25519 + ML-DSA-65 signing keys, the account identity with its device certificate,
// fingerprints, short ids and safety numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/pq.hpp"
#include "protocol/secret.hpp"
#include "protocol/x25519.hpp"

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

using Ed25519Seed = secret::Array<kEd25519SeedBytes>;
using Ed25519Public = std::array<std::uint8_t, kEd25519PublicBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

// Ed25519 (RFC 8032) on its own, for the keys and callers that use one half only. The expanded
// secret key is derived from the seed for each call and wiped.
Ed25519Public ed25519_public(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
// The strict form: a 32-byte canonical key and a 64-byte signature, S below the group order, no
// small-order key or R, and R equal to the encoding of [S]B - [k]A (no cofactor).
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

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
  Ed25519Public ed25519{};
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
  Ed25519Seed ed25519_seed;
  secret::Array<kMlDsaSeedBytes> mldsa_seed;
  SigningPublic public_key;
  QM_FIELDS(ed25519_seed, mldsa_seed, public_key)

  static SigningKeyPair generate();

  // Deterministic Ed25519 and hedged ML-DSA-65 (fresh randomness each call, empty context), so two
  // signatures of one message share the Ed25519 half and differ in the ML-DSA half.
  HybridSignature sign(std::string_view context, ByteView message) const;
};

inline constexpr std::size_t kDeviceIdBytes = 16;

using DeviceId = std::array<std::uint8_t, kDeviceIdBytes>;
using Fingerprint = std::array<std::uint8_t, 32>;

struct CertTbs;

// What others know of an account: its identity key and the device keys that the identity key
// certifies. Holds no secret; copies are deep.
struct PublicIdentity {
  SigningPublic identity_key;
  DeviceId device_id{};
  x25519::Public device_x25519{};
  Bytes device_kem;  // ML-KEM-768 encapsulation key, 1184 bytes; checked by validate
  SigningPublic device_signing;
  std::uint64_t created = 0;    // Unix seconds at which the certificate was made
  HybridSignature certificate;  // by identity_key, context "device-cert", over the CertTbs
  QM_FIELDS(identity_key, device_id, device_x25519, device_kem, device_signing, created,
            certificate)

  // The signed part of the certificate, borrowing this identity's fields.
  CertTbs tbs() const;

  // SHA-256 over the identity key only, so a new device certificate keeps it.
  Fingerprint fingerprint() const;
  // The fingerprint as 64 lowercase hex digits: how the account names a contact.
  std::string contact_id() const;
  // The first 8 fingerprint bytes as "xxxx xxxx xxxx xxxx".
  std::string short_id() const;

  // Malformed "device KEM key length" for a device KEM key that is not 1184 bytes (checked
  // first), else BadSignature unless the certificate verifies under the identity key.
  error::Status validate() const;

  bool operator==(const PublicIdentity&) const = default;
};

// Fields 1 to 6 of a public identity, borrowed; written exactly as inside the public identity.
// Never stored or sent by itself.
struct CertTbs {
  const SigningPublic& identity_key;
  const DeviceId& device_id;
  const x25519::Public& device_x25519;
  const Bytes& device_kem;
  const SigningPublic& device_signing;
  const std::uint64_t& created;
  QM_FIELDS(identity_key, device_id, device_x25519, device_kem, device_signing, created)
};

// The account's own keys. Every seed and secret key wipes itself when released; the public
// identity and the device id are plain.
struct IdentityKeyPair {
  // Used only to sign the device certificate at generation; a record without it works the same.
  std::optional<SigningKeyPair> identity_signing;
  x25519::Secret device_x25519_secret;
  pq::KemKeyPair device_kem;
  SigningKeyPair device_signing;  // signs prekey bundles and verification codes
  Ed25519Seed inbox_seed;         // the long-term inbox key, root of the daily blinded keys
  PublicIdentity public_identity;
  QM_FIELDS(identity_signing, device_x25519_secret, device_kem, device_signing, inbox_seed,
            public_identity)

  static IdentityKeyPair generate();

  // The Ed25519 public key of the inbox seed.
  Ed25519Public inbox_public() const;
};

// Twelve groups of five decimal digits joined by single spaces, the same for (a, b) and (b, a).
std::string safety_number(const PublicIdentity& a, const PublicIdentity& b);

}  // namespace qm::identity
