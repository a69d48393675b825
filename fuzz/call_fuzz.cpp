// Call steps from raw bytes: the first byte chooses the record form or the page's JSON. Every
// step that converts survives the trip through its view and JSON unchanged.
#include <string_view>

#include "account/call.hpp"
#include "app/views.hpp"

namespace {

void check_round_trip(const qm::call::Call& call) {
  if (!qm::call::description_in_bounds(call)) return;
  const std::string json = qm::app::views::dump(qm::call::CallView::from(call));
  auto view = qm::app::views::view_from_text(json);
  if (!view.ok()) __builtin_trap();
  auto back = qm::call::Call::try_from(std::move(view).value());
  if (!back.ok() || !(back.value() == call)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qm::ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    auto call = qm::error::decode_exact<qm::call::Call>(rest);
    if (call.ok()) {
      if (qm::encoding::encode(call.value()).size() > rest.size()) __builtin_trap();
      check_round_trip(call.value());
    }
    return 0;
  }
  auto view = qm::app::views::view_from_text(
      std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  if (!view.ok()) return 0;
  auto call = qm::call::Call::try_from(std::move(view).value());
  if (call.ok()) check_round_trip(call.value());
  return 0;
}
