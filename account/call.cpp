/*
 * Converts call steps between the typed Call and the flat CallView that the page uses.
 * Call::try_from checks the id first, then the fields that the kind needs, and the description's
 * length last; CallView::from goes the other way and checks nothing. The length rule has its own
 * function, so that a step decoded elsewhere can be held to it too.
 */
#include "account/call.hpp"

#include <algorithm>

#include "protocol/text.hpp"

namespace qm::call {

namespace {

// A name's position is its enum value: reason_name indexes with it and reason_from_name casts it
// back, so the order must follow EndReason.
constexpr const char* kReasonNames[] = {"hangup", "declined", "busy", "failed", "unsupported"};

error::Error signal_error() {
  return error::Error::malformed("call signal");
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view s) {
  auto bytes = text::unhex(s);
  // N counts bytes, so 16 takes 32 digits; the exact size also keeps the copy below inside the
  // array.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool in_bounds(const std::string& sdp) {
  return !sdp.empty() && sdp.size() <= kMaxDescription;
}

}  // namespace

const char* reason_name(EndReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::optional<EndReason> reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kReasonNames); ++i)
    if (name == kReasonNames[i]) return static_cast<EndReason>(i);
  return std::nullopt;
}

bool description_in_bounds(const Call& call) {
  if (const auto* offer = std::get_if<Offer>(&call.step)) return in_bounds(offer->sdp);
  if (const auto* answer = std::get_if<Answer>(&call.step)) return in_bounds(answer->sdp);
  return true;
}

error::Result<Call> Call::try_from(CallView view) {
  Call call;
  const auto id = fixed_from_hex<16>(view.id);
  if (!id) return signal_error();
  call.id = *id;
  if (view.kind == "offer") {
    if (!view.key || !view.sdp) return signal_error();
    const auto key = fixed_from_hex<32>(*view.key);
    if (!key) return signal_error();
    call.step = Offer{view.video, *key, std::move(*view.sdp)};
  } else if (view.kind == "answer") {
    // Fields that the kind does not use are ignored, so an answer that carries a key still passes.
    if (!view.sdp) return signal_error();
    call.step = Answer{std::move(*view.sdp)};
  } else if (view.kind == "end") {
    call.step = End{view.reason.value_or(EndReason::Hangup)};
  } else {
    return signal_error();
  }
  // Runs after the structural checks: an offer with both a bad key and an empty description
  // reports "call signal".
  if (!description_in_bounds(call))
    return error::Error::malformed("call description out of bounds");
  return call;
}

CallView CallView::from(const Call& call) {
  CallView view;
  view.id = text::hex(call.id);
  if (const auto* offer = std::get_if<Offer>(&call.step)) {
    view.kind = "offer";
    view.video = offer->video;
    view.key = text::hex(offer->key);
    view.sdp = offer->sdp;
  } else if (const auto* answer = std::get_if<Answer>(&call.step)) {
    view.kind = "answer";
    view.sdp = answer->sdp;
  } else {
    view.kind = "end";
    view.reason = std::get<End>(call.step).reason;
  }
  return view;
}

}  // namespace qm::call
