// The account's prekeys (one signed prekey, the one it replaced, and one-time prekeys) and the
// signed public bundles made from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/identity.hpp"
#include "protocol/pq.hpp"
#include "protocol/secret.hpp"
#include "protocol/x25519.hpp"

namespace qm::prekey {

// new_one_time keeps at most this many one-time prekeys, dropping the oldest.
inline constexpr std::size_t kMaxOneTime = 500;

// One prekey: an X25519 key and an ML-KEM-768 key under one id. Both secrets wipe themselves.
struct PrekeySecret {
  std::uint32_t id = 0;
  x25519::Secret secret;
  pq::KemKeyPair kem;
  QM_FIELDS(id, secret, kem)
};
using SignedPrekey = PrekeySecret;
using OneTimeSecret = PrekeySecret;

// The public half of a one-time prekey, as a bundle offers it.
struct OneTimePublic {
  std::uint32_t id = 0;
  x25519::Public public_key{};
  Bytes kem_public;  // 1184 bytes when made here; checked when encapsulating
  QM_FIELDS(id, public_key, kem_public)

  bool operator==(const OneTimePublic&) const = default;
};

struct BundleTbs;

// A signed public bundle, published in the invite directory and kept in each contact record.
struct PrekeyBundle {
  identity::PublicIdentity identity;  // the owner, with its device certificate
  std::uint32_t signed_id = 0;
  x25519::Public signed_public{};
  Bytes signed_kem_public;
  identity::Ed25519Public inbox{};  // the owner's fixed bundle inbox key
  std::uint64_t created = 0;
  std::optional<OneTimePublic> one_time;  // absent in a fallback bundle
  identity::HybridSignature signature;    // by the device signing key, context "prekey-bundle"
  QM_FIELDS(identity, signed_id, signed_public, signed_kem_public, inbox, created, one_time,
            signature)

  // Fields 1 to 7, borrowed: the signed bytes are the bundle's encoding without its signature.
  BundleTbs tbs() const;

  Bytes to_bytes() const;
  // Decodes exactly (Malformed "encoding" or "trailing bytes"), then verify().
  static error::Result<PrekeyBundle> from_bytes(ByteView bytes);

  // Self-consistency only: the owner's device certificate verifies under the owner's identity key
  // (or Malformed "device KEM key length"), and the bundle signature verifies under the certified
  // device key (else BadSignature). It does NOT say whose bundle this is: anyone can make a
  // consistent bundle for an identity of their own. Callers compare identity.fingerprint() with
  // the contact they expect before trusting it.
  error::Status verify() const;

  bool operator==(const PrekeyBundle&) const = default;
};

struct BundleTbs {
  const identity::PublicIdentity& identity;
  const std::uint32_t& signed_id;
  const x25519::Public& signed_public;
  const Bytes& signed_kem_public;
  const identity::Ed25519Public& inbox;
  const std::uint64_t& created;
  const std::optional<OneTimePublic>& one_time;
  QM_FIELDS(identity, signed_id, signed_public, signed_kem_public, inbox, created, one_time)
};

// The account's prekey secrets, stored inside the account record.
struct PrekeySecrets {
  std::uint32_t signed_id = 0;
  x25519::Secret signed_secret;
  pq::KemKeyPair signed_kem;
  identity::Ed25519Seed inbox_seed;  // the bundle inbox key that every bundle names
  // Oldest first. The buffer wipes itself whole when it is released or regrown.
  std::vector<OneTimeSecret, secret::WipingAllocator<OneTimeSecret>> one_time_secrets;
  std::optional<SignedPrekey> previous;  // what the last rotation replaced
  std::uint64_t created = 0;             // Unix seconds at which the signed prekey was made
  QM_FIELDS(signed_id, signed_secret, signed_kem, inbox_seed, one_time_secrets, previous, created)

  // A fresh set whose signed prekey has the given id, made now.
  static PrekeySecrets generate(std::uint32_t first_id);

  // Makes a new signed prekey with the next id (wrapping), keeps the current one as `previous`
  // and drops the one before it.
  void rotate(std::uint64_t now);

  // Adds one one-time prekey with a random id, first dropping the oldest when kMaxOneTime or more
  // are held. Returns the new id.
  std::uint32_t new_one_time();

  // Removes every one-time prekey with this id; an id not held changes nothing.
  void consume_one_time(std::uint32_t id);

  // A bundle of the signed prekey and, when `one_time_id` names a held one-time prekey, that
  // one too (none otherwise), signed by the identity's device signing key.
  PrekeyBundle bundle(const identity::IdentityKeyPair& owner, std::uint64_t created,
                      std::optional<std::uint32_t> one_time_id) const;
};

}  // namespace qm::prekey
