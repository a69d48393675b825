// The account: the whole persistent state of one user, and the message flow above the protocol
// (sending, receiving, invites, contacts).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
// What a stranger can leave before the user answers: the newest messages of a contact that is
// still a request, and the number of open requests (new senders are refused while it is full).
inline constexpr std::size_t kMaxRequestHistory = 20;
inline constexpr std::size_t kMaxRequests = 100;
// A received text longer than the composer's 8000 characters can take in UTF-8 is dropped.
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

struct Contact {
  identity::PublicIdentity identity;
  std::string name;
  ContactStatus status = ContactStatus::Accepted;
  bool verified = false;
  std::uint32_t unread = 0;
  std::vector<Message> messages;  // oldest first, at most kMaxHistory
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

// A fetched item that no session opened yet, taken off the server and tried again while it fits
// the bounds below (oldest dropped first).
struct HeldItem {
  Bytes item;
  std::uint64_t since = 0;  // Unix seconds when it was taken off the server
  std::uint32_t tries = 0;  // later attempts that failed
  QM_FIELDS(item, since, tries)
};

inline constexpr std::size_t kMaxHeld = 32;
inline constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
// Four times the largest envelope this program writes for a message; larger items are dropped.
inline constexpr std::size_t kMaxHeldItem = 256 * 1024;
inline constexpr std::uint32_t kMaxHeldTries = 50;
inline constexpr std::uint64_t kMaxHeldAge = 7 * 86400;  // seconds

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

// The outcome of one fetched item: acknowledge it (with an event or none).
struct Acknowledge {
  std::optional<Event> event;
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
  // Reads the current layout, else the three older ones.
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

  // Receiving. Absent means that nothing opens the item yet: the client holds it.
  std::optional<Acknowledge> receive(ByteView item);
  // Holds an item that `receive` could not open, within the bounds of the held items.
  void hold(ByteView item, std::uint64_t now);
  // Tries every held item again: those that open leave with their events, in holding order,
  // and those past their tries or age are dropped.
  std::vector<Event> retry_held(std::uint64_t now);
  error::Result<std::optional<Event>> incoming(const wire::Envelope& envelope,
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

 private:
  Contact* find(std::string_view id);
  std::size_t open_requests() const;
  const StoredInvite& ensure_invite();
  Publish publication(const StoredInvite& invite) const;
  error::Result<std::optional<Event>> incoming_initial(const handshake::InitialMessage& message);
  error::Result<std::optional<Event>> incoming_ratchet(const ratchet::RatchetMessage& message,
                                                       std::optional<std::string_view> only);
};

// Appends to the history, dropping the oldest messages beyond kMaxHistory, or beyond
// kMaxRequestHistory while the contact is a request.
void append_message(Contact& c, Message message);

// The replay id of an initial message: SHA-256 over the label, ephemeral and both ciphertexts.
ReplayId replay_id(const handshake::InitialMessage& message);

// The key that authorises writing an invite's directory entry; only its owner can compute it.
secret::Array<32> write_key(const identity::IdentityKeyPair& identity,
                            const std::array<std::uint8_t, 32>& directory_key);

}  // namespace qm::account
