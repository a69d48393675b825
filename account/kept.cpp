// What stays on the mailbox server: the shares of what nothing recognises and of each accepted
// contact, and where the rest goes.
#include "account/kept.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "account/held.hpp"
#include "account/share.hpp"

namespace qm::account {

namespace {

// The items of one share, oldest first, of which those from `first` on still stay.
struct Share {
  std::vector<Keeping*> items;
  std::size_t first = 0;
  std::size_t bytes = 0;

  void add(Keeping* k) {
    items.push_back(k);
    bytes += k->size;
  }
  void sort() {
    std::sort(items.begin(), items.end(),
              [](const Keeping* a, const Keeping* b) { return a->order < b->order; });
  }
  std::size_t count() const { return items.size() - first; }
  // The oldest leaves: what this account may open later is held here instead.
  void drop_oldest() {
    Keeping* k = items[first++];
    bytes -= k->size;
    k->fate = k->kept == Kept::Ahead || k->kept == Kept::Untried ? Fate::Held : Fate::Leaves;
  }
  void bound(std::size_t max_items, std::size_t max_bytes) {
    sort();
    while (count() > max_items || bytes > max_bytes) drop_oldest();
  }
  void stay() {
    for (std::size_t i = first; i < items.size(); ++i) items[i]->fate = Fate::Stays;
  }
};

}  // namespace

void share_out(std::span<Keeping> items) {
  Share unrecognised;
  std::map<std::string, Share> parts;
  for (Keeping& k : items) {
    k.fate = Fate::Leaves;
    if (k.size > kMaxWaitingItem) continue;  // no honest envelope is this large
    switch (k.kept) {
      case Kept::Unrecognised:
      case Kept::Later:
        if (k.asked_again)
          unrecognised.add(&k);
        else
          k.fate = Fate::Stays;
        break;
      case Kept::Failed:
        if (!k.accepted) break;
        if (k.asked_again)
          parts[k.contact].add(&k);
        else
          k.fate = Fate::Stays;
        break;
      case Kept::Ahead:
      case Kept::Untried:
        if (k.accepted && k.asked_again)
          parts[k.contact].add(&k);
        else if (k.accepted)
          k.fate = Fate::StaysHeld;
        else if (k.request)
          k.fate = Fate::Held;
        break;
      case Kept::Held:
        k.fate = Fate::Stays;
        break;
    }
  }
  unrecognised.bound(kMaxKeptUnrecognised, kMaxKeptUnrecognisedBytes);
  unrecognised.stay();
  std::vector<Share*> contacts;
  for (auto& [id, part] : parts) {
    part.bound(kMaxKeptForContact, kMaxKeptForContactBytes);
    contacts.push_back(&part);
  }
  if (!contacts.empty())
    trim_to_ceiling<Share>(
        contacts, kMaxKeptForContacts, kMaxKeptForContacts / contacts.size(),
        [](const Share& s) { return s.bytes; }, [](Share& s) { s.drop_oldest(); });
  for (Share* part : contacts) part->stay();
}

}  // namespace qm::account
