// What a synchronisation leaves on the mailbox server, unacknowledged, because another copy of
// this account may open it, or this one may open it later: within shares of their own, so that
// what strangers can leave, and what each accepted contact can, stays bounded, and so that what
// stays never brings a fetch answer near its 10 MiB. And the record of what each item left there
// gave, by the server's id, so that a later pass, or the program started again, does not work it
// out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "account/inbox.hpp"
#include "protocol/encoding.hpp"

namespace qm::account {

// What an item that stays gave when it was last worked out.
enum class Kept : std::uint32_t {
  Unrecognised,  // no session here recognises it
  Later,         // an envelope or a first message of a later version
  Failed,        // an accepted contact's session recognised it and failed to open it
  Ahead,         // a contact's session recognises it and lacks the keys before it
  Untried,       // a contact's session recognises it and the pass's work for it ran out
  Held,          // a contact's, from an inbox no longer asked for: a copy is held here
};

}  // namespace qm::account

QM_ENUM(qm::account::Kept, 6);

namespace qm::account {

struct KeptItem {
  inbox::InboxId inbox{};
  std::uint64_t id = 0;  // the server's
  std::uint64_t size = 0;
  Kept kept = Kept::Unrecognised;
  std::string contact;      // for what a contact's session recognised
  std::uint64_t order = 0;  // when it was first fetched: what came first leaves first
  QM_FIELDS(inbox, id, size, kept, contact, order)
  bool operator<(const KeptItem& o) const { return inbox != o.inbox ? inbox < o.inbox : id < o.id; }
};

// What nothing here recognises (strangers' junk as much as the texts of a contact's new chain
// for another copy): what strangers alone can leave on the server.
inline constexpr std::size_t kMaxKeptUnrecognised = 64;
inline constexpr std::size_t kMaxKeptUnrecognisedBytes = 1024 * 1024;
// What an accepted contact's sessions recognise: its own part, which no other contact and no
// stranger can take. A short text's envelope is 16 KiB and the longest text's 128 KiB: 40 short
// texts, or 8 of the longest with 32 short ones beside them, fit.
inline constexpr std::size_t kMaxKeptForContact = 64;
inline constexpr std::size_t kMaxKeptForContactBytes = 1536 * 1024;
// All contacts' parts together; past it, the contact that keeps most beyond its share of it
// gives up its oldest first.
inline constexpr std::size_t kMaxKeptForContacts = 3 * 1024 * 1024;

// Where an item that a pass keeps ends up: on the server (and its record), on the server with a
// copy held here, held here alone, or acknowledged.
enum class Fate { Stays, StaysHeld, Held, Leaves };

// One item that its road keeps, as the pass hands it to the shares.
struct Keeping {
  std::uint64_t size = 0;
  std::uint64_t order = 0;
  Kept kept = Kept::Unrecognised;
  std::string contact;
  bool asked_again = false;  // its inbox is fetched at every later pass
  bool accepted = false;     // its contact is accepted (for what a contact's session recognised)
  bool request = false;      // its contact is a request
  Fate fate = Fate::Leaves;
};

// Decides where each item ends up. What stays in an inbox that is asked for again does so within
// the shares above, the oldest of a share leaving first; what a contact's session may open later
// and cannot stay is held here; a request leaves nothing on the server. What stays in an inbox
// no longer asked for costs no later pass anything, and another copy may still fetch it there.
void share_out(std::span<Keeping> items);

}  // namespace qm::account
