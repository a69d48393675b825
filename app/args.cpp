#include "app/args.hpp"

#include <memory>

#include "app/reader.hpp"
#include "app/views.hpp"

namespace qm::app::args {

namespace {

using reader::Kind;
using reader::Token;

// A value whose type is one token: a string, a flag or a count, each maybe null.
class ScalarReader final : public reader::Reader {
 public:
  explicit ScalarReader(Type type) : type_(type) {}
  Value value;

 protected:
  bool take(const Token& token) override {
    const bool optional = type_ == Type::OptText || type_ == Type::OptCount;
    if (optional && token.kind == Kind::Null) return true;
    switch (type_) {
      case Type::Text:
      case Type::OptText:
        if (token.kind != Kind::String)
          return mismatch(token, optional ? "a string or null" : "a string");
        value = std::move(*token.text);
        return true;
      case Type::Flag:
        if (token.kind != Kind::Boolean) return mismatch(token, "a boolean");
        value = token.boolean;
        return true;
      default:  // OptCount
        if (token.kind == Kind::Negative)
          return fail("invalid value: negative integer, expected a non-negative integer or null");
        if (token.kind != Kind::Unsigned) return mismatch(token, "a non-negative integer or null");
        value = token.number;
        return true;
    }
  }

 private:
  Type type_;
};

// An array of integers 0..255, straight into its bytes.
class BytesReader final : public reader::Reader {
 public:
  // `expected_size` is only a capacity hint.
  explicit BytesReader(std::size_t expected_size) { bytes.reserve(expected_size); }
  Bytes bytes;

 protected:
  bool take(const Token& token) override {
    if (depth() == 0) return token.kind == Kind::EndArray || mismatch(token, kExpected);
    if (token.kind == Kind::BeginArray && depth() == 1 && !started_) {
      started_ = true;
      return false;
    }
    if (token.kind == Kind::Unsigned && token.number <= 255) {
      bytes.push_back(static_cast<std::uint8_t>(token.number));
      return false;
    }
    if (token.kind == Kind::Unsigned || token.kind == Kind::Negative)
      return fail("invalid value: integer out of range, expected an integer 0..255");
    return mismatch(token, started_ ? "an integer 0..255" : kExpected);
  }

 private:
  static constexpr const char* kExpected = "a sequence of integers 0..255";
  bool started_ = false;
};

// A byte array of n bytes takes at least 2n - 1 characters and typically about 3.6n.
std::size_t bytes_hint(std::size_t text_size) {
  return text_size / 3;
}

std::unique_ptr<reader::Reader> reader_for(Type type, std::size_t text_size) {
  switch (type) {
    case Type::Bytes:
      return std::make_unique<BytesReader>(bytes_hint(text_size));
    case Type::Call:
      return std::make_unique<views::CallReader>();
    default:
      return std::make_unique<ScalarReader>(type);
  }
}

Value value_of(Type type, reader::Reader& r) {
  switch (type) {
    case Type::Bytes:
      return std::move(static_cast<BytesReader&>(r).bytes);
    case Type::Call:
      return std::move(static_cast<views::CallReader&>(r).view);
    default:
      return std::move(static_cast<ScalarReader&>(r).value);
  }
}

struct Slot {
  bool present = false;
  std::optional<std::string> failure;
  Value value;
};

// The top-level object: each key that a spec names goes to a reader of its type.
class ObjectReader final : public reader::Reader {
 public:
  ObjectReader(std::span<const Spec> specs, std::size_t text_size)
      : slots(specs.size()), specs_(specs), text_size_(text_size) {}

  std::vector<Slot> slots;
  bool object = false;

  // The spec whose value was being read when the tokens stopped: where a text that does not
  // parse went wrong, when that was inside an argument's value.
  std::optional<std::size_t> reading() const {
    if (!current_ || current_index_ == specs_.size()) return std::nullopt;
    return current_index_;
  }

 protected:
  bool take(const Token& token) override {
    if (!started_) {
      started_ = true;
      object = token.kind == Kind::BeginObject;
      if (!object) return fail("not a map");
      return false;
    }
    if (current_) {
      if (!current_->feed(token)) return false;
      finish_member();
      return false;
    }
    if (depth() == 0) return true;  // the end of the object
    // A key.
    current_index_ = specs_.size();
    for (std::size_t i = 0; i < specs_.size(); ++i)
      if (*token.text == specs_[i].key) current_index_ = i;
    if (current_index_ == specs_.size()) {
      current_ = std::make_unique<reader::Skip>();
    } else {
      current_ = reader_for(specs_[current_index_].type, text_size_);
    }
    return false;
  }

 private:
  void finish_member() {
    if (current_index_ < specs_.size()) {
      Slot& slot = slots[current_index_];
      const Type type = specs_[current_index_].type;
      if (slot.present) {
        slot.failure = "duplicate field `" + std::string(specs_[current_index_].key) + "`";
      } else if (current_->failure()) {
        slot.failure = current_->failure();
      } else {
        slot.value = value_of(type, *current_);
      }
      slot.present = true;
    }
    current_.reset();
  }

  std::span<const Spec> specs_;
  std::size_t text_size_;
  bool started_ = false;
  std::unique_ptr<reader::Reader> current_;
  std::size_t current_index_ = 0;
};

std::string invalid(std::string_view command, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + reason;
}

std::string missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

bool optional(Type type) {
  return type == Type::OptText || type == Type::OptCount;
}

std::string_view text_of(const Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

error::Result<std::vector<Value>, std::string> decode(std::string_view command,
                                                      std::span<const Spec> specs,
                                                      const Args& args) {
  std::vector<Value> values;
  if (specs.empty()) return values;
  if (args.form == Args::Form::Raw)
    return invalid(command, specs[0].key,
                   "command " + std::string(command) + " expected a value for key " +
                       std::string(specs[0].key) + " but the IPC call used a bytes payload");

  // An empty body carries no keys, like any other value that is not an object.
  const std::string_view text = text_of(args.body);
  ObjectReader object(specs, text.size());
  if (!text.empty()) {
    if (auto failed = reader::parse(text, object))
      return invalid(command, specs[object.reading().value_or(0)].key, *failed);
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    Slot* slot = object.object ? &object.slots[i] : nullptr;
    if (slot && slot->failure) return invalid(command, specs[i].key, *slot->failure);
    if (!slot || !slot->present) {
      if (!optional(specs[i].type))
        return invalid(command, specs[i].key, missing(command, specs[i].key));
      values.emplace_back();
      continue;
    }
    values.push_back(std::move(slot->value));
  }
  return values;
}

error::Result<Bytes, std::string> bytes_from_json(std::string_view json_text) {
  BytesReader bytes(bytes_hint(json_text.size()));
  if (auto failed = reader::parse(json_text, bytes)) return std::move(*failed);
  if (bytes.failure()) return *bytes.failure();
  return std::move(bytes.bytes);
}

}  // namespace qm::app::args
