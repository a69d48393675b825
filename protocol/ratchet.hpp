// The post-quantum double ratchet with encrypted headers: one session per conversation side.
//
// Every ratchet step mixes one X25519 result and one ML-KEM-768 shared secret into the root key.
// Headers travel sealed under header keys, so a receiver finds its keys by trying the few header
// keys it holds. Receiving works on a copy of the session and commits only a decrypted message.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/pq.hpp"
#include "protocol/secret.hpp"

namespace qm::ratchet {

using Key = secret::Array<32>;
using PublicKey = std::array<std::uint8_t, 32>;

// A stored skipped key is found by the header key of its chain and its message number. The header
// key only indexes the store, so it is kept as a plain array (released without wiping).
using SkippedId = std::pair<std::array<std::uint8_t, 32>, std::uint32_t>;

// Largest number of message keys that one storing of skipped keys may derive.
inline constexpr std::uint32_t kMaxGap = 1000;
// Largest number of stored skipped keys; the oldest go first.
inline constexpr std::size_t kMaxSkipped = 2000;
// Chain steps that a restored session jumps ahead, past whatever the backup missed.
inline constexpr std::uint32_t kFastForward = 400;
// What a receiving attempt costs beyond the keys it derives, in chain steps (a microsecond or
// so each): the working copy with its header trials, and a ratchet step's key agreements.
inline constexpr std::uint64_t kAttemptWork = 100;
inline constexpr std::uint64_t kRatchetStepWork = 200;

// What the receiver needs to find the keys of one message. Never sent in the clear.
struct Header {
  PublicKey dh_public{};
  Bytes kem_public;
  Bytes kem_ct;
  Bytes confirm_ct;
  std::optional<PublicKey> inbox;
  std::uint32_t prev_n = 0;
  std::uint32_t n = 0;
  QM_FIELDS(dh_public, kem_public, kem_ct, confirm_ct, inbox, prev_n, n)
};

// One message: the sealed header (nonce first) and the body sealed under the message key.
struct RatchetMessage {
  Bytes header;
  Bytes body;
  QM_FIELDS(header, body)
};

// X25519 of a ratchet secret and a peer key; WeakDh on an all-zero result.
error::Result<Key> dh(const Key& secret, const PublicKey& peer);

struct RootStep {
  Key root_key;
  Key chain_key;
  Key header_key;
};
// The root step: HKDF over (X25519 result || ML-KEM shared secret) salted with the root key.
RootStep kdf_rk(const Key& root_key, const Key& dh_out, const Key& kem_secret);

// What `decrypt` would make of a message, judged from its header alone.
struct Prospect {
  bool replayed = false;   // it reports Replayed
  bool too_far = false;    // it reports TooManySkipped
  std::uint64_t work = 0;  // otherwise what it spends, in chain steps: kAttemptWork and up
};

// One session. Other modules read and set these fields directly; the order is the record order.
struct Session {
  Bytes ad;
  Key root_key;
  Key dh_secret;
  PublicKey dh_public{};
  std::optional<PublicKey> peer_dh;
  pq::KemKeyPair kem_pair;
  std::optional<Bytes> peer_kem;
  Bytes kem_ct;
  std::optional<Key> send_chain;
  std::optional<Key> recv_chain;
  std::optional<Key> send_header_key;
  std::optional<Key> recv_header_key;
  Key next_send_header_key;
  Key next_recv_header_key;
  std::uint32_t send_n = 0;
  std::uint32_t recv_n = 0;
  std::uint32_t prev_n = 0;
  std::map<SkippedId, Key> skipped;
  std::vector<SkippedId> skipped_order;
  std::optional<PublicKey> peer_inbox;
  std::optional<PublicKey> bundle_inbox;
  std::optional<PublicKey> own_inbox;
  bool initiator = false;
  bool has_received = false;
  Bytes confirm_ct;
  std::optional<Key> confirm_secret;
  std::optional<pq::KemKeyPair> confirm_pair;
  bool confirmed = false;
  QM_FIELDS(ad, root_key, dh_secret, dh_public, peer_dh, kem_pair, peer_kem, kem_ct, send_chain,
            recv_chain, send_header_key, recv_header_key, next_send_header_key,
            next_recv_header_key, send_n, recv_n, prev_n, skipped, skipped_order, peer_inbox,
            bundle_inbox, own_inbox, initiator, has_received, confirm_ct, confirm_secret,
            confirm_pair, confirmed)

  // The initiating side, from the session key and the peer's signed prekey (X25519 and ML-KEM).
  static error::Result<Session> init_initiator(const Key& session_key, const PublicKey& peer_dh,
                                               Bytes peer_kem, Bytes ad);
  // The responding side, from the session key and the own signed prekey. Cannot fail.
  static Session init_responder(const Key& session_key, const Key& own_dh_secret,
                                pq::KemKeyPair own_kem, Bytes ad);
  // Keeps the pair that opens the peer's key-confirmation ciphertext (initiator).
  void expect_confirm(pq::KemKeyPair pair);

  // Seals one message on the sending chain; CannotSendYet before there is one.
  error::Result<RatchetMessage> encrypt(ByteView plaintext);
  // Moves the sending chain ahead without sending, after a restore from a backup.
  void fast_forward();

  // Opens one message. The session changes only when the plaintext is returned.
  error::Result<secret::Bytes> decrypt(const RatchetMessage& message);
  // The receiving steps on a working copy; `decrypt` copies, runs this and commits.
  error::Result<secret::Bytes> decrypt_inner(const RatchetMessage& message);
  // Finds the message's keys as `decrypt` does, without copying or changing anything; absent
  // when none of this session's header keys opens its header.
  std::optional<Prospect> prospect(const RatchetMessage& message) const;

  // The header sealed in `sealed` under `header_key`, if it opens and decodes exactly.
  static std::optional<Header> open_header(ByteView ad, const Key& header_key, ByteView sealed);
  // The unpadded body of `message` under `message_key`.
  static error::Result<secret::Bytes> open_with(ByteView ad, const Key& message_key,
                                                const RatchetMessage& message);
  // Stores the keys of the receiving chain's messages below `target`.
  error::Status skip_until(std::uint32_t target);

 private:
  error::Result<Header> ratchet_step(const RatchetMessage& message);
};

}  // namespace qm::ratchet
