// The desktop program's built-in settings.
#pragma once

namespace qm::app {

// Names the data directory ($XDG_DATA_HOME/app.quenmarrow) and the key-store entry's service.
inline constexpr const char* kAppId = "app.quenmarrow";
// The mailbox server of an account created without one.
inline constexpr const char* kDefaultMailbox = "https://mailbox.quenmarrow.app";
// The account file inside the data directory.
inline constexpr const char* kAccountFile = "account.quenmarrow";

}  // namespace qm::app
