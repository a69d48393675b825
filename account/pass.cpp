// One synchronisation as a short sequence of steps over one state: waiting newcomers enter, the
// fetched items take their roads (or what a record says they gave), what stays is tried again
// under the sessions that moved, and each item that stays is left on the server, held here or
// acknowledged.
#include "account/pass.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "account/account.hpp"
#include "protocol/clock.hpp"

namespace qm::account {

namespace {

// One fetched item while the pass works on it.
struct Taken {
  std::size_t inbox = 0, index = 0;
  FetchedItem fetched;
  std::uint64_t order = 0;
  std::optional<Keep> keep;  // absent once it is acknowledged
};

class Synchronisation {
 public:
  Synchronisation(Account& account, std::span<const FetchedInbox> inboxes, std::uint64_t now)
      : account_(account), inboxes_(inboxes) {
    pass_.now = now;
    for (const KeptItem& k : account.kept) next_order_ = std::max(next_order_, k.order + 1);
  }

  // Newcomers that waited arrived before anything fetched now.
  void enter_newcomers() { account_.enter_newcomers(pass_); }

  // Each item in fetch order: what the record of an item left on the server says it gave, or
  // else its road.
  void take_items() {
    pass_.kept.resize(inboxes_.size());
    for (std::size_t k = 0; k < inboxes_.size(); ++k) {
      pass_.kept[k].assign(inboxes_[k].items.size(), false);
      for (std::size_t i = 0; i < inboxes_[k].items.size(); ++i) {
        Taken t{k, i, inboxes_[k].items[i]};
        const KeptItem* known = recorded(inboxes_[k].inbox, t.fetched);
        t.order = known ? known->order : next_order_++;
        settle(t, known ? recall(*known, t.fetched.item) : account_.road(t.fetched.item, pass_));
        taken_.push_back(std::move(t));
      }
    }
  }

  // What stays, and what is held, under the sessions that moved in this pass, until nothing more
  // opens: a text ahead of the message that starts its chain, or of its first message.
  void try_again() {
    std::set<std::string, std::less<>> covered;
    for (bool first = true;; first = false) {
      std::set<std::string, std::less<>> moved;
      for (const std::string& id : pass_.moved)
        if (!covered.count(id)) moved.insert(id);
      covered.insert(moved.begin(), moved.end());
      const bool newcomers = std::exchange(pass_.newcomers_moved, false);
      const bool any = !moved.empty() || newcomers;
      if (!first && !any) return;
      account_.retry_held(pass_, moved, newcomers, first);
      if (!any) continue;
      for (Taken& t : taken_) {
        if (!t.keep) continue;
        std::set<std::string, std::less<>> its;
        Scope scope{&moved, newcomers};
        if (t.keep->kept == Kept::Ahead || t.keep->kept == Kept::Untried) {
          if (!moved.count(t.keep->contact)) continue;
          its.insert(t.keep->contact);
          scope = Scope{&its, false};
        } else if (t.keep->kept != Kept::Unrecognised) {
          continue;
        }
        settle(t, account_.road(t.fetched.item, pass_, scope));
      }
    }
  }

  // Where what is kept ends up, and the record of what stays on the server.
  void share_out() {
    std::vector<Keeping> keeping;
    std::vector<Taken*> of;
    for (Taken& t : taken_) {
      if (!t.keep) continue;
      const auto c = account_.contacts.find(t.keep->contact);
      const ContactStatus status =
          c == account_.contacts.end() ? ContactStatus::Blocked : c->second.status;
      keeping.push_back(Keeping{t.fetched.item.size(), t.order, t.keep->kept, t.keep->contact,
                                asked_again(inboxes_[t.inbox].inbox),
                                status == ContactStatus::Accepted,
                                status == ContactStatus::Request});
      of.push_back(&t);
    }
    account::share_out(keeping);
    std::vector<KeptItem> record;
    for (std::size_t j = 0; j < keeping.size(); ++j) {
      const Taken& t = *of[j];
      const Keeping& k = keeping[j];
      if (k.fate == Fate::Held || k.fate == Fate::StaysHeld)
        if (hold(account_.held, t.fetched.item, pass_.now, Waiting::Keys, k.contact,
                 k.kept != Kept::Untried) == Hold::Added)
          pass_.changed = true;
      if (k.fate != Fate::Stays && k.fate != Fate::StaysHeld) continue;
      pass_.kept[t.inbox][t.index] = true;
      record.push_back(KeptItem{inboxes_[t.inbox].inbox, t.fetched.id, t.fetched.item.size(),
                                k.fate == Fate::StaysHeld ? Kept::Held : k.kept, k.contact,
                                t.order});
    }
    std::sort(record.begin(), record.end());
    account_.kept = std::move(record);
  }

  Pass done() { return std::move(pass_); }

 private:
  // This account fetches these inboxes at every later pass; earlier days' only for a while.
  // Worked out only when something stays: each is a key derivation.
  bool asked_again(const inbox::InboxId& id) {
    if (!asked_again_) {
      const std::uint64_t today = pass_.now / clock::kSecondsPerDay;
      const inbox::Seed& seed = account_.identity.inbox_seed;
      asked_again_ = {
          inbox::inbox_id(inbox::InboxKey::fixed(account_.prekeys.inbox_seed).public_key()),
          inbox::inbox_id(inbox::InboxKey::blinded(seed, today).public_key()),
          inbox::inbox_id(inbox::InboxKey::blinded(seed, today + 1).public_key())};
    }
    return std::find(asked_again_->begin(), asked_again_->end(), id) != asked_again_->end();
  }

  // The record of an item that an earlier pass left on the server, if it is this one.
  const KeptItem* recorded(const inbox::InboxId& inbox, const FetchedItem& item) const {
    KeptItem probe;
    probe.inbox = inbox;
    probe.id = item.id;
    const auto at = std::lower_bound(account_.kept.begin(), account_.kept.end(), probe);
    if (at == account_.kept.end() || at->inbox != inbox || at->id != item.id ||
        at->size != item.item.size())
      return nullptr;
    return &*at;
  }

  // What an item left on the server gave, without working it out again: nothing that it needs
  // has changed since, but for the work that an untried one waited for.
  Outcome recall(const KeptItem& known, ByteView item) {
    if (known.kept != Kept::Untried) return Keep{known.kept, known.contact};
    const std::set<std::string, std::less<>> its{known.contact};
    return account_.road(item, pass_, Scope{&its, false});
  }

  void settle(Taken& t, Outcome outcome) {
    if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) {
      pass_.report(std::move(acknowledged->event));
      t.keep.reset();
      return;
    }
    t.keep = std::move(std::get<Keep>(outcome));
  }

  Account& account_;
  std::span<const FetchedInbox> inboxes_;
  Pass pass_;
  std::optional<std::array<inbox::InboxId, 3>> asked_again_;
  std::uint64_t next_order_ = 1;
  std::vector<Taken> taken_;
};

}  // namespace

Pass Account::apply(std::span<const FetchedInbox> inboxes, std::uint64_t now) {
  Synchronisation pass(*this, inboxes, now);
  pass.enter_newcomers();
  pass.take_items();
  pass.try_again();
  pass.share_out();
  return pass.done();
}

}  // namespace qm::account
