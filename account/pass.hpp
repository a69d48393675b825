// One synchronisation: the fetched items of the account's inboxes, applied in fetch order. What
// the pass reports when it ends, and what its steps and the roads of its items read and add to
// while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/events.hpp"
#include "account/inbox.hpp"
#include "account/stays.hpp"
#include "protocol/bytes.hpp"
#include "protocol/kdf.hpp"
#include "protocol/ratchet.hpp"

namespace qm::account {

// One inbox's items as a fetch gave them, in the server's order.
struct FetchedItem {
  std::uint64_t id = 0;  // the server's
  ByteView item;
  kdf::Digest digest{};  // SHA-256 of the item
};
struct FetchedInbox {
  inbox::InboxId inbox{};
  std::vector<FetchedItem> items;
};

// A pass fetches all its inboxes once, then again those whose answer came back full once what
// could be acknowledged was: in such a round what the record says stays in the others stands.
enum class Round { Whole, Again };

// What one item's road makes of it: acknowledge it (with an event or none), or keep it on the
// server for the reason given.
struct Acknowledge {
  std::optional<Event> event;
  bool opened = false;  // a session here opened it: a copy that comes again is known by its bytes
};
struct Keep {
  Reason reason = Reason::Unrecognised;
  std::string contact;  // whose session recognised it, or whose first message it is
};
using Outcome = std::variant<Acknowledge, Keep>;

// Which sessions a ratchet message is tried under: every contact's (or only those given) and
// then the waiting newcomers' (or not).
struct Scope {
  const std::set<std::string, std::less<>>* contacts = nullptr;  // every contact's when null
  bool newcomers = true;
  bool has(std::string_view id) const { return !contacts || contacts->count(id); }
};

// What items that fail may cost one synchronisation for each contact whose session recognises
// them, in chain steps (protocol/ratchet.hpp): the costliest single message, so that every
// message of a contact that has not failed yet is tried. What opens costs nothing here.
inline constexpr std::uint64_t kFailedWorkForContact =
    2 * std::uint64_t(ratchet::kMaxGap) + ratchet::kRatchetStepWork + ratchet::kAttemptWork;

// The items that opened here whose digests a pass remembers, so that a copy of one that comes
// again (its acknowledgement was lost, or the server stored it twice) is known and acknowledged
// however far its session has moved since: what one answer can bring and then some.
inline constexpr std::size_t kMaxOpened = 2048;

struct Pass {
  std::vector<Event> events;             // in the order in which the items were applied
  std::vector<std::vector<bool>> stays;  // by inbox and item, in the order given: on the server
  // The account differs from before the pass, beyond its record of what stays and its memo of
  // what opened.
  bool changed = false;

  // While it runs.
  std::uint64_t now = 0;
  std::map<std::string, std::uint64_t, std::less<>> failed_work;  // spent on failures, by contact
  // Contacts whose session opened something or was installed, with how often it moved.
  std::map<std::string, std::uint32_t, std::less<>> moves;
  bool newcomers_moved = false;  // a newcomer began to wait, or its session opened a text

  void moved(const std::string& id) { ++moves[id]; }
  void report(std::optional<Event> event) {
    if (event) events.push_back(std::move(*event));
  }
};

}  // namespace qm::account
