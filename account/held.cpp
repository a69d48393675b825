// The holding area: items taken off the server that may open here later, within the bounds of
// their reason's share, and tried again when something opened.
#include <algorithm>
#include <cstdint>

#include "account/account.hpp"
#include "account/receiving.hpp"

namespace qm::account {

using namespace receiving;

Account::Hold Account::hold(ByteView item, std::uint64_t now, Keep why) {
  if (item.size() > kMaxHeldItem) return Hold::Refused;
  // A copy fetched again (its acknowledgement was lost, or its sender repeats it) is held once.
  for (const HeldItem& h : held)
    if (std::equal(h.item.begin(), h.item.end(), item.begin(), item.end())) return Hold::Already;
  const auto same_reason = [&](const HeldItem& h) { return h.waiting == why.waiting; };
  const auto same_share = [&](const HeldItem& h) {
    return h.waiting == why.waiting && (why.waiting != Waiting::Keys || h.contact == why.contact);
  };
  const std::size_t share_limit = why.waiting == Waiting::Keys ? kMaxHeldForContact : kMaxHeld;
  for (;;) {
    std::size_t count = 1, bytes = item.size(), share = 1;
    for (const HeldItem& h : held) {
      if (!same_reason(h)) continue;
      ++count;
      bytes += h.item.size();
      share += same_share(h);
    }
    if (count <= kMaxHeld && bytes <= kMaxHeldBytes && share <= share_limit) break;
    // Room comes only from the oldest item of the same share, once it has had its day; what
    // waits with a newcomer keeps its place until the newcomer enters.
    const auto oldest = std::find_if(held.begin(), held.end(), same_share);
    if (why.waiting == Waiting::Room || oldest == held.end() || now < oldest->since + kHeldYoung)
      return Hold::Refused;
    held.erase(oldest);
  }
  held.push_back(HeldItem{Bytes(item.begin(), item.end()), now, why.tried ? 1u : 0u, why.waiting,
                          std::move(why.contact)});
  return Hold::Added;
}

void Account::retry_held(std::uint64_t now, Round& round, std::vector<Event>& events,
                         const std::vector<const Newcomer*>& newcomers) {
  if (!round.opened) return;
  const auto waits = [&](const std::string& id) {
    return std::any_of(newcomers.begin(), newcomers.end(),
                       [&](const Newcomer* n) { return n->contact == id; });
  };
  Left room;
  for (const HeldItem& h : held)
    if (h.waiting == Waiting::Room) room.add(h.item.size());
  std::vector<HeldItem> still;
  for (HeldItem& h : held) {
    if (h.waiting == Waiting::Room) {
      if (waits(h.contact) || is_first_message(h.item)) {
        still.push_back(std::move(h));
        continue;
      }
      // Its newcomer entered (its texts follow it there), or no longer waits: from now on it is
      // tried as any other item.
      h.waiting = Waiting::Session;
      h.contact.clear();
      round.changed = true;
    }
    if (h.waiting == Waiting::Session) {
      // A text of a newcomer that waits for room waits with it, costing neither tries nor age.
      const auto message = ratchet_of(h.item);
      const Newcomer* n = message ? newcomer_of(*message, newcomers) : nullptr;
      if (n && room.fits(h.item.size(), kMaxHeld, kMaxHeldBytes)) {
        room.add(h.item.size());
        h.waiting = Waiting::Room;
        h.contact = n->contact;
        round.changed = true;
        still.push_back(std::move(h));
        continue;
      }
    }
    std::optional<std::string_view> only;
    if (h.waiting == Waiting::Keys) only = h.contact;
    Outcome outcome = outcome_of(h.item, round, only);
    round.changed = true;
    if (acknowledged(outcome, events)) continue;
    Keep& kept = std::get<Keep>(outcome);
    if (kept.unopenable) continue;  // its session failed it: it never opens
    h.tries += kept.tried;
    h.waiting = kept.waiting;
    h.contact = std::move(kept.contact);
    if (h.tries >= kMaxHeldTries || (now > h.since && now - h.since > kMaxHeldAge)) continue;
    still.push_back(std::move(h));
  }
  held = std::move(still);
}

}  // namespace qm::account
