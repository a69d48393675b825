// The account lifecycle (status, create, restore, recovery), its profile and invite (me,
// new_invite, set_profile) and its backup (export_backup).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "account/account.hpp"
#include "account/store.hpp"
#include "app/commands_detail.hpp"
#include "app/dirs.hpp"
#include "app/keystore.hpp"
#include "app/qr.hpp"
#include "app/settings.hpp"
#include "protocol/clock.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"

namespace qm::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBlankName = "pick a name your contacts will see";
constexpr const char* kKeyNotStored = "the key for this account is not in the system key store";
constexpr const char* kWrongKey = "that recovery key does not open this backup";
constexpr const char* kKeyMissing = "key missing";
constexpr const char* kBlankProfileName = "name can't be empty";

// The directory of the account file, with every missing parent.
error::Result<void, Failed> make_parent(const fs::path& account) {
  std::error_code ec;
  fs::create_directories(account.parent_path(), ec);
  if (ec) return Failed(error::os_text(ec.value()));
  return {};
}

// Moves `from` to `to` unless something is already there.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

// Moves the earlier account file beside itself as "<stem>.replaced-<unix seconds>". A name that
// an earlier restore in the same second took is never replaced: "-2", "-3", ... follow it.
error::Result<void, Failed> move_aside(const fs::path& account) {
  const std::string base = "replaced-" + std::to_string(clock::now_unix());
  for (unsigned n = 1;; ++n) {
    fs::path aside = account;
    aside.replace_extension(n == 1 ? base : base + "-" + std::to_string(n));
    const int rc = rename_no_replace(account, aside);
    if (rc == 0) return {};
    if (rc != EEXIST || n == 1000) return Failed(error::os_text(rc));
  }
}

}  // namespace

views::Status status(App& app) {
  auto held = app.lock();
  if (!held.ok()) error::fatal("lock");
  App::Guard& guard = held.value();
  if (guard.slot()) return {"ready", std::nullopt};
  const Settings& settings = app.settings();
  if (!client::account_exists(settings.account)) return {"none", std::nullopt};

  auto key = keystore::stored_key();
  if (!key.ok()) return {"locked", key.error()};
  if (!key.value()) return {"locked", std::string(kKeyNotStored)};
  auto opened = client::Client::open(settings.account, std::nullopt, *key.value(), settings.agent);
  if (!opened.ok()) {
    if (opened.error().already_open()) return {"busy", std::nullopt};
    return {"locked", opened.error().display()};
  }
  guard.slot().emplace(std::move(opened).value());
  return {"ready", std::nullopt};
}

Outcome<std::string> create(App& app, std::string name, std::optional<std::string> mailbox) {
  const std::string trimmed = text::trim(name);
  if (trimmed.empty()) return Failed(kBlankName);
  std::string address = mailbox ? text::trim(*mailbox) : std::string();
  if (address.empty()) address = kDefaultMailbox;
  QM_TRY(usable_mailbox(address));
  const secret::Array<32> key(rng::random_array<32>());
  const Settings& settings = app.settings();
  QM_TRY(make_parent(settings.account));

  auto created =
      client::Client::create(settings.account, std::nullopt, key, trimmed, address, settings.agent);
  if (!created.ok()) return err(created.error());
  std::optional<client::Client> fresh(std::move(created).value());
  if (auto stored = keystore::store_key(key); !stored.ok()) {
    // Without its key the new file could never be opened again. Through a link the file goes,
    // and the link stays.
    std::error_code ignored;
    fs::remove(fresh->file(), ignored);
    return Failed(stored.error());
  }
  auto held = app.lock();
  if (!held.ok()) return Failed(held.error());
  held->slot() = std::move(fresh);
  return store::recovery_key(key);
}

Outcome<views::Null> restore(App& app, Bytes backup, std::string recovery) {
  auto parsed = store::parse_recovery_key(recovery);
  if (!parsed.ok()) return err(parsed.error());
  const secret::Array<32>& key = parsed.value();
  // The account opened here is the one installed below: opening the same bytes again with the
  // same key would only give it twice. The backup's bytes go before the account is sealed anew.
  auto opened = account::Account::open(backup, store::SealKey::key(key));
  if (!opened.ok()) return Failed(kWrongKey);
  Bytes().swap(backup);
  account::Account restored = std::move(opened).value();
  restored.after_restore();

  auto held = app.lock();
  if (!held.ok()) return Failed(held.error());
  App::Guard& guard = held.value();
  guard.slot().reset();
  const Settings& settings = app.settings();
  QM_TRY(make_parent(settings.account));
  // Through a link the earlier file goes aside beside itself and the new one takes its place.
  auto followed = client::account_file(settings.account);
  if (!followed.ok()) return err(followed.error());
  const fs::path& file = followed.value();
  if (client::account_exists(file)) QM_TRY(move_aside(file));
  auto installed = client::Client::with(file, client::StoreKey::of_key(key), std::move(restored),
                                        settings.agent);
  if (!installed.ok()) return err(installed.error());
  std::optional<client::Client> fresh(std::move(installed).value());
  if (auto stored = keystore::store_key(key); !stored.ok()) return Failed(stored.error());
  guard.slot() = std::move(fresh);
  return views::Null{};
}

Outcome<std::string> recovery(App& app) {
  if (auto held = app.open(); !held.ok()) return Failed(held.error());
  auto key = keystore::stored_key();
  if (!key.ok()) return Failed(key.error());
  if (!key.value()) return Failed(kKeyMissing);
  return store::recovery_key(*key.value());
}

Outcome<views::Me> me(App& app) {
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  client::Client& client = held.client();
  views::Me answer;
  // A failed publication leaves the rest of the profile to show.
  if (auto code = client.invite(); code.ok())
    answer.invite = code->to_link();
  else
    answer.invite_error = code.error().display();
  const account::Account& account = client.account();
  answer.name = account.name;
  answer.short_id = account.identity.public_identity.short_id();
  answer.fingerprint = account.identity.public_identity.contact_id();
  if (answer.invite) {
    auto qr = qr_svg(*answer.invite);
    if (!qr.ok()) return Failed(qr.error().text);
    answer.invite_qr = std::move(qr).value();
  }
  answer.mailbox = account.mailbox;
  return answer;
}

Outcome<views::Null> new_invite(App& app) {
  QM_TRY(locked(app, [](client::Client& c) { return c.new_invite(); }));
  return views::Null{};
}

Outcome<views::Null> set_profile(App& app, std::string name, std::string mailbox) {
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  client::Client& client = held.client();
  std::string trimmed = text::trim(name);
  if (trimmed.empty()) return Failed(kBlankProfileName);
  const std::string address = text::trim(mailbox);
  // A stored address is kept as it is, even one the transport refuses: renaming still works.
  const bool moved = address != client.account().mailbox;
  if (moved) QM_TRY(usable_mailbox(address));
  client.set_name(std::move(trimmed));
  // The same address keeps the transport and the connections it holds.
  if (moved) client.set_mailbox(address);
  if (auto saved = client.save(); !saved.ok()) return err(saved.error());
  return views::Null{};
}

namespace {

// Copies the open file `from` into `out`.
int copy(int from, const dirs::File& out) {
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int failed = out.write_all(ByteView(buffer, static_cast<std::size_t>(n))))
      return failed;
  }
}

// Puts a copy of the file at `source` under `name` in `dir`: into a new file of a name of its
// own, readable by its owner alone from the start, then renamed over `name` (a link there is
// replaced, never followed). Nothing is left behind on failure.
error::Result<void, Failed> copy_private(const fs::path& source, const dirs::Directory& dir,
                                         const std::string& name) {
  const dirs::File in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct ::stat st {};
  if (in.fd() < 0 || ::fstat(in.fd(), &st) != 0) return Failed(error::os_text(errno));
  const std::string temporary = "." + name + "." + text::hex(rng::random_array<8>().bytes) + ".tmp";
  auto created = dir.create_new(temporary, 0600);
  if (!created.ok()) return Failed(error::os_text(created.error()));
  dirs::File& out = created.value();
  int failed = ::fchmod(out.fd(), st.st_mode & 0600) == 0 ? 0 : errno;
  if (!failed) failed = copy(in.fd(), out);
  if (!failed && ::fsync(out.fd()) != 0) failed = errno;
  if (const int closed = out.close(); !failed) failed = closed;
  if (!failed) failed = dir.rename(temporary, name);
  if (failed) {
    dir.remove(temporary);
    return Failed(error::os_text(failed));
  }
  (void)dir.sync();  // the backup is complete either way; this only hastens its way to disk
  return {};
}

}  // namespace

Outcome<std::string> export_backup(App& app) {
  QM_TRY(locked(app, [](client::Client& c) { return c.save(); }));
  auto where = dirs::download_dir();
  if (!where.ok()) return Failed(where.error());
  auto directory = dirs::Directory::open(where.value());
  if (!directory.ok()) return Failed(directory.error());
  const std::string name =
      "quenmarrow-backup-" + std::to_string(clock::current_epoch()) + ".qmbackup";
  QM_TRY(copy_private(app.settings().account, directory.value(), name));
  return (directory->path() / name).string();
}

}  // namespace qm::app::commands
