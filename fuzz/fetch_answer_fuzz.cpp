// Reading a mailbox's fetch answer: any input is read or refused as an invalid answer, the same
// whether it arrives whole or in two pieces split anywhere, and what is read, written out again
// as the server writes it, reads to the same items.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/mailbox.hpp"
#include "protocol/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the rest is split.
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto r = qm::mailbox::read_items(json);
  qm::mailbox::ItemsReader pieces;
  const std::size_t at = json.empty() ? 0 : data[0] % (json.size() + 1);
  pieces.feed(json.substr(0, at));
  pieces.feed(json.substr(at));
  const auto split = pieces.finish();
  if (split.ok() != r.ok()) __builtin_trap();
  if (!r.ok()) {
    if (r.error().status() != 0 || r.error().display() != split.error().display()) __builtin_trap();
    if (r.error().display().rfind("invalid", 0) != 0) __builtin_trap();
    return 0;
  }
  if (*split != *r) __builtin_trap();
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : *r)
    items.push_back({{"id", item.id}, {"blob", qm::text::base64(item.blob)}});
  const auto again = qm::mailbox::read_items(nlohmann::json{{"items", items}}.dump());
  if (!again.ok() || *again != *r) __builtin_trap();
  return 0;
}
