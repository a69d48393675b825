// Reading a fetch answer: strict JSON (RFC 8259) read straight from the answer's bytes, in time
// linear in its length, keeping nothing but the items.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/text.hpp"
#include "net/mailbox.hpp"

namespace qm::mailbox {

namespace {

// Containers nested deeper than this fail the answer, inside members that are not read too.
constexpr int kMaxDepth = 128;

// The errors' texts.
constexpr char kNotJson[] = "invalid mailbox answer: not JSON";
constexpr char kTooDeep[] = "invalid mailbox answer: nested too deeply";
constexpr char kTwice[] = "invalid mailbox answer: a field is given twice";
constexpr char kOneElement[] = "invalid mailbox answer: the answer must have 1 element";
constexpr char kAnswerObject[] = "invalid mailbox answer: the answer must be an object";
constexpr char kNoItems[] = "invalid mailbox answer: missing field \"items\"";
constexpr char kItemsArray[] = "invalid mailbox answer: \"items\" must be an array";
constexpr char kPair[] = "invalid mailbox answer: an item must have 2 elements";
constexpr char kItemObject[] = "invalid mailbox answer: an item must be an object";
constexpr char kNoId[] = "invalid mailbox answer: missing field \"id\"";
constexpr char kNoBlob[] = "invalid mailbox answer: missing field \"blob\"";
constexpr char kId[] = "invalid mailbox answer: \"id\" must be an unsigned 64-bit integer";
constexpr char kBlobString[] = "invalid mailbox answer: \"blob\" must be a string";
constexpr char kBadBase64[] = "invalid base64 in an item's \"blob\"";

// Bytes that stand for themselves inside a string: no quote, backslash, control or non-ASCII.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (which has at least four bytes), or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// A string as it stands between its quotes.
struct Text {
  std::string_view raw;
  bool escaped = false;  // holds a backslash escape
};

// The value of a text already checked by Reader::string, escapes resolved, into `out`.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    if (e != 'u') {
      // clang-format off
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e; break;  // " \ /
      }
      // clang-format on
      continue;
    }
    char32_t c = static_cast<char32_t>(hex4(&raw[i + 1]));
    i += 4;
    if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate, followed by its low one
      c = 0x10000 + ((c - 0xD800) << 10) + static_cast<char32_t>(hex4(&raw[i + 3]) - 0xDC00);
      i += 6;
    }
    out += text::utf8(std::u32string_view(&c, 1));
  }
}

// A number read as an id: digits only (no sign, fraction or exponent) and at most 2^64 - 1.
struct Number {
  bool id = false;
  std::uint64_t value = 0;
};

// Strict JSON, one token at a time, straight from memory. A function that finds the input
// malformed returns false and leaves the error's text in `why`.
class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  const char* why = kNotJson;

  bool fail(const char* text = kNotJson) {
    why = text;
    return false;
  }
  // The next character after blanks, not taken; 0 at the end.
  char peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : 0;
  }
  bool at_end() { return peek() == 0 && p_ == end_; }
  // Takes `c`, the next character after blanks.
  bool take(char c) {
    if (peek() != c) return fail();
    ++p_;
    return true;
  }

  bool string(Text& out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool escaped = false;
    for (;;) {
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = {std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail();
      } else {
        const text::Utf8Step step =
            text::utf8_step(ByteView(reinterpret_cast<const std::uint8_t*>(p_),
                                     static_cast<std::size_t>(end_ - p_)),
                            0);
        if (!step.valid) return fail();
        p_ += step.length;
      }
    }
  }

  bool number(Number& out) {
    out = {};
    const char* start = p_;
    bool id = true;
    if (p_ < end_ && *p_ == '-') {
      ++p_;
      id = false;
    }
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail();
    }
    const char* integer_end = p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      id = false;
      if (!digits()) return fail();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      id = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail();
    }
    if (!id) return true;
    for (const char* d = start; d < integer_end; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (out.value > (UINT64_MAX - digit) / 10) return true;  // beyond 64 bits: not an id
      out.value = out.value * 10 + digit;
    }
    out.id = true;
    return true;
  }

  // Any value, checked and left behind; `depth` containers hold it.
  bool skip_value(int depth) {
    std::array<bool, kMaxDepth> object;  // the containers open inside the value: true for {
    int open = 0;
    for (;;) {
      const char c = peek();
      bool ended = true;  // the value just read is complete
      if (c == '{' || c == '[') {
        if (depth + open >= kMaxDepth) return fail(kTooDeep);
        ++p_;
        object[open++] = c == '{';
        if (peek() == (c == '{' ? '}' : ']')) {
          ++p_;
          --open;
        } else {
          ended = false;
          if (c == '{' && !member_name()) return false;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a complete value: a comma leads to the next one, brackets close containers.
      while (ended && open > 0) {
        const char next = peek();
        if (next == ',') {
          ++p_;
          if (object[open - 1] && !member_name()) return false;
          ended = false;
        } else if (next == (object[open - 1] ? '}' : ']')) {
          ++p_;
          --open;
        } else {
          return fail();
        }
      }
      if (ended) return true;
    }
  }

  // A member's name and its colon.
  bool member_name(Text& name) { return string(name) && take(':'); }
  bool member_name() {
    Text name;
    return member_name(name);
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // A backslash escape at p_.
  bool escape() {
    if (end_ - p_ < 2) return fail();
    const char e = p_[1];
    if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
      p_ += 2;
      return true;
    }
    if (e != 'u' || end_ - p_ < 6) return fail();
    const long u = hex4(p_ + 2);
    p_ += 6;
    if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return fail();  // a lone low surrogate
    if (u < 0xD800 || u > 0xDBFF) return true;
    // A high surrogate needs its low one at once.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return fail();
    const long low = hex4(p_ + 2);
    p_ += 6;
    return low >= 0xDC00 && low <= 0xDFFF ? true : fail();
  }

  bool scalar() {
    const char c = peek();
    if (c == '"') {
      Text t;
      return string(t);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      return number(n);
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
          std::string_view(p_, word.size()) == word) {
        p_ += word.size();
        return true;
      }
    }
    return fail();
  }

  const char* p_;
  const char* end_;
};

// Whether a member's name is `name`, escapes resolved. Names read here are short ASCII words,
// which no escaped text longer than six bytes a character can spell.
bool named(const Text& t, std::string_view name, std::string& scratch) {
  if (!t.escaped) return t.raw == name;
  if (t.raw.size() > 6 * name.size()) return false;
  unescape(t.raw, scratch);
  return scratch == name;
}

// Walks a whole answer, checking all of it, and hands every item to `on_item(id, blob text)`
// in order; the blob text has its escapes resolved. on_item returns an error text, or null.
template <class OnItem>
class Walk {
 public:
  Walk(std::string_view json, OnItem& on_item) : r_(json), on_item_(on_item) {}

  Result<void> run() {
    if (!answer()) return TransportError::answer(r_.why);
    if (!r_.at_end()) return TransportError::answer(kNotJson);  // more after the answer
    return {};
  }

 private:
  bool answer() {
    const char c = r_.peek();
    if (c == '[') {  // the answer written as a one-element array
      r_.take('[');
      if (r_.peek() == ']') return r_.fail(kOneElement);
      if (!items()) return false;
      if (r_.peek() == ',') return r_.fail(kOneElement);
      return r_.take(']');
    }
    if (c != '{') {
      return r_.skip_value(0) && r_.fail(kAnswerObject);
    }
    r_.take('{');
    bool seen = false;
    if (r_.peek() != '}') {
      for (;;) {
        Text name;
        if (!r_.member_name(name)) return false;
        if (named(name, "items", scratch_)) {
          if (seen) return r_.fail(kTwice);
          seen = true;
          if (!items()) return false;
        } else if (!r_.skip_value(1)) {
          return false;
        }
        if (r_.peek() != ',') break;
        r_.take(',');
      }
    }
    if (!r_.take('}')) return false;
    return seen || r_.fail(kNoItems);
  }

  bool items() {
    if (r_.peek() != '[') {
      return r_.skip_value(1) && r_.fail(kItemsArray);
    }
    r_.take('[');
    if (r_.peek() == ']') return r_.take(']');
    for (;;) {
      if (!item()) return false;
      if (r_.peek() != ',') return r_.take(']');
      r_.take(',');
    }
  }

  bool item() {
    Number id;
    Text blob;
    const char c = r_.peek();
    if (c == '[') {  // the item written as [id, blob]
      r_.take('[');
      if (r_.peek() == ']') return r_.fail(kPair);
      if (!id_value(id)) return false;
      if (r_.peek() != ',') return r_.peek() == ']' ? r_.fail(kPair) : r_.fail();
      r_.take(',');
      if (!blob_value(blob)) return false;
      if (r_.peek() == ',') return r_.fail(kPair);
      if (!r_.take(']')) return false;
    } else if (c == '{') {
      r_.take('{');
      bool have_id = false, have_blob = false;
      if (r_.peek() != '}') {
        for (;;) {
          Text name;
          if (!r_.member_name(name)) return false;
          bool* have = nullptr;
          if (named(name, "id", scratch_)) {
            have = &have_id;
          } else if (named(name, "blob", scratch_)) {
            have = &have_blob;
          }
          if (have != nullptr && *have) return r_.fail(kTwice);
          if (have == &have_id) {
            if (!id_value(id)) return false;
          } else if (have == &have_blob) {
            if (!blob_value(blob)) return false;
          } else if (!r_.skip_value(3)) {
            return false;
          }
          if (have != nullptr) *have = true;
          if (r_.peek() != ',') break;
          r_.take(',');
        }
      }
      if (!r_.take('}')) return false;
      if (!have_id) return r_.fail(kNoId);
      if (!have_blob) return r_.fail(kNoBlob);
    } else {
      return r_.skip_value(2) && r_.fail(kItemObject);
    }
    std::string_view text = blob.raw;
    if (blob.escaped) {
      unescape(blob.raw, scratch_);
      text = scratch_;
    }
    const char* failed = on_item_(id.value, text);
    return failed == nullptr || r_.fail(failed);
  }

  bool id_value(Number& id) {
    const char c = r_.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return r_.skip_value(3) && r_.fail(kId);
    return r_.number(id) && (id.id || r_.fail(kId));
  }

  bool blob_value(Text& blob) {
    if (r_.peek() != '"') {
      return r_.skip_value(3) && r_.fail(kBlobString);
    }
    return r_.string(blob);
  }

  Reader r_;
  OnItem& on_item_;
  std::string scratch_;  // escaped names and blobs, resolved
};

template <class OnItem>
Result<void> walk(std::string_view json, OnItem on_item) {
  return Walk<OnItem>(json, on_item).run();
}

// What one item takes in memory once read, about: the item and its decoded blob, which the
// allocator rounds up to 16 bytes, with its own 8 and at least 32 in all.
std::size_t item_memory(std::size_t blob_text) {
  const std::size_t blob = blob_text / 4 * 3;
  return sizeof(Item) + (blob == 0 ? 0 : std::max<std::size_t>(32, (blob + 8 + 15) / 16 * 16));
}

}  // namespace

Result<std::vector<Item>> read_items(std::string_view json) {
  try {
    // First pass: check everything, count the items and how many fit in kItemMemory.
    std::size_t count = 0, kept = 0, memory = 0;
    QM_TRY(walk(json, [&](std::uint64_t, std::string_view blob) -> const char* {
      memory += item_memory(blob.size());
      ++count;
      if (kept + 1 == count && (memory <= kItemMemory || kept == 0)) kept = count;
      return nullptr;
    }));
    // Second pass: build the items that are kept; the others are decoded only to be checked.
    std::vector<Item> items;
    items.reserve(kept);
    Bytes checked;
    QM_TRY(walk(json, [&](std::uint64_t id, std::string_view blob) -> const char* {
      const bool keep = items.size() < kept;
      Bytes& bytes = keep ? items.emplace_back(Item{id, {}}).blob : checked;
      return text::unbase64(blob, bytes) ? nullptr : kBadBase64;
    }));
    return items;
  } catch (const std::bad_alloc&) {
    return TransportError::out_of_memory();
  }
}

}  // namespace qm::mailbox
