/*
 * Brings an account from its file into memory, keeps it locked while it is open, and writes it
 * back after changes. Opening, creating and restoring all resolve links first, then lock the
 * resolved file, then read or save it, and the resulting client owns the lock from there on. Local
 * operations change the account in memory and pass the outcome to one helper, which saves only on
 * success. Saves go to the resolved file, not to the path given. The transport is built from the
 * account's mailbox address and the agent settings, so those members must be initialised before
 * it.
 */
#include "net/client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/client_detail.hpp"
#include "protocol/clock.hpp"

namespace qm::client {

namespace {
// Joins several lambdas into one visitor whose call operators overload each other. std::visit then
// picks by the alternative's type, and an alternative without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the braced list of lambdas.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string Error::display() const {
  return std::visit(Overloaded{[](const error::Error& e) { return e.display(); },
                               [](const Io& e) { return error::os_text(e.code); },
                               [](const AlreadyOpen&) { return std::string(AlreadyOpen::kText); },
                               [](const mailbox::TransportError& e) { return e.display(); },
                               [](const Plain& e) { return std::string(e.text); }},
                    v_);
}

// ---- the store key -------------------------------------------------------------------------

Result<StoreKey> StoreKey::create(std::optional<std::string_view> passphrase,
                                  std::optional<secret::Array<32>> key) {
  // Equal answers mean both were given or neither was; either way there is no single key to
  // choose.
  if (passphrase.has_value() == key.has_value())
    return Error::text("give exactly one of passphrase or key");
  if (key) return StoreKey(*key);
  return StoreKey(secret::Bytes(passphrase->begin(), passphrase->end()));
}

store::SealKey StoreKey::seal_key() const {
  // The variant holds one of two types, so when this test fails the std::get below cannot throw.
  if (const auto* key = std::get_if<secret::Array<32>>(&v_)) return store::SealKey::key(*key);
  const auto& passphrase = std::get<secret::Bytes>(v_);
  return store::SealKey::passphrase(ByteView(passphrase.data(), passphrase.size()));
}

// ---- the lock file -------------------------------------------------------------------------

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  // Without this test a self-move would close the descriptor, and with it lose the lock, before
  // taking it back.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source must forget the descriptor, or its destructor would close it and release the lock
    // that this object now holds.
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  // Closing is also what releases the flock; no separate unlock is made. A moved-from object holds
  // -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

bool account_exists(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::filesystem::path> account_file(const std::filesystem::path& path) {
  constexpr int kMostLinks = 40;  // what Linux follows in one path before it gives ELOOP
  std::filesystem::path file = path;
  for (int followed = 0;; ++followed) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    // An error here ends the chain: the path is no link, is missing or cannot be examined. For a
    // link a to a missing b, the first turn gives b, the second fails on b, and b is returned.
    if (ec) return file;
    // Tested only once another link has been read, so a chain of exactly 40 links still resolves
    // and the 41st gives ELOOP. This also ends a loop of links.
    if (followed == kMostLinks) return Error::io(ELOOP);
    // Joined, not normalised: ".." after a linked folder is resolved where that folder leads.
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
}

std::filesystem::path sibling(const std::filesystem::path& account, const char* extension) {
  std::filesystem::path path = account;
  // With the extension "lock", both "me.dat" and plain "me" give "me.lock".
  path.replace_extension(extension);
  return path;
}

Result<LockFile> lock(const std::filesystem::path& account) {
  // Resolved here as well, so a caller that passes a link locks the same file as one that passes
  // its target. Resolving a path that is already resolved changes nothing.
  QM_CLIENT_TRY_ASSIGN(const std::filesystem::path file, account_file(account));
  const std::filesystem::path path = sibling(file, "lock");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::io(errno);
  // Owns the descriptor before flock is tried, so a refused lock closes it on return.
  LockFile held(fd);
  // flock locks belong to the open file description, so a second open in this process
  // conflicts just as another process does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error(AlreadyOpen{});
  return held;
}

namespace detail {
Result<Bytes> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(errno);
  LockFile closer(fd);  // closes the descriptor on every return
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    // Zero is the end of the file; an empty file gives empty bytes, not an error.
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}
}  // namespace detail

// ---- coming into being ---------------------------------------------------------------------

Client::Client(std::filesystem::path path, std::filesystem::path file, StoreKey key,
               account::Account account, http::AgentSettings agent, LockFile lock)
    : account_(std::move(account)),
      path_(std::move(path)),
      file_(std::move(file)),
      key_(std::move(key)),
      agent_(std::move(agent)),
      mailbox_(account_.mailbox, agent_),
      lock_(std::move(lock)) {}

Result<Client> Client::open(const std::filesystem::path& path,
                            std::optional<std::string_view> passphrase,
                            std::optional<secret::Array<32>> key, http::AgentSettings agent) {
  QM_CLIENT_TRY_ASSIGN(StoreKey store_key, StoreKey::create(passphrase, std::move(key)));
  QM_CLIENT_TRY_ASSIGN(const std::filesystem::path file, account_file(path));
  // Locked before the file is read. Read first, the bytes could be out of date by the time the
  // lock was held, and the next save would overwrite another client's changes.
  QM_CLIENT_TRY_ASSIGN(LockFile held, lock(file));
  QM_CLIENT_TRY_ASSIGN(const Bytes bytes, detail::read_file(file));
  QM_CLIENT_TRY_ASSIGN(account::Account account,
                       account::Account::open(bytes, store_key.seal_key()));
  return Client(path, file, std::move(store_key), std::move(account), std::move(agent),
                std::move(held));
}

Result<Client> Client::create(const std::filesystem::path& path,
                              std::optional<std::string_view> passphrase,
                              std::optional<secret::Array<32>> key, std::string_view name,
                              std::string_view mailbox, http::AgentSettings agent) {
  if (account_exists(path)) return Error::text("an account already exists here");
  QM_CLIENT_TRY_ASSIGN(StoreKey store_key, StoreKey::create(passphrase, std::move(key)));
  return with(path, std::move(store_key), account::Account::create(name, mailbox),
              std::move(agent));
}

Result<Client> Client::with(const std::filesystem::path& path, StoreKey key,
                            account::Account account, http::AgentSettings agent) {
  QM_CLIENT_TRY_ASSIGN(const std::filesystem::path file, account_file(path));
  QM_CLIENT_TRY_ASSIGN(LockFile held, lock(file));
  Client client(path, file, std::move(key), std::move(account), std::move(agent), std::move(held));
  // This first save is what puts the account on disk. If it fails, the client is destroyed on
  // return and its lock goes with it.
  QM_CLIENT_TRY(client.save());
  return client;
}

Result<Client> Client::restore(const std::filesystem::path& path, ByteView backup,
                               const secret::Array<32>& key, http::AgentSettings agent) {
  auto opened = account::Account::open(backup, store::SealKey::key(key));
  // Whatever the cause, a failed opening is answered with this one sentence.
  if (!opened.ok()) return Error::text("that recovery key does not open this backup");
  account::Account account = std::move(opened).value();
  // Must come before the save inside with, so that the file never holds the chains as the backup
  // had them.
  account.after_restore();
  return with(path, StoreKey::of_key(key), std::move(account), std::move(agent));
}

Status Client::save() {
  QM_CLIENT_TRY_ASSIGN(const ByteView sealed, save_buffer_.seal(key_.seal_key(), account_));
  QM_CLIENT_TRY(store::write_atomic(file_, sealed));
  return {};
}

// ---- local operations ----------------------------------------------------------------------

Status Client::saved(error::Status changed) {
  // The account method has already run by the time its status arrives here. A refusal returns at
  // once and nothing is written.
  QM_CLIENT_TRY(changed);
  return save();
}

Status Client::set_verified(std::string_view contact, bool verified) {
  return saved(account_.set_verified(contact, verified));
}
Status Client::block(std::string_view contact) {
  return saved(account_.block(contact));
}
Status Client::accept(std::string_view contact) {
  return saved(account_.accept(contact));
}
Status Client::rename(std::string_view contact, std::string_view name) {
  return saved(account_.rename(contact, name));
}
Status Client::mark_read(std::string_view contact) {
  return saved(account_.mark_read(contact));
}

Result<std::string> Client::safety_number(std::string_view contact) const {
  QM_CLIENT_TRY_ASSIGN(std::string number, account_.safety_number(contact));
  return number;
}

Result<const account::Contact*> Client::contact(std::string_view contact) const {
  QM_CLIENT_TRY_ASSIGN(const account::Contact* found, account_.contact(contact));
  return found;
}

void Client::set_mailbox(std::string_view base) {
  // The stored address and the transport must change together, or requests would go to one server
  // while the account names another. The kept agent settings serve the new transport too.
  account_.mailbox = std::string(base);
  mailbox_ = mailbox::Mailbox(base, agent_);
  // Another server's item ids say nothing of what this one's items gave, nor are they this one's
  // to acknowledge.
  account_.recorded.clear();
  unacknowledged_.clear();
}

std::vector<std::string> Client::wake_urls() const {
  std::vector<std::string> urls;
  // Keys come from both the prekey seed and the identity seed for the present time, so the list is
  // worked out on each call and should not be kept for long.
  for (const inbox::InboxKey& key : inbox::wake_keys(
           account_.prekeys.inbox_seed, account_.identity.inbox_seed, clock::now_unix()))
    urls.push_back(mailbox_.wake_url(key));
  return urls;
}

}  // namespace qm::client
