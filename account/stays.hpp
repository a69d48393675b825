// What a synchronisation leaves on the mailbox server, unacknowledged, because another copy of
// this account may open it, or this one may open it later: within shares of their own, in every
// inbox a pass fetches, so that what strangers can leave, what those who know the daily inboxes
// can, and what each accepted contact can, stays bounded, and so that what stays never brings a
// fetch answer near its 10 MiB. And the record of what each item left there gave, by the
// server's id and the digest of its bytes, so that a later pass, or the program started again,
// does not work it out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "account/inbox.hpp"
#include "protocol/encoding.hpp"
#include "protocol/kdf.hpp"

namespace qm::account {

// Why a road keeps an item on the server.
enum class Reason : std::uint32_t {
  Unrecognised,  // no session here recognises it
  Later,         // an envelope or a first message of a later version
  Failed,        // an accepted contact's session recognised it and failed to open it
  Ahead,         // a contact's session recognises it and lacks the keys before it
  Untried,       // a contact's session recognises it and the pass's work for it ran out
  NoRoom,        // a new sender's first message while the requests and the newcomers are full
};

}  // namespace qm::account

QM_ENUM(qm::account::Reason, 6);

namespace qm::account {

// One item that the last pass left on the server. An item fetched again is taken to be this one
// only when inbox, id, size and the digest of its bytes all agree: a server that gives an id
// again (its store reset or restored) gives other bytes under it.
struct Recorded {
  inbox::InboxId inbox{};
  std::uint64_t id = 0;  // the server's
  std::uint64_t size = 0;
  kdf::Digest digest{};  // SHA-256 of the item
  Reason reason = Reason::Unrecognised;
  std::string contact;      // whose session recognised it, or whose first message it is
  std::uint64_t order = 0;  // when it was first fetched: what came first leaves first
  QM_FIELDS(inbox, id, size, digest, reason, contact, order)
  bool operator<(const Recorded& o) const { return inbox != o.inbox ? inbox < o.inbox : id < o.id; }
};

// The largest envelope that anything waits with, on the server or here: twice what the longest
// text takes (a 32000-byte text is a 64 KiB body), so that no single envelope takes a share.
inline constexpr std::size_t kMaxWaitingItem = 128 * 1024;

// What nothing recognises in the fixed inbox, the one inbox that strangers can write to: what
// strangers alone can leave.
inline constexpr std::size_t kMaxStrangers = 64;
inline constexpr std::size_t kMaxStrangersBytes = 1024 * 1024;
// What nothing recognises in the daily inboxes, which only those given the inbox key reach: above
// all a contact's texts for another copy of this account that this copy does not recognise.
// Room for what an honest contact writes to a copy that is away, as for a contact's own part.
inline constexpr std::size_t kMaxDaily = 64;
inline constexpr std::size_t kMaxDailyBytes = 1536 * 1024;
// What an accepted contact's sessions recognise: its own part, which no other contact and no
// stranger can take. A short text's envelope is 16 KiB and the longest text's 128 KiB: 40 short
// texts, or 8 of the longest with 32 short ones beside them, fit.
inline constexpr std::size_t kMaxPart = 64;
inline constexpr std::size_t kMaxPartBytes = 1536 * 1024;
// All contacts' parts together; past it, the contact that keeps most beyond its share of it
// gives up its oldest first.
inline constexpr std::size_t kMaxParts = 3 * 1024 * 1024;
// So what stays in all the inboxes of a pass together is at most this, and what stays in any one
// inbox (the daily share and the parts) well under what a fetch answer's 10 MiB carries.
inline constexpr std::size_t kMaxStaying = kMaxStrangersBytes + kMaxDailyBytes + kMaxParts;

// Where an item that a pass keeps ends up: on the server (and its record), on the server with a
// copy held here, held here alone, or acknowledged.
enum class Fate { Stays, StaysAndHeld, Held, Leaves };

// One item that its road keeps, as the shares weigh it.
struct Claim {
  std::uint64_t size = 0;
  std::uint64_t order = 0;
  Reason reason = Reason::Unrecognised;
  std::string contact;
  bool fixed_inbox = false;  // it is in the fixed inbox, which strangers reach
  bool asked_again = false;  // its inbox is fetched at every later pass
  bool accepted = false;     // its contact is accepted (for what a contact's session recognised)
  bool request = false;      // its contact is a request
  bool pinned = false;       // decided by an earlier round of this pass: it stays, and counts
  Fate fate = Fate::Leaves;
};

// Decides where each item ends up. In every inbox what stays does so within the shares above,
// the oldest of a share leaving first; what a contact's session may open later and its part has
// no room for is held here; what this copy may open later from an inbox it no longer asks for is
// held here as well as left there; a request leaves nothing on the server.
void share_out(std::span<Claim> claims);

}  // namespace qm::account
