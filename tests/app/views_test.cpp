// The page's JSON: call steps written and read, events, the status record, and text that is not
// UTF-8.
#include "app/views.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/call_steps.hpp"

namespace {

using qm::app::views::dump;
using qm::call::Call;
using qm::call::CallView;
using qm::call::EndReason;

const std::string& kId = qm::test::kCallId;
const std::string& kKey = qm::test::kCallKey;
using qm::test::call_view;

std::string read_failure(const std::string& json) {
  auto r = qm::app::views::view_from_text(json);
  return r.ok() ? "ok" : r.error();
}

CallView read_text(const std::string& json) {
  auto r = qm::app::views::view_from_text(json);
  EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : CallView{};
}

TEST(CallView, AnswerAndEndDropWhatTheyDoNotCarry) {
  CallView answer = call_view("answer");
  answer.video = true;
  answer.key = kKey;
  answer.sdp = "v=0";
  answer.reason = EndReason::Failed;
  auto call = Call::try_from(answer);
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->step, qm::call::Step(qm::call::Answer{"v=0"}));
  EXPECT_EQ(dump(CallView::from(call.value())),
            R"({"id":")" + kId +
                R"(","kind":"answer","video":false,"key":null,"sdp":"v=0","reason":null})");

  CallView end = call_view("end");
  end.video = true;
  end.key = "not even hex";
  end.sdp = "";
  auto hangup = Call::try_from(end);
  ASSERT_TRUE(hangup.ok());
  EXPECT_EQ(hangup->step, qm::call::Step(qm::call::End{EndReason::Hangup}));
  EXPECT_EQ(dump(CallView::from(hangup.value())),
            R"({"id":")" + kId +
                R"(","kind":"end","video":false,"key":null,"sdp":null,"reason":"hangup"})");
}

TEST(CallView, ViewRoundTrip) {
  const qm::call::CallId id{0xFF, 0, 0x10};
  // clang-format off
  std::vector<Call> calls = {
      {id, qm::call::Offer{false, qm::call::CallKey{0xAB}, std::string(10000, 's')}},
      {id, qm::call::Offer{true, qm::call::CallKey{}, "é"}},
      {id, qm::call::Answer{"a"}},
  };
  // clang-format on
  for (std::uint32_t r = 0; r < 5; ++r) calls.push_back({id, qm::call::End{EndReason(r)}});
  for (const auto& c : calls) {
    const std::string json = dump(CallView::from(c));
    auto again = Call::try_from(read_text(json));
    ASSERT_TRUE(again.ok()) << json;
    EXPECT_EQ(again.value(), c) << json;
  }
}

TEST(CallView, JsonWrittenInFixedOrder) {
  Call offer{qm::call::CallId{}, qm::call::Offer{true, qm::call::CallKey{0xAB}, "v=0\r\n"}};
  EXPECT_EQ(dump(CallView::from(offer)),
            R"({"id":"00000000000000000000000000000000","kind":"offer","video":true,"key":"ab)" +
                std::string(62, '0') + R"(","sdp":"v=0\r\n","reason":null})");
  const char* names[] = {"hangup", "declined", "busy", "failed", "unsupported"};
  for (std::uint32_t r = 0; r < 5; ++r) {
    Call end{qm::call::CallId{}, qm::call::End{EndReason(r)}};
    EXPECT_NE(dump(CallView::from(end)).find(std::string(R"("reason":")") + names[r] + "\"}"),
              std::string::npos);
  }
}

TEST(CallView, JsonReading) {
  const std::string id = R"("id":")" + kId + R"(")";
  // Defaults, nulls and ignored members.
  CallView v = read_text("{" + id + R"(,"kind":"end","extra":[1,2]})");
  EXPECT_EQ(v.id, kId);
  EXPECT_EQ(v.kind, "end");
  EXPECT_FALSE(v.video);
  EXPECT_EQ(v.key, std::nullopt);
  EXPECT_EQ(v.reason, std::nullopt);
  v = read_text("{" + id + R"(,"kind":"end","key":null,"sdp":null,"reason":null})");
  EXPECT_EQ(v.sdp, std::nullopt);
  EXPECT_EQ(v.reason, std::nullopt);
  // A reason as a string or as an object naming it.
  EXPECT_EQ(read_text("{" + id + R"(,"kind":"end","reason":"busy"})").reason, EndReason::Busy);
  EXPECT_EQ(read_text("{" + id + R"(,"kind":"end","reason":{"declined":null}})").reason,
            EndReason::Declined);
  // The array form, with trailing values left out.
  v = read_text(R"([")" + kId + R"(","offer",true,")" + kKey + R"(","v=0",null])");
  EXPECT_TRUE(v.video);
  EXPECT_EQ(v.key, kKey);
  EXPECT_EQ(v.sdp, "v=0");
  v = read_text(R"([")" + kId + R"(","end"])");
  EXPECT_EQ(v.kind, "end");
  EXPECT_EQ(read_text(R"([")" + kId + R"(","end",false,null,null,"failed"])").reason,
            EndReason::Failed);
  const std::string failures[] = {
      R"({"kind":"end"})",
      "{" + id + "}",
      R"({"id":5,"kind":"end"})",
      "{" + id + R"(,"kind":null})",
      "{" + id + R"(,"kind":"end","video":null})",
      "{" + id + R"(,"kind":"end","video":1})",
      "{" + id + R"(,"kind":"end","key":5})",
      "{" + id + R"(,"kind":"end","sdp":true})",
      "{" + id + R"(,"kind":"end","reason":"Busy"})",
      "{" + id + R"(,"kind":"end","reason":"gone"})",
      "{" + id + R"(,"kind":"end","reason":3})",
      "{" + id + R"(,"kind":"end","reason":{"busy":1}})",
      "{" + id + R"(,"kind":"end","reason":{"busy":null,"failed":null}})",
      "{" + id + R"(,"kind":"end","reason":{"Busy":null}})",
      R"([")" + kId + R"("])",
      R"([")" + kId + R"(","end",false,null,null,null,null])",
      R"([")" + kId + R"(","end",null])",
      "[]",
      R"("end")",
      "42",
      "null",
      "{" + id + R"(,"kind":"end")",
      "",
  };
  for (const auto& json : failures) EXPECT_FALSE(qm::app::views::view_from_text(json).ok()) << json;
}

TEST(CallView, EachMemberOnceAndTheRequiredOnes) {
  const std::string id = R"("id":")" + kId + R"(")";
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"end","kind":"offer",)" + id + "}", "duplicate field `kind`"},
      {"{" + id + "," + id + R"(,"kind":"end"})", "duplicate field `id`"},
      {"{" + id + R"(,"kind":"end","reason":null,"reason":"busy"})", "duplicate field `reason`"},
      {"{" + id + R"(,"kind":"end","extra":1,"extra":2})", "ok"},  // unknown members are passed over
      {R"({"kind":"end"})", "missing field `id`"},
      {"{" + id + "}", "missing field `kind`"},
      {R"({"id":5,"kind":"end"})", "invalid type: integer, expected a string"},
      {"{" + id + R"(,"kind":"end","video":"yes"})", "invalid type: string, expected a boolean"},
      {R"(["a"])", "invalid length: fewer than 2 members in a call step"},
      {R"(["a","end",false,null,null,null,7])", "invalid length: more than 6 members in a call step"},
      {"{" + id + R"(,"kind":"end","reason":"gone"})",
       "unknown variant, expected one of `hangup`, `declined`, `busy`, `failed`, `unsupported`"},
      {"{" + id + R"(,"kind":"end")", "invalid JSON at byte " + std::to_string(id.size() + 14)},
      {"{\"id\":\"\xff\"}", "invalid UTF-8 at byte 7"},
  };
  // clang-format on
  for (const auto& [json, expected] : cases) EXPECT_EQ(read_failure(json), expected) << json;
  // The kept value of an accepted step is the one given.
  auto v = qm::app::views::view_from_text(R"({"kind":"offer","extra":{"kind":"end"},)" + id + "}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind, "offer");
}

TEST(Views, EventsStatusAndText) {
  using qm::account::Event;
  CallView step = call_view("end");
  step.reason = EndReason::Busy;
  const std::vector<Event> events = {qm::account::MessageEvent{"c1", "m1"},
                                     qm::account::RequestEvent{"c2"},
                                     qm::account::CallEvent{"c3", step, 1700000000123}};
  EXPECT_EQ(dump(events),
            R"([{"Message":{"contact":"c1","message_id":"m1"}},{"Request":{"contact":"c2"}},)"
            R"({"Call":{"contact":"c3","call":{"id":")" +
                kId +
                R"(","kind":"end","video":false,"key":null,"sdp":null,"reason":"busy"},)"
                R"("ts":1700000000123}}])");
  EXPECT_EQ(dump(qm::app::views::Status{"none", std::nullopt}), R"({"state":"none","error":null})");
  EXPECT_EQ(dump(qm::app::views::Status{"locked", "why"}), R"({"state":"locked","error":"why"})");
  // Text that is not UTF-8 (a name from an old file, say) is written, never thrown on.
  EXPECT_EQ(dump(std::string("a\xff\xc3")), "\"a\xef\xbf\xbd\xef\xbf\xbd\"");
}

}  // namespace

namespace {

// The writer's strings against nlohmann's serializer, for every kind of character it escapes or
// passes, and its replacement of what is not UTF-8 (one character per ill-formed sequence).
TEST(Views, StringsAreWrittenAsAStandardSerializerWritesThem) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const std::string texts[] = {"",
                               "plain",
                               every_control,
                               "\"quoted\" \\ back / slash \x7f",
                               "<b>markup</b> & \u00e9 \u20ac \U0001F600 \u202e",
                               std::string(100000, 'x') + "\n"};
  for (const std::string& t : texts) EXPECT_EQ(dump(t), nlohmann::json(t).dump()) << t.size();
  EXPECT_EQ(dump(std::string("a\xe2\x82z\xed\xa0\x80|\xf4\x90\x80\x80")),
            "\"a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd"
            "\xef\xbf\xbd\xef\xbf\xbd\"");
}

}  // namespace
