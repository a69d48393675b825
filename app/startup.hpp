// What the desktop program's main calls before and around the shell: the settings of the setup
// hook, the context built on a thread with a large stack, and the exit of a failed start.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/state.hpp"
#include "protocol/error.hpp"

namespace qm::app::startup {

inline constexpr int kFailedStart = 101;
inline constexpr std::size_t kStackSize = 8388608;  // 8 MiB
inline constexpr const char* kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kRunFailed = "error while running Quenmarrow";
inline constexpr const char* kContextFailed =
    "the generated application context failed during its creation";

// Writes "{message}: {detail}" (or the message alone) as one line to standard error and ends
// the process with kFailedStart.
[[noreturn]] void fail(std::string_view message, std::string_view detail = {});

// The setup hook's settings: the account file in the data directory (not created), the
// transport's defaults; or "unknown path".
error::Result<Settings, std::string> settings();

// Runs `body` on a new thread called `name` with a stack of kStackSize bytes and joins it.
// A thread that cannot start ends the process (kThreadFailed and the system's text); false
// when `body` ended by an exception.
bool run_on_large_stack(const char* name, const std::function<void()>& body);

// Builds a value on such a thread. A build that ends by an exception ends the process with
// kContextFailed.
template <class T>
T build_on_large_stack(const char* name, const std::function<T()>& build) {
  std::optional<T> value;
  if (!run_on_large_stack(name, [&] { value.emplace(build()); })) fail(kContextFailed);
  return std::move(*value);
}

}  // namespace qm::app::startup
