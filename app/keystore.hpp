// The account key's entry in the desktop key store (the Secret Service on the session bus):
// one item found by its "service", "username" and "target" attributes, whose secret is the key
// as 64 lowercase hex digits (text/plain). Calls block until the key store (and the user, where
// it prompts) has answered; they hold no lock of their own.
#pragma once

#include <optional>
#include <string>

#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::app::keystore {

inline constexpr const char* kUsername = "account-key";
inline constexpr const char* kTarget = "default";

// The key; none when no item matches; or the error text.
error::Result<std::optional<secret::Array<32>>, std::string> stored_key();
// Replaces the secret of the matching item, or creates the item in the default collection.
error::Result<void, std::string> store_key(const secret::Array<32>& key);

}  // namespace qm::app::keystore
