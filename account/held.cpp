// The holding area: items taken off the server that may still open here, within the bounds of
// their reason's share, and tried again when a session that may open them moved.
#include "account/held.hpp"

#include <algorithm>
#include <cstdint>

#include "account/account.hpp"

namespace qm::account {

Hold hold(std::vector<HeldItem>& held, ByteView item, std::uint64_t now, Waiting waiting,
          std::string contact, bool tried) {
  if (item.size() > kMaxWaitingItem) return Hold::Refused;
  // A copy fetched again (its acknowledgement was lost, or its sender repeats it) is held once.
  for (const HeldItem& h : held)
    if (std::equal(h.item.begin(), h.item.end(), item.begin(), item.end())) return Hold::Already;
  const auto same_reason = [&](const HeldItem& h) { return h.waiting == waiting; };
  const auto same_share = [&](const HeldItem& h) {
    return h.waiting == waiting && (waiting != Waiting::Keys || h.contact == contact);
  };
  const std::size_t share_limit = waiting == Waiting::Keys ? kMaxHeldForContact : kMaxHeld;
  for (;;) {
    std::size_t count = 1, bytes = item.size(), share = 1;
    for (const HeldItem& h : held) {
      if (!same_reason(h)) continue;
      ++count;
      bytes += h.item.size();
      share += same_share(h);
    }
    if (count <= kMaxHeld && bytes <= kMaxHeldBytes && share <= share_limit) break;
    // Room comes only from the oldest item of the same share, once it has had its day.
    const auto oldest = std::find_if(held.begin(), held.end(), same_share);
    if (oldest == held.end() || now < oldest->since + kHeldYoung) return Hold::Refused;
    held.erase(oldest);
  }
  held.push_back(
      HeldItem{Bytes(item.begin(), item.end()), now, tried ? 1u : 0u, waiting, std::move(contact)});
  return Hold::Added;
}

bool run_out(const HeldItem& h, std::uint64_t now) {
  return h.tries >= kMaxHeldTries || (now > h.since && now - h.since > kMaxHeldAge);
}

void Account::retry_held(Pass& pass, const std::set<std::string, std::less<>>& moved,
                         bool newcomers_moved, bool first_round) {
  std::vector<HeldItem> still;
  still.reserve(held.size());
  for (HeldItem& h : held) {
    const bool untried = first_round && h.tries == 0;
    std::set<std::string, std::less<>> its;
    Scope scope;  // every session, for what was never tried
    if (h.waiting == Waiting::Keys) {
      its.insert(h.contact);
      scope = Scope{&its, false};
      if (!untried && !moved.count(h.contact)) {
        still.push_back(std::move(h));
        continue;
      }
    } else if (!untried) {
      if (moved.empty() && !newcomers_moved) {
        still.push_back(std::move(h));
        continue;
      }
      scope = Scope{&moved, newcomers_moved};
    }
    Outcome outcome = road(h.item, pass, scope);
    if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) {
      pass.report(std::move(acknowledged->event));
      pass.changed = true;
      continue;
    }
    const Keep& kept = std::get<Keep>(outcome);
    // Its session failed it, or no longer recognises it: it never opens here.
    if (kept.kept == Kept::Failed ||
        (h.waiting == Waiting::Keys && kept.kept == Kept::Unrecognised)) {
      pass.changed = true;
      continue;
    }
    const HeldItem before{{}, h.since, h.tries, h.waiting, h.contact};
    if (kept.kept != Kept::Untried) ++h.tries;
    if (kept.kept == Kept::Ahead || kept.kept == Kept::Untried) {
      h.waiting = Waiting::Keys;
      h.contact = kept.contact;
    } else if (h.waiting == Waiting::Room) {
      h.waiting = Waiting::Session;
      h.contact.clear();
    }
    pass.changed = pass.changed || h.tries != before.tries || h.waiting != before.waiting ||
                   h.contact != before.contact;
    if (run_out(h, pass.now)) {
      pass.changed = true;
      continue;
    }
    still.push_back(std::move(h));
  }
  held = std::move(still);
}

}  // namespace qm::account
