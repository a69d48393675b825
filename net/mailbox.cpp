#include "net/mailbox.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "net/pqtls.hpp"
#include "net/public_roots.hpp"

namespace qm::mailbox {

namespace {

constexpr std::uint32_t kPowDifficulty = 16;

// Read limits: a body must be shorter than its limit.
constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;  // a fetch answer, an error text
constexpr std::size_t kBundleLimit = 65'536;
constexpr std::size_t kChunkLimit = 262'161;  // one full sealed chunk fits

// Idle handles (each with its open connections) that the agent keeps for the next requests.
constexpr std::size_t kIdleHandles = 8;

constexpr char kJson[] = "application/json; charset=utf-8";

TransportError curl_error(CURLcode code) {
  return TransportError::network(curl_easy_strerror(code));
}

// The reason phrases of the HTTP status codes registered with IANA (RFC 9110 and the RFCs it
// lists).
const char* reason_phrase(int status) {
  switch (status) {
    // clang-format off
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
      // clang-format on
  }
}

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

// ---- the HTTP agent --------------------------------------------------------------------------

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Request {
  const char* method;
  std::string url;
  std::optional<ByteView> body = std::nullopt;
  std::string pow;                     // the "x-pow" header's value; empty: none
  const char* content_type = nullptr;  // none: a body goes as raw bytes
  std::size_t limit = 0;               // read limit of a 2xx body; 0: a 2xx body is dropped unread
  bool absent_ok = false;              // 404 is an answer of its own, its body dropped unread
};

// Follows one transfer: when its headers are complete and what is kept of its body.
struct Transfer {
  CURL* handle;
  const Request& request;
  bool headers_done = false;
  bool over_limit = false;
  std::size_t dropped = 0;
  Bytes body;

  // The read limit for an answer with `status`; 0 when its body is dropped unread.
  std::size_t limit_for(long status) const {
    if (status >= 200 && status <= 299) return request.limit;
    if (status == 404 && request.absent_ok) return 0;
    return kAnswerLimit;  // read as the error text
  }
  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (blank && t.status() >= 200) t.headers_done = true;  // 1xx answers come before the final one
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t limit = t.limit_for(t.status());
  if (limit == 0) {
    // Dropped unread, but not drained for ever: a body this long ends the transfer.
    t.dropped += n;
    if (t.dropped >= kAnswerLimit) {
      t.over_limit = true;
      return 0;
    }
    return n;
  }
  if (n >= limit - t.body.size()) {
    t.over_limit = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  return n;
}

// curl enables key logging on every context when SSLKEYLOGFILE is set; the transport never
// writes its TLS secrets anywhere, so it takes the callback off again.
CURLcode on_ssl_context(CURL*, void* ctx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ctx), nullptr);
  return CURLE_OK;
}

}  // namespace

bool pq_provider() {
  static const bool ready = [] {
    // The group must be registered before curl (and with it libssl) makes any context.
    const bool group = pqtls::load();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK && group;
  }();
  return ready;
}

struct Mailbox::Agent {
  explicit Agent(AgentSettings s) : settings(std::move(s)), ready(pq_provider()) {}
  ~Agent() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  ByteView roots() const {
    return settings.trusted_roots_pem.empty() ? public_roots()
                                              : as_bytes(settings.trusted_roots_pem);
  }

  // A handle, with the connections it keeps open, for one request on one thread: an easy
  // handle is never used by two threads at once, and connection caches are not shared.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  Result<Answer> send(const Request& request);

  const AgentSettings settings;
  const bool ready;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

Result<Answer> Mailbox::Agent::send(const Request& request) {
  if (!ready) return curl_error(CURLE_SSL_ENGINE_INITFAILED);

  // The address is parsed strictly: no scheme is guessed for an address without one.
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return curl_error(CURLE_OUT_OF_MEMORY);
  if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return curl_error(CURLE_URL_MALFORMAT);

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    headers.release();  // the same list, now one longer
    headers.reset(grown);
    return true;
  };
  bool listed = true;
  if (!request.pow.empty()) listed = add_header("x-pow: " + request.pow);
  // Without a type of its own a body is raw bytes, not curl's default form encoding.
  if (request.body)
    listed = listed &&
             add_header(request.content_type ? std::string("content-type: ") + request.content_type
                                             : std::string("Content-Type:"));
  listed = listed && add_header("Expect:");  // the body goes at once, no 100-continue
  if (!listed) return curl_error(CURLE_OUT_OF_MEMORY);

  CURL* h = take();
  if (!h) return curl_error(CURLE_FAILED_INIT);
  struct Giveback {
    Agent& agent;
    CURL* h;
    ~Giveback() { agent.give(h); }
  } giveback{*this, h};
  curl_easy_reset(h);  // keeps the handle's open connections

  Transfer transfer{h, request};
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, option, value);
  };
  const ByteView roots = this->roots();
  curl_blob blob{const_cast<std::uint8_t*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const long limit_ms = static_cast<long>(settings.time_limit.count());

  opt(CURLOPT_CURLU, url.get());
  opt(CURLOPT_PROTOCOLS_STR, "https,http");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, limit_ms);
  opt(CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  // No proxy, whatever the environment says.
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_NOPROXY, "*");
  // TLS 1.3 with the hybrid group alone, against the given roots and no system store.
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  opt(CURLOPT_SSL_EC_CURVES, pqtls::kGroupName);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAINFO_BLOB, &blob);
  opt(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  // The largest answer any request reads; smaller limits are kept in on_body, which also
  // catches bodies without a Content-Length.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kAnswerLimit - 1));
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  opt(CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    opt(CURLOPT_POSTFIELDS, static_cast<const void*>(request.body->data()));
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    opt(CURLOPT_CUSTOMREQUEST, request.method);
  } else if (std::string_view(request.method) == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    opt(CURLOPT_CUSTOMREQUEST, request.method);
  }
  if (set != CURLE_OK) return curl_error(set);

  const CURLcode done = curl_easy_perform(h);
  const long status = transfer.status();
  // Once the headers are in, the status decides; a body that then fails to arrive matters only
  // where the body is read. curl refuses an over-long Content-Length among the headers.
  const bool answered = done == CURLE_OK || transfer.headers_done ||
                        (done == CURLE_FILESIZE_EXCEEDED && status >= 200);
  if (!answered) return curl_error(done);

  Answer answer;
  answer.status = static_cast<int>(status);
  if (transfer.limit_for(status) == 0) return answer;
  if (done == CURLE_OK) {
    answer.body = std::move(transfer.body);
  } else {
    const bool over = transfer.over_limit || done == CURLE_FILESIZE_EXCEEDED;
    answer.body_failure = curl_easy_strerror(over ? CURLE_FILESIZE_EXCEEDED : done);
  }
  return answer;
}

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

Mailbox::Mailbox(std::string_view base) : Mailbox(base, AgentSettings{}) {}

Mailbox::Mailbox(std::string_view base, AgentSettings settings)
    : base_(trimmed(base)), agent_(std::make_shared<Agent>(std::move(settings))) {}

Result<Answer> Mailbox::check(Answer answer) {
  if (answer.status >= 200 && answer.status <= 299) return answer;
  // A body that could not be read to its end within its limit gives an empty text.
  const std::string body = answer.body_failure.empty() ? lossy_utf8(answer.body) : std::string();
  return TransportError::refused(answer.status, "mailbox: " + std::to_string(answer.status) + " " +
                                                    reason_phrase(answer.status) + " " + body);
}

Result<void> Mailbox::upload(std::string path, const Name& target, ByteView body,
                             const char* content_type) const {
  const std::array<std::uint8_t, 8> pow = inbox::proof_of_work(target, body, kPowDifficulty);
  const Request request{"PUT", base_ + "/v1/" + path, body, text::hex(pow), content_type};
  QM_TRY_ASSIGN(Answer answer, agent_->send(request));
  QM_TRY(check(std::move(answer)));
  return {};
}

Result<std::optional<Bytes>> Mailbox::read_optional(std::string path, std::size_t limit) const {
  const Request request{"GET",
                        base_ + "/v1/" + path,
                        std::nullopt,
                        {},
                        nullptr,
                        limit,
                        /*absent_ok=*/true};
  QM_TRY_ASSIGN(Answer answer, agent_->send(request));
  if (answer.status == 404) return std::optional<Bytes>();
  QM_TRY_ASSIGN(answer, check(std::move(answer)));
  if (!answer.body_failure.empty()) return TransportError::network(answer.body_failure);
  return std::optional<Bytes>(std::move(answer.body));
}

Result<void> Mailbox::post_auth(std::string path, const AuthBody& body, std::size_t limit,
                                Answer* out) const {
  const std::string json = body.json();
  const Request request{"POST", base_ + "/v1/" + path, as_bytes(json), {}, kJson, limit};
  QM_TRY_ASSIGN(Answer answer, agent_->send(request));
  QM_TRY_ASSIGN(answer, check(std::move(answer)));
  if (out) *out = std::move(answer);
  return {};
}

Result<void> Mailbox::put(const Name& inbox, ByteView envelope) const {
  return upload("d/" + text::hex(inbox), inbox, envelope, nullptr);
}

Result<std::vector<Item>> Mailbox::fetch(const inbox::InboxKey& key) const {
  const inbox::FetchAuth auth = key.authorize(clock::now_unix(), {});
  Answer answer;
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
  const Request request{"DELETE", base_ + "/v1/f/" + text::hex(file)};
  QM_TRY_ASSIGN(Answer answer, agent_->send(request));
  QM_TRY(check(std::move(answer)));
  return {};
}

std::string Mailbox::wake_url(const inbox::InboxKey& key) const {
  const bool web = base_.size() >= 4 && base_.compare(0, 4, "http") == 0;
  const std::string socket = web ? "ws" + base_.substr(4) : base_;
  return socket + "/v1/wake?" + key.authorize_wake(clock::now_unix()).query();
}

}  // namespace qm::mailbox
