// The holding area: items taken off the server that may still open here, within the bounds of
// their reason's share.
#include "account/held.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>

namespace qm::account {

namespace {

struct Tally {
  std::size_t count = 0, bytes = 0;
  void add(const HeldItem& h) {
    ++count;
    bytes += h.item.size();
  }
};

constexpr std::size_t kFits = SIZE_MAX;

// The item that must give way so that the newest one, the last, may stay, of those not `gone`
// yet: the oldest of its share, or of the contact that holds most beyond its share of the
// contacts' ceiling; the newest itself when no other may; kFits when the bounds hold.
std::size_t give_way(const std::vector<HeldItem>& held, const std::vector<bool>& gone) {
  const HeldItem& added = held.back();
  const auto oldest = [&](auto of) {
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!gone[i] && of(held[i])) return i;
    return held.size() - 1;
  };
  const auto each = [&](auto visit) {
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!gone[i]) visit(held[i]);
  };
  if (added.waiting != Waiting::Keys) {
    Tally reason;
    each([&](const HeldItem& h) {
      if (h.waiting == added.waiting) reason.add(h);
    });
    if (reason.count <= kMaxHeld && reason.bytes <= kMaxHeldBytes) return kFits;
    return oldest([&](const HeldItem& h) { return h.waiting == added.waiting; });
  }
  std::map<std::string_view, Tally> contacts;
  Tally all;
  each([&](const HeldItem& h) {
    if (h.waiting != Waiting::Keys) return;
    contacts[h.contact].add(h);
    all.add(h);
  });
  const Tally& own = contacts[added.contact];
  if (own.count > kMaxHeldForContact || own.bytes > kMaxHeldForContactBytes)
    return oldest([&](const HeldItem& h) {
      return h.waiting == Waiting::Keys && h.contact == added.contact;
    });
  const bool by_bytes = all.bytes > kMaxHeldForContactsBytes;
  if (!by_bytes && all.count <= kMaxHeldForContacts) return kFits;
  const auto weight = [&](const Tally& t) { return by_bytes ? t.bytes : t.count; };
  const auto most = std::max_element(
      contacts.begin(), contacts.end(),
      [&](const auto& a, const auto& b) { return weight(a.second) < weight(b.second); });
  const std::size_t share =
      (by_bytes ? kMaxHeldForContactsBytes : kMaxHeldForContacts) / contacts.size();
  if (weight(most->second) <= share) return held.size() - 1;
  return oldest(
      [&](const HeldItem& h) { return h.waiting == Waiting::Keys && h.contact == most->first; });
}

}  // namespace

Hold hold(std::vector<HeldItem>& held, ByteView item, std::uint64_t now, Waiting waiting,
          std::string contact, bool tried) {
  if (item.size() > kMaxWaitingItem) return Hold::Refused;
  // A copy fetched again (its acknowledgement was lost, or its sender repeats it) is held once.
  for (const HeldItem& h : held)
    if (std::equal(h.item.begin(), h.item.end(), item.begin(), item.end())) return Hold::Already;
  held.push_back(
      HeldItem{Bytes(item.begin(), item.end()), now, tried ? 1u : 0u, waiting, std::move(contact)});
  // What gives way goes only once the new item is known to fit.
  std::vector<bool> gone(held.size(), false);
  for (std::size_t victim; (victim = give_way(held, gone)) != kFits;) {
    // Room comes only from an older item, once it has had its day.
    if (victim == held.size() - 1 || now < held[victim].since + kHeldYoung) {
      held.pop_back();
      return Hold::Refused;
    }
    gone[victim] = true;
  }
  std::size_t i = 0;
  std::erase_if(held, [&](const HeldItem&) { return gone[i++]; });
  return Hold::Added;
}

bool run_out(const HeldItem& h, std::uint64_t now) {
  return h.tries >= kMaxHeldTries || (now > h.since && now - h.since > kMaxHeldAge);
}

}  // namespace qm::account
