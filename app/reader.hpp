// Streaming JSON reading: the parser hands each token to a reader of the value it belongs to, so
// that no document tree is built. Nesting costs a counter, not stack; an array of numbers is
// read straight into its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app::reader {

enum class Kind {
  Null,
  Boolean,
  Negative,  // an integer below zero
  Unsigned,  // an integer from 0 to 2^64 - 1
  Float,     // any other number
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
};

struct Token {
  Kind kind;
  bool boolean = false;
  std::uint64_t number = 0;     // Unsigned
  std::string* text = nullptr;  // String and Key; the reader may take it
};

// The JSON type that a token starting a value has, as the descriptions name it.
const char* type_name(Kind kind);

// Reads one value from its tokens. Once it has failed it passes over the rest of the value.
class Reader {
 public:
  virtual ~Reader() = default;
  // True once the token completed the value.
  bool feed(const Token& token);
  // Why the value was refused; none for a value read whole.
  const std::optional<std::string>& failure() const { return failure_; }

 protected:
  // A token of the value; `depth` counts the containers of this value open after it.
  virtual bool take(const Token& token) = 0;
  // Refuses the value at this token; true when the value ends with it.
  bool fail(std::string why);
  // "invalid type: {found}, expected {expected}", for the token that starts a value.
  bool mismatch(const Token& token, const char* expected);
  int depth() const { return depth_; }

 private:
  std::optional<std::string> failure_;
  int depth_ = 0;
};

// Passes over one whole value.
class Skip final : public Reader {
 protected:
  bool take(const Token&) override { return depth() == 0; }
};

// Parses `text` (strict: one value, nothing after it) and feeds its tokens to `reader` until
// the value is complete. The failure of the text itself, or none: invalid UTF-8, a syntax
// error (a lone surrogate among them), a number out of range, each with its byte position. A
// failing text stops the tokens where it fails, so the reader was given those before it.
std::optional<std::string> parse(std::string_view text, Reader& reader);

}  // namespace qm::app::reader
