// The application state: the account file's path and the one lock around the open client.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "net/client.hpp"
#include "net/http.hpp"
#include "protocol/error.hpp"

namespace qm::app {

struct Settings {
  std::filesystem::path account;  // the account file: <data dir>/account.quenmarrow
  http::AgentSettings agent;      // the program uses the defaults; test harnesses pass their CA
};

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kNoAccount = "no account is open";

// One per process. Every command reaches the client slot only through lock(). A command that
// ends by an exception while it holds the lock poisons it for the rest of the process.
class App {
 public:
  explicit App(Settings settings) : settings_(std::move(settings)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Settings& settings() const { return settings_; }

  // The held lock. Released when it goes out of scope; poisons the lock when that happens
  // while an exception unwinds.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    std::optional<client::Client>& slot() { return app_->slot_; }
    // The open client; the slot must hold one (see open()).
    client::Client& client() { return *app_->slot_; }

   private:
    friend class App;
    Guard(App& app, std::unique_lock<std::mutex> held);
    App* app_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  // The lock, or kPoisoned (the lock released again).
  error::Result<Guard, std::string> lock();
  // The lock with an open client in the slot, or kPoisoned, or kNoAccount.
  error::Result<Guard, std::string> open();

 private:
  Settings settings_;
  std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_; never cleared
  std::optional<client::Client> slot_;
};

}  // namespace qm::app
