#include "net/mailbox.hpp"

#include <algorithm>
#include <utility>

#include "protocol/clock.hpp"
#include "protocol/text.hpp"

namespace qm::mailbox {

namespace {

constexpr std::uint32_t kPowDifficulty = 16;

// Read limits: a body must be shorter than its limit.
constexpr std::size_t kAnswerLimit = http::kAnswerLimit;  // a fetch answer
constexpr std::size_t kBundleLimit = 65'536;
constexpr std::size_t kChunkLimit = 262'161;  // one full sealed chunk fits

constexpr char kJson[] = "application/json; charset=utf-8";

// A refused request's body as text a person can be shown (see Mailbox::check).
std::string error_text(ByteView body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const text::Utf8Step step = text::utf8_step(body, at);
    char32_t c = step.valid ? step.value : U'\uFFFD';
    // Controls, and the invisible marks that could reorder or hide the text around them
    // (U+061C, the Arabic letter mark, is a bidirectional control too).
    if (text::is_hidden_control(c) || c == 0x061C) c = U' ';
    const std::string piece = text::utf8(std::u32string_view(&c, 1));
    if (out.size() + piece.size() > kErrorText) break;
    out += piece;
    at += step.length;
  }
  if (at < body.size()) out += "\u2026";
  return out;
}

// A JSON string's quotes around text that needs no escapes (hex digits, base64).
void append_quoted(std::string& out, std::string_view plain) {
  out += '"';
  out += plain;
  out += '"';
}

}  // namespace

// ---- bodies ----------------------------------------------------------------------------------

// Written by hand rather than through a JSON tree: the layout is fixed, and nothing here may
// throw from a destructor when memory runs short.
std::string AuthBody::json() const {
  std::string out = "{\n  \"public\": ";
  append_quoted(out, text::hex(auth.public_key));
  out += ",\n  \"ts\": " + std::to_string(auth.time) + ",\n  \"sig\": ";
  append_quoted(out, text::hex(auth.signature));
  if (ids) {
    out += ",\n  \"ids\": [";
    for (std::size_t i = 0; i < ids->size(); ++i)
      out += (i == 0 ? "\n    " : ",\n    ") + std::to_string((*ids)[i]);
    out += ids->empty() ? "]" : "\n  ]";
  }
  out += "\n}";
  return out;
}

std::string Publish::json() const {
  std::string out = "{\"write\":";
  append_quoted(out, text::hex(write));
  if (fallback) {
    out += ",\"fallback\":";
    append_quoted(out, text::base64(*fallback));
  }
  out += ",\"one_time\":[";
  for (std::size_t i = 0; i < one_time.size(); ++i) {
    if (i > 0) out += ',';
    append_quoted(out, text::base64(one_time[i]));
  }
  out += "]}";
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
  // A body that could not be read gives an empty text.
  const std::string body = answer.body_failure.empty() ? error_text(answer.body) : std::string();
  return TransportError::refused(answer.status, "mailbox: " + std::to_string(answer.status) + " " +
                                                    http::reason_phrase(answer.status) + " " +
                                                    body);
}

Result<void> check_address(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  const bool https = base.size() >= kScheme.size() &&
                     std::equal(kScheme.begin(), kScheme.end(), base.begin(), [](char a, char b) {
                       return a == (b >= 'A' && b <= 'Z' ? b + 32 : b);
                     });
  if (!https) return TransportError::network("the mailbox address must start with https://");
  return {};
}

Result<http::Answer> Mailbox::send(const http::Request& request) const {
  // Signed requests, proofs of work and envelopes never go out in clear text. An address
  // stored before this rule is kept as it is and fails here, where it is used.
  QM_TRY(check_address(base_));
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

Result<http::Answer> Mailbox::post_auth(std::string path, const AuthBody& body, std::size_t limit,
                                        const http::BodySink* sink) const {
  const std::string json = body.json();
  http::Request request{"POST", base_ + "/v1/" + path, as_bytes(json), {}, kJson, limit};
  request.sink = sink;
  request.first_part = sink != nullptr;
  QM_TRY_ASSIGN(http::Answer answer, send(request));
  return check(std::move(answer));
}

Result<void> Mailbox::put(const Name& inbox, ByteView envelope) const {
  return upload("d/" + text::hex(inbox), inbox, envelope, nullptr);
}

Result<Listing> Mailbox::fetch(const inbox::InboxKey& key) const {
  const inbox::FetchAuth auth = key.authorize(clock::now_unix(), {});
  // The answer is read as it arrives, within the request's time limit; one that the reader
  // refuses ends the transfer there, and the reader says why. Of an answer of 10 MiB or more,
  // as a server that answers with all it holds gives, the first part is read: the items in it
  // are taken, and what is behind them waits for the next fetch, so that no inbox holding more
  // than an answer carries makes its fetch fail.
  ItemsReader reader;
  const http::BodySink sink = [&reader](ByteView piece) {
    return reader.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  };
  QM_TRY_ASSIGN(const http::Answer answer,
                post_auth("fetch", AuthBody{auth, std::nullopt}, kAnswerLimit, &sink));
  if (!answer.body_failure.empty()) return TransportError::network(answer.body_failure);
  QM_TRY_ASSIGN(std::vector<Item> items, reader.finish(answer.cut));
  return Listing{std::move(items), reader.full()};
}

Result<void> Mailbox::ack(const inbox::InboxKey& key, std::span<const std::uint64_t> ids) const {
  if (ids.empty()) return {};
  const inbox::FetchAuth auth = key.authorize(clock::now_unix(), ids);
  QM_TRY(post_auth("ack", AuthBody{auth, ids}, 0, nullptr));
  return {};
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
