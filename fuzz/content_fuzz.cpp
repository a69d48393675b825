// Content records from raw bytes: what reads writes back to a record that reads the same, and
// the body readers never fail loudly.
#include "account/content.hpp"
#include "protocol/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = qm::content::Content::read_prefix(qm::ByteView(data, size));
  if (!read.ok()) return 0;
  const qm::content::Content& c = read->first;
  if (read->second.data() + read->second.size() != data + size) __builtin_trap();
  auto again = qm::content::Content::read_prefix(c.to_bytes());
  if (!again.ok() || !again->second.empty() || !(again->first == c)) __builtin_trap();

  if (auto pointer = c.as_file()) {
    if (pointer->size == 0 || pointer->size > qm::file::kMaxSize) __builtin_trap();
  }
  if (auto call = c.as_call()) {
    if (!qm::call::description_in_bounds(*call)) __builtin_trap();
  }
  if (auto name = c.as_profile()) {
    if (!qm::encoding::valid_utf8(qm::as_bytes(*name))) __builtin_trap();
    if (qm::text::code_points(*name).size() > qm::content::kMaxProfileName) __builtin_trap();
  }
  return 0;
}
