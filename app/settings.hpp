// The desktop program's built-in settings.
#pragma once

// The application identifier among them.
#include "app/identity.hpp"

namespace qm::app {

// The mailbox server of an account created without one.
inline constexpr const char* kDefaultMailbox = "https://mailbox.quenmarrow.app";
// The account file inside the data directory.
inline constexpr const char* kAccountFile = "account.quenmarrow";

}  // namespace qm::app
