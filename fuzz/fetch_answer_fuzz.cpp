// Reading a mailbox's fetch answer: any input is read or refused as an invalid answer, and
// what is read, written out again as the server writes it, reads to the same items.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "net/mailbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto r = qm::mailbox::read_items(json);
  if (!r.ok()) {
    if (r.error().status() != 0 || r.error().display().rfind("invalid", 0) != 0) __builtin_trap();
    return 0;
  }
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : *r)
    items.push_back({{"id", item.id}, {"blob", qm::text::base64(item.blob)}});
  const auto again = qm::mailbox::read_items(nlohmann::json{{"items", items}}.dump());
  if (!again.ok() || *again != *r) __builtin_trap();
  return 0;
}
