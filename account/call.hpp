// Call signalling: the steps of a call (offer, answer, end) as records inside the conversation,
// and as the plain view that the page's JSON form is read into and written from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/encoding.hpp"
#include "protocol/error.hpp"

namespace qm::call {

using CallId = std::array<std::uint8_t, 16>;
// The key for the media frames. Like the call id it is not wiped: the page holds it anyway.
using CallKey = std::array<std::uint8_t, 32>;

enum class EndReason : std::uint32_t { Hangup, Declined, Busy, Failed, Unsupported };

}  // namespace qm::call

QM_ENUM(qm::call::EndReason, 5);

namespace qm::call {

// "hangup", "declined", "busy", "failed", "unsupported".
const char* reason_name(EndReason reason);
std::optional<EndReason> reason_from_name(std::string_view name);

struct Offer {
  bool video = false;
  CallKey key{};
  std::string sdp;
  QM_FIELDS(video, key, sdp)
  bool operator==(const Offer&) const = default;
};
struct Answer {
  std::string sdp;
  QM_FIELDS(sdp)
  bool operator==(const Answer&) const = default;
};
struct End {
  EndReason reason = EndReason::Hangup;
  QM_FIELDS(reason)
  bool operator==(const End&) const = default;
};
using Step = std::variant<Offer, Answer, End>;

// A session description is 1 to 10000 bytes.
inline constexpr std::size_t kMaxDescription = 10000;

struct CallView;

struct Call {
  CallId id{};
  Step step;
  QM_FIELDS(id, step)
  bool operator==(const Call&) const = default;

  // The checked conversion of a step that the page sends: Malformed "call signal" for any
  // structural fault, Malformed "call description out of bounds" for an otherwise valid offer or
  // answer whose description is empty or too long.
  static error::Result<Call> try_from(CallView view);
};

// True for an end, and for an offer or answer whose description lies within the bounds.
bool description_in_bounds(const Call& call);

// A call step as the page sees it. Absent optional members mean none.
struct CallView {
  std::string id;    // hex, 32 digits
  std::string kind;  // "offer", "answer", "end"
  bool video = false;
  std::optional<std::string> key;  // hex, 64 digits
  std::optional<std::string> sdp;
  std::optional<EndReason> reason;
  bool operator==(const CallView&) const = default;

  static CallView from(const Call& call);
};

}  // namespace qm::call
