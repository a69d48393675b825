// What both test harnesses (the window and the browser harness) put behind the page's bridge:
// the real command layer of one test user, with a few test-only commands beside it so that the
// bridge itself can be checked byte for byte and out of order. Never part of the program.
#pragma once

#include <filesystem>
#include <string>

#include "shell/bridge.hpp"

namespace qm::test {

// One test user: `App` with its account file in `data_dir` and its HTTP agent trusting
// `ca_pem` (the test mailbox's CA; empty: the built-in roots), and its worker pool. Beside the
// real commands:
//   test_echo    answers its body as it came: raw bytes for a raw body, else the JSON text
//   test_length  answers {"length": n} with the size of its body
//   test_delay   {"ms": n, "value": v}: answers v after n milliseconds, on a thread of its own
//   test_hold    {"value": [...]}: keeps the array (one per user), answers null
//   test_slice   {"from": n, "to": n}: answers that slice of the kept array, as a command answers
//                a list it holds from a small request
bridge::Submit test_user(const std::filesystem::path& data_dir, std::string ca_pem);

// The text of a file, for the CA given to a harness; throws std::runtime_error when unreadable.
std::string read_text(const std::filesystem::path& path);

}  // namespace qm::test
