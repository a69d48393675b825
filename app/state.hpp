// TEMPORARY stand-in for the command layer's application state, with the declarations fixed
// between the shell and the command layer. It lets the shell build and be tested before the
// command layer lands; the command layer's own file replaces it.
#pragma once

#include <filesystem>

#include "net/mailbox.hpp"

namespace qm::app {

struct Settings {
  std::filesystem::path account;  // the account file: <data dir>/account.quenmarrow
  mailbox::AgentSettings agent;   // the program uses the defaults; test harnesses pass their CA
};

class App {
 public:
  explicit App(Settings settings) : settings_(std::move(settings)) {}
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace qm::app
