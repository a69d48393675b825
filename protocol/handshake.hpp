// The post-quantum initial handshake: three or four X25519 agreements and two ML-KEM-768
// encapsulations against a published prekey bundle, with a transcript hash over every public value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/identity.hpp"
#include "protocol/kdf.hpp"
#include "protocol/prekey.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/secret.hpp"
#include "protocol/x25519.hpp"

namespace qm::handshake {

inline constexpr std::uint8_t kVersion = 2;

// The first message of a session.
struct InitialMessage {
  std::uint8_t version = kVersion;
  std::uint32_t signed_id = 0;
  std::optional<std::uint32_t> one_time_id;
  x25519::Public ephemeral{};
  Bytes prekey_ct;     // to the one-time prekey's KEM key, or the signed prekey's
  Bytes device_ct;     // to the responder's device KEM key
  Bytes sealed_intro;  // the sealed SealedIntro
  QM_FIELDS(version, signed_id, one_time_id, ephemeral, prekey_ct, device_ct, sealed_intro)
  bool operator==(const InitialMessage&) const = default;
};

// What only the responder can read. Exists in the clear only inside initiate and respond.
struct SealedIntro {
  identity::PublicIdentity sender;
  identity::Ed25519Public inbox{};  // the initiator's long-term inbox public key
  ratchet::RatchetMessage message;
  QM_FIELDS(sender, inbox, message)
};

// The public values that the transcript hash th0 binds, as the responder B offered them.
struct Transcript {
  const identity::PublicIdentity& responder;
  std::uint32_t signed_id;
  const x25519::Public& signed_public;
  ByteView used_kem_public;  // the KEM key prekey_ct was made for
  std::optional<std::pair<std::uint32_t, x25519::Public>> one_time;
  const x25519::Public& ephemeral;
  ByteView prekey_ct;
  ByteView device_ct;
};

kdf::Digest th0(const Transcript& t);

// SK from th and the agreements; `dh4` is absent without a one-time prekey.
secret::Array<32> session_key(const kdf::Digest& th, const secret::Array<32>& dh1,
                              const secret::Array<32>& dh2, const secret::Array<32>& dh3,
                              const std::optional<secret::Array<32>>& dh4,
                              const pq::SharedSecret& ss1, const pq::SharedSecret& ss2);

// The key of the sealed introduction: only what the responder knows before it learns the sender.
secret::Array<32> seal_key(const kdf::Digest& th0, const secret::Array<32>& dh3,
                           const pq::SharedSecret& ss1, const pq::SharedSecret& ss2);

// fp(initiator) || devid(initiator) || fp(responder) || devid(responder).
Bytes associated_data(const identity::PublicIdentity& initiator,
                      const identity::PublicIdentity& responder);

struct Initiated {
  ratchet::Session session;
  InitialMessage message;
};

// Opens a session to the owner of `bundle`, whose first message carries `payload`. The bundle is
// verified for self-consistency only: the caller must already know it belongs to the contact.
error::Result<Initiated> initiate(const identity::IdentityKeyPair& own,
                                  const prekey::PrekeyBundle& bundle, ByteView payload);

struct Responded {
  ratchet::Session session;
  identity::PublicIdentity sender;
  secret::Bytes plaintext;
};

// Answers a first message. Succeeds only once the first ratchet message has opened, which is what
// authenticates the sender; `prekeys` changes only then (the one-time prekey is consumed).
error::Result<Responded> respond(const identity::IdentityKeyPair& own,
                                 prekey::PrekeySecrets& prekeys, const InitialMessage& message);
// `respond` without using up the one-time prekey, for a caller that may still turn the sender
// away: one that takes the session consumes `message.one_time_id` itself.
error::Result<Responded> open_initial(const identity::IdentityKeyPair& own,
                                      const prekey::PrekeySecrets& prekeys,
                                      const InitialMessage& message);

}  // namespace qm::handshake
