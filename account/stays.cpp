// What stays on the mailbox server: the shares of what nothing recognises (in the fixed inbox,
// and in the daily ones) and of each accepted contact, and where the rest goes.
#include "account/stays.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "account/share.hpp"

namespace qm::account {

namespace {

// What this copy may open later: held here when the server is no place for it.
bool opens_later(const Claim& c) {
  return c.reason == Reason::Ahead || c.reason == Reason::Untried;
}

// The claims of one share, oldest first, of which the pinned ones and those not dropped stay.
struct Share {
  std::vector<Claim*> claims;
  std::size_t next = 0;  // the oldest that may still be dropped is at or after this
  std::size_t count = 0, bytes = 0;

  void add(Claim* c) {
    claims.push_back(c);
    ++count;
    bytes += c->size;
  }
  void sort() {
    std::sort(claims.begin(), claims.end(),
              [](const Claim* a, const Claim* b) { return a->order < b->order; });
  }
  // The oldest that an earlier round did not decide leaves: what this account may open later is
  // held here instead. Nothing to drop leaves the share as it is.
  void drop_oldest() {
    while (next < claims.size() && claims[next]->pinned) ++next;
    if (next == claims.size()) return;
    Claim* c = claims[next++];
    --count;
    bytes -= c->size;
    c->fate = opens_later(*c) ? Fate::Held : Fate::Leaves;
  }
  void bound(std::size_t max_items, std::size_t max_bytes) {
    sort();
    while ((count > max_items || bytes > max_bytes) && next < claims.size()) drop_oldest();
  }
};

}  // namespace

void share_out(std::span<Claim> claims) {
  Share strangers, daily;
  std::map<std::string, Share> parts;
  for (Claim& c : claims) {
    c.fate = Fate::Stays;
    if (c.size > kMaxWaitingItem) {  // no honest envelope is this large
      c.fate = Fate::Leaves;
      continue;
    }
    switch (c.reason) {
      case Reason::Unrecognised:
      case Reason::Later:
      case Reason::NoRoom:
        (c.fixed_inbox ? strangers : daily).add(&c);
        break;
      case Reason::Failed:
      case Reason::Ahead:
      case Reason::Untried:
        if (c.accepted) {
          parts[c.contact].add(&c);
          if (opens_later(c) && !c.asked_again) c.fate = Fate::StaysAndHeld;
        } else {
          c.fate = c.request && opens_later(c) ? Fate::Held : Fate::Leaves;
        }
        break;
    }
  }
  strangers.bound(kMaxStrangers, kMaxStrangersBytes);
  daily.bound(kMaxDaily, kMaxDailyBytes);
  std::vector<Share*> contacts;
  for (auto& [id, part] : parts) {
    part.bound(kMaxPart, kMaxPartBytes);
    contacts.push_back(&part);
  }
  if (!contacts.empty())
    trim_to_ceiling<Share>(
        contacts, kMaxParts, kMaxParts / contacts.size(), [](const Share& s) { return s.bytes; },
        [](Share& s) { s.drop_oldest(); });
}

}  // namespace qm::account
