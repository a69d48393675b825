// Reading a fetch answer as it arrives: strict JSON (RFC 8259) pushed through a small state
// machine one piece at a time, in time linear in its length, keeping nothing but the items and
// the blob being read.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "net/mailbox.hpp"
#include "protocol/text.hpp"

namespace qm::mailbox {

namespace {

// Containers nested deeper than this fail the answer, inside members that are not read too.
constexpr std::size_t kMaxDepth = 128;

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

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a string already checked, escapes resolved, into `out`.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  const auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v = v << 4 | static_cast<char32_t>(hex_digit(static_cast<unsigned char>(raw[at + i])));
    return v;
  };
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
    char32_t c = hex4(i + 1);
    i += 4;
    if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate, then its low one
      c = 0x10000 + ((c - 0xD800) << 10) + (hex4(i + 3) - 0xDC00);
      i += 6;
    }
    out += text::utf8(std::u32string_view(&c, 1));
  }
}

// What a value is to the answer.
enum class Role : std::uint8_t { Answer, Items, Item, Id, Blob, Other };

// The error of a value of the wrong kind in `role`.
const char* wrong_kind(Role role) {
  switch (role) {
    case Role::Answer:
      return kAnswerObject;
    case Role::Items:
      return kItemsArray;
    case Role::Item:
      return kItemObject;
    case Role::Id:
      return kId;
    case Role::Blob:
      return kBlobString;
    case Role::Other:
      break;
  }
  return kNotJson;
}

// Where a container stands. Objects: First (after "{": a name or "}"), Name (after ","),
// Colon, Value, Next (after a member: "," or "}"). Arrays: First, Value (after ","), Next.
enum class Phase : std::uint8_t { First, Name, Colon, Value, Next };

struct Frame {
  bool object;
  Role role;  // Answer, Items, Item or Other
  Phase phase = Phase::First;
  Role next = Role::Other;  // the role of the member value to come
  std::uint32_t count = 0;  // values complete so far
};

// What the lexer is in the middle of.
enum class Mode : std::uint8_t { Between, String, Number, Literal, Done };

// The states of a number: after "-", after a leading "0", in the integer digits, after ".", in
// the fraction, after "e", after the exponent's sign, in the exponent.
enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };

// Where the characters of a string go.
enum class Capture : std::uint8_t { None, Name, Blob };

// Names longer than this cannot be one that is read, even with every character escaped.
constexpr std::size_t kNameCapture = 6 * 5;

// What one item takes in memory once read, about: the item and its decoded blob, which the
// allocator rounds up to 16 bytes, with its own 8 and at least 32 in all.
std::size_t item_memory(std::size_t blob_text) {
  const std::size_t blob = blob_text / 4 * 3;
  return sizeof(Item) + (blob == 0 ? 0 : std::max<std::size_t>(32, (blob + 8 + 15) / 16 * 16));
}

}  // namespace

struct ItemsReader::State {
  State() { frames.reserve(kMaxDepth); }

  // Consumes what it can of [p, end); null on failure.
  const char* step(const char* p, const char* end) {
    switch (mode) {
      case Mode::Between:
        return between(p, end);
      case Mode::String:
        return string(p, end);
      case Mode::Number:
        return number(p, end);
      case Mode::Literal:
        return literal(p, end);
      case Mode::Done:
        return done(p, end);
    }
    return nullptr;
  }

  const char* fail(const char* why) {
    error = why;
    return nullptr;
  }

  // ---- between tokens ----

  static bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  const char* done(const char* p, const char* end) {
    while (p < end && blank(*p)) ++p;
    return p == end ? p : fail(kNotJson);  // more after the answer
  }

  const char* between(const char* p, const char* end) {
    while (p < end && blank(*p)) ++p;
    if (p == end) return p;
    const char c = *p;
    if (frames.empty()) return value(p, Role::Answer);
    Frame& f = frames.back();
    switch (f.phase) {
      case Phase::First:
        if (c == (f.object ? '}' : ']')) return close(p);
        [[fallthrough]];
      case Phase::Name:
        if (!f.object) return value(p, element_role(f));
        if (c != '"') return fail(kNotJson);
        start_string(f.role == Role::Answer || f.role == Role::Item ? Capture::Name
                                                                    : Capture::None);
        return p + 1;
      case Phase::Colon:
        if (c != ':') return fail(kNotJson);
        f.phase = Phase::Value;
        return p + 1;
      case Phase::Value:
        return value(p, f.object ? f.next : element_role(f));
      case Phase::Next:
        if (c == (f.object ? '}' : ']')) return close(p);
        if (c != ',') return fail(kNotJson);
        if (!f.object && f.role == Role::Answer) return fail(kOneElement);
        if (!f.object && f.role == Role::Item && f.count >= 2) return fail(kPair);
        f.phase = f.object ? Phase::Name : Phase::Value;
        return p + 1;
    }
    return fail(kNotJson);
  }

  static Role element_role(const Frame& f) {
    switch (f.role) {
      case Role::Answer:
        return Role::Items;  // the answer written as [items]
      case Role::Items:
        return Role::Item;
      case Role::Item:
        return f.count == 0 ? Role::Id : Role::Blob;  // an item as [id, blob]
      default:
        return Role::Other;
    }
  }

  // The start of a value in `role`, at p.
  const char* value(const char* p, Role role) {
    const char c = *p;
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      if (role == Role::Id || role == Role::Blob || (role == Role::Items && object))
        return fail(wrong_kind(role));
      if (frames.size() >= kMaxDepth) return fail(kTooDeep);
      if (role == Role::Item) {
        have_id = have_blob = blob_escaped = false;
        blob.clear();
      }
      frames.push_back({object, role});
      return p + 1;
    }
    if (!frames.empty() && frames.back().object == false && role == Role::Id) have_id = true;
    if (!frames.empty() && frames.back().object == false && role == Role::Blob) have_blob = true;
    if (c == '"') {
      if (role != Role::Blob && role != Role::Other) return fail(wrong_kind(role));
      start_string(role == Role::Blob ? Capture::Blob : Capture::None);
      return p + 1;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (role != Role::Id && role != Role::Other) return fail(wrong_kind(role));
      mode = Mode::Number;
      num_id = c != '-';
      num_over = false;
      num_value = 0;
      num = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
      if (num == Num::Int) num_value = static_cast<std::uint64_t>(c - '0');
      return p + 1;
    }
    for (const char* word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      if (role != Role::Other) return fail(wrong_kind(role));
      mode = Mode::Literal;
      literal_rest = word + 1;
      return p + 1;
    }
    return fail(kNotJson);
  }

  // A closing bracket at p, of the innermost container.
  const char* close(const char* p) {
    const Frame f = frames.back();
    if (!f.object && f.role == Role::Answer && f.count != 1) return fail(kOneElement);
    if (!f.object && f.role == Role::Item && f.count != 2) return fail(kPair);
    if (f.object && f.role == Role::Answer && !seen_items) return fail(kNoItems);
    if (f.role == Role::Item) {
      if (!have_id) return fail(kNoId);
      if (!have_blob) return fail(kNoBlob);
      if (const char* why = take_item()) return fail(why);
    }
    frames.pop_back();
    value_done();
    return p + 1;
  }

  void value_done() {
    mode = frames.empty() ? Mode::Done : Mode::Between;
    if (frames.empty()) return;
    Frame& f = frames.back();
    ++f.count;
    f.phase = Phase::Next;
  }

  // ---- strings ----

  void start_string(Capture into) {
    mode = Mode::String;
    capture = into;
    escape = 0;
    high_surrogate = false;
    utf8_left = 0;
    if (into == Capture::Name) {
      name.clear();
      name_escaped = false;
      name_long = false;
    }
  }

  void keep(const char* from, std::size_t n) {
    if (capture == Capture::Blob) {
      blob.append(from, n);
    } else if (capture == Capture::Name) {
      const std::size_t room = kNameCapture - std::min(kNameCapture, name.size());
      name.append(from, std::min(n, room));
      if (n > room) name_long = true;
    }
  }

  const char* string(const char* p, const char* end) {
    while (p < end) {
      if (escape == 0 && !high_surrogate && utf8_left == 0) {
        const char* run = p;
        while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
        keep(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
      }
      const auto c = static_cast<unsigned char>(*p);
      if (utf8_left > 0) {
        if (c < utf8_low || c > utf8_high) return fail(kNotJson);
        utf8_low = 0x80;
        utf8_high = 0xBF;
        --utf8_left;
      } else if (escape == 1) {  // after a backslash
        if (c == 'u') {
          escape = 2;
          code_unit = 0;
        } else if (high_surrogate || c == 0 || std::strchr("\"\\/bfnrt", c) == nullptr) {
          return fail(kNotJson);
        } else {
          escape = 0;
        }
      } else if (escape >= 2) {  // the hex digits of \uXXXX
        const int d = hex_digit(c);
        if (d < 0) return fail(kNotJson);
        code_unit = code_unit << 4 | static_cast<char32_t>(d);
        if (++escape == 6) {
          escape = 0;
          const bool high = code_unit >= 0xD800 && code_unit <= 0xDBFF;
          const bool low = code_unit >= 0xDC00 && code_unit <= 0xDFFF;
          if (high_surrogate != low) return fail(kNotJson);  // a surrogate without its pair
          high_surrogate = high;
        }
      } else if (high_surrogate) {  // the low surrogate's escape must follow at once
        if (c != '\\') return fail(kNotJson);
        escape = 1;
      } else if (c == '"') {
        string_done();
        return p + 1;
      } else if (c == '\\') {
        escape = 1;
        (capture == Capture::Blob ? blob_escaped : name_escaped) = true;
      } else if (!utf8_lead(c)) {
        return fail(kNotJson);
      }
      keep(p, 1);
      ++p;
    }
    return p;
  }

  // The first byte of a UTF-8 sequence of two to four bytes (RFC 3629: no overlong forms,
  // surrogates or values above U+10FFFF); false for a control or any other byte.
  bool utf8_lead(unsigned char c) {
    utf8_low = 0x80;
    utf8_high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_left = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left = 2;
      if (c == 0xE0) utf8_low = 0xA0;
      if (c == 0xED) utf8_high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left = 3;
      if (c == 0xF0) utf8_low = 0x90;
      if (c == 0xF4) utf8_high = 0x8F;
    } else {
      return false;
    }
    return true;
  }

  void string_done() {
    mode = Mode::Between;
    Frame& f = frames.back();
    if (f.object && (f.phase == Phase::First || f.phase == Phase::Name)) {
      f.phase = Phase::Colon;
      f.next = member_role(f);
      return;
    }
    value_done();
  }

  // The role of the member just named in `f`; a member read twice fails.
  Role member_role(const Frame& f) {
    const auto is = [&](std::string_view word) {
      if (name_long) return false;
      if (!name_escaped) return name == word;
      unescape(name, scratch);
      return scratch == word;
    };
    const auto once = [&](bool& seen, Role role) {
      if (seen) error = kTwice;
      seen = true;
      return role;
    };
    if (f.role == Role::Answer && is("items")) return once(seen_items, Role::Items);
    if (f.role == Role::Item && is("id")) return once(have_id, Role::Id);
    if (f.role == Role::Item && is("blob")) return once(have_blob, Role::Blob);
    return Role::Other;
  }

  // ---- numbers and literals ----

  const char* number(const char* p, const char* end) {
    for (; p < end; ++p) {
      const char c = *p;
      const bool digit = c >= '0' && c <= '9';
      switch (num) {
        case Num::Minus:
          if (!digit) return fail(kNotJson);
          num = c == '0' ? Num::Zero : Num::Int;
          continue;
        case Num::Int:
          if (digit) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (num_value > (UINT64_MAX - d) / 10) num_over = true;
            num_value = num_value * 10 + d;
            continue;
          }
          [[fallthrough]];
        case Num::Zero:
          if (c == '.') {
            num = Num::Dot;
          } else if (c == 'e' || c == 'E') {
            num = Num::E;
          } else {
            return number_done(p);
          }
          num_id = false;
          continue;
        case Num::Dot:
        case Num::Frac:
          if (digit) {
            num = Num::Frac;
          } else if (num == Num::Frac && (c == 'e' || c == 'E')) {
            num = Num::E;
          } else if (num == Num::Frac) {
            return number_done(p);
          } else {
            return fail(kNotJson);
          }
          continue;
        case Num::E:
          if (c == '+' || c == '-') {
            num = Num::ESign;
            continue;
          }
          [[fallthrough]];
        case Num::ESign:
          if (!digit) return fail(kNotJson);
          num = Num::Exp;
          continue;
        case Num::Exp:
          if (!digit) return number_done(p);
          continue;
      }
    }
    return p;
  }

  // The number ended before p.
  const char* number_done(const char* p) {
    const Frame& f = frames.back();
    const Role role = f.object ? f.next : element_role(f);
    if (role == Role::Id) {
      if (!num_id || num_over) return fail(kId);
      item_id = num_value;
    }
    value_done();
    return p;
  }

  const char* literal(const char* p, const char* end) {
    for (; p < end && *literal_rest != 0; ++p, ++literal_rest)
      if (*p != *literal_rest) return fail(kNotJson);
    if (*literal_rest == 0) value_done();
    return p;
  }

  // ---- items ----

  // The item just closed: kept while the items fit in kItemMemory (the first always), else only
  // checked. Returns an error text, or null.
  const char* take_item() {
    std::string_view text = blob;
    if (blob_escaped) {
      unescape(blob, scratch);
      text = scratch;
    }
    memory += item_memory(text.size());
    const bool kept = !cut && (memory <= kItemMemory || items.empty());
    cut = !kept;
    Bytes& into = kept ? items.emplace_back(Item{item_id, {}}).blob : checked;
    return text::unbase64(text, into) ? nullptr : kBadBase64;
  }

  Mode mode = Mode::Between;
  const char* error = nullptr;
  bool out_of_memory = false;
  std::vector<Frame> frames;

  // The string being read.
  Capture capture = Capture::None;
  int escape = 0;  // 0 none, 1 after a backslash, 2 to 5 at the digits of \uXXXX
  char32_t code_unit = 0;
  bool high_surrogate = false;  // a \uD800-\uDBFF waits for its low half
  int utf8_left = 0;            // continuation bytes still due
  unsigned char utf8_low = 0x80, utf8_high = 0xBF;
  std::string name;  // the first bytes of a member name that may be read
  bool name_escaped = false, name_long = false;

  // The number or literal being read.
  Num num = Num::Int;
  bool num_id = false, num_over = false;
  std::uint64_t num_value = 0;
  const char* literal_rest = "";

  // The answer and the item being read.
  bool seen_items = false;
  bool have_id = false, have_blob = false, blob_escaped = false;
  std::uint64_t item_id = 0;
  std::string blob;

  std::vector<Item> items;
  std::size_t memory = 0;  // what the items read so far take, kept or not
  bool cut = false;        // an item did not fit: none after it is kept
  std::size_t read = 0;    // bytes of the answer fed
  Bytes checked;           // the blobs decoded only to be checked
  std::string scratch;     // escapes resolved
};

ItemsReader::ItemsReader() : state_(std::make_unique<State>()) {}
ItemsReader::~ItemsReader() = default;

bool ItemsReader::feed(std::string_view piece) {
  State& s = *state_;
  if (s.error != nullptr || s.out_of_memory) return false;
  s.read += piece.size();
  try {
    const char* p = piece.data();
    const char* end = p + piece.size();
    while (p != nullptr && p < end && s.error == nullptr) p = s.step(p, end);
  } catch (const std::bad_alloc&) {
    s.out_of_memory = true;
  }
  return s.error == nullptr && !s.out_of_memory;
}

Result<std::vector<Item>> ItemsReader::finish(bool cut_short) {
  State& s = *state_;
  if (s.out_of_memory) return TransportError::out_of_memory();
  if (s.error != nullptr) return TransportError::answer(s.error);
  // The answer is not whole.
  if (s.mode != Mode::Done && !cut_short) return TransportError::answer(kNotJson);
  return std::move(s.items);
}

bool ItemsReader::full() const {
  const State& s = *state_;
  return s.cut || s.read + kFullMargin >= http::kAnswerLimit;
}

Result<std::vector<Item>> read_items(std::string_view json) {
  ItemsReader reader;
  reader.feed(json);
  return reader.finish();
}

}  // namespace qm::mailbox
