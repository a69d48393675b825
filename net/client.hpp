// The open account: the decoded account with its file, the key that seals it, the lock that keeps
// anyone else from opening it, and the mailbox server it talks to. Every change is saved at once.
//
// Sending, call signalling and synchronisation come as prepare, network and finish steps, so that
// a caller that keeps the client under a mutex holds it only for the prepare and finish steps:
// the prepare steps save before anything leaves the machine, and the network steps need no client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/account.hpp"
#include "account/call.hpp"
#include "account/file.hpp"
#include "account/inbox.hpp"
#include "account/invite.hpp"
#include "account/store.hpp"
#include "net/http.hpp"
#include "net/mailbox.hpp"
#include "protocol/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/kdf.hpp"
#include "protocol/secret.hpp"

namespace qm::client {

// The account is open elsewhere: in another process, or through another client in this one.
struct AlreadyOpen {
  static constexpr const char* kText = "this account is already open in another Quenmarrow window";
};

// A failure of the client: a core error, an operating-system error, AlreadyOpen, a transport
// error, or one of the client's own fixed sentences. Only AlreadyOpen is told apart by callers;
// everything else is shown by its text.
class Error {
 public:
  Error(error::Error e) : v_(std::move(e)) {}
  Error(mailbox::TransportError e) : v_(std::move(e)) {}
  Error(AlreadyOpen e) : v_(e) {}
  // The operating system's description of an errno value.
  static Error io(int errno_value) { return Error(Io{errno_value}); }
  // A fixed sentence, never built from input.
  static Error text(const char* sentence) { return Error(Plain{sentence}); }

  std::string display() const;
  bool already_open() const { return std::holds_alternative<AlreadyOpen>(v_); }

 private:
  struct Io {
    int code;
  };
  struct Plain {
    const char* text;
  };
  explicit Error(Io e) : v_(e) {}
  explicit Error(Plain e) : v_(e) {}
  std::variant<error::Error, Io, AlreadyOpen, mailbox::TransportError, Plain> v_;
};

template <class T>
using Result = error::Result<T, Error>;
using Status = Result<void>;

// The key that seals the account file on every save: a passphrase or a 32-byte key.
class StoreKey {
 public:
  // Exactly one of the two; otherwise "give exactly one of passphrase or key".
  static Result<StoreKey> create(std::optional<std::string_view> passphrase,
                                 std::optional<secret::Array<32>> key);
  static StoreKey of_key(const secret::Array<32>& key) { return StoreKey(key); }

  // Lent to sealing and opening; refers into this value.
  store::SealKey seal_key() const;
  bool is_passphrase() const { return std::holds_alternative<secret::Bytes>(v_); }

 private:
  explicit StoreKey(secret::Bytes passphrase) : v_(std::move(passphrase)) {}
  explicit StoreKey(const secret::Array<32>& key) : v_(key) {}
  std::variant<secret::Bytes, secret::Array<32>> v_;
};

// The open "lock" sibling of an account file, holding an exclusive flock for as long as it lives.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  int fd_;
};

// Whether an account is at `path`: something there, a link followed. A dangling link, or a path
// that cannot be examined, is none. Create asks this, and so do the callers that decide between
// opening, creating and restoring, so that they all agree.
bool account_exists(const std::filesystem::path& path);

// The file that the account at `path` lives in: a symbolic link there is followed to what it
// names, relative to the link's own folder, and so is a chain of them, also where the last one
// leads to nothing yet. So a save replaces that file in its own folder, a create writes it, and
// the links stay. Its lock, temporary file and attachment cache are that file's siblings, the
// same whichever path opened it. A path that is no link (or cannot be examined) is the file
// itself; a chain of more links than the system follows fails as the system does.
Result<std::filesystem::path> account_file(const std::filesystem::path& path);

// The account file's path with its extension replaced (a sibling in the same directory).
std::filesystem::path sibling(const std::filesystem::path& account, const char* extension);

// Opens or creates (0600, never truncated) the "lock" sibling of the account file and takes an
// exclusive, non-blocking flock on it. Any failure to take the lock is AlreadyOpen.
Result<LockFile> lock(const std::filesystem::path& account);

// One prepared send: everything its delivery needs, independent of the client.
struct Outgoing {
  mailbox::Mailbox mailbox;  // the sender's own server: envelopes always go there
  std::string contact;
  std::vector<account::Delivery> deliveries;  // in sending order
  std::optional<account::Message> message;    // absent for call answers and ends

  // Puts the envelopes in order, one PUT each with its own proof of work; stops at the first
  // failure (earlier envelopes stay delivered). Nothing when every envelope was accepted.
  std::optional<Error> deliver() const;
};

// One key's answer as a synchronisation fetched it: its items in the server's order, the digest
// of each (worked out on the fetch's own thread, away from the caller's lock), and whether the
// answer came back full, so that more may wait behind it.
struct Listed {
  std::vector<mailbox::Item> items;
  std::vector<kdf::Digest> digests;  // one for each item
  bool full = false;

  static Listed of(std::vector<mailbox::Item> items, bool full = false);
};
// For each key of a plan, in plan order.
using Fetched = std::vector<Listed>;

// The ids to acknowledge in one inbox.
struct Ack {
  inbox::InboxKey key;
  std::vector<std::uint64_t> ids;
};
// One list for each key of a plan, in plan order (possibly empty), then those of inboxes outside
// the plan whose acknowledgement failed before.
using Acks = std::vector<Ack>;

struct Applied {
  std::vector<account::Event> events;  // in item order
  Acks acks;
  // The keys of the plan, by position, whose answer came back full and of which something was
  // acknowledged: fetched again, what stays behind the acknowledged items may come into view.
  std::vector<std::size_t> again;
};

// How many times one synchronisation fetches: once, then again, while answers come back full.
inline constexpr std::size_t kMaxFetchRounds = 4;

// The inputs of one synchronisation, or of one of its rounds.
struct SyncPlan {
  mailbox::Mailbox mailbox;
  std::vector<inbox::InboxKey> keys;
  std::uint64_t now = 0;  // Unix seconds at which the plan was made
  std::size_t round = 0;  // 0, then 1 and up for the rounds that fetch again

  // One thread per key, joined in key order. The first failure in key order fails the whole.
  Result<Fetched> fetch() const;
  // Every list is sent, whatever failed before it; an empty list sends nothing. The lists whose
  // acknowledgement failed come back, for Client::unacknowledged.
  Acks ack(const Acks& acks) const;
  // The round that fetches again the keys that `applied` names; absent when there are none, or
  // when the synchronisation has had its kMaxFetchRounds.
  std::optional<SyncPlan> again(const Applied& applied) const;
};

// Publishes a directory record on `mailbox`.
mailbox::Result<void> publish(const mailbox::Mailbox& mailbox, const account::Publish& record);

// The ids of one inbox whose acknowledgement failed, that the client keeps for the next pass.
inline constexpr std::size_t kMaxUnacknowledged = 4096;

class Files;  // the attachment cache, net/files.hpp

class Client {
 public:
  // `agent` only matters to tests (their own CA, a shorter time limit); it serves every
  // transport the client makes.
  static Result<Client> open(const std::filesystem::path& path,
                             std::optional<std::string_view> passphrase,
                             std::optional<secret::Array<32>> key, http::AgentSettings agent = {});
  // Fails with "an account already exists here" when anything is at the path.
  static Result<Client> create(const std::filesystem::path& path,
                               std::optional<std::string_view> passphrase,
                               std::optional<secret::Array<32>> key, std::string_view name,
                               std::string_view mailbox, http::AgentSettings agent = {});
  // Takes the lock and saves the account in the path's file (created or replaced).
  static Result<Client> with(const std::filesystem::path& path, StoreKey key,
                             account::Account account, http::AgentSettings agent = {});
  // Opens a backup with the key, moves every sending chain past what the backup may have sent
  // since, and installs it at the path under that key.
  static Result<Client> restore(const std::filesystem::path& path, ByteView backup,
                                const secret::Array<32>& key, http::AgentSettings agent = {});

  // Seals with a new salt and replaces the file atomically; on failure the file keeps the
  // previous save and the account in memory keeps its changes. Its buffer stays for the next.
  Status save();

  const account::Account& account() const { return account_; }
  const std::filesystem::path& path() const { return path_; }
  // The file that the account lives in: path() with its links followed.
  const std::filesystem::path& file() const { return file_; }
  const mailbox::Mailbox& transport() const { return mailbox_; }

  // Sending: prepare (changes and saves), deliver (network, on the Outgoing), finish.
  Result<Outgoing> send_prepare(std::string_view contact, std::string_view text);
  Result<Outgoing> send_file_prepare(std::string_view contact, const file::FilePointer& pointer);
  Result<Outgoing> call_prepare(std::string_view contact, const call::Call& step);
  // Records the message and saves; "nothing to add" when the outgoing carries none.
  Result<account::Message> send_finish(Outgoing outgoing);
  Status call_finish(Outgoing outgoing);

  // Synchronisation: plan, fetch (on the plan), apply (saves), ack (on the plan), and again for a
  // plan's round that fetches again. A pass whose mailbox changed meanwhile applies nothing.
  SyncPlan sync_plan() const;
  Result<Applied> sync_apply(const SyncPlan& plan, const Fetched& fetched);
  // Acknowledgements that failed go out again with the next pass (at most
  // kMaxUnacknowledged ids of an inbox, the newest), unless that pass keeps their items.
  void unacknowledged(const SyncPlan& plan, Acks failed);

  // A due invite publication, handed out at most once per 600 s; the caller publishes it and
  // then calls invite_refreshed.
  std::optional<account::Publish> invite_due();
  Status invite_refreshed();

  // Invites and contacts: these make their requests inside the call.
  Result<invite::InviteCode> invite();
  Result<invite::InviteCode> new_invite();
  Result<std::string> verify_code();
  Result<std::string> add_contact(std::string_view code, std::optional<std::string> name);
  Result<std::string> scan_verify(std::string_view code);

  // Local operations; the five changing ones save.
  Status set_verified(std::string_view contact, bool verified);
  Status block(std::string_view contact);
  Status accept(std::string_view contact);
  Status rename(std::string_view contact, std::string_view name);
  Status mark_read(std::string_view contact);
  Result<std::string> safety_number(std::string_view contact) const;
  Result<const account::Contact*> contact(std::string_view contact) const;
  // Stores the address as given and replaces the transport; the caller saves afterwards.
  void set_mailbox(std::string_view base);
  // Replaces the display name as given; the caller saves afterwards.
  void set_name(std::string name) { account_.name = std::move(name); }
  std::vector<std::string> wake_urls() const;

  // The attachment cache (net/files.hpp) in the "files" sibling of the account file.
  Files files() const;

 private:
  Client(std::filesystem::path path, std::filesystem::path file, StoreKey key,
         account::Account account, http::AgentSettings agent, LockFile lock);

  Result<Outgoing> ready(std::string_view contact, std::optional<account::Message> message,
                         std::vector<account::Delivery> deliveries);
  Result<std::optional<account::Message>> finish(Outgoing outgoing);
  Status saved(error::Status changed);
  // Saves after a publication; a failure leaves the next synchronisation to save.
  Status save_published();

  account::Account account_;
  std::filesystem::path path_;
  std::filesystem::path file_;
  StoreKey key_;
  http::AgentSettings agent_;
  mailbox::Mailbox mailbox_;
  std::uint64_t last_invite_check_ = 0;  // Unix seconds; in memory only
  // Events of a synchronisation whose save failed, answered by the next one that saves; and
  // whether the account holds changes that a failed save left (of such a pass, or of a
  // publication) that no save has taken yet.
  std::vector<account::Event> unanswered_;
  bool unsaved_ = false;
  // Acknowledgements that failed, by inbox, for the next pass; in memory only: after a restart
  // what comes again is known by the account's memo of what opened, or takes its road again.
  Acks unacknowledged_;
  store::SaveBuffer save_buffer_;
  LockFile lock_;
};

}  // namespace qm::client
