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
#include "account/kept.hpp"
#include "protocol/bytes.hpp"
#include "protocol/ratchet.hpp"

namespace qm::account {

// One inbox's items as a fetch gave them, in the server's order.
struct FetchedItem {
  std::uint64_t id = 0;  // the server's
  ByteView item;
};
struct FetchedInbox {
  inbox::InboxId inbox{};
  std::vector<FetchedItem> items;
};

// What one item's road makes of it: acknowledge it (with an event or none), or keep it on the
// server for the reason given.
struct Acknowledge {
  std::optional<Event> event;
};
struct Keep {
  Kept kept = Kept::Unrecognised;
  std::string contact;  // whose session recognised it, for all but Unrecognised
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

struct Pass {
  std::vector<Event> events;            // in the order in which the items were applied
  std::vector<std::vector<bool>> kept;  // by inbox and item, in the order given: left on the server
  bool changed = false;  // the account differs from before the pass, beyond its record of `kept`

  // While it runs.
  std::uint64_t now = 0;
  std::map<std::string, std::uint64_t, std::less<>> failed_work;  // spent on failures, by contact
  std::set<std::string, std::less<>> moved;  // contacts whose session opened or was installed
  bool newcomers_moved = false;  // a newcomer began to wait, or its session opened a text

  void report(std::optional<Event> event) {
    if (event) events.push_back(std::move(*event));
  }
};

}  // namespace qm::account
