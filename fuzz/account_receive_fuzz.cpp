// Synchronisations of an account whose requests are full but for one, fed passes of items built
// from the input: what an accepted contact and two strangers really send (mangled, repeated or
// reordered at will) among arbitrary bytes, with blocks between the passes and the clock moving
// on, in an inbox asked for at every pass and in one no longer asked for. Every outcome is a
// value, never a crash; a pass that says it changed nothing leaves the account as it was but for
// its record of what stays; that record names what stays; what is held, what waits, what stays
// on the server and what requests keep stay within their bounds.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "account/inbox.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace {

using namespace qm;
using account::Account;

std::string id_of(const Account& a) {
  return text::hex(a.identity.public_identity.fingerprint());
}

struct World {
  Account bob, alice, carol, dave;
  std::string bob_id, alice_id;
};

// Bob, who accepted Alice, with 98 requests (copies of her contact without a session), and two
// strangers who read his invite.
const World& world() {
  static const World* made = [] {
    auto* w = new World;
    w->bob = Account::create("Bob", "https://mailbox.test");
    w->alice = Account::create("Alice", "");
    w->carol = Account::create("Carol", "");
    w->dave = Account::create("Dave", "");
    w->bob_id = id_of(w->bob);
    w->alice_id = id_of(w->alice);
    const auto publish = w->bob.invite_publish(clock::now_unix());
    std::size_t bundle = 0;
    for (Account* a : {&w->alice, &w->carol, &w->dave})
      if (!publish ||
          !a->add_contact(w->bob.invite_code(), publish->one_time.at(bundle++), std::nullopt).ok())
        __builtin_trap();
    auto hello = w->alice.prepare_text(w->bob_id, "hello");
    if (!hello.ok()) __builtin_trap();
    for (const auto& d : hello->deliveries) w->bob.receive(d.envelope);
    (void)w->alice.record_sent(w->bob_id, hello->message);
    (void)w->bob.accept(w->alice_id);
    auto hi = w->bob.prepare_text(w->alice_id, "hi");
    if (!hi.ok()) __builtin_trap();
    for (const auto& d : hi->deliveries) w->alice.receive(d.envelope);
    account::Contact copy = w->bob.contacts.at(w->alice_id);
    copy.session.reset();
    copy.status = account::ContactStatus::Request;
    for (std::size_t i = 2; i < account::kMaxRequests; ++i)
      w->bob.contacts.emplace(std::string(64, 'a') + std::to_string(i), copy);
    return w;
  }();
  return *made;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One item on the server: its id there, and in which of the two inboxes it is.
struct Item {
  Bytes blob;
  std::uint64_t id = 0;
  bool old_inbox = false;  // a day's inbox that the account no longer asks for
};

// After a pass: the record names exactly what stays on the server, by inbox, id, size and the
// digest of its bytes; what stays is within the shares, every item within the largest honest
// one; and what is held, what waits and what requests keep stay within their bounds.
void check(const Account& a, const std::vector<Item>& left, const inbox::InboxId& fixed,
           const inbox::InboxId& old) {
  if (a.recorded.size() != left.size() || !std::is_sorted(a.recorded.begin(), a.recorded.end()))
    __builtin_trap();
  for (const Item& item : left) {
    const inbox::InboxId& in = item.old_inbox ? old : fixed;
    const auto r = std::find_if(a.recorded.begin(), a.recorded.end(),
                                [&](const auto& r) { return r.inbox == in && r.id == item.id; });
    if (r == a.recorded.end() || r->size != item.blob.size() || r->digest != kdf::sha256(item.blob))
      __builtin_trap();
  }
  std::size_t strangers = 0, strangers_bytes = 0, daily = 0, daily_bytes = 0, parts_bytes = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> parts;
  for (const account::Recorded& r : a.recorded) {
    if (r.size > account::kMaxWaitingItem) __builtin_trap();
    switch (r.reason) {
      case account::Reason::Unrecognised:
      case account::Reason::Later:
      case account::Reason::NoRoom:
        (r.inbox == fixed ? strangers : daily) += 1;
        (r.inbox == fixed ? strangers_bytes : daily_bytes) += r.size;
        break;
      default:
        ++parts[r.contact].first;
        parts[r.contact].second += r.size;
        parts_bytes += r.size;
    }
  }
  if (strangers > account::kMaxStrangers || strangers_bytes > account::kMaxStrangersBytes ||
      daily > account::kMaxDaily || daily_bytes > account::kMaxDailyBytes ||
      parts_bytes > account::kMaxParts)
    __builtin_trap();
  for (const auto& [id, part] : parts)
    if (part.first > account::kMaxPart || part.second > account::kMaxPartBytes) __builtin_trap();
  std::map<std::string, std::pair<std::size_t, std::size_t>> held_for;
  std::size_t keys = 0, keys_bytes = 0;
  for (const account::Waiting w : {account::Waiting::Session, account::Waiting::Room}) {
    std::size_t count = 0, bytes = 0;
    for (const account::HeldItem& h : a.held)
      if (h.waiting == w) {
        ++count;
        bytes += h.item.size();
      }
    if (count > account::kMaxHeld || bytes > account::kMaxHeldBytes) __builtin_trap();
  }
  for (const account::HeldItem& h : a.held)
    if (h.waiting == account::Waiting::Keys) {
      ++held_for[h.contact].first;
      held_for[h.contact].second += h.item.size();
      ++keys;
      keys_bytes += h.item.size();
    }
  if (keys > account::kMaxHeldForContacts || keys_bytes > account::kMaxHeldForContactsBytes)
    __builtin_trap();
  for (const auto& [id, held] : held_for)
    if (held.first > account::kMaxHeldForContact || held.second > account::kMaxHeldForContactBytes)
      __builtin_trap();
  std::size_t waiting_bytes = 0;
  for (const account::Newcomer& n : a.newcomers) {
    if (n.contents.empty() || n.contents.size() > account::kMaxRequestHistory + 1) __builtin_trap();
    for (const Bytes& c : n.contents) waiting_bytes += c.size();
  }
  if (a.newcomers.size() > account::kMaxNewcomers || waiting_bytes > account::kMaxNewcomerBytes)
    __builtin_trap();
  if (a.opened.size() > account::kMaxOpened) __builtin_trap();
  std::size_t requests = 0, request_bytes = 0;
  for (const auto& [id, c] : a.contacts) {
    if (c.status != account::ContactStatus::Request) continue;
    ++requests;
    request_bytes += c.messages.text_bytes();
    if (c.messages.size() > account::kMaxRequestHistory) __builtin_trap();
  }
  if (requests > account::kMaxRequests || request_bytes > account::kMaxRequestBytes)
    __builtin_trap();
}

// The account in its file's form, but for the record of what stays on the server, which a pass
// rewrites without saving.
secret::Bytes without_record(Account& a) {
  std::vector<account::Recorded> record = std::move(a.recorded);
  a.recorded.clear();
  secret::Bytes encoded = encoding::encode_secret(a);
  a.recorded = std::move(record);
  return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const World& w = world();
  Account bob = w.bob, alice = w.alice, carol = w.carol, dave = w.dave;
  std::uint64_t now = 1'800'000'000;
  std::uint64_t next_id = 1;
  std::vector<Item> items;
  int handshakes = 0;
  Input in(data, size);
  const inbox::InboxId fixed =
      inbox::inbox_id(inbox::InboxKey::fixed(bob.prekeys.inbox_seed).public_key());
  const inbox::InboxId old =
      inbox::inbox_id(inbox::InboxKey::blinded(bob.identity.inbox_seed, 1).public_key());
  const auto put = [&](Bytes blob) {
    items.push_back({std::move(blob), next_id++, in.byte() % 4 == 0});
  };
  const auto sent_by = [&](Account& from, Bytes text) {
    if (text.empty()) text.push_back('x');
    auto sent = from.prepare_text(w.bob_id, std::string(text.begin(), text.end()));
    if (!sent.ok()) return;
    for (auto& d : sent->deliveries) put(std::move(d.envelope));
  };
  // A whole pass over both inboxes, or a round that fetches the fixed one again.
  const auto pass = [&](account::Round round) {
    const secret::Bytes before = without_record(bob);
    std::vector<account::FetchedInbox> fetched{{fixed, {}}, {old, {}}};
    for (const Item& item : items)
      fetched[item.old_inbox].items.push_back({item.id, item.blob, kdf::sha256(item.blob)});
    if (round == account::Round::Again) fetched.pop_back();
    const account::Pass done = bob.apply(fetched, now, round);
    if (!done.changed && without_record(bob) != before) __builtin_trap();
    if (done.stays.size() != fetched.size()) __builtin_trap();
    for (std::size_t k = 0; k < fetched.size(); ++k)
      if (done.stays[k].size() != fetched[k].items.size()) __builtin_trap();
    // The server keeps what the pass left there, and what it did not fetch.
    std::vector<Item> left;
    std::size_t at[2] = {0, 0};
    for (Item& item : items)
      if (item.old_inbox >= fetched.size() || done.stays[item.old_inbox][at[item.old_inbox]++])
        left.push_back(std::move(item));
    items = std::move(left);
    check(bob, items, fixed, old);
  };
  while (!in.empty()) {
    switch (in.byte() % 9) {
      case 0:
        put(in.bytes(in.byte()));
        break;
      case 1:
        sent_by(alice, in.bytes(in.byte() % 32));
        break;
      case 2:
      case 3:
        // A stranger's text: the first one carries its initial message, which costs a handshake.
        if (++handshakes <= 4) sent_by(in.byte() % 2 ? carol : dave, in.bytes(in.byte() % 32));
        break;
      case 4:
        // A mangled copy of an item, deposited anew.
        if (!items.empty()) {
          Bytes item = items[in.byte() % items.size()].blob;
          const std::size_t at = (std::size_t(in.byte()) << 8 | in.byte()) % (item.size() + 1);
          if (at < item.size()) item[at] ^= static_cast<std::uint8_t>(in.byte() | 1);
          put(std::move(item));
        }
        break;
      case 5:
        if (!items.empty()) put(items[in.byte() % items.size()].blob);
        break;
      case 6:
        if (items.size() > 1) std::swap(items[in.byte() % items.size()], items.back());
        break;
      case 7:
        now += std::uint64_t(in.byte()) * 3600;
        pass(account::Round::Whole);
        if (in.byte() % 4 == 0) pass(account::Round::Again);
        break;
      case 8: {
        // The user blocks or accepts one request.
        const bool accept = in.byte() % 2;
        for (const auto& [id, c] : bob.contacts)
          if (c.status == account::ContactStatus::Request) {
            (void)(accept ? bob.accept(id) : bob.block(id));
            break;
          }
        break;
      }
    }
  }
  pass(account::Round::Whole);
  return 0;
}
