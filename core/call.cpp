/*
 * Carries call signals between JSON text, the loosely typed CallView and the checked Call.
 * Inbound, view_from_text parses, ViewReader checks which members are there and their JSON types,
 * and Call::try_from decodes the hex and enforces what each kind needs; outbound, CallView::from
 * and to_json go the other way. A CallView that was read successfully is therefore not yet a valid
 * signal, since its id, kind, key and description size are judged only in try_from. Bad input
 * comes back as a malformed error.
 */
#include "core/call.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qm::call {

namespace {

// Indexed by the numeric value of EndReason, and reason_from_name casts the index back, so the
// order here must match the enumerators.
constexpr const char* kReasonNames[] = {"hangup", "declined", "busy", "failed", "unsupported"};

error::Error signal_error() {
  return error::Error::malformed("call signal");
}

// Exactly N bytes or nullopt: for N = 16 the text must have 32 hex digits, so 30 or 34 are refused
// just as a non-hex character is.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view s) {
  auto bytes = text::unhex(s);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool in_bounds(const std::string& sdp) {
  return !sdp.empty() && sdp.size() <= kMaxDescription;
}

// Reading the JSON form. Each member's rule is one function, shared by the object and array forms.
template <class Json>
class ViewReader {
 public:
  static error::Result<CallView> read(const Json& j) {
    if (j.is_object()) {
      const auto id = j.find("id");
      if (id == j.end()) return fail("call view missing id");
      const auto kind = j.find("kind");
      if (kind == j.end()) return fail("call view missing kind");
      // The slots follow the order of the array form: id, kind, video, key, sdp, reason. A null
      // pointer marks an absent member; object members with other names are ignored.
      const Json* members[6] = {&*id, &*kind, nullptr, nullptr, nullptr, nullptr};
      const char* const optional_names[4] = {"video", "key", "sdp", "reason"};
      for (std::size_t i = 0; i < 4; ++i) {
        const auto it = j.find(optional_names[i]);
        if (it != j.end()) members[2 + i] = &*it;
      }
      return fill(members);
    }
    if (j.is_array()) {
      // The array may stop anywhere after kind. With two elements, slots 2 to 5 stay null, which
      // fill treats like an object lacking those members.
      if (j.size() < 2 || j.size() > 6) return fail("call view array length");
      const Json* members[6] = {};
      for (std::size_t i = 0; i < j.size(); ++i) members[i] = &j[i];
      return fill(members);
    }
    return fail("call view not an object or array");
  }

 private:
  static error::Error fail(const char* what) { return error::Error::malformed(what); }

  static error::Result<CallView> fill(const Json* const (&m)[6]) {
    CallView view;
    if (!m[0]->is_string() || !m[1]->is_string()) return fail("call view member of the wrong type");
    view.id = m[0]->template get<std::string>();
    view.kind = m[1]->template get<std::string>();
    // Video may be absent but not null: unlike key, sdp and reason, it has no null test, so a JSON
    // null fails as a wrong type.
    if (m[2]) {
      if (!m[2]->is_boolean()) return fail("call view member of the wrong type");
      view.video = m[2]->template get<bool>();
    }
    for (std::size_t i : {3u, 4u}) {
      if (!m[i] || m[i]->is_null()) continue;
      if (!m[i]->is_string()) return fail("call view member of the wrong type");
      (i == 3 ? view.key : view.sdp) = m[i]->template get<std::string>();
    }
    if (m[5] && !m[5]->is_null()) {
      QM_TRY_ASSIGN(view.reason, reason(*m[5]));
    }
    return view;
  }

  // A reason string, or an object with one member that names the reason and holds null.
  static error::Result<std::optional<EndReason>> reason(const Json& r) {
    std::string key;
    if (r.is_object()) {
      // The size test must come first, because an empty object has no first member to look at.
      // {"busy": null} reads the same as "busy".
      if (r.size() != 1 || !r.begin().value().is_null()) return fail("call view unknown reason");
      key = r.begin().key();
    } else if (r.is_string()) {
      key = r.template get<std::string>();
    } else {
      return fail("call view member of the wrong type");
    }
    auto found = reason_from_name(key);
    if (!found) return fail("call view unknown reason");
    return std::optional<EndReason>(*found);
  }
};

}  // namespace

const char* reason_name(EndReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::optional<EndReason> reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kReasonNames); ++i)
    if (name == kReasonNames[i]) return static_cast<EndReason>(i);
  return std::nullopt;
}

// The limit is inclusive: kMaxDescription bytes pass, one more fails, and so does an empty text.
// An end carries no description and passes.
bool description_in_bounds(const Call& call) {
  if (const auto* offer = std::get_if<Offer>(&call.step)) return in_bounds(offer->sdp);
  if (const auto* answer = std::get_if<Answer>(&call.step)) return in_bounds(answer->sdp);
  return true;
}

// Takes the view by value so that the description can be moved out of it. Members that the kind
// does not use are ignored, so an end with a malformed key is still accepted.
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
    if (!view.sdp) return signal_error();
    call.step = Answer{std::move(*view.sdp)};
  } else if (view.kind == "end") {
    // An end without a reason, or with a null one, counts as a hangup.
    call.step = End{view.reason.value_or(EndReason::Hangup)};
  } else {
    return signal_error();
  }
  // Checked once the step is built, so that one test covers offers and answers alike.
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
    // Taken for whatever is neither offer nor answer; std::get throws if the step holds something
    // other than End.
    view.kind = "end";
    view.reason = std::get<End>(call.step).reason;
  }
  return view;
}

nlohmann::ordered_json to_json(const CallView& view) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = view.id;
  j["kind"] = view.kind;
  j["video"] = view.video;
  // Absent values are written as null rather than left out, so the object has the same six members
  // in the same order for every kind, and ViewReader reads those nulls back as absent.
  j["key"] = view.key ? nlohmann::ordered_json(*view.key) : nullptr;
  j["sdp"] = view.sdp ? nlohmann::ordered_json(*view.sdp) : nullptr;
  j["reason"] = view.reason ? nlohmann::ordered_json(reason_name(*view.reason)) : nullptr;
  return j;
}

error::Result<CallView> view_from_json(const nlohmann::json& j) {
  return ViewReader<nlohmann::json>::read(j);
}

error::Result<CallView> view_from_json(const nlohmann::ordered_json& j) {
  return ViewReader<nlohmann::ordered_json>::read(j);
}

error::Result<CallView> view_from_text(std::string_view json_text) {
  // With exceptions off, a syntax error yields a discarded value, which has to be caught before
  // the reader sees it.
  const auto j = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return error::Error::malformed("call view not json");
  return view_from_json(j);
}

}  // namespace qm::call
