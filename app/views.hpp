// The JSON that the page reads: every view record written with its keys in declared order and
// absent values as null, and the page's call step read back. Output never fails: text that is
// not UTF-8 is written with replacement characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "account/call.hpp"
#include "app/reader.hpp"
#include "protocol/bytes.hpp"
#include "protocol/error.hpp"

namespace qm::app::views {

// The answer of commands that have no result.
struct Null {};

// The answer of `status`: "none", "locked" (with the reason), "busy" or "ready".
struct Status {
  std::string state;
  std::optional<std::string> error;
};

// The attachment of a file message.
struct FileView {
  std::uint64_t size = 0;
  std::string mime;
  bool image = false;
};

// One stored message; `file` when the account's file table holds a pointer for its id.
struct MessageView {
  std::string id;  // 32 lowercase hex digits
  bool from_me = false;
  std::string text;
  std::uint64_t ts = 0;
  std::optional<FileView> file;
};

// One contact of the list.
struct ContactView {
  std::string id;
  std::string name;
  std::string short_id;
  std::string status;  // "Accepted" or "Request"
  bool verified = false;
  bool pq_confirmed = false;
  std::uint32_t unread = 0;
  std::optional<std::string> last_text;  // the first 80 characters of the last message
  std::uint64_t last_ts = 0;             // 0 without messages
};

// The own profile and invite; exactly one of `invite` and `invite_error` is set.
struct Me {
  std::string name;
  std::string short_id;
  std::string fingerprint;
  std::optional<std::string> invite;
  std::optional<std::string> invite_qr;
  std::optional<std::string> invite_error;
  std::string mailbox;
};

// What the verification screen shows for one contact.
struct Safety {
  std::string number;
  bool verified = false;
  std::string my_code;
  std::string my_qr;
};

// The views of stored records. The caller holds the lock: both read the account.
MessageView message_view(const account::Account& account, const account::Message& message);
ContactView contact_view(const std::string& id, const account::Contact& contact);

// The first `count` Unicode scalar values of UTF-8 text (an ill-formed sequence counts as one,
// as it is written as one replacement character).
std::string_view first_scalars(std::string_view text, std::size_t count);

// Compact JSON text written in one pass, without a document tree. Text that is not UTF-8 is
// written with a replacement character for each ill-formed sequence.
class Writer {
 public:
  std::string text;

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void string(std::string_view value);
  void key(std::string_view name);
  void begin_object();
  void end_object() { text += '}'; }
  void begin_array();
  void end_array() { text += ']'; }

 private:
  void separate();  // the comma before a value or key that follows another
  void quoted(std::string_view value);
};

void write(Writer& w, Null);
void write(Writer& w, std::string_view text);
void write(Writer& w, const Status& status);
void write(Writer& w, const FileView& view);
void write(Writer& w, const MessageView& view);
void write(Writer& w, const ContactView& view);
void write(Writer& w, const Me& me);
void write(Writer& w, const Safety& safety);
// "id", "kind", "video", "key", "sdp", "reason": all six always, null for what the step lacks.
void write(Writer& w, const call::CallView& view);
// Externally tagged: {"Message": {...}}, {"Request": {...}}, {"Call": {...}}.
void write(Writer& w, const account::Event& event);
template <class T>
void write(Writer& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}
template <class T>
void write(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write(w, item);
  w.end_array();
}

// The value as compact JSON text.
template <class T>
std::string dump(const T& value) {
  Writer w;
  write(w, value);
  return std::move(w.text);
}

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

// The body of a file upload: a 32-bit little-endian header length L, L bytes of header (the
// JSON object {"id", "name", "mime"}, each member a string given once, other members passed
// over; or the array of the three strings in that order), then the file to the end.
struct Upload {
  std::string id;
  std::string name;
  std::string mime;
  ByteView file;  // into the body
};
// The parts of `body`, or the reader's description of what is wrong with it.
error::Result<Upload, std::string> read_upload(ByteView body);

}  // namespace qm::app::views
