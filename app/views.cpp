/*
 * Turns account records into view records, writes these as compact JSON, and reads call steps and
 * file uploads back from the page. Output goes through one Writer, whose text so far is its only
 * state: each write overload appends to it and nested values recurse into further overloads. Input
 * runs the other way: reader::parse feeds tokens to a Reader subclass, whose take() keeps its
 * place between tokens and fills the result. A result counts only after both the parse error and
 * the reader's own failure() have been checked, in that order.
 */
#include "app/views.hpp"

#include <charconv>
#include <type_traits>

#include "protocol/text.hpp"

namespace qm::app::views {

namespace {

using reader::Kind;
using reader::Token;

constexpr const char* kMembers[] = {"id", "kind", "video", "key", "sdp", "reason"};
// The values serve as indexes into kMembers, as bit numbers in seen_ and as positions in the array
// form, so both lists must keep the same order: "sdp" is index 4, bit 16 and the fifth array
// element.
enum Member { kId, kKind, kVideo, kKey, kSdp, kReason };
constexpr std::size_t kMemberCount = std::size(kMembers);

constexpr std::size_t kLastTextScalars = 80;

}  // namespace

MessageView message_view(const account::Account& account, const account::Message& message) {
  // The view owns copies of its strings, so it stays valid after the lock on the account is
  // released.
  MessageView v{text::hex(message.id), message.from_me, message.text, message.ts, std::nullopt};
  if (const file::FilePointer* p = account.file(message.id))
    v.file = FileView{p->size, p->mime, p->is_image()};
  return v;
}

ContactView contact_view(const std::string& id, const account::Contact& contact) {
  ContactView v{id,
                contact.name,
                contact.short_id(),
                account::status_name(contact.status),
                contact.verified,
                contact.session && contact.session->confirmed,
                contact.unread,
                std::nullopt,
                0};
  // The newest message is taken from the back of the list; without messages last_text stays absent
  // and last_ts stays 0.
  if (!contact.messages.empty()) {
    const account::Message& last = contact.messages.back();
    v.last_text = std::string(first_scalars(last.text, kLastTextScalars));
    v.last_ts = last.ts;
  }
  return v;
}

// Returns a view into the argument, cut on a sequence boundary so that no character is split. For
// "aé", a count of 1 gives 1 byte and a count of 2 gives 3; a count beyond the end gives the whole
// text.
std::string_view first_scalars(std::string_view utf8_text, std::size_t count) {
  const ByteView bytes = as_bytes(utf8_text);
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < bytes.size(); ++n)
    at += bytes[at] < 0x80 ? 1 : text::utf8_step(bytes, at).length;
  return utf8_text.substr(0, at);
}

// ---- writing -------------------------------------------------------------------------------

void Writer::separate() {
  // The need for a comma is read off the last character. After `{"a":1` a key gets one, after
  // `{"a":` a value does not. Brackets or colons inside a string cannot mislead it, because a
  // finished string ends with its quote.
  if (text.empty()) return;
  const char last = text.back();
  if (last != '[' && last != '{' && last != ':') text += ',';
}

void Writer::null() {
  separate();
  text += "null";
}

void Writer::boolean(bool value) {
  separate();
  text += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
  separate();
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run
  // out of room; it writes no terminating zero.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

void Writer::string(std::string_view value) {
  separate();
  quoted(value);
}

// The trailing colon is also what keeps separate() from putting a comma before the value, so the
// value must be written next.
void Writer::key(std::string_view name) {
  separate();
  quoted(name);
  text += ':';
}

void Writer::begin_object() {
  separate();
  text += '{';
}

void Writer::begin_array() {
  separate();
  text += '[';
}

// Bytes that need no change are not copied singly: `run` marks where the pending stretch starts,
// and it is appended in one piece when an escape, a replacement or the end is reached.
void Writer::quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  const ByteView bytes = as_bytes(value);
  text += '"';
  std::size_t run = 0;  // the start of bytes copied as they are
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t c = bytes[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const text::Utf8Step step = text::utf8_step(bytes, i);
      // A well-formed sequence stays in the pending stretch and is stepped over whole.
      if (step.valid) {
        i += step.length;
        continue;
      }
      text.append(value, run, i - run);
      text += kReplacement;
      // Both positions move past the ill-formed bytes, so none of them reaches the output.
      run = i += step.length;
      continue;
    }
    text.append(value, run, i - run);
    switch (c) {
      // clang-format off
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\b': text += "\\b"; break;
      case '\f': text += "\\f"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default: text += "\\u00"; text += kHex[c >> 4]; text += kHex[c & 15]; break;
        // clang-format on
    }
    run = ++i;
  }
  text.append(value, run, bytes.size() - run);
  text += '"';
}

void write(Writer& w, Null) {
  w.null();
}

void write(Writer& w, std::string_view text) {
  w.string(text);
}

void write(Writer& w, const Status& status) {
  w.begin_object();
  w.key("state");
  w.string(status.state);
  w.key("error");
  write(w, status.error);
  w.end_object();
}

void write(Writer& w, const FileView& view) {
  w.begin_object();
  w.key("size");
  w.number(view.size);
  w.key("mime");
  w.string(view.mime);
  w.key("image");
  w.boolean(view.image);
  w.end_object();
}

void write(Writer& w, const MessageView& view) {
  w.begin_object();
  w.key("id");
  w.string(view.id);
  w.key("from_me");
  w.boolean(view.from_me);
  w.key("text");
  w.string(view.text);
  w.key("ts");
  w.number(view.ts);
  w.key("file");
  write(w, view.file);
  w.end_object();
}

void write(Writer& w, const ContactView& view) {
  w.begin_object();
  w.key("id");
  w.string(view.id);
  w.key("name");
  w.string(view.name);
  w.key("short_id");
  w.string(view.short_id);
  w.key("status");
  w.string(view.status);
  w.key("verified");
  w.boolean(view.verified);
  w.key("pq_confirmed");
  w.boolean(view.pq_confirmed);
  w.key("unread");
  w.number(view.unread);
  w.key("last_text");
  write(w, view.last_text);
  w.key("last_ts");
  w.number(view.last_ts);
  w.end_object();
}

void write(Writer& w, const Me& me) {
  w.begin_object();
  w.key("name");
  w.string(me.name);
  w.key("short_id");
  w.string(me.short_id);
  w.key("fingerprint");
  w.string(me.fingerprint);
  w.key("invite");
  write(w, me.invite);
  w.key("invite_qr");
  write(w, me.invite_qr);
  w.key("invite_error");
  write(w, me.invite_error);
  w.key("mailbox");
  w.string(me.mailbox);
  w.end_object();
}

void write(Writer& w, const Safety& safety) {
  w.begin_object();
  w.key("number");
  w.string(safety.number);
  w.key("verified");
  w.boolean(safety.verified);
  w.key("my_code");
  w.string(safety.my_code);
  w.key("my_qr");
  w.string(safety.my_qr);
  w.end_object();
}

// The keys follow the order of kMembers, and the reason is written as a plain name, one of the
// forms CallReader accepts.
void write(Writer& w, const call::CallView& view) {
  w.begin_object();
  w.key("id");
  w.string(view.id);
  w.key("kind");
  w.string(view.kind);
  w.key("video");
  w.boolean(view.video);
  w.key("key");
  write(w, view.key);
  w.key("sdp");
  write(w, view.sdp);
  w.key("reason");
  if (view.reason) {
    w.string(call::reason_name(*view.reason));
  } else {
    w.null();
  }
  w.end_object();
}

void write(Writer& w, const account::Event& event) {
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The tag is chosen at compile time from the alternative's type. The result has one outer
        // key, as in {"Call":{"contact":"…","call":{…},"ts":5}}; a request carries the contact
        // alone.
        w.key(std::is_same_v<E, account::MessageEvent>   ? "Message"
              : std::is_same_v<E, account::RequestEvent> ? "Request"
                                                         : "Call");
        w.begin_object();
        w.key("contact");
        w.string(e.contact);
        if constexpr (std::is_same_v<E, account::MessageEvent>) {
          w.key("message_id");
          w.string(e.message_id);
        } else if constexpr (std::is_same_v<E, account::CallEvent>) {
          w.key("call");
          write(w, e.call);
          w.key("ts");
          w.number(e.ts);
        }
        w.end_object();
      },
      event);
  w.end_object();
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
  // The order of these tests matters: a value in progress, skipped or wanted, claims its tokens
  // first, so that its own braces and keys are not taken for those of the step.
  if (skipping_) {
    skipping_ = !skip_.feed(token);
    return false;
  }
  if (member_ >= 0) return member(token);
  if (depth() == 0) return finish();  // the token closed the step
  if (array_) {
    // Tested before count_ becomes an index: a seventh element would point past kMembers.
    if (count_ == kMemberCount) return fail("invalid length: more than 6 members in a call step");
    member_ = static_cast<int>(count_++);
    return member(token);
  }
  // An object member's key.
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (*token.text != kMembers[i]) continue;
    if (seen_ & (1u << i)) return fail(std::string("duplicate field `") + kMembers[i] + "`");
    // Marked when the key arrives, so a second "id" is refused before its value is read.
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
  // The other members are single tokens, so the member is over whatever the token holds; a reason
  // may span several and clears member_ itself.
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
      // Null leaves the optional empty, the same result as a missing member.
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
  // For {"busy":null} the tokens move the step from 0 to 1 at the brace, to 2 at the key, to 3 at
  // the null and back to 0 at the closing brace. member_ stays set until then, so that take()
  // keeps sending tokens here.
  switch (reason_step_) {
    case 0:
      if (token.kind == Kind::Null || token.kind == Kind::String) {
        member_ = -1;
        // For null the left side is false, so named() is not called and the reason stays empty.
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
    // Array elements fill members by position, so two of them are precisely "id" and "kind"; seen_
    // is not used in this form.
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

// ---- reading a file upload -----------------------------------------------------------------

namespace {

constexpr const char* kUploadMembers[] = {"id", "name", "mime"};
constexpr std::size_t kUploadMemberCount = std::size(kUploadMembers);

// The header of an upload: three strings, as a map or in order as a sequence.
class UploadHeaderReader final : public reader::Reader {
 public:
  // The reader writes straight into `upload`, which must outlive it. The pointers stand in the
  // order of kUploadMembers, as one index serves both.
  explicit UploadHeaderReader(Upload& upload) : fields_{&upload.id, &upload.name, &upload.mime} {}

 protected:
  bool take(const Token& token) override {
    if (!started_) {
      started_ = true;
      array_ = token.kind == Kind::BeginArray;
      if (array_ || token.kind == Kind::BeginObject) return false;
      return mismatch(token, "a file header (a map or a sequence)");
    }
    if (skipping_) {
      skipping_ = !skip_.feed(token);
      return false;
    }
    if (depth() == 0 && member_ < 0) return finish();  // the token closed the header
    // An object's key only selects the field for the next token, whereas an array element selects
    // its field by position and is stored by this same call.
    if (member_ < 0 && !array_) return key(*token.text);
    if (member_ < 0) {
      if (count_ == kUploadMemberCount) return fail("invalid length: more than 3 members");
      member_ = static_cast<int>(count_++);
    }
    if (token.kind != Kind::String) return mismatch(token, "a string");
    *fields_[member_] = std::move(*token.text);
    // Set for both forms once the value is stored, so finish() can check them alike: ["a","b"]
    // fails with "missing field `mime`".
    seen_ |= 1u << member_;
    member_ = -1;
    return false;
  }

 private:
  bool key(const std::string& name) {
    for (std::size_t i = 0; i < kUploadMemberCount; ++i) {
      if (name != kUploadMembers[i]) continue;
      if (seen_ & (1u << i)) return fail(std::string("duplicate field `") + name + "`");
      member_ = static_cast<int>(i);
      return false;
    }
    skipping_ = true;  // a member the header does not have
    return false;
  }
  bool finish() {
    for (std::size_t i = 0; i < kUploadMemberCount; ++i)
      if (!(seen_ & (1u << i)))
        return fail(std::string("missing field `") + kUploadMembers[i] + "`");
    return true;
  }

  std::string* fields_[kUploadMemberCount];
  bool started_ = false;
  bool array_ = false;
  unsigned seen_ = 0;
  int member_ = -1;
  std::size_t count_ = 0;
  reader::Skip skip_;
  bool skipping_ = false;
};

}  // namespace

error::Result<Upload, std::string> read_upload(ByteView body) {
  if (body.size() < 4) return std::string("shorter than its length field");
  // The bytes are widened before shifting, so 4 + length is computed in 64 bits and cannot wrap
  // even for the largest header length. Bytes 16, 1, 0, 0 give 16 + 256 = 272.
  const std::uint64_t length = std::uint64_t(body[0]) | std::uint64_t(body[1]) << 8 |
                               std::uint64_t(body[2]) << 16 | std::uint64_t(body[3]) << 24;
  if (body.size() < 4 + length) return std::string("shorter than its header");
  Upload upload;
  UploadHeaderReader header(upload);
  const std::string_view text(reinterpret_cast<const char*>(body.data()) + 4, length);
  if (auto failed = reader::parse(text, header)) return std::move(*failed);
  if (header.failure()) return *header.failure();
  // A body that ends with its header gives an empty file. The bytes are not copied, so `body` must
  // outlive the result.
  upload.file = body.subspan(4 + length);
  return upload;
}

}  // namespace qm::app::views
