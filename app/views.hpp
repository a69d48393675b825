// The JSON that the page reads: every view record written with its keys in declared order and
// absent values as null, and the page's call step read back. Output never fails: text that is
// not UTF-8 is written with replacement characters.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/reader.hpp"
#include "core/account.hpp"
#include "core/call.hpp"
#include "core/error.hpp"

namespace qm::app::views {

using Json = nlohmann::ordered_json;

// The answer of commands that have no result.
struct Null {};

// The answer of `status`: "none", "locked" (with the reason), "busy" or "ready".
struct Status {
  std::string state;
  std::optional<std::string> error;
};

Json to_json(Null);
Json to_json(const std::string& text);
Json to_json(const Status& status);
// "id", "kind", "video", "key", "sdp", "reason": all six always, null for what the step lacks.
Json to_json(const call::CallView& view);
// Externally tagged: {"Message": {...}}, {"Request": {...}}, {"Call": {...}}.
Json to_json(const account::Event& event);
template <class T>
Json to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(to_json(item));
  return out;
}

// Compact text.
std::string dump(const Json& json);

// Reads a call step from its tokens: an object (members other than the six passed over, each of
// the six at most once, "id" and "kind" required) or an array of two to six members in order.
class CallReader final : public reader::Reader {
 public:
  call::CallView view;

 protected:
  bool take(const reader::Token& token) override;

 private:
  bool member(const reader::Token& token);
  bool reason(const reader::Token& token);
  bool finish();

  bool started_ = false;
  bool array_ = false;
  unsigned seen_ = 0;      // one bit per member
  int member_ = -1;        // the member whose value is being read
  std::size_t count_ = 0;  // array members so far
  int reason_step_ = 0;    // inside {"name": null}: 1 key, 2 null, 3 end
  reader::Skip skip_;
  bool skipping_ = false;
};

// The reader's description of what is wrong with the text, or the step.
error::Result<call::CallView, std::string> view_from_text(std::string_view json_text);

}  // namespace qm::app::views
