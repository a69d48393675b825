// TEMPORARY stand-in for the command layer's start-up helpers; its own file replaces it.
#pragma once

#include <functional>
#include <string_view>

namespace qm::app::startup {

inline constexpr int kFailed = 101;  // the exit status of every failed start

// Runs `build` on a thread named `name` with an 8 MiB stack and joins it. A thread that cannot
// be started, or a fatal failure inside `build`, ends the process with status 101.
void on_large_stack(const char* name, const std::function<void()>& build);

// Ends a failed start: "error while running Quenmarrow: {why}" on standard error, status 101.
[[noreturn]] void fail(std::string_view why);

}  // namespace qm::app::startup
