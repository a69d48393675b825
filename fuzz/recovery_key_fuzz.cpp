// Parsing a typed recovery key: any text is read or refused with the one storage error, and a
// key that is read prints as a recovery key that reads back to the same key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = qm::store::parse_recovery_key(text);
  if (!r.ok()) {
    if (r.error().kind() != qm::error::Kind::Storage ||
        r.error().text() != "that recovery key is not valid; check for typos")
      __builtin_trap();
    return 0;
  }
  const auto back = qm::store::parse_recovery_key(qm::store::recovery_key(*r));
  if (!back.ok() || !(*back == *r)) __builtin_trap();
  return 0;
}
