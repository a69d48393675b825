// The command table and the dispatcher.
#include "app/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "app/commands_detail.hpp"

namespace qm::app {

namespace {

// Sorted by name. A command is one row: its function (in commands_<group>.cpp, declared in
// commands_detail.hpp) and its argument keys in the order of the function's parameters.
constexpr Command kCommands[] = {
    command<commands::accept>("accept", "id"),
    command<commands::add_contact>("add_contact", "code", "name"),
    command<commands::block>("block", "id"),
    command<commands::call_send>("call_send", "id", "call"),
    command<commands::contacts>("contacts"),
    command<commands::create>("create", "name", "mailbox"),
    command<commands::export_backup>("export_backup"),
    command<commands::file>("file", "id", "msg"),
    command<commands::mark_read>("mark_read", "id"),
    command<commands::me>("me"),
    command<commands::messages>("messages", "id", "limit", "text_bytes", "before"),
    command<commands::new_invite>("new_invite"),
    command<commands::recovery>("recovery"),
    command<commands::rename>("rename", "id", "name"),
    command<commands::restore>("restore", "backup", "recovery"),
    command<commands::safety>("safety", "id"),
    command<commands::save_file>("save_file", "id", "msg"),
    command<commands::scan_verify>("scan_verify", "code"),
    command<commands::send>("send", "id", "text"),
    command<commands::send_file>("send_file"),
    command<commands::set_profile>("set_profile", "name", "mailbox"),
    command<commands::set_verified>("set_verified", "id", "verified"),
    command<commands::status>("status"),
    command<commands::sync>("sync"),
    command<commands::wake>("wake"),
};

static_assert(std::size(kCommands) == 25);
static_assert(std::is_sorted(std::begin(kCommands), std::end(kCommands),
                             [](const Command& a, const Command& b) { return a.name < b.name; }));

const Command* find(std::string_view name) {
  const auto* it =
      std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                       [](const Command& c, std::string_view n) { return c.name < n; });
  return it != std::end(kCommands) && it->name == name ? it : nullptr;
}

// The message of a failure that ends the command; it never holds input or secrets.
Answer fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return Answer::error(message);
}

}  // namespace

Answer dispatch(App& app, std::string_view name, const Args& args) {
  try {
    const Command* command = find(name);
    if (!command) return Answer::error("Command " + std::string(name) + " not found");
    return command->run(app, *command, args);
  } catch (const error::Fatal& e) {
    return fatal(e.message());
  } catch (const std::bad_alloc&) {
    return fatal("out of memory");
  } catch (...) {
    return fatal("unexpected failure");
  }
}

}  // namespace qm::app
