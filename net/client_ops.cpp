// Sending, synchronisation, invites and contacts of the open account.
#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "account/inbox.hpp"
#include "net/client.hpp"
#include "net/client_detail.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"

namespace qm::client {

namespace {
constexpr std::uint64_t kInviteCheckEvery = 600;  // seconds between handed-out publications
}  // namespace

// ---- sending ---------------------------------------------------------------------------------

std::optional<Error> Outgoing::deliver() const {
  for (const account::Delivery& d : deliveries) {
    auto put = mailbox.put(d.inbox, d.envelope);
    if (!put.ok()) return Error(put.error());
  }
  return std::nullopt;
}

Result<Outgoing> Client::ready(std::string_view contact, std::optional<account::Message> message,
                               std::vector<account::Delivery> deliveries) {
  // The ratchet state that made these envelopes is on disk before any of them leaves.
  QM_CLIENT_TRY(save());
  return Outgoing{mailbox_, std::string(contact), std::move(deliveries), std::move(message)};
}

Result<Outgoing> Client::send_prepare(std::string_view contact, std::string_view text) {
  QM_CLIENT_TRY_ASSIGN(account::Prepared p, account_.prepare_text(contact, text));
  return ready(contact, std::move(p.message), std::move(p.deliveries));
}

Result<Outgoing> Client::send_file_prepare(std::string_view contact,
                                           const file::FilePointer& pointer) {
  QM_CLIENT_TRY_ASSIGN(account::Prepared p, account_.prepare_file(contact, pointer));
  return ready(contact, std::move(p.message), std::move(p.deliveries));
}

Result<Outgoing> Client::call_prepare(std::string_view contact, const call::Call& step) {
  QM_CLIENT_TRY_ASSIGN(account::PreparedCall p, account_.prepare_call(contact, step));
  return ready(contact, std::move(p.message), std::move(p.deliveries));
}

Result<std::optional<account::Message>> Client::finish(Outgoing outgoing) {
  if (!outgoing.message) return std::optional<account::Message>{};
  QM_CLIENT_TRY(account_.record_sent(outgoing.contact, *outgoing.message));
  QM_CLIENT_TRY(save());
  return std::move(outgoing.message);
}

Result<account::Message> Client::send_finish(Outgoing outgoing) {
  QM_CLIENT_TRY_ASSIGN(std::optional<account::Message> message, finish(std::move(outgoing)));
  if (!message) return Error::text("nothing to add");
  return std::move(*message);
}

Status Client::call_finish(Outgoing outgoing) {
  QM_CLIENT_TRY(finish(std::move(outgoing)));
  return {};
}

// ---- synchronisation -----------------------------------------------------------------------

SyncPlan Client::sync_plan() const {
  const std::uint64_t now = clock::now_unix();
  return SyncPlan{mailbox_,
                  inbox::sync_keys(account_.prekeys.inbox_seed, account_.identity.inbox_seed,
                                   account_.synced_day, now),
                  now};
}

Listed Listed::of(std::vector<mailbox::Item> items, bool full) {
  Listed listed{std::move(items), {}, full};
  listed.digests.reserve(listed.items.size());
  for (const mailbox::Item& item : listed.items) listed.digests.push_back(kdf::sha256(item.blob));
  return listed;
}

Result<Fetched> SyncPlan::fetch() const {
  struct Slot {
    std::optional<mailbox::Result<Listed>> result;
    bool abnormal = false;
  };
  std::vector<Slot> slots(keys.size());
  std::vector<std::thread> threads;
  threads.reserve(keys.size());
  bool started = true;
  for (std::size_t i = 0; i < keys.size() && started; ++i) {
    try {
      threads.emplace_back([this, &slots, i] {
        // Nothing leaves the thread as an exception: running out of memory is this fetch's
        // error, anything else ends the operation once every thread is joined.
        try {
          auto listing = mailbox.fetch(keys[i]);
          if (listing.ok())
            slots[i].result.emplace(Listed::of(std::move(listing->items), listing->full));
          else
            slots[i].result.emplace(listing.error());
        } catch (const std::bad_alloc&) {
          slots[i].result.emplace(mailbox::TransportError::out_of_memory());
        } catch (...) {
          slots[i].abnormal = true;
        }
      });
    } catch (const std::system_error&) {
      started = false;
    }
  }
  for (std::thread& t : threads) t.join();
  if (!started) error::fatal("fetch thread");
  for (const Slot& s : slots)
    if (s.abnormal) error::fatal("fetch thread");

  Fetched fetched;
  fetched.reserve(slots.size());
  for (Slot& s : slots) {
    if (!s.result->ok()) return Error(s.result->error());
    fetched.push_back(std::move(*s.result).value());
  }
  return fetched;
}

Result<Applied> Client::sync_apply(const SyncPlan& plan, const Fetched& fetched) {
  Applied applied;
  for (const inbox::InboxKey& key : plan.keys) applied.acks.push_back(Ack{key, {}});
  // Another server's ids and items say nothing of this one's: a pass whose mailbox changed while
  // it ran applies, records and acknowledges nothing.
  if (plan.mailbox.base() != mailbox_.base()) return applied;
  const std::size_t keys = std::min(fetched.size(), plan.keys.size());
  std::vector<account::FetchedInbox> inboxes(keys);
  for (std::size_t k = 0; k < keys; ++k) {
    inboxes[k].inbox = inbox::inbox_id(plan.keys[k].public_key());
    const Listed& listed = fetched[k];
    for (std::size_t i = 0; i < listed.items.size() && i < listed.digests.size(); ++i)
      inboxes[k].items.push_back({listed.items[i].id, listed.items[i].blob, listed.digests[i]});
  }
  account::Pass pass = account_.apply(
      inboxes, plan.now, plan.round == 0 ? account::Round::Whole : account::Round::Again);
  // What the account keeps stays on the server for a later pass or another copy of the account;
  // everything else leaves it.
  for (std::size_t k = 0; k < keys; ++k) {
    for (std::size_t i = 0; i < inboxes[k].items.size(); ++i)
      if (!pass.stays[k][i]) applied.acks[k].ids.push_back(inboxes[k].items[i].id);
    if (fetched[k].full && !applied.acks[k].ids.empty()) applied.again.push_back(k);
  }
  applied.events = std::move(pass.events);
  const std::uint64_t day = plan.now / clock::kSecondsPerDay;
  const bool new_day = account_.synced_day != day;
  account_.synced_day = day;
  // The events of a pass whose save failed come first. Their items come again, unacknowledged,
  // but the account in memory has seen them and gives no event for them a second time.
  applied.events.insert(applied.events.begin(), std::make_move_iterator(unanswered_.begin()),
                        std::make_move_iterator(unanswered_.end()));
  unanswered_.clear();
  // Everything acknowledged is in the saved file before its acknowledgement goes out, and every
  // event answered is about what the file holds. A pass that changed nothing (junk, copies,
  // what stays on the server) saves nothing: the file already holds what its acks rely on.
  if (new_day || pass.changed || !applied.events.empty() || unsaved_) {
    if (Status done = save(); !done.ok()) {
      unanswered_ = std::move(applied.events);
      unsaved_ = true;
      return Error(done.error());
    }
    unsaved_ = false;
  }
  // What failed to be acknowledged before goes out with this pass, but for what it keeps.
  for (Ack& before : std::exchange(unacknowledged_, {})) {
    const auto in_plan = std::find_if(applied.acks.begin(), applied.acks.end(), [&](const Ack& a) {
      return a.key.public_key() == before.key.public_key();
    });
    const std::size_t k = static_cast<std::size_t>(in_plan - applied.acks.begin());
    std::set<std::uint64_t> skip;
    if (k < keys)
      for (std::size_t i = 0; i < inboxes[k].items.size(); ++i) skip.insert(inboxes[k].items[i].id);
    Ack& into =
        in_plan == applied.acks.end() ? applied.acks.emplace_back(Ack{before.key, {}}) : *in_plan;
    for (std::uint64_t id : before.ids)
      if (!skip.count(id)) into.ids.push_back(id);
  }
  return applied;
}

void Client::unacknowledged(const SyncPlan& plan, Acks failed) {
  if (plan.mailbox.base() != mailbox_.base()) return;
  for (Ack& f : failed) {
    auto at = std::find_if(unacknowledged_.begin(), unacknowledged_.end(),
                           [&](const Ack& a) { return a.key.public_key() == f.key.public_key(); });
    if (at == unacknowledged_.end()) at = unacknowledged_.insert(at, Ack{f.key, {}});
    std::set<std::uint64_t> have(at->ids.begin(), at->ids.end());
    for (std::uint64_t id : f.ids)
      if (have.insert(id).second) at->ids.push_back(id);
    if (at->ids.size() > kMaxUnacknowledged)
      at->ids.erase(at->ids.begin(),
                    at->ids.end() - static_cast<std::ptrdiff_t>(kMaxUnacknowledged));
  }
}

Acks SyncPlan::ack(const Acks& acks) const {
  Acks failed;
  for (const Ack& a : acks)
    if (!a.ids.empty() && !mailbox.ack(a.key, a.ids).ok()) failed.push_back(a);
  return failed;
}

std::optional<SyncPlan> SyncPlan::again(const Applied& applied) const {
  if (applied.again.empty() || round + 1 >= kMaxFetchRounds) return std::nullopt;
  SyncPlan next{mailbox, {}, now, round + 1};
  for (std::size_t k : applied.again)
    if (k < keys.size()) next.keys.push_back(keys[k]);
  return next;
}

// ---- invites -------------------------------------------------------------------------------

mailbox::Result<void> publish(const mailbox::Mailbox& mailbox, const account::Publish& record) {
  std::optional<ByteView> fallback;
  if (record.fallback) fallback = ByteView(*record.fallback);
  return mailbox.publish(record.directory_key, record.write_key.bytes, fallback, record.one_time);
}

std::optional<account::Publish> Client::invite_due() {
  const std::uint64_t now = clock::now_unix();
  if (now < last_invite_check_ + kInviteCheckEvery) return std::nullopt;
  std::optional<account::Publish> due = account_.invite_refresh(now);
  if (due) last_invite_check_ = now;
  return due;
}

Status Client::invite_refreshed() {
  if (account_.invite) account_.invite->published_at = clock::now_unix();
  return save_published();
}

Status Client::save_published() {
  // The published bundles name prekeys that only this save keeps: until one succeeds, every
  // synchronisation tries again.
  Status saved = save();
  if (!saved.ok()) unsaved_ = true;
  return saved;
}

Result<invite::InviteCode> Client::invite() {
  const std::uint64_t now = clock::now_unix();
  std::optional<account::Publish> due = account_.invite_publish(now);
  if (due) {
    // On failure the new invite and prekeys stay in memory and reach the disk with the next save.
    QM_CLIENT_TRY(publish(mailbox_, *due));
    if (account_.invite) account_.invite->published_at = now;
    QM_CLIENT_TRY(save_published());
  }
  return account_.invite_code();
}

Result<invite::InviteCode> Client::new_invite() {
  if (std::optional<account::Publish> revoked = account_.revoke_invite())
    (void)publish(mailbox_, *revoked);  // a stale directory expires on its own
  return invite();
}

Result<std::string> Client::verify_code() {
  QM_CLIENT_TRY(invite());
  return account_.verify_code(clock::now_unix());
}

Result<std::string> Client::add_contact(std::string_view code, std::optional<std::string> name) {
  QM_CLIENT_TRY_ASSIGN(const invite::InviteCode parsed, invite::InviteCode::parse(code));
  // The code's own server serves this one request; later messages go through our own.
  const mailbox::Mailbox transport =
      parsed.mailbox ? mailbox::Mailbox(*parsed.mailbox, agent_) : mailbox_;
  QM_CLIENT_TRY_ASSIGN(const std::optional<Bytes> bundle,
                       transport.get_bundle(parsed.directory_key()));
  if (!bundle) return Error::text("that invite has expired or been replaced; ask for a new one");
  QM_CLIENT_TRY_ASSIGN(std::string id, account_.add_contact(parsed, *bundle, std::move(name)));
  QM_CLIENT_TRY(save());
  return id;
}

Result<std::string> Client::scan_verify(std::string_view code) {
  QM_CLIENT_TRY_ASSIGN(const account::ScanOutcome outcome,
                       account_.scan_verify(code, clock::now_unix()));
  std::string id;
  if (const auto* known = std::get_if<account::ScanVerified>(&outcome)) {
    id = known->contact;
  } else {
    const auto& fetch = std::get<account::ScanFetch>(outcome);
    QM_CLIENT_TRY_ASSIGN(const std::optional<Bytes> bundle,
                         mailbox_.get_bundle(fetch.directory_key));
    if (!bundle) return Error::text("could not fetch their keys; are you both online?");
    QM_CLIENT_TRY_ASSIGN(id, account_.scan_verify_bundle(code, *bundle));
  }
  QM_CLIENT_TRY(save());
  return id;
}

}  // namespace qm::client
