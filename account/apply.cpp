// One synchronisation as a short sequence of steps over one state: waiting newcomers enter, the
// fetched items take their roads (or what a record says they gave, or what the memo of what
// opened here says), what stays and what is held is tried again under the sessions that moved,
// and each item that stays is left on the server, held here or acknowledged.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"

namespace qm::account {

namespace {

using Contacts = std::set<std::string, std::less<>>;

// One fetched item while the pass works on it.
struct Taken {
  std::size_t inbox = 0, index = 0;
  FetchedItem fetched;
  std::uint64_t order = 0;
  std::optional<Keep> keep;  // absent once it is acknowledged
};

bool opens_later(const Keep& k) {
  return k.reason == Reason::Ahead || k.reason == Reason::Untried;
}

class Synchronisation {
 public:
  Synchronisation(Account& account, std::span<const FetchedInbox> inboxes, std::uint64_t now,
                  Round round)
      : account_(account),
        inboxes_(inboxes),
        round_(round),
        opened_(account.opened.begin(), account.opened.end()) {
    pass_.now = now;
    for (const Recorded& r : account.recorded) next_order_ = std::max(next_order_, r.order + 1);
  }

  // Newcomers that waited arrived before anything fetched now.
  void enter_newcomers() { account_.enter_newcomers(pass_); }

  // Each item in fetch order: a copy of what opened here is acknowledged; what the record of an
  // item left on the server says it gave stands; anything else takes its road.
  void take_items() {
    pass_.stays.resize(inboxes_.size());
    for (std::size_t k = 0; k < inboxes_.size(); ++k) {
      pass_.stays[k].assign(inboxes_[k].items.size(), false);
      for (std::size_t i = 0; i < inboxes_[k].items.size(); ++i) {
        Taken t{k, i, inboxes_[k].items[i]};
        if (opened_.count(t.fetched.digest)) continue;
        const Recorded* known = recorded(inboxes_[k].inbox, t.fetched);
        t.order = known ? known->order : next_order_++;
        settle(t, known ? recall(*known, t.fetched.item) : account_.road(t.fetched.item, pass_));
        taken_.push_back(std::move(t));
      }
    }
  }

  // What stays, and what is held, under the sessions that moved since they were last tried,
  // until nothing more opens: a text ahead of the message that starts its chain, or of its first
  // message, or two chain steps ahead of its session.
  void try_again() {
    std::map<std::string, std::uint32_t, std::less<>> tried;  // each contact's moves, when tried
    for (bool first = true;; first = false) {
      Contacts moved;
      for (const auto& [id, moves] : pass_.moves)
        if (std::exchange(tried[id], moves) != moves) moved.insert(id);
      const bool newcomers = std::exchange(pass_.newcomers_moved, false);
      const bool any = !moved.empty() || newcomers;
      if (!first && !any) return;
      retry_held(moved, newcomers, first);
      if (!any) continue;
      for (Taken& t : taken_) {
        if (!t.keep) continue;
        Contacts its;
        Scope scope{&moved, newcomers};
        if (opens_later(*t.keep)) {
          if (!moved.count(t.keep->contact)) continue;
          its.insert(t.keep->contact);
          scope = Scope{&its, false};
        } else if (t.keep->reason != Reason::Unrecognised) {
          continue;
        }
        settle(t, account_.road(t.fetched.item, pass_, scope));
      }
    }
  }

  // Where what is kept ends up, and the record of what stays on the server. In a round that
  // fetched some inboxes again, what the record says stays in the others stands and counts.
  void share_out() {
    std::vector<Claim> claims;
    std::vector<Taken*> of;
    for (Taken& t : taken_) {
      if (!t.keep) continue;
      claims.push_back(claim(inboxes_[t.inbox].inbox, t.fetched.item.size(), t.order, *t.keep));
      of.push_back(&t);
    }
    std::vector<Recorded> record;
    if (round_ == Round::Again)
      for (const Recorded& r : account_.recorded) {
        if (fetched_now(r.inbox)) continue;
        record.push_back(r);
        claims.push_back(claim(r.inbox, r.size, r.order, Keep{r.reason, r.contact}));
        claims.back().pinned = true;
      }
    account::share_out(claims);
    for (std::size_t j = 0; j < of.size(); ++j) {
      const Taken& t = *of[j];
      const Claim& c = claims[j];
      if (c.fate == Fate::Held || c.fate == Fate::StaysAndHeld) {
        const Hold held = hold(account_.held, t.fetched.item, pass_.now, Waiting::Keys, c.contact,
                               c.reason != Reason::Untried);
        if (held == Hold::Added) pass_.changed = true;
        // Held here alone, or refused where neither its part nor the holding area has room: a
        // contact that sends far more than an honest one would.
        if (c.fate == Fate::Held) continue;
      } else if (c.fate == Fate::Leaves) {
        continue;
      }
      pass_.stays[t.inbox][t.index] = true;
      record.push_back(Recorded{inboxes_[t.inbox].inbox, t.fetched.id, t.fetched.item.size(),
                                t.fetched.digest, c.reason, c.contact, t.order});
    }
    std::sort(record.begin(), record.end());
    account_.recorded = std::move(record);
    auto& memo = account_.opened;
    if (memo.size() > kMaxOpened)
      memo.erase(memo.begin(),
                 memo.begin() + static_cast<std::ptrdiff_t>(memo.size() - kMaxOpened));
  }

  Pass done() { return std::move(pass_); }

 private:
  // Held items tried again: those left untried (on the pass's first round), and those that a
  // session that moved may open now.
  void retry_held(const Contacts& moved, bool newcomers_moved, bool first_round) {
    std::vector<HeldItem> still;
    still.reserve(account_.held.size());
    for (HeldItem& h : account_.held) {
      const bool untried = first_round && h.tries == 0;
      Contacts its;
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
      Outcome outcome = account_.road(h.item, pass_, scope);
      if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) {
        if (acknowledged->opened) remember(kdf::sha256(h.item));
        pass_.report(std::move(acknowledged->event));
        pass_.changed = true;
        continue;
      }
      const Keep& kept = std::get<Keep>(outcome);
      // Its session failed it, or no longer recognises it: it never opens here.
      if (kept.reason == Reason::Failed ||
          (h.waiting == Waiting::Keys && kept.reason == Reason::Unrecognised)) {
        pass_.changed = true;
        continue;
      }
      const HeldItem before{{}, h.since, h.tries, h.waiting, h.contact};
      if (kept.reason != Reason::Untried) ++h.tries;
      if (opens_later(kept)) {
        h.waiting = Waiting::Keys;
        h.contact = kept.contact;
      } else if (h.waiting == Waiting::Room) {
        h.waiting = Waiting::Session;
        h.contact.clear();
      }
      pass_.changed = pass_.changed || h.tries != before.tries || h.waiting != before.waiting ||
                      h.contact != before.contact;
      if (run_out(h, pass_.now)) {
        pass_.changed = true;
        continue;
      }
      still.push_back(std::move(h));
    }
    account_.held = std::move(still);
  }

  Claim claim(const inbox::InboxId& inbox, std::uint64_t size, std::uint64_t order,
              const Keep& keep) {
    const auto c = account_.contacts.find(keep.contact);
    const ContactStatus status =
        c == account_.contacts.end() ? ContactStatus::Blocked : c->second.status;
    Claim claim;
    claim.size = size;
    claim.order = order;
    claim.reason = keep.reason;
    claim.contact = keep.contact;
    claim.fixed_inbox = inbox == own_inboxes()[0];
    claim.asked_again =
        std::find(own_inboxes().begin(), own_inboxes().end(), inbox) != own_inboxes().end();
    claim.accepted = status == ContactStatus::Accepted;
    claim.request = status == ContactStatus::Request;
    return claim;
  }

  // The inboxes this account fetches at every later pass: the fixed one, today's and tomorrow's;
  // earlier days' only for a while. Worked out only when something stays: each is a key
  // derivation.
  const std::array<inbox::InboxId, 3>& own_inboxes() {
    if (!own_inboxes_) {
      const std::uint64_t today = pass_.now / clock::kSecondsPerDay;
      const inbox::Seed& seed = account_.identity.inbox_seed;
      own_inboxes_ = {
          inbox::inbox_id(inbox::InboxKey::fixed(account_.prekeys.inbox_seed).public_key()),
          inbox::inbox_id(inbox::InboxKey::blinded(seed, today).public_key()),
          inbox::inbox_id(inbox::InboxKey::blinded(seed, today + 1).public_key())};
    }
    return *own_inboxes_;
  }

  bool fetched_now(const inbox::InboxId& id) const {
    return std::any_of(inboxes_.begin(), inboxes_.end(),
                       [&](const FetchedInbox& f) { return f.inbox == id; });
  }

  // The record of an item that an earlier pass left on the server, if it is this one: the same
  // id in the same inbox, and the same bytes.
  const Recorded* recorded(const inbox::InboxId& inbox, const FetchedItem& item) const {
    Recorded probe;
    probe.inbox = inbox;
    probe.id = item.id;
    const auto& record = account_.recorded;
    const auto at = std::lower_bound(record.begin(), record.end(), probe);
    if (at == record.end() || at->inbox != inbox || at->id != item.id ||
        at->size != item.item.size() || at->digest != item.digest)
      return nullptr;
    return &*at;
  }

  // What an item left on the server gave, without working it out again: nothing that it needs
  // has changed since, but for the work that an untried one waited for, and the room that a
  // first message waited for.
  Outcome recall(const Recorded& known, ByteView item) {
    if (known.reason == Reason::Untried) {
      const Contacts its{known.contact};
      return account_.road(item, pass_, Scope{&its, false});
    }
    if (known.reason == Reason::NoRoom &&
        (account_.contacts.count(known.contact) || !account_.requests_full() ||
         !queue_full(account_.newcomers)))
      return account_.road(item, pass_);
    return Keep{known.reason, known.contact};
  }

  void settle(Taken& t, Outcome outcome) {
    if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) {
      if (acknowledged->opened) remember(t.fetched.digest);
      pass_.report(std::move(acknowledged->event));
      t.keep.reset();
      return;
    }
    t.keep = std::move(std::get<Keep>(outcome));
  }

  void remember(const kdf::Digest& digest) {
    if (opened_.insert(digest).second) account_.opened.push_back(digest);
  }

  Account& account_;
  std::span<const FetchedInbox> inboxes_;
  Round round_;
  Pass pass_;
  std::set<kdf::Digest> opened_;
  std::optional<std::array<inbox::InboxId, 3>> own_inboxes_;
  std::uint64_t next_order_ = 1;
  std::vector<Taken> taken_;
};

}  // namespace

Pass Account::apply(std::span<const FetchedInbox> inboxes, std::uint64_t now, Round round) {
  Synchronisation pass(*this, inboxes, now, round);
  pass.enter_newcomers();
  pass.take_items();
  pass.try_again();
  pass.share_out();
  return pass.done();
}

void Account::enter_newcomers(Pass& pass) {
  std::vector<Newcomer> waiting = std::move(newcomers);
  newcomers.clear();
  for (Newcomer& n : waiting) {
    if (!contacts.count(n.contact) && requests_full()) {
      newcomers.push_back(std::move(n));
      continue;
    }
    // Its first message, then what its texts brought, as they came.
    const ByteView first = n.contents.empty() ? ByteView{} : ByteView(n.contents.front());
    pass.report(take_first(n.contact, n.sender, std::move(n.session), first, pass).event);
    for (std::size_t i = 1; i < n.contents.size(); ++i)
      pass.report(deliver(n.contact, n.contents[i]));
  }
}

}  // namespace qm::account
