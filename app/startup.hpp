// TEMPORARY stand-in for the command layer's start-up helpers (same declarations); its own file
// replaces it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/state.hpp"
#include "core/error.hpp"

namespace qm::app::startup {

inline constexpr int kFailedStart = 101;
inline constexpr std::size_t kStackSize = 8388608;  // 8 MiB
inline constexpr const char* kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kRunFailed = "error while running Quenmarrow";
inline constexpr const char* kContextFailed =
    "the generated application context failed during its creation";

// Writes "{message}: {detail}" (or the message alone) to standard error; exits kFailedStart.
[[noreturn]] void fail(std::string_view message, std::string_view detail = {});

// The setup hook's settings: the account file in the data directory; or "unknown path".
error::Result<Settings, std::string> settings();

// Runs `body` on a thread called `name` with a kStackSize stack and joins it; false when `body`
// ended by an exception. A thread that cannot start ends the process.
bool run_on_large_stack(const char* name, const std::function<void()>& body);

template <class T>
T build_on_large_stack(const char* name, const std::function<T()>& build) {
  std::optional<T> value;
  if (!run_on_large_stack(name, [&] { value.emplace(build()); })) fail(kContextFailed);
  return std::move(*value);
}

}  // namespace qm::app::startup
