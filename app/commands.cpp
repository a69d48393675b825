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
    command<commands::create>("create", "name", "mailbox"),
    command<commands::recovery>("recovery"),
    command<commands::restore>("restore", "backup", "recovery"),
    command<commands::status>("status"),
};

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
