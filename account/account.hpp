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
#include "account/events.hpp"
#include "account/file.hpp"
#include "account/held.hpp"
#include "account/inbox.hpp"
#include "account/invite.hpp"
#include "account/newcomers.hpp"
#include "account/pass.hpp"
#include "account/requests.hpp"
#include "account/stays.hpp"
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
  std::vector<Newcomer> newcomers;              // in arrival order
  std::vector<Recorded> recorded;               // what the last pass left on the server, sorted
  std::vector<kdf::Digest> opened;  // of the last kMaxOpened items that opened here, oldest first
  QM_FIELDS(identity, prekeys, name, mailbox, contacts, seen, invite, synced_day, unsent, files,
            held, newcomers, recorded, opened)

  // A new account (the record's `new`): fresh identity and prekeys; name and address trimmed.
  static Account create(std::string_view name, std::string_view mailbox);
  // Reads the current layout, else the five older ones.
  static error::Result<Account> open(ByteView file, const store::SealKey& key);
  error::Result<Bytes> seal(const store::SealKey& key) const;

  // Contacts, by id compared byte for byte: Account "unknown contact" when absent.
  error::Result<const Contact*> contact(std::string_view id) const;
  error::Status block(std::string_view id);
  error::Status accept(std::string_view id);
  error::Status rename(std::string_view id, std::string_view name);
  error::Status mark_read(std::string_view id);
  error::Status set_verified(std::string_view id, bool verified);
  // No new sender becomes a request now: it waits as a newcomer, or on the server.
  bool requests_full() const;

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
  // One synchronisation's fetched items, inbox by inbox in the server's order (docs/receiving.md):
  // waiting newcomers enter where there is room, the items take their roads, what stays is tried
  // again under the sessions that moved, and then left on the server within its shares, held
  // here, or acknowledged.
  Pass apply(std::span<const FetchedInbox> inboxes, std::uint64_t now, Round round = Round::Whole);
  // One item's road: an envelope that does not decode, an initial or a ratchet message.
  Outcome road(ByteView item, Pass& pass, const Scope& scope = {});
  Outcome incoming(const wire::Envelope& envelope, Pass& pass, const Scope& scope = {});
  std::optional<Event> deliver(const std::string& id, ByteView plaintext);
  error::Result<FileAccess> file_of(std::string_view id, const MessageId& message) const;
  const file::FilePointer* file(const MessageId& message) const;
  // Newcomers that have room now enter, in arrival order, with what they brought.
  void enter_newcomers(Pass& pass);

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
  // more than kMaxRequestBytes of text the oldest of the request that keeps most beyond its
  // share; each message leaves with its file-table entry when no history names it any more.
  void append_message(Contact& c, Message message);

 private:
  Contact* find(std::string_view id);
  void drop_oldest(Contact& c);
  // A first message that opened: its sender becomes or stays a contact and its session is
  // installed, unless this account's own unanswered one wins a crossed handshake.
  Acknowledge take_first(const std::string& id, const identity::PublicIdentity& sender,
                         ratchet::Session session, ByteView plaintext, Pass& pass);
  const StoredInvite& ensure_invite();
  Publish publication(const StoredInvite& invite) const;
  Outcome incoming_initial(const handshake::InitialMessage& message, Pass& pass);
  Outcome incoming_ratchet(const ratchet::RatchetMessage& message, Pass& pass, const Scope& scope);
};

// The replay id of an initial message: SHA-256 over the label, ephemeral and both ciphertexts.
ReplayId replay_id(const handshake::InitialMessage& message);

// The key that authorises writing an invite's directory entry; only its owner can compute it.
secret::Array<32> write_key(const identity::IdentityKeyPair& identity,
                            const std::array<std::uint8_t, 32>& directory_key);

}  // namespace qm::account
