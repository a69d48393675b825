// The dispatcher called directly: unknown names, and the arguments of every shape the command
// table uses, decoded by the table's rules with their exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/views.hpp"
#include "tests/app/app_support.hpp"

namespace qm::app::test {
namespace {

using args::Spec;
using args::Type;

// The decoded values, written out: "a|null|3|true|[1,2]|call:end" or the failure text.
std::string decoded(std::string_view command, std::vector<Spec> specs, const Args& a) {
  auto values = args::decode(command, specs, a);
  if (!values.ok()) return values.error();
  std::string out;
  for (auto& v : values.value()) {
    if (!out.empty()) out += "|";
    if (std::holds_alternative<std::monostate>(v)) out += "null";
    if (auto* s = std::get_if<std::string>(&v)) out += *s;
    if (auto* n = std::get_if<std::uint64_t>(&v)) out += std::to_string(*n);
    if (auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
    if (auto* bytes = std::get_if<Bytes>(&v)) out += byte_array(*bytes);
    if (auto* c = std::get_if<call::CallView>(&v)) out += "call:" + c->kind;
  }
  return out;
}

const std::vector<Spec> kCreate = {{"name", Type::Text}, {"mailbox", Type::OptText}};
const std::vector<Spec> kRestore = {{"backup", Type::Bytes}, {"recovery", Type::Text}};
const std::vector<Spec> kMessages = {{"id", Type::Text}, {"limit", Type::OptCount}};
const std::vector<Spec> kSend = {{"id", Type::Text}, {"text", Type::Text}};
const std::vector<Spec> kRename = {{"id", Type::Text}, {"name", Type::Text}};
const std::vector<Spec> kSetVerified = {{"id", Type::Text}, {"verified", Type::Flag}};
const std::vector<Spec> kCallSend = {{"id", Type::Text}, {"call", Type::Call}};

std::string deep(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Arguments, DecodedInTableOrderWithTheirTexts) {
  struct Case {
    const char* what;
    const char* command;
    const std::vector<Spec>* specs;
    Args args;
    std::string expected;
  };
  const std::string bytes_payload =
      "invalid args `id` for command `send`: command send expected a value for key id but the IPC "
      "call used a bytes payload";
  // clang-format off
  const Case cases[] = {
      {"both given", "create", &kCreate, json(R"({"name":"A","mailbox":"m"})"), "A|m"},
      {"optional absent", "create", &kCreate, json(R"({"name":"A"})"), "A|null"},
      {"optional null", "create", &kCreate, json(R"({"name":"A","mailbox":null})"), "A|null"},
      {"ignored keys", "create", &kCreate, json(R"({"passphrase":[{"x":1}],"name":"A"})"), "A|null"},
      {"limit absent", "messages", &kMessages, json(R"({"id":"c"})"), "c|null"},
      {"limit null", "messages", &kMessages, json(R"({"id":"c","limit":null})"), "c|null"},
      {"limit", "messages", &kMessages, json(R"({"limit":50,"id":"c"})"), "c|50"},
      {"flag", "set_verified", &kSetVerified, json(R"({"id":"c","verified":true})"), "c|true"},
      {"bytes", "restore", &kRestore, json(R"({"backup":[0,1,255],"recovery":"r"})"), "[0,1,255]|r"},
      {"empty bytes", "restore", &kRestore, json(R"({"backup":[],"recovery":"r"})"), "[]|r"},
      {"call step", "call_send", &kCallSend,
       json(R"({"id":"c","call":{"id":"00","kind":"end"}})"), "c|call:end"},
      {"missing required", "rename", &kRename, json(R"({"id":"c"})"),
       "invalid args `name` for command `rename`: command rename missing required key name"},
      {"first failure in table order", "rename", &kRename, json(R"({"name":5})"),
       "invalid args `id` for command `rename`: command rename missing required key id"},
      {"not an object", "send", &kSend, json(R"(["c","t"])"),
       "invalid args `id` for command `send`: command send missing required key id"},
      {"empty body", "send", &kSend, json(""),
       "invalid args `id` for command `send`: command send missing required key id"},
      {"raw body", "send", &kSend, raw(as_bytes("hello")), bytes_payload},
      {"backup as a string", "restore", &kRestore, json(R"({"backup":"AAEC","recovery":"r"})"),
       "invalid args `backup` for command `restore`: invalid type: string, expected a sequence of "
       "integers 0..255"},
      {"byte over 255", "restore", &kRestore, json(R"({"backup":[1,256],"recovery":"r"})"),
       "invalid args `backup` for command `restore`: invalid value: integer out of range, "
       "expected an integer 0..255"},
      {"negative byte", "restore", &kRestore, json(R"({"backup":[-1],"recovery":"r"})"),
       "invalid args `backup` for command `restore`: invalid value: integer out of range, "
       "expected an integer 0..255"},
      {"byte as a fraction", "restore", &kRestore, json(R"({"backup":[1.5],"recovery":"r"})"),
       "invalid args `backup` for command `restore`: invalid type: floating point number, "
       "expected an integer 0..255"},
      {"nested array in bytes", "restore", &kRestore,
       json(R"({"backup":[1,)" + deep(100000) + R"(],"recovery":"r"})"),
       "invalid args `backup` for command `restore`: invalid type: sequence, expected an integer "
       "0..255"},
      {"huge integer", "messages", &kMessages, json(R"({"id":"c","limit":123456789012345678901234567890})"),
       "invalid args `limit` for command `messages`: invalid type: floating point number, "
       "expected a non-negative integer or null"},
      {"number out of range", "messages", &kMessages, json(R"({"id":"c","limit":1e999})"),
       "invalid args `limit` for command `messages`: number out of range at byte 22"},
      {"negative limit", "messages", &kMessages, json(R"({"id":"c","limit":-1})"),
       "invalid args `limit` for command `messages`: invalid value: negative integer, expected a "
       "non-negative integer or null"},
      {"verified as a string", "set_verified", &kSetVerified, json(R"({"id":"c","verified":"true"})"),
       "invalid args `verified` for command `set_verified`: invalid type: string, expected a "
       "boolean"},
      {"a key given twice", "send", &kSend, json(R"({"id":"a","text":"t","id":"b"})"),
       "invalid args `id` for command `send`: duplicate field `id`"},
      {"call step key given twice", "call_send", &kCallSend,
       json(R"({"id":"c","call":{"id":"00","kind":"end","kind":"offer"}})"),
       "invalid args `call` for command `call_send`: duplicate field `kind`"},
      // A text that fails to parse names the argument whose value it failed in, or else the first.
      {"invalid UTF-8", "send", &kSend, json("{\"id\":\"c\",\"text\":\"\xc3\x28\"}"),
       "invalid args `text` for command `send`: invalid UTF-8 at byte 18"},
      {"invalid UTF-8 in the first", "send", &kSend, json("{\"id\":\"\xff\",\"text\":\"t\"}"),
       "invalid args `id` for command `send`: invalid UTF-8 at byte 7"},
      {"invalid UTF-8 in a key", "send", &kSend, json("{\"id\":\"c\",\"\xff\":1,\"text\":\"t\"}"),
       "invalid args `id` for command `send`: invalid UTF-8 at byte 11"},
      {"invalid UTF-8 in an ignored key's value", "send", &kSend,
       json("{\"text\":\"t\",\"x\":\"\xff\",\"id\":\"c\"}"),
       "invalid args `id` for command `send`: invalid UTF-8 at byte 17"},
      {"not JSON", "send", &kSend, json(R"({"id":"c",)"),
       "invalid args `id` for command `send`: invalid JSON at byte 10"},
      {"not JSON after the arguments", "send", &kSend, json(R"({"id":"c","text":"t"} x)"),
       "invalid args `id` for command `send`: invalid JSON at byte 22"},
      {"a lone high surrogate", "send", &kSend, json(R"({"id":"c","text":"a\ud800b"})"),
       "invalid args `text` for command `send`: lone surrogate at byte 25"},
      {"a lone low surrogate", "send", &kSend, json(R"({"id":"c","text":"\udc00"})"),
       "invalid args `text` for command `send`: lone surrogate at byte 23"},
      {"a surrogate pair", "send", &kSend, json(R"({"id":"c","text":"\ud83d\ude00"})"),
       "c|\xf0\x9f\x98\x80"},
      {"deep nesting in an ignored key", "send", &kSend,
       json(R"({"x":)" + deep(100000) + R"(,"id":"c","text":"t"})"), "c|t"},
      {"deep nesting as the value", "send", &kSend, json(R"({"id":)" + deep(100000) + "}"),
       "invalid args `id` for command `send`: invalid type: sequence, expected a string"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(decoded(c.command, *c.specs, c.args), c.expected) << c.what;
}

TEST(Arguments, ByteBodies) {
  EXPECT_EQ(byte_array(args::bytes_from_json("[7, 0 ,255]").value()), "[7,0,255]");
  EXPECT_EQ(args::bytes_from_json(R"({"a":1})").error(),
            "invalid type: map, expected a sequence of integers 0..255");
  EXPECT_EQ(args::bytes_from_json("[1] 2").error(), "invalid JSON at byte 4");
}

TEST(Dispatch, UnknownNamesAndBodiesOfCommandsWithoutArguments) {
  App app(Settings{fs::temp_directory_path() / "qm-dispatch-never-created" / kAccountFile, {}});
  for (const char* name : {"lock", "unlock", "unlock_recovery", "Status", "", "status "})
    EXPECT_EQ(shown(dispatch(app, name, json("{}"))),
              std::string("error: Command ") + name + " not found");
  // A command without arguments reads no body, whatever it holds.
  EXPECT_EQ(shown(dispatch(app, "recovery", raw(as_bytes("\xff")))), "error: no account is open");
  EXPECT_EQ(shown(dispatch(app, "recovery", json("not json"))), "error: no account is open");
  // Argument failures reach the page before the command runs.
  EXPECT_EQ(shown(dispatch(app, "restore", json(R"({"backup":"x","recovery":"r"})"))),
            "error: invalid args `backup` for command `restore`: invalid type: string, expected a "
            "sequence of integers 0..255");
  // A text that the page's JavaScript can hold but UTF-8 cannot: JSON.stringify writes a lone
  // surrogate as its escape. The refusal names the text, not the contact.
  EXPECT_EQ(shown(dispatch(app, "send", json(R"({"id":"c","text":"hi \ud83d"})"))),
            "error: invalid args `text` for command `send`: lone surrogate at byte 27");
  EXPECT_EQ(shown(dispatch(app, "create", raw(as_bytes("x")))),
            "error: invalid args `name` for command `create`: command create expected a value for "
            "key name but the IPC call used a bytes payload");
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "qm-dispatch-never-created"));
}

}  // namespace
}  // namespace qm::app::test
