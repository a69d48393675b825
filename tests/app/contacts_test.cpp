// The contact list, histories and the changes of one contact through the dispatcher, on an
// account made for the case (no network); then adding and verifying contacts and the own
// profile against the test mailbox server.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <list>
#include <map>

#include "account/file.hpp"
#include "account/invite.hpp"
#include "protocol/text.hpp"
#include "tests/app/pair.hpp"

namespace qm::app::test {
namespace {

using qm::test::mailbox::Fault;
using qm::test::mailbox::Route;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A contact of the made account: its id (one letter, 64 times), status and messages (text, ts).
struct Made {
  char letter;
  account::ContactStatus status;
  std::vector<std::pair<std::string, std::uint64_t>> messages;
  std::vector<std::string> mimes = {};  // one file message per media type, after the texts
};

class Contacts : public PairTest {
 protected:
  // An App over an account with these contacts, saved under its own key.
  App& made(const std::vector<Made>& contacts) {
    account::Account a = account::Account::create("Me", "https://127.0.0.1:9");
    const identity::PublicIdentity other =
        account::Account::create("Other", "https://127.0.0.1:9").identity.public_identity;
    std::uint8_t n = 0;
    for (const Made& m : contacts) {
      account::Contact c;
      c.identity = other;
      c.name = std::string("Contact ") + m.letter;
      c.status = m.status;
      c.unread = static_cast<std::uint32_t>(m.messages.size());
      for (const auto& [text, ts] : m.messages) c.messages.push_back({{++n}, false, text, ts});
      for (const std::string& mime : m.mimes) {
        c.messages.push_back({{++n}, true, "file." + mime.substr(mime.find('/') + 1), 5});
        file::FilePointer p;
        p.size = 1000 + n;
        p.name = c.messages.back().text;
        p.mime = mime;
        a.files[c.messages.back().id] = p;
      }
      a.contacts.emplace(std::string(64, m.letter), std::move(c));
    }
    const std::string who = "made" + std::to_string(made_.size());
    fs::create_directories(account(who).parent_path());
    keys.insert_or_assign(who, secret::Array<32>(rng::random_array<32>()));
    auto installed = client::Client::with(account(who), client::StoreKey::of_key(keys.at(who)),
                                          std::move(a), agent());
    EXPECT_TRUE(installed.ok());
    App& app = made_.emplace_back(settings(who));
    app.lock().value().slot().emplace(std::move(installed).value());
    return app;
  }
  static std::string id(char letter) { return std::string(64, letter); }

  std::list<App> made_;  // each over an account of its own: made0, made1, ...
};

using account::ContactStatus;

TEST_F(Contacts, TheListIsSortedByTheLastMessageAndCutAt80Characters) {
  const std::string thumbs = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // two scalars each
  App& app = made({
      {'a', ContactStatus::Accepted, {{"first", 1}, {std::string(100, 'x'), 500}}},
      {'b', ContactStatus::Accepted, {{repeat("\xc3\xa9", 100), 900}}},
      {'c', ContactStatus::Accepted, {}},
      {'d', ContactStatus::Accepted, {{std::string(80, 'y'), 500}}},
      {'e', ContactStatus::Blocked, {{"blocked", 10000}}},
      {'f', ContactStatus::Request, {{"late", 99999}, {repeat(thumbs, 41), 100}}},
  });
  const Answer answer = call(app, "contacts");
  const Json list = value_of(answer);
  std::string order;
  for (const Json& c : list) order += c["id"].get<std::string>()[0];
  EXPECT_EQ(order, "badfc");  // by the last message's time; equal times by id; none last
  EXPECT_EQ(list[0]["last_text"], repeat("\xc3\xa9", 80));
  EXPECT_EQ(list[1]["last_text"], std::string(80, 'x'));
  EXPECT_EQ(list[2]["last_text"], std::string(80, 'y'));
  EXPECT_EQ(list[3]["last_text"], repeat(thumbs, 40));
  EXPECT_EQ(list[3]["last_ts"], 100);  // the last stored, not the latest time
  EXPECT_EQ(list[3]["status"], "Request");
  const std::string last = R"({"id":")" + id('c') + R"(","name":"Contact c","short_id":")" +
                           list[4]["short_id"].get<std::string>() +
                           R"(","status":"Accepted","verified":false,"pq_confirmed":false,)"
                           R"("unread":0,"last_text":null,"last_ts":0}])";
  EXPECT_EQ(answer.text.substr(answer.text.size() - last.size()), last);
  EXPECT_EQ(list[4]["short_id"].get<std::string>().size(), 19u);

  App& empty = made({{'e', ContactStatus::Blocked, {{"x", 1}}}});
  EXPECT_EQ(text(empty, "contacts"), "[]");
}

TEST_F(Contacts, HistoriesInPagesWithTheirFiles) {
  std::vector<std::pair<std::string, std::uint64_t>> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({std::to_string(i), 100 + i});
  App& app = made(
      {{'a', ContactStatus::Blocked, ten},
       {'b', ContactStatus::Accepted, {{"hi", 1}}, {"image/png", "image/svg+xml", "image/jpg"}}});
  const auto texts = [&](const Json& limit) {
    Json request = {{"id", id('a')}};
    if (!limit.is_discarded()) request["limit"] = limit;
    std::string out;
    for (const Json& m : value_of(call(app, "messages", request)))
      out += m["text"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(texts(3), "8 9 10 ");
  EXPECT_EQ(texts(10), "1 2 3 4 5 6 7 8 9 10 ");
  EXPECT_EQ(texts(50), texts(10));
  EXPECT_EQ(texts(0), "");
  EXPECT_EQ(texts(nullptr), texts(10));
  EXPECT_EQ(texts(Json(Json::value_t::discarded)), texts(10));  // blocked: still answered

  const Answer answer = call(app, "messages", {{"id", id('b')}});
  const Json files = value_of(answer);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(answer.text.rfind(R"([{"id":")" + files[0]["id"].get<std::string>() +
                                  R"(","from_me":false,"text":"hi","ts":1,"file":null},)",
                              0),
            0u)
      << answer.text;
  EXPECT_EQ(files[1]["file"], (Json{{"size", 1012}, {"mime", "image/png"}, {"image", true}}));
  EXPECT_EQ(files[2]["file"]["image"], false);
  EXPECT_EQ(files[3]["file"]["image"], false);
  EXPECT_EQ(text(app, "messages", {{"id", id('z')}}), "error: unknown contact");
  EXPECT_EQ(text(app, "messages", {{"id", " " + id('b')}}), "error: unknown contact");
}

TEST_F(Contacts, HistoriesBoundedByTheBytesOfTheirTexts) {
  // UTF-8 bytes by hand: "aaaa" 4, "ééé" 6 (three characters), U+1F600 4 (one), "bb" 2, "c" 1.
  App& app = made(
      {{'a',
        ContactStatus::Accepted,
        {{"aaaa", 1}, {repeat("\xc3\xa9", 3), 2}, {"\xf0\x9f\x98\x80", 3}, {"bb", 4}, {"c", 5}},
        {"application/pdf"}}});  // then "file.pdf", 8 bytes, sent at 5
  const auto texts = [&](const Json& limit, const Json& text_bytes) {
    Json request = {{"id", id('a')}, {"limit", limit}};
    if (!text_bytes.is_discarded()) request["text_bytes"] = text_bytes;
    std::string out;
    for (const Json& m : value_of(call(app, "messages", request)))
      out += m["text"].get<std::string>() + " ";
    return out;
  };
  const std::string all = "aaaa ééé \xf0\x9f\x98\x80 bb c file.pdf ";
  const Json absent(Json::value_t::discarded);
  const struct {
    Json limit, text_bytes;
    std::string answer;
  } cases[] = {
      {nullptr, absent, all},
      {nullptr, nullptr, all},
      {nullptr, 0, ""},
      {nullptr, 1, "file.pdf "},  // the newest whole, however long
      {nullptr, 8, "file.pdf "},
      {nullptr, 9, "c file.pdf "},
      {nullptr, 10, "bb c file.pdf "},  // 9 held: under the bound, so "bb" comes too
      {nullptr, 11, "bb c file.pdf "},
      {nullptr, 12, "\xf0\x9f\x98\x80 bb c file.pdf "},  // bytes, not characters
      {nullptr, 15, "\xf0\x9f\x98\x80 bb c file.pdf "},
      {nullptr, 16, "ééé \xf0\x9f\x98\x80 bb c file.pdf "},
      {nullptr, 22, all},
      {nullptr, 1000, all},
      {2, 1000, "c file.pdf "},  // both bounds: the nearer one holds
      {5, 9, "c file.pdf "},
      {0, 1000, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(c.limit, c.text_bytes), c.answer) << c.limit << " " << c.text_bytes;
  EXPECT_EQ(text(app, "messages", {{"id", id('a')}, {"text_bytes", -1}}),
            "error: invalid args `text_bytes` for command `messages`: invalid value: negative "
            "integer, expected a non-negative integer or null");
}

TEST_F(Contacts, HistoriesBeforeAMessage) {
  std::vector<std::pair<std::string, std::uint64_t>> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({std::to_string(i), 100 + i});
  App& app =
      made({{'a', ContactStatus::Accepted, ten}, {'b', ContactStatus::Accepted, {{"b1", 1}}}});
  const auto ids_of = [&](char contact) {
    std::map<std::string, std::string> ids;  // text -> id
    for (const Json& m : value_of(call(app, "messages", {{"id", id(contact)}})))
      ids[m["text"]] = m["id"];
    return ids;
  };
  const auto ids = ids_of('a');
  const auto texts = [&](Json request) {
    request["id"] = id('a');
    std::string out;
    for (const Json& m : value_of(call(app, "messages", request)))
      out += m["text"].get<std::string>() + " ";
    return out;
  };
  std::string upper = ids.at("4");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Texts "1" to "9" hold one byte each, "10" two.
  const struct {
    Json request;
    std::string answer;
  } cases[] = {
      {{{"before", ids.at("4")}}, "1 2 3 "},
      {{{"before", ids.at("4")}, {"limit", 2}}, "2 3 "},
      {{{"before", ids.at("4")}, {"limit", 3}}, "1 2 3 "},
      {{{"before", ids.at("4")}, {"limit", 50}}, "1 2 3 "},
      {{{"before", ids.at("4")}, {"limit", 0}}, ""},
      {{{"before", ids.at("10")}, {"limit", 3}}, "7 8 9 "},
      {{{"before", ids.at("10")}, {"text_bytes", 3}}, "7 8 9 "},  // the bytes before it count
      {{{"before", ids.at("10")}, {"limit", 2}, {"text_bytes", 3}}, "8 9 "},
      {{{"before", ids.at("1")}}, ""},
      {{{"before", upper}, {"limit", 1}}, "3 "},  // hex is read in either case
      {{{"before", nullptr}, {"limit", 2}}, "9 10 "},
      // No message under that id: none before it.
      {{{"before", std::string(32, 'f')}}, ""},
      {{{"before", ids_of('b').at("b1")}}, ""},
      {{{"before", ids.at("4") + "00"}}, ""},
      {{{"before", ids.at("4").substr(2)}}, ""},
      {{{"before", "not hex"}}, ""},
      {{{"before", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.request), c.answer) << c.request.dump();

  // Pages from the newest back, each before the oldest of the one above it, make the history
  // once, in order; the fifth is empty.
  std::string paged;
  Json request = {{"limit", 3}};
  for (int pages = 0; pages < 5; ++pages) {
    const std::string page = texts(request);
    if (page.empty()) break;
    paged = page + paged;
    request["before"] = ids.at(page.substr(0, page.find(' ')));
  }
  EXPECT_EQ(paged, "1 2 3 4 5 6 7 8 9 10 ");
  EXPECT_EQ(texts(request), "");

  EXPECT_EQ(text(app, "messages", {{"id", id('a')}, {"before", 5}}),
            "error: invalid args `before` for command `messages`: invalid type: integer, expected "
            "a string or null");
}

// The page's drawing is checked against the same cases (tests/ui/page-drawing.test.mjs), so that
// the bound that the page asks for and the answers it draws from cannot drift apart.
TEST_F(Contacts, HistoriesBoundedAsThePageDrawsThem) {
  std::ifstream in(fs::path(__FILE__).replace_filename("text_bound.json"));
  ASSERT_TRUE(in);
  const Json bound = Json::parse(in);
  for (const Json& c : bound["cases"]) {
    std::vector<std::pair<std::string, std::uint64_t>> texts;
    for (const Json& repeats : c["texts"]) {
      std::string text;
      for (const Json& r : repeats) text += repeat(r[0].get<std::string>(), r[1].get<int>());
      texts.push_back({text, texts.size() + 1});
    }
    App& app = made({{'a', ContactStatus::Accepted, texts}});
    const Json answer = value_of(
        call(app, "messages",
             {{"id", id('a')}, {"limit", bound["limit"]}, {"text_bytes", bound["text_bytes"]}}));
    const std::size_t answered = c["answered"].get<std::size_t>();
    ASSERT_EQ(answer.size(), answered) << c.dump().substr(0, 200);
    for (std::size_t i = 0; i < answered; ++i)
      EXPECT_EQ(answer[i]["text"], texts[texts.size() - answered + i].first);
  }
}

TEST_F(Contacts, ChangesAreSavedEvenWhenNothingChanges) {
  App& app = made(
      {{'a', ContactStatus::Accepted, {{"hi", 1}}}, {'b', ContactStatus::Request, {{"hello", 2}}}});
  const auto names = [&] {
    std::string out;
    for (const Json& c : value_of(call(app, "contacts")))
      out += c["name"].get<std::string>() + "|" + c["status"].get<std::string>() + "|" +
             std::to_string(c["unread"].get<int>()) + (c["verified"] ? "|v " : " ");
    return out;
  };
  struct Case {
    const char* command;
    Json args;
    std::string answer, after;
  };
  const Case cases[] = {
      {"accept", {{"id", id('b')}}, "null", "Contact b|Accepted|1 Contact a|Accepted|1 "},
      {"accept", {{"id", id('b')}}, "null", "Contact b|Accepted|1 Contact a|Accepted|1 "},
      {"mark_read", {{"id", id('b')}}, "null", "Contact b|Accepted|0 Contact a|Accepted|1 "},
      {"mark_read", {{"id", id('b')}}, "null", "Contact b|Accepted|0 Contact a|Accepted|1 "},
      {"rename",
       {{"id", id('a')}, {"name", "  Ann <b>&amp;</b>\t "}},
       "null",
       "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1 "},
      {"rename",
       {{"id", id('z')}, {"name", "   "}},
       "error: name can't be empty",
       "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1 "},
      {"rename",
       {{"id", id('z')}, {"name", "Zed"}},
       "error: unknown contact",
       "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1 "},
      {"set_verified",
       {{"id", id('a')}, {"verified", true}},
       "null",
       "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1|v "},
      {"block", {{"id", id('b')}}, "null", "Ann <b>&amp;</b>|Accepted|1|v "},
      {"accept", {{"id", id('b')}}, "null", "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1|v "},
      {"set_verified",
       {{"id", id('a')}, {"verified", false}},
       "null",
       "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1 "},
      {"set_verified",
       {{"id", id('z')}, {"verified", false}},
       "error: unknown contact",
       "Contact b|Accepted|0 Ann <b>&amp;</b>|Accepted|1 "},
  };
  for (const Case& c : cases) {
    const Bytes before = read_bytes(account("made0"));
    EXPECT_EQ(text(app, c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(names(), c.after) << c.command << " " << c.args.dump();
    // Every change is written, the same value again included; a refusal writes nothing.
    EXPECT_EQ(read_bytes(account("made0")) != before, c.answer == "null")
        << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(value_of(call(app, "messages", {{"id", id('b')}}))[0]["text"], "hello");

  // A failed save keeps the change in memory; the next save writes it.
  const fs::path tmp = client::sibling(account("made0"), "tmp");
  fs::create_directory(tmp);
  fs::create_directory(tmp / "blocker");
  EXPECT_EQ(text(app, "block", {{"id", id('b')}}).rfind("error: storage error: ", 0), 0u);
  EXPECT_EQ(on_disk("made0").contacts.at(id('b')).status, ContactStatus::Accepted);
  EXPECT_EQ(names(), "Ann <b>&amp;</b>|Accepted|1 ");
  fs::remove_all(tmp);
  EXPECT_EQ(text(app, "mark_read", {{"id", id('a')}}), "null");
  EXPECT_EQ(on_disk("made0").contacts.at(id('b')).status, ContactStatus::Blocked);

  // A fatal failure under the lock poisons it for every command after it.
  {
    const qm::test::ScopedRandom broken([](std::uint8_t*, std::size_t) { return false; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(text(app, "mark_read", {{"id", id('a')}}), "error: OS RNG failure");
    ::testing::internal::GetCapturedStderr();
  }
  for (const char* command : {"contacts", "sync", "wake", "me", "export_backup"})
    EXPECT_EQ(text(app, command), "error: poisoned lock: another task failed inside") << command;
}

using Profile = PairTest;

TEST_F(Profile, MeAndTheInviteLink) {
  const Json me = value_of(call(*alice, "me"));
  EXPECT_EQ(me["fingerprint"], alice_id);
  EXPECT_EQ(me["mailbox"], server.base_url());
  EXPECT_EQ(me["name"], "Alice");
  const std::size_t published = server.requests(Route::Publish);
  EXPECT_EQ(value_of(call(*alice, "me")), me);  // nothing due: nothing published
  EXPECT_EQ(server.requests(Route::Publish), published);

  // The link and the bare code name the same contact; a name is trimmed, a blank one is none.
  const std::string link = me["invite"];
  const std::string code = link.substr(link.find('#') + 1);
  EXPECT_EQ(text(*bob, "add_contact", {{"code", code}, {"name", " \t "}}), Json(alice_id).dump());
  EXPECT_EQ(value_of(call(*bob, "contacts"))[0]["name"], "Contact " + alice_id.substr(0, 8));
  EXPECT_EQ(text(*bob, "add_contact", {{"code", "  " + link + "\n"}, {"name", "Not used"}}),
            Json(alice_id).dump());
  EXPECT_EQ(value_of(call(*bob, "contacts"))[0]["name"], "Contact " + alice_id.substr(0, 8));

  // Adding a blocked contact again accepts it, keeping its name and verified flag.
  ASSERT_EQ(text(*bob, "set_verified", {{"id", alice_id}, {"verified", true}}), "null");
  ASSERT_EQ(text(*bob, "block", {{"id", alice_id}}), "null");
  EXPECT_EQ(text(*bob, "contacts"), "[]");
  EXPECT_EQ(text(*bob, "add_contact", {{"code", link}}), Json(alice_id).dump());
  const Json back = value_of(call(*bob, "contacts"))[0];
  EXPECT_EQ(back["status"], "Accepted");
  EXPECT_EQ(back["verified"], true);

  // A new link: the old one stops working.
  EXPECT_EQ(text(*alice, "new_invite"), "null");
  const std::string fresh = value_of(call(*alice, "me"))["invite"];
  EXPECT_NE(fresh, link);
  const std::string expired = "error: that invite has expired or been replaced; ask for a new one";
  App carol(settings("carol"));
  install(carol, "carol", "Carol");
  // The revocation record is served once, and it is no bundle; then nothing is there.
  EXPECT_EQ(text(carol, "add_contact", {{"code", link}}), "error: malformed input: encoding");
  EXPECT_EQ(text(carol, "add_contact", {{"code", link}}), expired);
  EXPECT_EQ(text(carol, "add_contact", {{"code", fresh}}), Json(alice_id).dump());

  struct Case {
    std::string code, expected;
  };
  const Case cases[] = {
      {"hello", "error: malformed input: invite code prefix"},
      {"qm2-!!!!!", "error: malformed input: base32"},
      {"qm2-aaaaa", "error: malformed input: invite code length"},
      {invite::InviteCode{std::nullopt, {1, 2, 3}, {4, 5, 6}}.to_string(), expired},
      {code + "@", "error: malformed input: invite mailbox"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(carol, "add_contact", {{"code", c.code}}), c.expected);
}

TEST_F(Profile, SetProfile) {
  const std::string base = server.base_url();
  EXPECT_EQ(text(*alice, "set_profile", {{"name", "   "}, {"mailbox", "https://other.example"}}),
            "error: name can't be empty");
  EXPECT_EQ(value_of(call(*alice, "me"))["mailbox"], base);

  const std::string long_name(300, 'n');
  EXPECT_EQ(text(*alice, "set_profile", {{"name", " " + long_name + " "}, {"mailbox", base + "/"}}),
            "null");
  Json me = value_of(call(*alice, "me"));
  EXPECT_EQ(me["name"], long_name);
  EXPECT_EQ(me["mailbox"], base + "/");
  EXPECT_EQ(on_disk("alice").name, long_name);
  // The transport drops the slash: the account still reaches its server.
  EXPECT_EQ(text(*alice, "sync"), "[]");
  EXPECT_EQ(text(*alice, "set_profile", {{"name", "Alice"}, {"mailbox", "  " + base + "/ "}}),
            "null");
  EXPECT_EQ(on_disk("alice").mailbox, base + "/");

  // An address that the transport never sends to changes nothing, the name included.
  const Bytes before = read_bytes(account("alice"));
  for (const char* refused : {"http://127.0.0.1:1", "ws://127.0.0.1:1", "127.0.0.1"})
    EXPECT_EQ(text(*alice, "set_profile", {{"name", "Mallory"}, {"mailbox", refused}}),
              "error: the mailbox address must start with https://");
  EXPECT_EQ(read_bytes(account("alice")), before);
  EXPECT_EQ(value_of(call(*alice, "me"))["name"], "Alice");

  // Offline with the invite due: the profile is answered, the invite's failure beside it.
  App carol(settings("carol"));
  install(carol, "carol", "Carol");
  server.stop();
  me = value_of(call(carol, "me"));
  EXPECT_TRUE(me["invite"].is_null() && me["invite_qr"].is_null()) << me.dump();
  EXPECT_TRUE(me["invite_error"].is_string()) << me.dump();
  EXPECT_EQ(me["name"], "Carol");
  EXPECT_EQ(me["mailbox"], base);
  EXPECT_EQ(me["fingerprint"].get<std::string>().size(), 64u);
}

std::atomic<std::int64_t> clock_offset_ms{0};
std::int64_t offset_clock() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) +
         clock_offset_ms.load();
}

TEST_F(Profile, SafetyNumbersAndVerificationCodes) {
  introduce();
  const Json alice_safety = value_of(call(*alice, "safety", {{"id", bob_id}}));
  const Json bob_safety = value_of(call(*bob, "safety", {{"id", alice_id}}));
  EXPECT_EQ(alice_safety["number"], bob_safety["number"]);
  EXPECT_EQ(alice_safety["my_code"].get<std::string>().rfind("qm2q-", 0), 0u);
  EXPECT_EQ(alice_safety["my_qr"].get<std::string>().rfind("<?xml", 0), 0u);
  EXPECT_EQ(text(*alice, "safety", {{"id", alice_id}}), "error: unknown contact");

  // A code is good for 60 seconds either side of the reader's clock.
  const qm::test::ScopedClock clock(&offset_clock);
  const std::string code = alice_safety["my_code"];
  clock_offset_ms = 61'000;
  EXPECT_EQ(text(*bob, "scan_verify", {{"code", code}}),
            "error: malformed input: verify code expired");
  clock_offset_ms = 55'000;
  EXPECT_EQ(text(*bob, "scan_verify", {{"code", code}}), Json(alice_id).dump());
  EXPECT_EQ(value_of(call(*bob, "safety", {{"id", alice_id}}))["verified"], true);
  clock_offset_ms = 0;
  EXPECT_EQ(text(*bob, "scan_verify", {{"code", value_of(call(*alice, "me"))["invite"]}}),
            "error: malformed input: verify code prefix");

  // The code of somebody not known yet, published on the same server: added, verified.
  App carol(settings("carol"));
  const std::string carol_id = install(carol, "carol", "Carol");
  const Json carol_me = value_of(call(carol, "me"));  // publishes her invite
  ASSERT_TRUE(carol_me["invite"].is_string());
  ASSERT_EQ(text(carol, "add_contact", {{"code", value_of(call(*bob, "me"))["invite"]}}),
            Json(bob_id).dump());
  const std::string shown_code = value_of(call(carol, "safety", {{"id", bob_id}}))["my_code"];
  EXPECT_EQ(text(*alice, "scan_verify", {{"code", shown_code}}), Json(carol_id).dump());
  const Json listed = value_of(call(*alice, "contacts"));
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [&](const Json& c) { return c["id"] == carol_id; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ((*it)["verified"], true);
  EXPECT_EQ((*it)["status"], "Accepted");
  EXPECT_EQ((*it)["name"], "Contact " + carol_id.substr(0, 8));
}

// The account behind `app`, as its open client holds it.
const account::Account& account_of(App& app) {
  return app.lock().value().client().account();
}

// A verification code that names `owner`'s fingerprint and invite, made now for `device` and
// signed by `signer`: what another device of that account, or a forger who took its public
// parts, could show.
std::string code_for(const account::Account& owner, const identity::DeviceId& device,
                     const identity::Ed25519Seed& signer) {
  invite::VerifyCode code;
  code.fingerprint = owner.identity.public_identity.fingerprint();
  code.tag = owner.invite.value().secret;
  code.device_id = device;
  code.device_key = identity::ed25519_public(signer);
  code.ts = clock::now_unix();
  const identity::Ed25519Signature sig = identity::ed25519_sign(signer, code.signed_message());
  code.sig.assign(sig.begin(), sig.end());
  return code.to_string();
}

TEST_F(Profile, CodesOfAnotherDeviceOrKeyMarkNobodyVerified) {
  introduce();
  App carol(settings("carol"));
  const std::string carol_id = install(carol, "carol", "Carol");
  ASSERT_TRUE(value_of(call(carol, "me"))["invite"].is_string());  // publishes her invite

  const identity::Ed25519Seed other_key = rng::random_array<32>();
  identity::DeviceId other_device;
  rng::fill(other_device.data(), other_device.size());
  const auto variants = [&](App& owner) {
    const account::Account& a = account_of(owner);
    const identity::IdentityKeyPair& own = a.identity;
    struct Variant {
      const char* what;
      std::string code;
    };
    return std::vector<Variant>{
        {"another device and key", code_for(a, other_device, other_key)},
        {"its device, another key", code_for(a, own.public_identity.device_id, other_key)},
        {"another device, its key", code_for(a, other_device, own.device_signing.ed25519_seed)},
    };
  };
  struct Case {
    App& owner;
    std::string id, refusal;
  };
  const Case cases[] = {
      {*bob, bob_id, "error: this code is for a different device of that account"},
      {carol, carol_id, "error: the scanned code does not match their published keys"},
  };
  for (const Case& c : cases) {
    for (const auto& v : variants(c.owner)) {
      const Bytes before = read_bytes(account("alice"));
      const std::string listed = text(*alice, "contacts");
      EXPECT_EQ(text(*alice, "scan_verify", {{"code", v.code}}), c.refusal) << v.what;
      EXPECT_EQ(read_bytes(account("alice")), before) << v.what;
      EXPECT_EQ(text(*alice, "contacts"), listed) << v.what;
    }
    // The owner's own code is taken.
    const std::string genuine = c.owner.lock().value().client().verify_code().value();
    EXPECT_EQ(text(*alice, "scan_verify", {{"code", genuine}}), Json(c.id).dump());
    EXPECT_EQ(value_of(call(*alice, "safety", {{"id", c.id}}))["verified"], true);
  }
}

TEST_F(Profile, TheAccountsOwnCodesAreRefusedAndWriteNothing) {
  introduce();
  const std::string link = value_of(call(*alice, "me"))["invite"];
  const std::string my_code = value_of(call(*alice, "safety", {{"id", bob_id}}))["my_code"];
  const account::Account& own = account_of(*alice);
  identity::DeviceId other_device;
  rng::fill(other_device.data(), other_device.size());
  const std::string own_invite =
      "error: this is your own invite; send it to the person you want to add";
  const std::string own_code =
      "error: this is your own verification code; scan the one your contact shows";
  struct Case {
    const char* what;
    const char* command;
    std::string code, refusal;
  };
  const Case cases[] = {
      {"the invite link", "add_contact", link, own_invite},
      {"the bare invite code", "add_contact", " " + link.substr(link.find('#') + 1) + "\n",
       own_invite},
      {"the verification code", "scan_verify", my_code, own_code},
      {"a code of another device of the account", "scan_verify",
       code_for(own, other_device, own.identity.device_signing.ed25519_seed), own_code},
  };
  const std::size_t fetches = server.requests(Route::GetBundle);
  for (const Case& c : cases) {
    const Bytes before = read_bytes(account("alice"));
    const std::string listed = text(*alice, "contacts");
    EXPECT_EQ(text(*alice, c.command, {{"code", c.code}}), c.refusal) << c.what;
    EXPECT_EQ(read_bytes(account("alice")), before) << c.what;
    EXPECT_EQ(text(*alice, "contacts"), listed) << c.what;
  }
  EXPECT_EQ(server.requests(Route::GetBundle), fetches);
  // Bob's codes are still taken.
  const std::string bob_link = value_of(call(*bob, "me"))["invite"];
  EXPECT_EQ(text(*alice, "add_contact", {{"code", bob_link}}), Json(bob_id).dump());
}

}  // namespace
}  // namespace qm::app::test
