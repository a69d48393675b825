/*
 * Pins the binary record encoding from both sides: the exact bytes written for chosen values, and
 * which inputs a reader takes or refuses. Sample types get their encoding through QM_FIELDS and
 * QM_ENUM. Values go through encode to bytes and come back through decode_exact, which refuses
 * leftover bytes, or decode_prefix, which tells how many it used. The tests share no state and
 * need no order.
 */
#include "protocol/encoding.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/vectors.hpp"

namespace {

using qm::Bytes;
using qm::error::decode_exact;
using qm::error::Error;

struct Point {
  std::uint16_t x = 0;
  std::uint32_t y = 0;
  // The order of this list is the order on the wire: Point{1, 2} is written as 0x01, 0x02, so
  // swapping the names changes the bytes.
  QM_FIELDS(x, y)
};

enum class Colour : std::uint32_t { Red, Green, Blue };

// A new kind of field is covered by the round trip only if it is also named in QM_FIELDS below.
struct Everything {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  std::array<std::uint8_t, 3> fixed{};
  Bytes bytes;
  std::string text;
  std::vector<Point> list;
  std::map<std::string, std::uint32_t> map;
  std::set<std::uint16_t> set;
  std::optional<Point> maybe;
  std::variant<std::monostate, Point, std::string> choice;
  Colour colour = Colour::Red;
  std::pair<std::uint8_t, std::string> pair;
  QM_FIELDS(u8, u16, u32, u64, flag, fixed, bytes, text, list, map, set, maybe, choice, colour,
            pair)
};

}  // namespace

// The 3 counts the enumerators, whose indexes are 0 to 2. A fourth one needs a 4 here and a new
// value in the ReadingRules row that expects index 3 to be refused.
QM_ENUM(Colour, 3);

namespace {

// Turns the outcome into text, "ok" or the error's display. The decoded value is dropped, so these
// checks show acceptance only; ReadsValuesAtTheLimits looks at the numbers. Every instance has the
// same signature, which lets one table mix types.
template <class T>
std::string decode_error(const Bytes& b) {
  auto r = decode_exact<T>(b);
  return r.ok() ? "ok" : r.error().display();
}

TEST(Encoding, WritesTheDocumentedBytes) {
  EXPECT_EQ(qm::encoding::encode(std::uint32_t{0}), (Bytes{0x00}));
  EXPECT_EQ(qm::encoding::encode(std::uint32_t{127}), (Bytes{0x7f}));
  EXPECT_EQ(qm::encoding::encode(std::uint32_t{128}), (Bytes{0x80, 0x01}));
  // 300 is 2 * 128 + 44: the low seven bits go first as 44 | 0x80 = 0xac, where the high bit says
  // that more follows, then 2.
  EXPECT_EQ(qm::encoding::encode(std::uint32_t{300}), (Bytes{0xac, 0x02}));
  EXPECT_EQ(qm::encoding::encode(std::uint16_t{2}), (Bytes{0x02}));
  // 64 bits make nine groups of seven and one bit over, so the tenth byte is 0x01.
  EXPECT_EQ(qm::encoding::encode(std::numeric_limits<std::uint64_t>::max()),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  // The count is of bytes, not characters: the accented letter takes two, so the text counts 3.
  EXPECT_EQ(qm::encoding::encode(std::string("hé")), (Bytes{0x03, 'h', 0xc3, 0xa9}));
  EXPECT_EQ(qm::encoding::encode(std::optional<std::uint8_t>{}), (Bytes{0x00}));
  EXPECT_EQ(qm::encoding::encode(std::optional<std::uint8_t>{7}), (Bytes{0x01, 0x07}));
  std::variant<std::monostate, Point, std::string> v = Point{1, 2};
  // The first 0x01 is the index of Point among the alternatives, with monostate at 0; x and y
  // follow.
  EXPECT_EQ(qm::encoding::encode(v), (Bytes{0x01, 0x01, 0x02}));
  EXPECT_EQ(qm::encoding::encode(Colour::Blue), (Bytes{0x02}));
}

TEST(Encoding, RoundTripsEveryKind) {
  Everything e;
  e.u8 = 0xfe;
  e.u16 = 65535;
  e.u32 = 4294967295u;
  e.u64 = 1ull << 63;
  e.flag = true;
  e.fixed = {1, 2, 3};
  e.bytes = {0, 255};
  e.text = "grüße";
  e.list = {{1, 2}, {300, 70000}};
  e.map = {{"b", 2}, {"a", 1}};
  e.set = {9, 3};
  e.maybe = Point{5, 6};
  e.choice = std::string("x");
  e.colour = Colour::Green;
  e.pair = {4, "four"};
  const Bytes bytes = qm::encoding::encode(e);
  auto back = decode_exact<Everything>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().display();
  // Comparing the bytes written again covers all listed fields at once. The direct checks below
  // catch a mistake that writing and reading share, for the three fields they name.
  EXPECT_EQ(qm::encoding::encode(back.value()), bytes);
  EXPECT_EQ(back->text, e.text);
  EXPECT_EQ(back->map, e.map);
  EXPECT_EQ(std::get<std::string>(back->choice), "x");
}

// The limits follow from the bits left for the last byte. A u32 has 32 - 28 = 4 there, so 0x0f
// passes and 0x10 fails; a u16 has 16 - 14 = 2, so 0x03 is the highest; a u64 has one. A longer
// form of a small number is accepted while it stays within the byte limit.
TEST(Encoding, ReadingRules) {
  struct Case {
    const char* what;
    std::string (*decode)(const Bytes&);
    Bytes input;
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"empty input", decode_error<std::uint32_t>, {}, "malformed input: encoding"},
      {"u32 max", decode_error<std::uint32_t>, {0xff, 0xff, 0xff, 0xff, 0x0f}, "ok"},
      {"u32 fifth byte 0x10", decode_error<std::uint32_t>, {0xff, 0xff, 0xff, 0xff, 0x10},
       "malformed input: encoding"},
      {"u32 six bytes", decode_error<std::uint32_t>, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "malformed input: encoding"},
      {"u16 max", decode_error<std::uint16_t>, {0xff, 0xff, 0x03}, "ok"},
      {"u16 third byte 0x04", decode_error<std::uint16_t>, {0xff, 0xff, 0x04},
       "malformed input: encoding"},
      {"u64 ten bytes ending 0x01", decode_error<std::uint64_t>,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "ok"},
      {"u64 ten bytes ending 0x02", decode_error<std::uint64_t>,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, "malformed input: encoding"},
      {"u64 eleven bytes", decode_error<std::uint64_t>,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "malformed input: encoding"},
      {"longer form of zero", decode_error<std::uint32_t>, {0x80, 0x00}, "ok"},
      {"byte string count 3, two bytes", decode_error<Bytes>, {0x03, 0x01, 0x02},
       "malformed input: encoding"},
      {"truth value 2", decode_error<bool>, {0x02}, "malformed input: encoding"},
      {"optional tag 2", decode_error<std::optional<std::uint8_t>>, {0x02, 0x00},
       "malformed input: encoding"},
      {"text not UTF-8", decode_error<std::string>, {0x01, 0xff}, "malformed input: encoding"},
      {"text overlong UTF-8", decode_error<std::string>, {0x02, 0xc0, 0x80},
       "malformed input: encoding"},
      {"text surrogate", decode_error<std::string>, {0x03, 0xed, 0xa0, 0x80},
       "malformed input: encoding"},
      {"text four-byte character", decode_error<std::string>, {0x04, 0xf0, 0x9f, 0x98, 0x80},
       "ok"},
      {"undeclared enum index", decode_error<Colour>, {0x03}, "malformed input: encoding"},
      {"undeclared variant index", decode_error<std::variant<std::monostate, Point, std::string>>,
       {0x03}, "malformed input: encoding"},
      {"one extra byte", decode_error<std::uint32_t>, {0x01, 0x00},
       "malformed input: trailing bytes"},
      {"fixed array short", decode_error<std::array<std::uint8_t, 3>>, {0x01, 0x02},
       "malformed input: encoding"},
      {"record cut inside second field", decode_error<Point>, {0x01, 0x80},
       "malformed input: encoding"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.expected) << c.what;
}

TEST(Encoding, ReadsValuesAtTheLimits) {
  EXPECT_EQ(decode_exact<std::uint32_t>(Bytes{0xff, 0xff, 0xff, 0xff, 0x0f}).value(), 4294967295u);
  // 127 + (127 << 7) + (3 << 14) = 127 + 16256 + 49152 = 65535.
  EXPECT_EQ(decode_exact<std::uint16_t>(Bytes{0xff, 0xff, 0x03}).value(), 65535);
  // The nine 0x80 bytes add nothing but their continuation bits; the tenth puts its 1 at bit 63.
  EXPECT_GE(
      decode_exact<std::uint64_t>(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})
          .value(),
      1ull << 63);
  EXPECT_EQ(decode_exact<std::uint32_t>(Bytes{0x80, 0x00}).value(), 0u);
}

TEST(Encoding, MapsAndSetsAcceptAnyOrderAndWriteAscending) {
  // {"b": 2, "a": 1, "b": 3}: descending and repeated; the later value wins.
  const Bytes descending = {0x03, 0x01, 'b', 0x02, 0x01, 'a', 0x01, 0x01, 'b', 0x03};
  auto m = decode_exact<std::map<std::string, std::uint32_t>>(descending);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), (std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 3}}));
  // Three entries were read but two are written, as the repeated key was merged; bytes read this
  // way need not come back the same.
  EXPECT_EQ(qm::encoding::encode(m.value()), (Bytes{0x02, 0x01, 'a', 0x01, 0x01, 'b', 0x03}));

  auto s = decode_exact<std::set<std::uint16_t>>(Bytes{0x03, 0x05, 0x01, 0x05});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(qm::encoding::encode(s.value()), (Bytes{0x02, 0x01, 0x05}));

  // Texts order bytewise as unsigned bytes: "\xc3\xa9" sorts after "z".
  std::map<std::string, std::uint8_t> bytewise{{"\xc3\xa9", 1}, {"z", 2}};
  // 0xc3 is 195 and 'z' is 122; compared as signed chars, 0xc3 would be negative and come first.
  EXPECT_EQ(qm::encoding::encode(bytewise), (Bytes{0x02, 0x01, 'z', 0x02, 0x02, 0xc3, 0xa9, 0x01}));
}

TEST(Encoding, HostileCountsFailWithoutLargeAllocations) {
  // A byte string, a text and a list claiming 2^40 elements with nothing behind them. Under ASan a
  // reservation of that size would abort the run.
  const Bytes huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
  // Five 0x80 bytes skip 35 bits, and 0x20 << 35 is 2^40.
  EXPECT_EQ(decode_error<Bytes>(huge), "malformed input: encoding");
  EXPECT_EQ(decode_error<std::string>(huge), "malformed input: encoding");
  EXPECT_EQ(decode_error<std::vector<Point>>(huge), "malformed input: encoding");
  EXPECT_EQ(decode_error<std::vector<Bytes>>(huge), "malformed input: encoding");
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_EQ((decode_error<std::map<std::uint32_t, Bytes>>(huge)), "malformed input: encoding");
}

TEST(Encoding, DecodePrefixReportsTheRest) {
  Point p;
  std::size_t used = 0;
  const Bytes in = {0x01, 0x02, 0xaa, 0xbb};
  ASSERT_TRUE(qm::encoding::decode_prefix(in, p, used));
  // One byte for each field; 0xaa and 0xbb stay unread and are no error here, while decode_exact
  // would report trailing bytes.
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.y, 2u);
}

}  // namespace
