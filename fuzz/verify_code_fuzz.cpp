// Parsing and checking verification codes: what parses writes out as a code that parses to
// the same value, and checking it never fails in any way but the two errors it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = qm::invite::VerifyCode::parse(text);
  if (!r.ok()) {
    if (r.error().kind() != qm::error::Kind::Malformed) __builtin_trap();
    return 0;
  }
  const auto again = qm::invite::VerifyCode::parse(r->to_string());
  if (!again.ok() || *again != *r) __builtin_trap();
  const auto st = r->check(r->ts);
  if (!st.ok() && st.error().kind() != qm::error::Kind::BadSignature) __builtin_trap();
  return 0;
}
