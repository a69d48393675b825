#include "app/reader.hpp"

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/text.hpp"

namespace qm::app::reader {

namespace {

// nlohmann's event interface, turned into tokens for one reader.
class Adapter {
 public:
  explicit Adapter(Reader& reader) : reader_(reader) {}
  const std::optional<std::string>& failure() const { return failure_; }

  bool null() { return give({Kind::Null}); }
  bool boolean(bool b) { return give({Kind::Boolean, b}); }
  bool number_integer(std::int64_t n) {
    return n < 0 ? give({Kind::Negative}) : give({Kind::Unsigned, false, std::uint64_t(n)});
  }
  bool number_unsigned(std::uint64_t n) { return give({Kind::Unsigned, false, n}); }
  bool number_float(double, const std::string&) { return give({Kind::Float}); }
  bool string(std::string& s) { return give({Kind::String, false, 0, &s}); }
  bool binary(nlohmann::json::binary_t&) { return give({Kind::Null}); }  // not in JSON text
  bool start_object(std::size_t) { return give({Kind::BeginObject}); }
  bool key(std::string& s) { return give({Kind::Key, false, 0, &s}); }
  bool end_object() { return give({Kind::EndObject}); }
  bool start_array(std::size_t) { return give({Kind::BeginArray}); }
  bool end_array() { return give({Kind::EndArray}); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's own message quotes the input after its description; these texts never do.
    const std::string_view message = e.what();
    const std::string_view description = message.substr(0, message.find("; last read:"));
    const char* what = e.id == 406 ? "number out of range"
                       : description.find("surrogate") != std::string_view::npos ? "lone surrogate"
                                                                                 : "invalid JSON";
    // The parser counts from 1; a failure at the end of the text names the byte after it.
    failure_ = std::string(what) + " at byte " + std::to_string(position - 1);
    return false;
  }

 private:
  bool give(const Token& token) {
    if (done_) return true;  // a strict parse reports anything after the value itself
    done_ = reader_.feed(token);
    return true;
  }

  Reader& reader_;
  bool done_ = false;
  std::optional<std::string> failure_;
};

// The position of the first byte that is not part of well-formed UTF-8.
std::optional<std::size_t> invalid_utf8(std::string_view text) {
  const ByteView bytes = as_bytes(text);
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const text::Utf8Step step = text::utf8_step(bytes, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return std::nullopt;
}

}  // namespace

const char* type_name(Kind kind) {
  switch (kind) {
    // clang-format off
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Negative: return "negative integer";
    case Kind::Unsigned: return "integer";
    case Kind::Float: return "floating point number";
    case Kind::String: return "string";
    case Kind::BeginObject: return "map";
    case Kind::BeginArray: return "sequence";
    case Kind::Key: return "map key";
    case Kind::EndObject: return "end of map";
    case Kind::EndArray: return "end of sequence";
      // clang-format on
  }
  return "value";
}

bool Reader::feed(const Token& token) {
  if (token.kind == Kind::BeginObject || token.kind == Kind::BeginArray) ++depth_;
  if (token.kind == Kind::EndObject || token.kind == Kind::EndArray) --depth_;
  if (failure_) return depth_ == 0;
  return take(token);
}

bool Reader::fail(std::string why) {
  if (!failure_) failure_ = std::move(why);
  return depth_ == 0;
}

bool Reader::mismatch(const Token& token, const char* expected) {
  return fail(std::string("invalid type: ") + type_name(token.kind) + ", expected " + expected);
}

std::optional<std::string> parse(std::string_view text, Reader& reader) {
  // Text that is not UTF-8 is named by its first bad byte; the tokens before that byte still
  // reach the reader, so that it knows which value the byte belongs to.
  const auto bad = invalid_utf8(text);
  const std::string_view parsed = bad ? text.substr(0, *bad) : text;
  Adapter adapter(reader);
  nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &adapter,
                            nlohmann::json::input_format_t::json, /*strict=*/true);
  if (bad) return "invalid UTF-8 at byte " + std::to_string(*bad);
  return adapter.failure();
}

}  // namespace qm::app::reader
