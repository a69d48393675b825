/*
 * Covers a message's outer record and the typed readings of its body. Content::read_prefix decodes
 * one record from the front of a buffer and returns it with the unread rest, while as_call,
 * as_file and as_profile each interpret the body according to kind. The typed readers return an
 * empty optional on refusal, whereas read_prefix reports an error. Several tests build bodies by
 * hand to reach the readers with input at and beyond their limits.
 */
#include "account/content.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/clock.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/vectors.hpp"

namespace {

using qm::Bytes;
using qm::content::Content;
using qm::test::hex;

// Leaves id, sent and reserved at their defaults; the byte offsets used in ReadingFromTheFront
// depend on that.
Content with_body(std::uint16_t kind, Bytes body) {
  Content c;
  c.kind = kind;
  c.body = std::move(body);
  return c;
}

// Puts the raw bytes in the body without going through Content::profile, so even invalid UTF-8
// reaches as_profile.
Content profile_of(std::string_view name) {
  return with_body(3, Bytes(name.begin(), name.end()));
}

TEST(Content, WorkedExample) {
  Content c;
  for (std::uint8_t i = 0; i < 16; ++i) c.id[i] = i;
  c.sent = 300;
  c.kind = 1;
  c.body = {'h', 'i'};
  // Integers are written seven bits at a time, low group first, with the high bit meaning more
  // follows. 300 is 2 * 128 + 44, so it becomes 0xAC (44 + 128) and 0x02. The 00 after it marks
  // `reserved` as absent; then come kind, body length and body.
  const Bytes expected =
      hex("000102030405060708090a0b0c0d0e0f"
          "ac02"
          "00"
          "01"
          "02"
          "6869");
  EXPECT_EQ(c.to_bytes(), expected);

  auto read = Content::read_prefix(expected);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->first, c);
  EXPECT_TRUE(read->second.empty());

  // `reserved` present reads as the same content, its value ignored by everyone.
  const Bytes reserved =
      hex("000102030405060708090a0b0c0d0e0f"
          "ac02"
          "0105"
          "01"
          "02"
          "6869");
  auto with_reserved = Content::read_prefix(reserved);
  ASSERT_TRUE(with_reserved.ok());
  EXPECT_EQ(with_reserved->first.reserved, 5u);
  // Reading keeps the 5, so it is cleared before comparing with a content that never had it.
  with_reserved->first.reserved.reset();
  EXPECT_EQ(with_reserved->first, c);
}

TEST(Content, ReadingFromTheFront) {
  Content c = with_body(65535, {});
  const Bytes record = c.to_bytes();
  // 65535 is 127 + 127 * 128 + 3 * 16384, giving FF FF 03; the final 00 is the empty body's
  // length.
  EXPECT_EQ(Bytes(record.end() - 4, record.end()), hex("ffff0300"));

  Bytes longer = record;
  longer.push_back(0x00);
  auto read = Content::read_prefix(longer);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->first.kind, 65535);
  EXPECT_EQ(read->second.size(), 1u);

  Bytes wide_kind = record;
  // The last byte is the body length, so this one is the top group of kind. With 4 there the value
  // is 81919, too large for 16 bits.
  wide_kind[wide_kind.size() - 2] = 0x04;  // kind FF FF 04
  auto bad = Content::read_prefix(wide_kind);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "malformed input: encoding");

  Bytes bad_tag = record;
  // Sixteen id bytes and a one-byte `sent` of 0 put the tag at index 17.
  bad_tag[17] = 2;  // optional tag of `reserved`
  EXPECT_FALSE(Content::read_prefix(bad_tag).ok());
  EXPECT_FALSE(Content::read_prefix(qm::ByteView(record).first(record.size() - 1)).ok());
  EXPECT_FALSE(Content::read_prefix({}).ok());
}

TEST(Content, Constructors) {
  qm::test::ScopedClock clock(1700000000123);
  const Content a = Content::text(" hi ");
  const Content b = Content::profile("Ana");
  // A clock before the epoch gives `sent` 0, as the value is unsigned and would otherwise wrap to
  // a huge number.
  clock.set(-5);
  const Content early = Content::text("x");
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.body, (Bytes{' ', 'h', 'i', ' '}));
  EXPECT_EQ(a.reserved, std::nullopt);
  EXPECT_EQ(b.kind, 3);
  EXPECT_EQ(b.body, (Bytes{'A', 'n', 'a'}));
  // The same millisecond, different ids.
  EXPECT_EQ(a.sent, 1700000000123u);
  EXPECT_EQ(b.sent, a.sent);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(early.sent, 0u);

  qm::call::Call step{qm::call::CallId{7}, qm::call::End{qm::call::EndReason::Busy}};
  const Content call = Content::call(step);
  EXPECT_EQ(call.kind, 8);
  EXPECT_EQ(call.body, qm::encoding::encode(step));
  EXPECT_EQ(call.as_call(), step);

  qm::file::FilePointer pointer{qm::file::FileKey{1}, 10, "a.txt", "text/plain"};
  const Content file = Content::file(pointer);
  EXPECT_EQ(file.kind, 5);
  EXPECT_EQ(file.as_file(), pointer);
}

TEST(Content, KindsForANewerVersion) {
  // Kinds without a constructor tested here, such as 0 and 7, still count as known; the edge lies
  // between 8 and 9.
  for (std::uint16_t kind : {0, 1, 2, 3, 4, 5, 6, 7, 8})
    EXPECT_FALSE(qm::content::needs_newer_version(kind)) << kind;
  for (std::uint16_t kind : {9, 10, 1000, 65535})
    EXPECT_TRUE(qm::content::needs_newer_version(kind)) << kind;
  EXPECT_EQ(qm::content::kPlaceholder, "This message needs a newer version of Quenmarrow to open.");
}

TEST(Content, AsCall) {
  const qm::call::CallId id{1};
  // Encoding does not enforce the description limits, so an overlong or empty offer can be built
  // here and as_call has to refuse it.
  auto offer_with = [&](std::size_t n) {
    return with_body(8, qm::encoding::encode(qm::call::Call{
                            id, qm::call::Offer{true, qm::call::CallKey{}, std::string(n, 'v')}}));
  };
  EXPECT_TRUE(offer_with(10000).as_call());
  EXPECT_FALSE(offer_with(10001).as_call());
  EXPECT_FALSE(offer_with(0).as_call());
  const Bytes empty_answer = qm::encoding::encode(qm::call::Call{id, qm::call::Answer{""}});
  EXPECT_FALSE(with_body(8, empty_answer).as_call());
  const Bytes end = qm::encoding::encode(qm::call::Call{id, qm::call::End{}});
  EXPECT_TRUE(with_body(8, end).as_call());
  EXPECT_FALSE(with_body(1, end).as_call());
  // Unlike read_prefix, as_call must use up the whole body, so one extra byte is refused.
  Bytes longer = end;
  longer.push_back(0);
  EXPECT_FALSE(with_body(8, longer).as_call());
  EXPECT_FALSE(with_body(8, Bytes(end.begin(), end.end() - 1)).as_call());
}

TEST(Content, AsFile) {
  // Encoding keeps the name and type as given; the cleaning happens on reading, where outer spaces
  // and dots leave the name and the type is trimmed and lower-cased.
  qm::file::FilePointer pointer{qm::file::FileKey{2}, 1, " ..report.pdf.. ", " Image/PNG "};
  const Bytes body = qm::encoding::encode(pointer);
  auto read = with_body(5, body).as_file();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "report.pdf");  // as `checked` returns it
  EXPECT_EQ(read->mime, "image/png");

  Bytes longer = body;
  longer.push_back(0);
  EXPECT_FALSE(with_body(5, longer).as_file());
  EXPECT_FALSE(with_body(1, body).as_file());
  // The body still decodes field by field, so this refusal comes from the size value, as does the
  // next one.
  pointer.size = 0;
  EXPECT_FALSE(with_body(5, qm::encoding::encode(pointer)).as_file());
  pointer.size = 20971521;
  EXPECT_FALSE(with_body(5, qm::encoding::encode(pointer)).as_file());
}

// The order is trim, drop control and direction characters, then cut to 64 characters. With 60
// letters, ten control characters and "abcdef", dropping first leaves room for "abcd"; cutting
// first would have spent those four places on controls.
TEST(Content, AsProfile) {
  const std::string seventy(70, 'n');
  struct Case {
    std::string body;
    // nullopt means the body is not UTF-8; a body with nothing left after cleaning still yields a
    // name, the empty one.
    std::optional<std::string> name;
  };
  // clang-format off
  const Case cases[] = {
      {"  Ana  ", "Ana"},
      {"\u202E" "Ana", "Ana"},
      {"\u200E Ana", " Ana"},  // trimming comes first and is not repeated
      {seventy, std::string(64, 'n')},
      {std::string(63, 'n') + "\u00e9\u00e9", std::string(63, 'n') + "\u00e9"},  // characters
      {std::string(60, 'n') + std::string(10, '\x01') + "abcdef", std::string(60, 'n') + "abcd"},
      {"\x01\x02\x7f\u0085\u2066", ""},
      {"a\u2010b\u2029c", "a\u2010b\u2029c"},  // kept outside the dropped ranges
      {"\u3000Ana\t\n", "Ana"},
      {"", ""},
      {"\xff\xfe", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(profile_of(c.body).as_profile(), c.name) << c.body;
}

}  // namespace
