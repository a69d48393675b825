// Inbox keys: inbox ids, the fixed and the day-blinded Ed25519 inbox key, signed request
// authorisations, the proof of work of uploads, and the days that a synchronisation reads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::inbox {

using PublicKey = std::array<std::uint8_t, 32>;  // compressed Edwards25519 (RFC 8032)
using InboxId = std::array<std::uint8_t, 32>;
using Seed = secret::Array<32>;
using Signature = std::array<std::uint8_t, 64>;
using Counter = std::array<std::uint8_t, 8>;  // big-endian proof-of-work counter

// SHA-256("Quenmarrow-v2:inbox" || key): the inbox that a public key names.
InboxId inbox_id(const PublicKey& key);

// One signed authorisation of a fetch, an acknowledgement or a wake-up socket.
struct FetchAuth {
  Signature signature;  // R || S
  PublicKey public_key;
  std::uint64_t time = 0;  // Unix seconds

  // "public={hex}&ts={decimal}&sig={hex}"
  std::string query() const;
};

// The signed message: label, public key, time and each id as 8 bytes big-endian, unseparated.
Bytes auth_message(ByteView label, const PublicKey& key, std::uint64_t time,
                   std::span<const std::uint64_t> ids);

// An Ed25519 signing key in expanded form, derived from a seed for one use and never stored.
class InboxKey {
 public:
  // The seed's own key (RFC 8032 expansion), as the published bundle names it.
  static InboxKey fixed(const Seed& seed);
  // The seed's key blinded for `day`; its public key is blind_public of the seed's for `day`.
  static InboxKey blinded(const Seed& seed, std::uint64_t day);

  const PublicKey& public_key() const { return public_; }

  // An Ed25519 signature over auth_message(label, public key, time, ids).
  FetchAuth sign(ByteView label, std::uint64_t time, std::span<const std::uint64_t> ids) const;
  // Fetch (no ids) and acknowledgement (the acknowledged ids).
  FetchAuth authorize(std::uint64_t time, std::span<const std::uint64_t> ids) const;
  FetchAuth authorize_wake(std::uint64_t time) const;

 private:
  InboxKey() = default;

  secret::Array<32> scalar_;  // below the group order
  secret::Array<32> prefix_;  // nonce prefix
  PublicKey public_{};
};

// The public key blinded for `day`; Malformed "inbox key" for an encoding that is not a point
// or a point of small order. Points with a torsion component are blinded like any other.
error::Result<PublicKey> blind_public(const PublicKey& key, std::uint64_t day);

// The first counter n whose hash SHA-256("Quenmarrow-v2:pow" || target || SHA-256(body) || n)
// starts with at least `difficulty` zero bits. Searches without bound: a difficulty above 256
// is never met.
Counter proof_of_work(const std::array<std::uint8_t, 32>& target, ByteView body,
                      std::uint32_t difficulty);
// Whether `counter` meets `difficulty` for this target and body.
bool proof_of_work_valid(const std::array<std::uint8_t, 32>& target, ByteView body,
                         const Counter& counter, std::uint32_t difficulty);

// The days whose blinded keys a synchronisation at `now` reads after the fixed key, in order:
// today; then, when `synced_day` (0 = never) is not today, the missed days (at most 14 back)
// and tomorrow, or else yesterday during the first hour of the day.
std::vector<std::uint64_t> sync_days(std::uint64_t now, std::uint64_t synced_day);
// The fixed key of `fixed_seed`, then the blinded keys of `inbox_seed` for sync_days.
std::vector<InboxKey> sync_keys(const Seed& fixed_seed, const Seed& inbox_seed,
                                std::uint64_t synced_day, std::uint64_t now);
// The fixed key and today's blinded key, which the wake-up sockets listen on.
std::vector<InboxKey> wake_keys(const Seed& fixed_seed, const Seed& inbox_seed, std::uint64_t now);

}  // namespace qm::inbox
