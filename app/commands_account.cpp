// The account lifecycle: status, create, restore and recovery.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/commands_detail.hpp"
#include "app/keystore.hpp"
#include "app/settings.hpp"
#include "core/account.hpp"
#include "core/clock.hpp"
#include "core/rng.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace qm::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBlankName = "pick a name your contacts will see";
constexpr const char* kKeyNotStored = "the key for this account is not in the system key store";
constexpr const char* kWrongKey = "that recovery key does not open this backup";
constexpr const char* kKeyMissing = "key missing";

// Anything at the path, a dangling link included; a path that cannot be examined counts as none.
bool present(const fs::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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
  if (!present(settings.account)) return {"none", std::nullopt};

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
  const secret::Array<32> key(rng::random_array<32>());
  const Settings& settings = app.settings();
  QM_TRY(make_parent(settings.account));
  std::string address = mailbox ? text::trim(*mailbox) : std::string();
  if (address.empty()) address = kDefaultMailbox;

  auto created =
      client::Client::create(settings.account, std::nullopt, key, trimmed, address, settings.agent);
  if (!created.ok()) return err(created.error());
  std::optional<client::Client> fresh(std::move(created).value());
  if (auto stored = keystore::store_key(key); !stored.ok()) {
    // Without its key the new file could never be opened again.
    std::error_code ignored;
    fs::remove(settings.account, ignored);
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
  if (present(settings.account)) QM_TRY(move_aside(settings.account));
  auto installed = client::Client::with(settings.account, client::StoreKey::of_key(key),
                                        std::move(restored), settings.agent);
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

}  // namespace qm::app::commands
