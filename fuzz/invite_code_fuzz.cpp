// Parsing invite codes and links: what parses writes out as a code that parses to the same
// value, and a mailbox address that parses is always an https address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = qm::invite::InviteCode::parse(text);
  if (!r.ok()) {
    if (r.error().kind() != qm::error::Kind::Malformed) __builtin_trap();
    return 0;
  }
  if (r->mailbox && (r->mailbox->rfind("https://", 0) != 0 || r->mailbox->size() > 255))
    __builtin_trap();
  const auto again = qm::invite::InviteCode::parse(r->to_string());
  if (!again.ok() || *again != *r) __builtin_trap();
  const auto linked = qm::invite::InviteCode::parse(r->to_link());
  if (!linked.ok() || *linked != *r) __builtin_trap();
  return 0;
}
