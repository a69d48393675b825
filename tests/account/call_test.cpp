/*
 * Checks the two ways a call signal comes in: as a binary record through encode and decode_exact,
 * and as a CallView of optional text fields through Call::try_from. The record tests fix the byte
 * layout by hand and then break one element at a time. The view tests start from a complete offer,
 * change one field per case and compare the resulting error text. CallView::from closes the loop
 * by turning a parsed call back into text.
 */
#include "account/call.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/call_steps.hpp"
#include "tests/support/vectors.hpp"

namespace {

using qm::Bytes;
using qm::call::Call;
using qm::call::CallView;
using qm::call::EndReason;

const std::string& kId = qm::test::kCallId;
const std::string& kKey = qm::test::kCallKey;
using qm::test::call_view;

// Folds success and failure into one string, so accepted and refused views can share a table with
// a single expected column.
std::string failure(const CallView& v) {
  auto r = Call::try_from(v);
  return r.ok() ? "ok" : r.error().display();
}

// A record is the 16 raw id bytes, one variant index (0 offer, 1 answer, 2 end), then that step's
// fields. Busy encodes as 2, hence the tail {2, 2}; text carries a length byte first, hence 3
// before "v=0".
TEST(Call, RecordBytes) {
  Call end;
  end.id = qm::call::CallId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  end.step = qm::call::End{EndReason::Busy};
  Bytes expected(end.id.begin(), end.id.end());
  expected.insert(expected.end(), {2, 2});
  EXPECT_EQ(qm::encoding::encode(end), expected);

  Call answer{end.id, qm::call::Answer{"v=0"}};
  expected.assign(end.id.begin(), end.id.end());
  expected.insert(expected.end(), {1, 3, 'v', '=', '0'});
  EXPECT_EQ(qm::encoding::encode(answer), expected);

  const Call offer{end.id, qm::call::Offer{true, qm::call::CallKey{9}, "x"}};
  const Bytes record = qm::encoding::encode(offer);
  // Id, variant index, video flag, 32 key bytes with no length prefix, then length and 'x': 52
  // bytes in all.
  ASSERT_EQ(record.size(), 16u + 1 + 1 + 32 + 2);
  EXPECT_EQ(record[16], 0);
  EXPECT_EQ(record[17], 1);
  EXPECT_EQ(record[18], 9);
  auto back = qm::error::decode_exact<Call>(record);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), offer);
}

TEST(Call, RecordRejects) {
  const Bytes id(16, 0xAA);
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = id;
    b.insert(b.end(), tail);
    return qm::error::decode_exact<Call>(b).ok();
  };
  // Reason 4 is the highest index accepted, which pins the edge for the refusal of 5 below.
  EXPECT_TRUE(with({2, 4}));
  EXPECT_FALSE(with({3}));           // variant index above 2
  EXPECT_FALSE(with({2, 5}));        // reason index above 4
  EXPECT_FALSE(with({1, 1, 0xFF}));  // description not UTF-8
  EXPECT_FALSE(with({1, 2, 'a'}));   // ends early
  Bytes offer = id;
  offer.push_back(0);
  offer.push_back(2);  // truth byte 2
  offer.insert(offer.end(), 32, 0);
  offer.insert(offer.end(), {1, 'a'});
  EXPECT_FALSE(qm::error::decode_exact<Call>(offer).ok());
  // Only the truth byte changes, so acceptance here shows that the refusal above came from that
  // byte and not from the key or text.
  offer[17] = 0;
  EXPECT_TRUE(qm::error::decode_exact<Call>(offer).ok());
  EXPECT_FALSE(qm::error::decode_exact<Call>(qm::ByteView(id).first(15)).ok());
}

TEST(Call, TryFromOffer) {
  CallView v = call_view("offer");
  v.video = true;
  v.key = kKey;
  v.sdp = "v=0";
  v.reason = EndReason::Busy;  // ignored
  auto call = Call::try_from(v);
  ASSERT_TRUE(call.ok());
  const auto& offer = std::get<qm::call::Offer>(call->step);
  EXPECT_TRUE(offer.video);
  EXPECT_EQ(offer.key[0], 0xA0);
  EXPECT_EQ(offer.key[31], 0xBF);
  EXPECT_EQ(offer.sdp, "v=0");

  // Upper-case hex is read, and shown again in lower case.
  CallView upper = v;
  // toupper is undefined for negative values other than EOF, so each char passes through unsigned
  // char. Dereferencing the key is valid because the copied view has it set.
  for (auto* s : {&upper.id, &*upper.key})
    for (char& ch : *s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto from_upper = Call::try_from(upper);
  ASSERT_TRUE(from_upper.ok());
  EXPECT_EQ(from_upper.value(), call.value());
  CallView shown = CallView::from(from_upper.value());
  EXPECT_EQ(shown.id, kId);
  EXPECT_EQ(shown.key, kKey);
  // The Busy set on the offer view never reaches the call, so nothing comes back.
  EXPECT_EQ(shown.reason, std::nullopt);
}

TEST(Call, TryFromFailures) {
  const std::string signal = "malformed input: call signal";
  const std::string bounds = "malformed input: call description out of bounds";
  CallView offer = call_view("offer");
  offer.key = kKey;
  offer.sdp = "v=0";
  // The unchanged offer has to pass first; otherwise a failing case would not prove that its own
  // change caused the error.
  ASSERT_EQ(failure(offer), "ok");

  // A missing description gives the signal error, an empty or overlong one the bounds error. The
  // 31-digit id with an empty description expects the signal error, so a bad id is reported ahead
  // of the bounds. Length counts bytes: 5000 two-byte characters make 10000 and pass, 5001 make
  // 10002 and fail.
  struct Case {
    const char* what;
    CallView v;
    std::string expected;
  };
  // Takes the view by value, so a change made for one case can't leak into the next.
  auto with = [](CallView v, auto change) {
    change(v);
    return v;
  };
  // clang-format off
  const Case cases[] = {
      {"key of 62 digits", with(offer, [](CallView& v) { v.key = kKey.substr(0, 62); }), signal},
      {"key of 66 digits", with(offer, [](CallView& v) { v.key = kKey + "00"; }), signal},
      {"odd key", with(offer, [](CallView& v) { v.key = kKey.substr(0, 63); }), signal},
      {"key not hex", with(offer, [](CallView& v) { v.key = "g" + kKey.substr(1); }), signal},
      {"no key", with(offer, [](CallView& v) { v.key.reset(); }), signal},
      {"no sdp", with(offer, [](CallView& v) { v.sdp.reset(); }), signal},
      {"id of 30 digits", with(offer, [](CallView& v) { v.id = kId.substr(0, 30); }), signal},
      {"id of 34 digits", with(offer, [](CallView& v) { v.id = kId + "00"; }), signal},
      {"31-digit id, empty sdp",
       with(offer, [](CallView& v) { v.id = kId.substr(0, 31); v.sdp = ""; }), signal},
      {"capital kind", with(offer, [](CallView& v) { v.kind = "Offer"; }), signal},
      {"other kind", with(offer, [](CallView& v) { v.kind = "ring"; }), signal},
      {"answer without sdp", call_view("answer"), signal},
      {"empty sdp", with(offer, [](CallView& v) { v.sdp = ""; }), bounds},
      {"10001-byte sdp", with(offer, [](CallView& v) { v.sdp = std::string(10001, 'a'); }), bounds},
      {"10000-byte sdp", with(offer, [](CallView& v) { v.sdp = std::string(10000, 'a'); }), "ok"},
      {"answer with 10001 bytes",
       with(call_view("answer"), [](CallView& v) { v.sdp = std::string(10001, 'a'); }), bounds},
      // 5000 two-byte characters are 10000 bytes; one more is too many.
      {"10000 UTF-8 bytes",
       with(offer, [](CallView& v) { v.sdp.emplace(); for (int i = 0; i < 5000; ++i) *v.sdp += "é"; }), "ok"},
      {"10002 UTF-8 bytes",
       with(offer, [](CallView& v) { v.sdp.emplace(); for (int i = 0; i < 5001; ++i) *v.sdp += "é"; }), bounds},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(failure(c.v), c.expected) << c.what;
}

}  // namespace
