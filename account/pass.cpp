// One synchronisation's items, in fetch order: what enters, opens, is held, waits for room, or is
// left on the server.
#include <algorithm>
#include <cstdint>

#include "account/account.hpp"
#include "account/receiving.hpp"
#include "protocol/kdf.hpp"

namespace qm::account {

using namespace receiving;

Pass Account::apply(std::span<const ByteView> items, std::uint64_t now, Memo& memo) {
  Round round;
  round.memo = &memo;
  Pass pass;
  pass.kept.assign(items.size(), false);

  // Newcomers that waited in the holding area arrived before anything fetched now.
  admit_waiting(round, pass.events);

  // The fetched items in order; what is kept waits for the end of the pass.
  struct Pending {
    std::size_t index;
    Keep keep;
    std::optional<ratchet::RatchetMessage> text;  // a ratchet message that nothing recognised
    bool done = false;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Outcome outcome = outcome_of(items[i], round);
    if (acknowledged(outcome, pass.events)) continue;
    pending.push_back(Pending{i, std::move(std::get<Keep>(outcome)), std::nullopt});
  }

  // A text that came ahead of its first message in this same pass opens under the session that
  // the first message installed, however full the holding area is.
  for (Pending& p : pending) {
    if (p.keep.waiting != Waiting::Session) continue;
    p.text = ratchet_of(items[p.index]);
    if (!p.text) continue;
    for (const std::string& id : round.installed) {
      Outcome outcome = incoming_ratchet(*p.text, round, id);
      if (acknowledged(outcome, pass.events)) {
        p.done = true;
        break;
      }
      if (Keep& kept = std::get<Keep>(outcome); kept.waiting == Waiting::Keys) {
        p.keep = std::move(kept);
        p.text.reset();
        break;
      }
    }
  }
  // A message too far ahead, or left untried, may open now that its contact's session moved on.
  for (bool again = true; again;) {
    again = false;
    for (Pending& p : pending) {
      if (p.done || p.keep.waiting != Waiting::Keys || p.keep.unopenable ||
          !round.advanced.count(p.keep.contact))
        continue;
      const auto message = ratchet_of(items[p.index]);
      Outcome outcome = incoming_ratchet(*message, round, p.keep.contact);
      if (acknowledged(outcome, pass.events))
        p.done = again = true;
      else
        p.keep = std::move(std::get<Keep>(outcome));
    }
  }
  std::erase_if(pending, [](const Pending& p) { return p.done; });
  const auto waits_for_room = [&](const Pending& p) {
    return p.keep.waiting == Waiting::Room && !p.text;
  };

  // Newcomers still waiting for room, oldest first: those held, then those fetched now, each
  // held while the holding area has room and left on the server while the bound of what waits
  // there allows. Only what comes after both is dropped, so no later stranger pushes one out.
  Left left_waiting;
  std::set<ItemDigest> still_waiting;
  std::map<std::string, std::size_t> texts_waiting;
  for (const HeldItem& h : held) {
    if (h.waiting != Waiting::Room) continue;
    if (is_first_message(h.item))
      still_waiting.insert(kdf::sha256(h.item));
    else
      ++texts_waiting[h.contact];
  }
  std::vector<ByteView> fetched_waiting;
  for (Pending& p : pending) {
    if (!waits_for_room(p)) continue;
    const ByteView item = items[p.index];
    const Hold held_now = hold(item, now, p.keep);
    if (held_now == Hold::Added) round.changed = true;
    if (held_now == Hold::Refused) {
      if (!left_waiting.take(item.size(), kMaxKeptBytes)) continue;  // dropped
      pass.kept[p.index] = true;
      fetched_waiting.push_back(item);
    }
    still_waiting.insert(kdf::sha256(item));
  }
  // Their sessions, worked out only where a text may be theirs.
  std::vector<const Newcomer*> newcomers;
  const bool may_be_theirs =
      std::any_of(pending.begin(), pending.end(), [](auto& p) { return p.text; }) ||
      (round.opened &&
       std::any_of(held.begin(), held.end(), [](auto& h) { return h.waiting != Waiting::Keys; }));
  if (may_be_theirs) {
    for (const HeldItem& h : held)
      if (h.waiting == Waiting::Room && is_first_message(h.item))
        if (const Newcomer* n = waiting_newcomer(h.item, round)) newcomers.push_back(n);
    for (const ByteView item : fetched_waiting)
      if (const Newcomer* n = waiting_newcomer(item, round)) newcomers.push_back(n);
  }

  // What nothing recognised may be a waiting newcomer's text; then it waits with it.
  for (Pending& p : pending)
    if (p.text)
      if (const Newcomer* n = newcomer_of(*p.text, newcomers))
        p.keep = Keep{Waiting::Room, n->contact, false};

  // Held items may open under what opened now.
  retry_held(now, round, pass.events, newcomers);

  // Waiting newcomers' texts, each newcomer's first before anyone's second, as many as a request
  // keeps: strangers that came earlier and sent more take no text of a later newcomer's place.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, Pending*>> waiting_texts;
  for (Pending& p : pending) {
    if (p.keep.waiting != Waiting::Room || waits_for_room(p)) continue;
    const auto n = std::find_if(newcomers.begin(), newcomers.end(),
                                [&](const Newcomer* w) { return w->contact == p.keep.contact; });
    if (n == newcomers.end()) continue;
    const std::size_t ordinal = ++texts_waiting[p.keep.contact];
    if (ordinal > kMaxRequestHistory) continue;
    waiting_texts.push_back({{ordinal, std::size_t(n - newcomers.begin())}, &p});
  }
  std::stable_sort(waiting_texts.begin(), waiting_texts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, p] : waiting_texts) {
    const ByteView item = items[p->index];
    const Hold held_now = hold(item, now, std::move(p->keep));
    if (held_now == Hold::Added) round.changed = true;
    if (held_now == Hold::Refused && left_waiting.take(item.size(), kMaxKeptBytes))
      pass.kept[p->index] = true;
  }

  // The rest waits: in the holding area, or on the server where that is sound.
  std::map<std::string, Left, std::less<>> left_by_contact;
  Left left_contacts;
  std::map<ItemDigest, std::string> failed;
  for (Pending& p : pending) {
    if (p.keep.waiting == Waiting::Room) continue;
    const ByteView item = items[p.index];
    Keep& keep = p.keep;
    if (keep.waiting == Waiting::Keys) {
      // An accepted contact's message that cannot open here stays for another copy of this
      // account, or for the keys before it, within its contact's share of what stays.
      const auto c = contacts.find(keep.contact);
      Left& own = left_by_contact[keep.contact];
      if (c != contacts.end() && c->second.status == ContactStatus::Accepted &&
          own.fits(item.size(), kMaxKeptForContact, kMaxKeptForContactBytes) &&
          left_contacts.take(item.size(), kMaxKeptBytes)) {
        own.add(item.size());
        pass.kept[p.index] = true;
        if (keep.unopenable) failed.emplace(keep.digest, keep.contact);
        continue;
      }
      if (keep.unopenable) continue;
    }
    if (hold(item, now, std::move(keep)) == Hold::Added) round.changed = true;
  }

  memo.failed = std::move(failed);
  std::erase_if(memo.newcomers, [&](const auto& n) { return !still_waiting.count(n.first); });
  pass.changed = round.changed;
  return pass;
}

}  // namespace qm::account
