// Record decoding of every field kind from raw bytes, and re-encoding of what decodes.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "protocol/encoding.hpp"

namespace {
// Sits in Record both as a list element and as a variant alternative, so one input can reach
// nested decoding by either road.
struct Inner {
  std::uint16_t a = 0;
  std::array<std::uint8_t, 3> b{};
  QM_FIELDS(a, b)
};
struct Record {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  qm::Bytes bytes;
  std::string text;
  std::vector<Inner> list;
  std::map<std::string, std::uint32_t> map;
  std::set<std::uint64_t> set;
  std::optional<std::variant<Inner, std::string>> choice;
  QM_FIELDS(u8, u32, u64, flag, bytes, text, list, map, set, choice)
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = qm::error::decode_exact<Record>(qm::ByteView(data, size));
  if (r.ok()) {
    // Only the success of the second decoding is required; the two records are not compared. A
    // record that encodes to bytes its own decoder refuses stops the run.
    auto again = qm::error::decode_exact<Record>(qm::encoding::encode(r.value()));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
