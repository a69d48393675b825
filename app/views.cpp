#include "app/views.hpp"

#include <type_traits>

namespace qm::app::views {

namespace {

using reader::Kind;
using reader::Token;

constexpr const char* kMembers[] = {"id", "kind", "video", "key", "sdp", "reason"};
enum Member { kId, kKind, kVideo, kKey, kSdp, kReason };
constexpr std::size_t kMemberCount = std::size(kMembers);

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(Null) {
  return nullptr;
}

Json to_json(const std::string& text) {
  return text;
}

Json to_json(const Status& status) {
  Json j = Json::object();
  j["state"] = status.state;
  j["error"] = or_null(status.error);
  return j;
}

Json to_json(const call::CallView& view) {
  Json j = Json::object();
  j["id"] = view.id;
  j["kind"] = view.kind;
  j["video"] = view.video;
  j["key"] = or_null(view.key);
  j["sdp"] = or_null(view.sdp);
  j["reason"] = view.reason ? Json(call::reason_name(*view.reason)) : Json(nullptr);
  return j;
}

Json to_json(const account::Event& event) {
  Json inner = Json::object();
  const char* tag = "";
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        inner["contact"] = e.contact;
        if constexpr (std::is_same_v<E, account::MessageEvent>) {
          tag = "Message";
          inner["message_id"] = e.message_id;
        } else if constexpr (std::is_same_v<E, account::RequestEvent>) {
          tag = "Request";
        } else {
          tag = "Call";
          inner["call"] = to_json(e.call);
          inner["ts"] = e.ts;
        }
      },
      event);
  Json out = Json::object();
  out[tag] = std::move(inner);
  return out;
}

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- reading a call step -------------------------------------------------------------------

bool CallReader::take(const Token& token) {
  if (!started_) {
    started_ = true;
    if (token.kind == Kind::BeginObject) return false;
    if (token.kind == Kind::BeginArray) {
      array_ = true;
      return false;
    }
    return mismatch(token, "a call step (a map or a sequence)");
  }
  if (skipping_) {
    skipping_ = !skip_.feed(token);
    return false;
  }
  if (member_ >= 0) return member(token);
  if (depth() == 0) return finish();  // the token closed the step
  if (array_) {
    if (count_ == kMemberCount) return fail("invalid length: more than 6 members in a call step");
    member_ = static_cast<int>(count_++);
    return member(token);
  }
  // An object member's key.
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (*token.text != kMembers[i]) continue;
    if (seen_ & (1u << i)) return fail(std::string("duplicate field `") + kMembers[i] + "`");
    seen_ |= 1u << i;
    member_ = static_cast<int>(i);
    return false;
  }
  skipping_ = true;  // a member the step does not have
  return false;
}

bool CallReader::member(const Token& token) {
  const int which = member_;
  if (which == kReason) return reason(token);
  member_ = -1;
  switch (which) {
    case kId:
    case kKind:
      if (token.kind != Kind::String) return mismatch(token, "a string");
      (which == kId ? view.id : view.kind) = std::move(*token.text);
      return false;
    case kVideo:
      if (token.kind != Kind::Boolean) return mismatch(token, "a boolean");
      view.video = token.boolean;
      return false;
    default:  // key, sdp
      if (token.kind == Kind::Null) return false;
      if (token.kind != Kind::String) return mismatch(token, "a string or null");
      (which == kKey ? view.key : view.sdp) = std::move(*token.text);
      return false;
  }
}

// A reason's name, or a map whose one key names it and holds null; null for none.
bool CallReader::reason(const Token& token) {
  const auto named = [&](const std::string& name) {
    view.reason = call::reason_from_name(name);
    if (view.reason) return false;
    return fail(
        "unknown variant, expected one of `hangup`, `declined`, `busy`, `failed`, `unsupported`");
  };
  switch (reason_step_) {
    case 0:
      if (token.kind == Kind::Null || token.kind == Kind::String) {
        member_ = -1;
        return token.kind == Kind::String && named(*token.text);
      }
      if (token.kind != Kind::BeginObject) return mismatch(token, "a string, a map or null");
      reason_step_ = 1;
      return false;
    case 1:
      if (token.kind != Kind::Key) return fail("invalid length: a reason map has one key");
      reason_step_ = 2;
      return named(*token.text);
    case 2:
      if (token.kind != Kind::Null) return mismatch(token, "null");
      reason_step_ = 3;
      return false;
    default:
      if (token.kind != Kind::EndObject) return fail("invalid length: a reason map has one key");
      reason_step_ = 0;
      member_ = -1;
      return false;
  }
}

bool CallReader::finish() {
  if (array_) {
    if (count_ < 2) return fail("invalid length: fewer than 2 members in a call step");
    return true;
  }
  for (int required : {kId, kKind})
    if (!(seen_ & (1u << required)))
      return fail(std::string("missing field `") + kMembers[required] + "`");
  return true;
}

error::Result<call::CallView, std::string> view_from_text(std::string_view json_text) {
  CallReader reader;
  if (auto failed = reader::parse(json_text, reader)) return std::move(*failed);
  if (reader.failure()) return *reader.failure();
  return std::move(reader.view);
}

}  // namespace qm::app::views
