#include "net/mailbox.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace qm::mailbox {

namespace {

constexpr std::uint32_t kPowDifficulty = 16;

// Read limits: a body must be shorter than its limit.
constexpr std::size_t kAnswerLimit = http::kAnswerLimit;  // a fetch answer
constexpr std::size_t kBundleLimit = 65'536;
constexpr std::size_t kChunkLimit = 262'161;  // one full sealed chunk fits

constexpr char kJson[] = "application/json; charset=utf-8";

// UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(ByteView in) {
  return text::utf8(
      text::code_points(std::string_view(reinterpret_cast<const char*>(in.data()), in.size())));
}

// ---- the fetch answer ------------------------------------------------------------------------

using Json = nlohmann::json;

TransportError bad_answer(const char* what) {
  return TransportError::answer(std::string("invalid mailbox answer: ") + what);
}

// Where a container sits in a fetch answer; only the answer and its items have members that
// are read (and must not be given twice).
enum class Role { Answer, Items, Item, Other };

struct Frame {
  Role role;
  bool object;
  Role child = Role::Other;        // the role of the member or element that comes next
  std::vector<std::string> known;  // members already seen that are read
};

constexpr int kMaxDepth = 128;

struct TooDeep {};

// Follows the parse to find the members that are read given twice, and to bound the nesting.
class AnswerShape {
 public:
  bool duplicate = false;

  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        const Role role = frames_.empty() ? Role::Answer : frames_.back().child;
        if (frames_.size() >= kMaxDepth) throw TooDeep{};
        const bool object = event == Json::parse_event_t::object_start;
        frames_.push_back({role, object});
        if (!object) frames_.back().child = element_role(role);
        return true;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        return true;
      case Json::parse_event_t::key:
        return on_key(parsed.get_ref<const std::string&>());
      case Json::parse_event_t::value:
        return true;
    }
    return true;
  }

 private:
  static Role element_role(Role array) {
    if (array == Role::Answer) return Role::Items;  // the answer written as [items]
    if (array == Role::Items) return Role::Item;
    return Role::Other;
  }

  bool on_key(const std::string& key) {
    Frame& f = frames_.back();
    f.child = Role::Other;
    const bool read = (f.role == Role::Answer && key == "items") ||
                      (f.role == Role::Item && (key == "id" || key == "blob"));
    // Unknown members are kept all the same: nlohmann stops reporting the inside of a
    // discarded value, which would leave the frames out of step.
    if (!read) return true;
    for (const std::string& seen : f.known)
      if (seen == key) duplicate = true;
    f.known.push_back(key);
    if (f.role == Role::Answer) f.child = Role::Items;
    return true;
  }

  std::vector<Frame> frames_;
};

Result<Item> read_item(const Json& value) {
  const Json* id = nullptr;
  const Json* blob = nullptr;
  if (value.is_object()) {
    const auto i = value.find("id");
    const auto b = value.find("blob");
    if (i == value.end()) return bad_answer("missing field \"id\"");
    if (b == value.end()) return bad_answer("missing field \"blob\"");
    id = &*i;
    blob = &*b;
  } else if (value.is_array()) {
    if (value.size() != 2) return bad_answer("an item must have 2 elements");
    id = &value[0];
    blob = &value[1];
  } else {
    return bad_answer("an item must be an object");
  }
  if (!id->is_number_unsigned()) return bad_answer("\"id\" must be an unsigned 64-bit integer");
  if (!blob->is_string()) return bad_answer("\"blob\" must be a string");
  std::optional<Bytes> bytes = text::unbase64(blob->get_ref<const std::string&>());
  if (!bytes) return TransportError::answer("invalid base64 in an item's \"blob\"");
  return Item{id->get<std::uint64_t>(), std::move(*bytes)};
}

}  // namespace

// ---- bodies ----------------------------------------------------------------------------------

std::string AuthBody::json() const {
  nlohmann::ordered_json j;
  j["public"] = text::hex(auth.public_key);
  j["ts"] = auth.time;
  j["sig"] = text::hex(auth.signature);
  if (ids) {
    j["ids"] = nlohmann::ordered_json::array();
    for (std::uint64_t id : *ids) j["ids"].push_back(id);
  }
  return j.dump(2);
}

std::string Publish::json() const {
  nlohmann::ordered_json j;
  j["write"] = text::hex(write);
  if (fallback) j["fallback"] = text::base64(*fallback);
  j["one_time"] = nlohmann::ordered_json::array();
  for (const Bytes& bundle : one_time) j["one_time"].push_back(text::base64(bundle));
  return j.dump();
}

Result<std::vector<Item>> read_items(std::string_view json) {
  AnswerShape shape;
  Json answer;
  try {
    answer = Json::parse(json.begin(), json.end(), std::ref(shape), /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return bad_answer("nested too deeply");
  }
  if (answer.is_discarded()) return bad_answer("not JSON");
  if (shape.duplicate) return bad_answer("a field is given twice");

  const Json* items = nullptr;
  if (answer.is_object()) {
    const auto it = answer.find("items");
    if (it == answer.end()) return bad_answer("missing field \"items\"");
    items = &*it;
  } else if (answer.is_array()) {
    if (answer.size() != 1) return bad_answer("the answer must have 1 element");
    items = &answer[0];
  } else {
    return bad_answer("the answer must be an object");
  }
  if (!items->is_array()) return bad_answer("\"items\" must be an array");

  std::vector<Item> out;
  out.reserve(items->size());
  for (const Json& value : *items) {
    QM_TRY_ASSIGN(Item item, read_item(value));
    out.push_back(std::move(item));
  }
  return out;
}

// ---- the transport ---------------------------------------------------------------------------

namespace {

std::string trimmed(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

Mailbox::Mailbox(std::string_view base) : Mailbox(base, http::AgentSettings{}) {}

Mailbox::Mailbox(std::string_view base, http::AgentSettings settings)
    : base_(trimmed(base)), agent_(std::move(settings)) {}

Result<http::Answer> Mailbox::check(http::Answer answer) {
  if (answer.status >= 200 && answer.status <= 299) return answer;
  // A body that could not be read to its end within its limit gives an empty text.
  const std::string body = answer.body_failure.empty() ? lossy_utf8(answer.body) : std::string();
  return TransportError::refused(answer.status, "mailbox: " + std::to_string(answer.status) + " " +
                                                    http::reason_phrase(answer.status) + " " +
                                                    body);
}

Result<http::Answer> Mailbox::send(const http::Request& request) const {
  auto answer = agent_.send(request);
  if (!answer.ok()) return TransportError::network(answer.error().text);
  return std::move(answer).value();
}

Result<void> Mailbox::upload(std::string path, const Name& target, ByteView body,
                             const char* content_type) const {
  const std::array<std::uint8_t, 8> pow = inbox::proof_of_work(target, body, kPowDifficulty);
  const http::Request request{
      "PUT", base_ + "/v1/" + path, body, {"x-pow: " + text::hex(pow)}, content_type};
  QM_TRY_ASSIGN(http::Answer answer, send(request));
  QM_TRY(check(std::move(answer)));
  return {};
}

Result<std::optional<Bytes>> Mailbox::read_optional(std::string path, std::size_t limit) const {
  const http::Request request{"GET",
                              base_ + "/v1/" + path,
                              std::nullopt,
                              {},
                              nullptr,
                              limit,
                              /*absent_ok=*/true};
  QM_TRY_ASSIGN(http::Answer answer, send(request));
  if (answer.status == 404) return std::optional<Bytes>();
  QM_TRY_ASSIGN(answer, check(std::move(answer)));
  if (!answer.body_failure.empty()) return TransportError::network(answer.body_failure);
  return std::optional<Bytes>(std::move(answer.body));
}

Result<void> Mailbox::post_auth(std::string path, const AuthBody& body, std::size_t limit,
                                http::Answer* out) const {
  const std::string json = body.json();
  const http::Request request{"POST", base_ + "/v1/" + path, as_bytes(json), {}, kJson, limit};
  QM_TRY_ASSIGN(http::Answer answer, send(request));
  QM_TRY_ASSIGN(answer, check(std::move(answer)));
  if (out) *out = std::move(answer);
  return {};
}

Result<void> Mailbox::put(const Name& inbox, ByteView envelope) const {
  return upload("d/" + text::hex(inbox), inbox, envelope, nullptr);
}

Result<std::vector<Item>> Mailbox::fetch(const inbox::InboxKey& key) const {
  const inbox::FetchAuth auth = key.authorize(clock::now_unix(), {});
  http::Answer answer;
  QM_TRY(post_auth("fetch", AuthBody{auth, std::nullopt}, kAnswerLimit, &answer));
  if (!answer.body_failure.empty()) return TransportError::network(answer.body_failure);
  const std::string_view json(reinterpret_cast<const char*>(answer.body.data()),
                              answer.body.size());
  return read_items(json);
}

Result<void> Mailbox::ack(const inbox::InboxKey& key, std::span<const std::uint64_t> ids) const {
  if (ids.empty()) return {};
  const inbox::FetchAuth auth = key.authorize(clock::now_unix(), ids);
  return post_auth("ack", AuthBody{auth, ids}, 0, nullptr);
}

Result<void> Mailbox::publish(const Name& directory, const Name& write,
                              std::optional<ByteView> fallback,
                              std::span<const Bytes> one_time) const {
  // The proof of work covers exactly the bytes that are sent.
  const std::string json = Publish{write, fallback, one_time}.json();
  return upload("dir/" + text::hex(directory), directory, as_bytes(json), "application/json");
}

Result<std::optional<Bytes>> Mailbox::get_bundle(const Name& directory) const {
  return read_optional("dir/" + text::hex(directory), kBundleLimit);
}

Result<void> Mailbox::put_chunk(const Name& file, std::uint64_t index, ByteView chunk) const {
  return upload("f/" + text::hex(file) + "/" + std::to_string(index), file, chunk, nullptr);
}

Result<std::optional<Bytes>> Mailbox::get_chunk(const Name& file, std::uint64_t index) const {
  return read_optional("f/" + text::hex(file) + "/" + std::to_string(index), kChunkLimit);
}

Result<void> Mailbox::delete_file(const Name& file) const {
  const http::Request request{"DELETE", base_ + "/v1/f/" + text::hex(file)};
  QM_TRY_ASSIGN(http::Answer answer, send(request));
  QM_TRY(check(std::move(answer)));
  return {};
}

std::string Mailbox::wake_url(const inbox::InboxKey& key) const {
  const bool web = base_.size() >= 4 && base_.compare(0, 4, "http") == 0;
  const std::string socket = web ? "ws" + base_.substr(4) : base_;
  return socket + "/v1/wake?" + key.authorize_wake(clock::now_unix()).query();
}

}  // namespace qm::mailbox
