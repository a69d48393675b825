// The account: the whole persistent state of one user, and the message flow above the protocol
// (sending, receiving, invites, contacts).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/call.hpp"
#include "account/content.hpp"
#include "account/file.hpp"
#include "account/inbox.hpp"
#include "account/invite.hpp"
#include "account/store.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/handshake.hpp"
#include "protocol/identity.hpp"
#include "protocol/prekey.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/wire.hpp"

namespace qm::account {

using MessageId = std::array<std::uint8_t, 16>;
using ReplayId = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxHistory = 5000;
// The most message text one history keeps, oldest dropped first: 524 of the longest texts, and
// more than 5000 of any usual length, so that no contact makes the account and every save large.
inline constexpr std::size_t kMaxHistoryBytes = 16 * 1024 * 1024;
// What a stranger can leave before the user answers: the newest messages of a contact that is
// still a request, and the number of open requests (new senders are refused while it is full).
inline constexpr std::size_t kMaxRequestHistory = 20;
inline constexpr std::size_t kMaxRequests = 100;
// The text all requests together keep: what one stranger with many identities can make the
// account hold, and every save carry, has this ceiling beside the two above.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// The longest text, what the composer's 8000 characters can take in UTF-8: `send` refuses a
// longer one, and a receiver drops it.
inline constexpr std::size_t kMaxTextBytes = 4 * 8000;

enum class ContactStatus : std::uint32_t { Accepted, Request, Blocked };

}  // namespace qm::account

QM_ENUM(qm::account::ContactStatus, 3);

namespace qm::account {

// "Accepted", "Request", "Blocked".
const char* status_name(ContactStatus status);

struct Message {
  MessageId id{};
  bool from_me = false;
  std::string text;
  std::uint64_t ts = 0;  // the sender's clock, milliseconds since the Unix epoch
  QM_FIELDS(id, from_me, text, ts)
  bool operator==(const Message&) const = default;
};

// A contact's history, oldest first, with the count of each message id it holds and the sum of
// its texts, so that adding, dropping the oldest and the duplicate check cost the same whatever
// its length. Written as the plain list of its messages.
class History {
 public:
  using const_iterator = std::deque<Message>::const_iterator;
  using const_reverse_iterator = std::deque<Message>::const_reverse_iterator;

  const_iterator begin() const { return messages_.begin(); }
  const_iterator end() const { return messages_.end(); }
  const_reverse_iterator rbegin() const { return messages_.rbegin(); }
  const_reverse_iterator rend() const { return messages_.rend(); }
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const Message& front() const { return messages_.front(); }
  const Message& back() const { return messages_.back(); }
  const Message& operator[](std::size_t i) const { return messages_[i]; }

  bool contains(const MessageId& id) const { return ids_.count(id) != 0; }
  std::size_t text_bytes() const { return text_bytes_; }

  void push_back(Message message);
  // Removes the oldest message and hands it back.
  Message pop_front();

 private:
  std::deque<Message> messages_;
  std::map<MessageId, std::uint32_t> ids_;
  std::size_t text_bytes_ = 0;
};

}  // namespace qm::account

template <>
struct qm::encoding::Codec<qm::account::History> {
  template <class Buf>
  static void write(Writer<Buf>& w, const account::History& h) {
    w.varint(h.size());
    for (const account::Message& m : h) encoding::write(w, m);
  }
  static bool read(Reader& r, account::History& h) {
    std::uint64_t n;
    if (!read_count(r, n)) return false;
    h = {};
    for (std::uint64_t i = 0; i < n; ++i) {
      account::Message m;
      if (!encoding::read(r, m)) return false;
      h.push_back(std::move(m));
    }
    return true;
  }
};

namespace qm::account {

struct Contact {
  identity::PublicIdentity identity;
  std::string name;
  ContactStatus status = ContactStatus::Accepted;
  bool verified = false;
  std::uint32_t unread = 0;
  History messages;  // oldest first, within kMaxHistory and kMaxHistoryBytes
  bool profile_sent = false;
  std::optional<prekey::PrekeyBundle> bundle;
  std::optional<ratchet::Session> session;
  QM_FIELDS(identity, name, status, verified, unread, messages, profile_sent, bundle, session)

  std::string short_id() const { return identity.short_id(); }
  // This account started the session and the contact has not answered it yet.
  bool awaiting_answer() const { return session && session->initiator && !session->has_received; }
};

// The name of a contact added without one: "Contact " and the first 8 digits of its id. Received
// profiles replace names that still begin with "Contact ".
inline constexpr std::string_view kDefaultNamePrefix = "Contact ";
std::string default_name(const std::string& contact_id);

struct StoredInvite {
  std::array<std::uint8_t, 16> fp_prefix{};
  std::array<std::uint8_t, 8> secret{};
  std::uint64_t published_at = 0;  // Unix seconds of the last accepted publication; 0 = never
  QM_FIELDS(fp_prefix, secret, published_at)
};

// The initial message repeated in front of every send until it is known to have arrived.
struct UnsentInitial {
  inbox::InboxId inbox{};
  handshake::InitialMessage initial;
  QM_FIELDS(inbox, initial)
};

// Why a held item waits. Items share room only with those that wait for the same reason (and,
// for Keys, come from the same contact), so that what one sender leaves cannot push out the
// items of another kind of wait.
enum class Waiting : std::uint32_t {
  Session,  // nothing recognises it yet: a text ahead of its first message, a later version's
  Room,     // a newcomer's first message while the requests are full, or a text of that newcomer;
            // nothing of it is spent, and waiting costs it no tries and no age
  Keys,     // a contact's session recognises it but may not derive its keys now: a request's, or
            // one beyond what an accepted contact may leave on the server
};

}  // namespace qm::account

QM_ENUM(qm::account::Waiting, 3);

namespace qm::account {

// A fetched item that nothing opens yet, taken off the server and tried again while it fits the
// bounds below.
struct HeldItem {
  Bytes item;
  std::uint64_t since = 0;  // Unix seconds when it was taken off the server
  std::uint32_t tries = 0;  // attempts to open it, every one failed; the first one included
  Waiting waiting = Waiting::Session;
  // For Room: the newcomer (empty in files written before texts waited with it); for Keys: the
  // contact whose session recognised it.
  std::string contact;
  QM_FIELDS(item, since, tries, waiting, contact)
};

// Items and bytes held for each reason; for Keys also at most kMaxHeldForContact of one contact.
inline constexpr std::size_t kMaxHeld = 32;
inline constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
inline constexpr std::size_t kMaxHeldForContact = 4;
// Four times the largest envelope this program writes for a message; larger items are dropped.
inline constexpr std::size_t kMaxHeldItem = 256 * 1024;
inline constexpr std::uint32_t kMaxHeldTries = 50;
inline constexpr std::uint64_t kMaxHeldAge = 7 * 86400;  // seconds
// A new item never takes the place of one held for less than this: an item gets a day's chance
// to open, whatever arrives after it.
inline constexpr std::uint64_t kHeldYoung = 86400;  // seconds

// What a synchronisation leaves on the server, unacknowledged, because somebody else may still
// take it or it may open later: an accepted contact's messages that its session recognises but
// cannot open here (another copy of this account may; at most kMaxKeptForContact items and
// kMaxKeptForContactBytes of each contact), and newcomers waiting for room beyond what the
// holding area takes (each with at most kMaxRequestHistory texts). Each of the two takes at most
// kMaxKeptBytes, so that what stays leaves a fetch answer's 10 MiB for what arrives behind it.
inline constexpr std::size_t kMaxKeptForContact = 32;
inline constexpr std::size_t kMaxKeptForContactBytes = 512 * 1024;
inline constexpr std::size_t kMaxKeptBytes = 1024 * 1024;

// What items that fail may cost one synchronisation for each contact whose session recognises
// them, in chain steps (protocol/ratchet.hpp): the costliest single message, so that every
// message of a contact that has not failed yet is tried. What opens costs nothing here.
inline constexpr std::uint64_t kFailedWorkForContact =
    2 * std::uint64_t(ratchet::kMaxGap) + ratchet::kRatchetStepWork + ratchet::kAttemptWork;

// One envelope ready for the mailbox server; never stored.
struct Delivery {
  Bytes envelope;
  inbox::InboxId inbox{};
};

// A directory record ready to be published; never stored.
struct Publish {
  std::vector<Bytes> one_time;
  std::optional<Bytes> fallback;
  std::array<std::uint8_t, 32> directory_key{};
  secret::Array<32> write_key;
};

struct ScanVerified {
  std::string contact;
};
struct ScanFetch {
  std::array<std::uint8_t, 32> directory_key{};
};
using ScanOutcome = std::variant<ScanVerified, ScanFetch>;

// What a synchronisation reports to the page.
struct MessageEvent {
  std::string contact;
  std::string message_id;
};
struct RequestEvent {
  std::string contact;
};
struct CallEvent {
  std::string contact;
  call::CallView call;
  std::uint64_t ts = 0;
};
using Event = std::variant<MessageEvent, RequestEvent, CallEvent>;

using ItemDigest = std::array<std::uint8_t, 32>;

// The outcome of one item: acknowledge it (with an event or none), or keep it.
struct Acknowledge {
  std::optional<Event> event;
};
struct Keep {
  Waiting waiting = Waiting::Session;
  std::string contact;  // for Room the newcomer, for Keys the contact
  bool tried = true;    // false when the pass's allowance left it untried
  // For Keys: the contact's session recognised it and failed to open it, so it never opens here.
  bool unopenable = false;
  ItemDigest digest{};  // of an unopenable one
};
using Outcome = std::variant<Acknowledge, Keep>;

// A newcomer waiting for room: who it is, and the session its first message would open, which
// tells its texts from junk while nothing of it is spent.
struct Newcomer {
  std::string contact;
  ratchet::Session session;
};

// What one synchronisation hands the next, in memory only: the items that an accepted contact's
// session failed to open, left on the server for another copy of this account and never tried
// again here (by digest, with their contact), and the waiting newcomers' sessions (by the digest
// of the first message). Lost with the program, which then works out both again.
struct Memo {
  std::map<ItemDigest, std::string> failed;
  std::map<ItemDigest, Newcomer> newcomers;
};

// One synchronisation's items while it runs: what failing ones spent, by contact, the contacts
// whose session it installed and those whose session opened a message, whether anything opened
// (which may open held items) and whether the account changed at all.
struct Round {
  Memo* memo = nullptr;
  std::map<std::string, std::uint64_t, std::less<>> failed_work;
  std::set<std::string, std::less<>> installed;
  std::set<std::string, std::less<>> advanced;
  std::optional<Newcomer> newcomer;  // of the last first message found waiting for room
  bool opened = false;
  bool changed = false;
};

// What one synchronisation made of its items.
struct Pass {
  std::vector<Event> events;  // in the order in which the items were applied
  std::vector<bool> kept;     // by item, in the order given: left on the server
  bool changed = false;       // the account differs from before the pass
};

struct Prepared {
  Message message;
  std::vector<Delivery> deliveries;
};
struct PreparedCall {
  std::optional<Message> message;  // for an offer only
  std::vector<Delivery> deliveries;
};
struct FileAccess {
  file::FilePointer pointer;
  bool delete_after = false;  // true for a received file
};

using Outgoing = std::vector<std::pair<inbox::InboxId, wire::Envelope>>;

struct Account {
  identity::IdentityKeyPair identity;
  prekey::PrekeySecrets prekeys;
  std::string name;
  std::string mailbox;
  std::map<std::string, Contact> contacts;  // by contact id
  std::set<ReplayId> seen;
  std::optional<StoredInvite> invite;
  std::uint64_t synced_day = 0;
  std::map<std::string, UnsentInitial> unsent;  // by contact id
  file::FileTable files;                        // by message id
  std::vector<HeldItem> held;                   // oldest first
  QM_FIELDS(identity, prekeys, name, mailbox, contacts, seen, invite, synced_day, unsent, files,
            held)

  // A new account (the record's `new`): fresh identity and prekeys; name and address trimmed.
  static Account create(std::string_view name, std::string_view mailbox);
  // Reads the current layout, else the four older ones.
  static error::Result<Account> open(ByteView file, const store::SealKey& key);
  error::Result<Bytes> seal(const store::SealKey& key) const;

  // Contacts, by id compared byte for byte: Account "unknown contact" when absent.
  error::Result<const Contact*> contact(std::string_view id) const;
  error::Status block(std::string_view id);
  error::Status accept(std::string_view id);
  error::Status rename(std::string_view id, std::string_view name);
  error::Status mark_read(std::string_view id);
  error::Status set_verified(std::string_view id, bool verified);

  // Sending. A failure returns before any envelope exists; changes made before it stay.
  error::Result<Prepared> prepare_text(std::string_view id, std::string_view text);
  error::Result<Prepared> prepare_file(std::string_view id, const file::FilePointer& pointer);
  error::Result<PreparedCall> prepare_call(std::string_view id, const call::Call& step);
  error::Result<Prepared> prepare(std::string_view id, const content::Content& content,
                                  std::string text);
  error::Result<Outgoing> outgoing(std::string_view id, const content::Content& content);
  static std::vector<Delivery> deliveries(const Outgoing& pairs);
  error::Status record_sent(std::string_view id, Message message);
  void after_restore();

  // Receiving. Absent means keep: nothing opens the item yet.
  std::optional<Acknowledge> receive(ByteView item);
  // One synchronisation's fetched items, in fetch order. Newcomers waiting for room enter first
  // when there is room, then the items are applied in order, and what nothing recognised is tried
  // again under the sessions that the pass installed; the rest is held while it may still open,
  // or left on the server within the bounds above. Held items are tried again when something
  // opened.
  Pass apply(std::span<const ByteView> items, std::uint64_t now, Memo& memo);
  // Holds an item that is kept, within the bounds of its reason's share.
  enum class Hold { Added, Already, Refused };
  Hold hold(ByteView item, std::uint64_t now, Keep why);
  // `only` limits the ratchet road to that one contact.
  Outcome incoming(const wire::Envelope& envelope, Round& round,
                   std::optional<std::string_view> only = {});
  std::optional<Event> deliver(const std::string& id, ByteView plaintext);
  error::Result<FileAccess> file_of(std::string_view id, const MessageId& message) const;
  const file::FilePointer* file(const MessageId& message) const;

  // Invites and verification.
  invite::InviteCode invite_code();
  std::optional<Publish> invite_publish(std::uint64_t now);
  std::optional<Publish> invite_refresh(std::uint64_t now);
  std::optional<Publish> revoke_invite();
  std::string verify_code(std::uint64_t now);
  error::Result<ScanOutcome> scan_verify(std::string_view code, std::uint64_t now);
  error::Result<std::string> scan_verify_bundle(std::string_view code, ByteView bundle);
  error::Result<std::string> add_contact(const invite::InviteCode& code, ByteView bundle,
                                         std::optional<std::string> name);
  std::string add_from_bundle(prekey::PrekeyBundle bundle, std::optional<std::string> name,
                              bool verified);
  error::Result<std::string> safety_number(std::string_view id) const;

  // Appends to the history, dropping the oldest messages beyond kMaxHistory (kMaxRequestHistory
  // while the contact is a request) or kMaxHistoryBytes, and while the requests together hold
  // more than kMaxRequestBytes of text the oldest of the request that holds most; each message
  // leaves with its file-table entry when no history names it any more.
  void append_message(Contact& c, Message message);

 private:
  Contact* find(std::string_view id);
  std::size_t open_requests() const;
  Outcome outcome_of(ByteView item, Round& round, std::optional<std::string_view> only = {});
  void drop_oldest(Contact& c);
  std::size_t request_bytes() const;
  void admit_waiting(Round& round, std::vector<Event>& events);
  void open_held_of(const std::string& id, Round& round, std::vector<Event>& events);
  void retry_held(std::uint64_t now, Round& round, std::vector<Event>& events,
                  const std::vector<const Newcomer*>& newcomers);
  const Newcomer* waiting_newcomer(ByteView first_message, Round& round);
  const StoredInvite& ensure_invite();
  Publish publication(const StoredInvite& invite) const;
  Outcome incoming_initial(const handshake::InitialMessage& message, Round& round);
  Outcome incoming_ratchet(const ratchet::RatchetMessage& message, Round& round,
                           std::optional<std::string_view> only);
};

// The replay id of an initial message: SHA-256 over the label, ephemeral and both ciphertexts.
ReplayId replay_id(const handshake::InitialMessage& message);

// The key that authorises writing an invite's directory entry; only its owner can compute it.
secret::Array<32> write_key(const identity::IdentityKeyPair& identity,
                            const std::array<std::uint8_t, 32>& directory_key);

}  // namespace qm::account
