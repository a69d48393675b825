// Sending and synchronisation through the dispatcher against the test mailbox server: the views
// and events they answer, what survives a failed delivery or fetch or acknowledgement, what a
// synchronisation writes, and that its network phase holds no lock.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "protocol/clock.hpp"
#include "protocol/text.hpp"
#include "tests/app/pair.hpp"

namespace qm::app::test {
namespace {

using qm::test::mailbox::Fault;
using qm::test::mailbox::Route;

// Member names of a JSON object in the order the text has them.
std::vector<std::string> keys_of(const std::string& text) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

Json message_event(const std::string& contact, const Json& view) {
  return {{"Message", {{"contact", contact}, {"message_id", view["id"]}}}};
}

using Messages = PairTest;

TEST_F(Messages, SendAnswersTheRecordedMessageAndSyncItsEvent) {
  introduce();
  const std::uint64_t before = clock::now_millis();
  const Answer sent = call(*bob, "send", {{"id", alice_id}, {"text", "  hi Alice \n "}});
  ASSERT_EQ(sent.kind, Answer::Kind::Json) << shown(sent);
  EXPECT_EQ(keys_of(sent.text), (std::vector<std::string>{"id", "from_me", "text", "ts", "file"}));
  const Json view = Json::parse(sent.text);
  EXPECT_EQ(view["text"], "  hi Alice");  // blanks in front are kept
  EXPECT_EQ(view["from_me"], true);
  EXPECT_TRUE(view["file"].is_null());
  EXPECT_EQ(view["id"].get<std::string>().size(), 32u);
  EXPECT_GE(view["ts"].get<std::uint64_t>(), before);
  EXPECT_EQ(value_of(call(*bob, "messages", {{"id", alice_id}})).back(), view);

  EXPECT_EQ(value_of(call(*alice, "sync")), Json::array({message_event(bob_id, view)}));
  const Json received = value_of(call(*alice, "messages", {{"id", bob_id}, {"limit", 1}}));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["text"], "  hi Alice");
  EXPECT_EQ(received[0]["from_me"], false);
  EXPECT_EQ(received[0]["ts"], view["ts"]);  // the sender's time

  // Markup and controls are data: they arrive as they were typed.
  const std::string hostile = "<img src=x onerror=alert(1)> \x07\x1b[31m & \"q\" \xe2\x80\xae";
  ASSERT_EQ(call(*bob, "send", {{"id", alice_id}, {"text", hostile}}).kind, Answer::Kind::Json);
  ASSERT_EQ(value_of(call(*alice, "sync")).size(), 1u);
  EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})).back()["text"], hostile);
  EXPECT_EQ(value_of(call(*alice, "contacts"))[0]["last_text"], hostile);

  // Refusals change nothing on disk and send nothing.
  const Bytes file = read_bytes(account("bob"));
  const std::size_t puts = server.requests(Route::Put);
  EXPECT_EQ(text(*bob, "send", {{"id", alice_id}, {"text", " \n\t "}}), "error: empty message");
  EXPECT_EQ(text(*bob, "send", {{"id", bob_id}, {"text", "x"}}), "error: unknown contact");
  EXPECT_EQ(text(*bob, "send", {{"id", alice_id}, {"text", std::string(32001, 'a')}}),
            "error: messages can be up to 32000 bytes");
  EXPECT_EQ(read_bytes(account("bob")), file);
  EXPECT_EQ(server.requests(Route::Put), puts);
}

TEST_F(Messages, ARefusedPutKeepsTheAdvancedStateAndTheQueuedInitialGoesFirst) {
  const Json me = value_of(call(*bob, "me"));
  ASSERT_EQ(text(*alice, "add_contact", {{"code", me["invite"]}}), Json(bob_id).dump());

  server.set_fault(Route::Put, Fault{0ms, 503, "try later", 1});
  EXPECT_EQ(text(*alice, "send", {{"id", bob_id}, {"text", "hello"}}),
            "error: mailbox: 503 Service Unavailable try later");
  EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})), Json::array());
  const account::Account saved = on_disk("alice");
  EXPECT_EQ(saved.unsent.count(bob_id), 1u);  // the new session and its first message
  EXPECT_TRUE(saved.contacts.at(bob_id).session);
  EXPECT_TRUE(saved.contacts.at(bob_id).messages.empty());

  const Json sent = value_of(call(*alice, "send", {{"id", bob_id}, {"text", "hello"}}));
  EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})), Json::array({sent}));
  EXPECT_FALSE(on_disk("alice").unsent.count(bob_id));
  // Bob hears of Alice through the initial message, sent again in front of the text.
  EXPECT_EQ(value_of(call(*bob, "sync")),
            Json::array({{{"Request", {{"contact", alice_id}}}}, message_event(alice_id, sent)}));
  const Json history = value_of(call(*bob, "messages", {{"id", alice_id}}));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["text"], "hello");
}

TEST_F(Messages, SyncFailuresLoseNothingAndAnswerNothingTwice) {
  introduce();
  const Json first = value_of(call(*alice, "send", {{"id", bob_id}, {"text", "one"}}));

  // One inbox's fetch fails: the whole synchronisation fails and nothing is applied.
  const Bytes before = read_bytes(account("bob"));
  server.set_fault(Route::Fetch, Fault{0ms, 503, "busy", 1});
  EXPECT_EQ(text(*bob, "sync"), "error: mailbox: 503 Service Unavailable busy");
  EXPECT_EQ(read_bytes(account("bob")), before);
  EXPECT_EQ(value_of(call(*bob, "sync")), Json::array({message_event(alice_id, first)}));

  // The acknowledgement fails: the events are answered, and never again.
  const Json second = value_of(call(*alice, "send", {{"id", bob_id}, {"text", "two"}}));
  server.set_fault(Route::Ack, Fault{0ms, 500, "", -1});
  EXPECT_EQ(value_of(call(*bob, "sync")), Json::array({message_event(alice_id, second)}));
  server.clear_faults();
  EXPECT_EQ(text(*bob, "sync"), "[]");
  const Json history = value_of(call(*bob, "messages", {{"id", alice_id}}));
  ASSERT_EQ(history.size(), 3u);  // "hello Bob", "one", "two"
  EXPECT_EQ(history[2]["text"], "two");

  // Nothing to do on the same day: the account file stays as it was, byte for byte.
  const Bytes settled = read_bytes(account("bob"));
  EXPECT_EQ(text(*bob, "sync"), "[]");
  EXPECT_EQ(read_bytes(account("bob")), settled);
}

std::int64_t tomorrow() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) +
         86'400'000;
}

TEST_F(Messages, TheFirstSyncOfADaySavesEvenWithNothingToDo) {
  EXPECT_EQ(text(*alice, "sync"), "[]");
  const Bytes today = read_bytes(account("alice"));
  const qm::test::ScopedClock clock(&tomorrow);
  EXPECT_EQ(text(*alice, "sync"), "[]");
  EXPECT_NE(read_bytes(account("alice")), today);
  EXPECT_EQ(on_disk("alice").synced_day, clock::current_epoch());
}

TEST_F(Messages, ASlowFetchHoldsNoLock) {
  introduce();
  const Json sent = value_of(call(*alice, "send", {{"id", bob_id}, {"text", "slow"}}));
  server.set_fault(Route::Fetch, Fault{3000ms, 0, "", 1});
  const std::size_t fetches = server.requests(Route::Fetch);
  auto slow = std::async(std::launch::async, [&] { return call(*bob, "sync"); });
  for (int i = 0; i < 1000 && server.requests(Route::Fetch) == fetches; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(server.requests(Route::Fetch), fetches);

  // The synchronisation waits for its fetch; the contact list and the history answer meanwhile.
  const Json contacts = value_of(call(*bob, "contacts"));
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["id"], alice_id);
  EXPECT_EQ(value_of(call(*bob, "messages", {{"id", alice_id}})).size(), 1u);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(value_of(slow.get()), Json::array({message_event(alice_id, sent)}));
}

// Waits until the server has seen more than `seen` requests of `route`.
void await_request(const qm::test::mailbox::Server& server, Route route, std::size_t seen) {
  for (int i = 0; i < 3000 && server.requests(route) <= seen; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(server.requests(route), seen);
}

std::int64_t eight_days_on() {
  return tomorrow() + 7 * 86'400'000;
}

// Poisons the lock as a fatal failure under it does.
void poison(App& app) {
  try {
    const auto held = app.lock();
    throw std::runtime_error("a fatal failure");
  } catch (const std::runtime_error&) {
  }
}

// After the apply step nothing loses a pass's events: they are saved and acknowledged, and no
// later pass gives them again. Each failure strikes while the step before it waits for the
// server: the lock poisoned before the invite check, or before the publication is recorded,
// and the save of the publication time failing, which leaves that time for the next save.
TEST_F(Messages, APassAnswersItsEventsWhateverFailsAfterItsApplyStep) {
  introduce();
  // A week and a day on, Bob's invite is due again.
  const qm::test::ScopedClock later(&eight_days_on);
  const fs::path tmp = client::sibling(account("bob"), "tmp");
  // Bob's account opened again, as after a restart.
  const auto reopen_bob = [&] {
    bob.reset();
    bob.emplace(settings("bob"));
    bob->lock().value().slot().emplace(
        client::Client::open(account("bob"), std::nullopt, keys.at("bob"), agent()).value());
  };
  struct Case {
    const char* what;
    Route slow;
    std::function<void()> meanwhile;
    bool published;
  };
  const Case cases[] = {
      {"the lock poisoned before the invite check", Route::Ack, [&] { poison(*bob); }, false},
      {"the lock poisoned before the publication is recorded", Route::Publish,
       [&] { poison(*bob); }, true},
      {"the publication's save failing", Route::Publish, [&] { fs::create_directory(tmp); }, true},
  };
  for (const Case& c : cases) {
    const Json sent = value_of(call(*alice, "send", {{"id", bob_id}, {"text", c.what}}));
    const std::size_t seen = server.requests(c.slow);
    const std::size_t published = server.requests(Route::Publish);
    server.set_fault(c.slow, Fault{3000ms, 0, "", 1});
    auto pass = std::async(std::launch::async, [&] { return call(*bob, "sync"); });
    await_request(server, c.slow, seen);
    c.meanwhile();
    EXPECT_EQ(value_of(pass.get()), Json::array({message_event(alice_id, sent)})) << c.what;
    EXPECT_EQ(server.requests(Route::Publish), published + (c.published ? 1 : 0)) << c.what;
    if (fs::exists(tmp)) {
      const std::uint64_t on_file = on_disk("bob").invite->published_at;
      fs::remove(tmp);
      ASSERT_EQ(text(*bob, "mark_read", {{"id", alice_id}}), "null");
      EXPECT_GT(on_disk("bob").invite->published_at, on_file) << c.what;
    } else {
      EXPECT_EQ(text(*bob, "contacts"), std::string("error: ") + kPoisoned) << c.what;
    }
    reopen_bob();
  }
  // No event comes twice.
  EXPECT_EQ(text(*bob, "sync"), "[]");
}

TEST_F(Messages, ADeliveryStopsAtTheFirstRefusedEnvelope) {
  // A first send to a new contact is two envelopes: the initial message, then the text.
  const Json me = value_of(call(*bob, "me"));
  ASSERT_EQ(text(*alice, "add_contact", {{"code", me["invite"]}}), Json(bob_id).dump());
  const std::string refused = "error: mailbox: 503 Service Unavailable full";
  const Fault refusal{0ms, 503, "full", 1};
  const auto send = [&](const char* words) {
    return text(*alice, "send", {{"id", bob_id}, {"text", words}});
  };

  // The first envelope refused: nothing after it is put.
  std::size_t puts = server.requests(Route::Put);
  server.set_fault(Route::Put, refusal);
  EXPECT_EQ(send("lost one"), refused);
  EXPECT_EQ(server.requests(Route::Put), puts + 1);

  // The second refused: the first is slow, and the refusal is set while it is on its way.
  puts = server.requests(Route::Put);
  server.set_fault(Route::Put, Fault{3000ms, 0, "", 1});
  auto second = std::async(std::launch::async, [&] { return send("lost two"); });
  await_request(server, Route::Put, puts);
  server.set_fault(Route::Put, refusal);
  EXPECT_EQ(second.get(), refused);
  EXPECT_EQ(server.requests(Route::Put), puts + 2);
  EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})), Json::array());

  // Texts answered "Not sent" never reach Bob, not even once a later one has arrived.
  const Json kept = value_of(call(*alice, "send", {{"id", bob_id}, {"text", "kept"}}));
  EXPECT_EQ(value_of(call(*bob, "sync")),
            Json::array({{{"Request", {{"contact", alice_id}}}}, message_event(alice_id, kept)}));
  EXPECT_EQ(text(*bob, "sync"), "[]");
  const Json history = value_of(call(*bob, "messages", {{"id", alice_id}}));
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["text"], "kept");
}

TEST_F(Messages, SendingHoldsNoLockDuringItsRequests) {
  introduce();
  const Json header = {{"id", bob_id}, {"name", "notes.txt"}, {"mime", "text/plain"}};
  const Args file_body = raw(upload(header.dump(), bytes_of("some notes")));
  struct Case {
    const char* what;
    Route slow;
    std::function<Answer()> command;
  };
  const Case cases[] = {
      {"send, its delivery", Route::Put,
       [&] {
         return call(*alice, "send", {{"id", bob_id}, {"text", "slowly"}});
       }},
      {"send_file, its upload", Route::PutChunk,
       [&] { return dispatch(*alice, "send_file", file_body); }},
      {"send_file, its delivery", Route::Put,
       [&] { return dispatch(*alice, "send_file", file_body); }},
  };
  for (const Case& c : cases) {
    const std::size_t seen = server.requests(c.slow);
    const std::size_t history = value_of(call(*alice, "messages", {{"id", bob_id}})).size();
    server.set_fault(c.slow, Fault{3000ms, 0, "", 1});
    auto slow = std::async(std::launch::async, c.command);
    await_request(server, c.slow, seen);

    // The contact list and the history answer while the request waits.
    const Json contacts = value_of(call(*alice, "contacts"));
    ASSERT_EQ(contacts.size(), 1u) << c.what;
    EXPECT_EQ(contacts[0]["id"], bob_id) << c.what;
    EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})).size(), history) << c.what;
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << c.what;
    const Answer done = slow.get();
    ASSERT_EQ(done.kind, Answer::Kind::Json) << c.what << ": " << shown(done);
    EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})).size(), history + 1) << c.what;
  }
}

TEST_F(Messages, CallSteps) {
  introduce();
  const std::string id(32, 'a'), key(64, 'b');
  const auto step = [&](Json call) { return Json{{"id", bob_id}, {"call", std::move(call)}}; };
  EXPECT_EQ(
      text(*alice, "call_send",
           step({{"id", id}, {"kind", "offer"}, {"video", true}, {"key", key}, {"sdp", "v=0"}})),
      "null");
  EXPECT_EQ(text(*alice, "call_send", step({{"id", id}, {"kind", "end"}, {"reason", nullptr}})),
            "null");
  EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})).back()["text"], "Video call");
  const Json events = value_of(call(*bob, "sync"));
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["Call"]["call"]["video"], true);
  EXPECT_EQ(events[1]["Call"]["call"]["kind"], "end");
  EXPECT_EQ(events[1]["Call"]["call"]["reason"], "hangup");

  const Bytes before = read_bytes(account("alice"));
  struct Case {
    Json call;
    std::string expected;
  };
  const Case cases[] = {
      {{{"id", id}, {"kind", "offer"}, {"key", key}, {"sdp", std::string(10001, 's')}},
       "error: malformed input: call description out of bounds"},
      {{{"id", id}, {"kind", "answer"}, {"sdp", ""}},
       "error: malformed input: call description out of bounds"},
      {{{"id", std::string(30, 'a')}, {"kind", "end"}}, "error: malformed input: call signal"},
      {{{"id", id}, {"kind", "offer"}, {"sdp", "v=0"}}, "error: malformed input: call signal"},
      {{{"id", id}, {"kind", "ring"}}, "error: malformed input: call signal"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(*alice, "call_send", step(c.call)), c.expected);
  EXPECT_EQ(read_bytes(account("alice")), before);

  // Only an accepted contact can be called.
  ASSERT_EQ(text(*bob, "block", {{"id", alice_id}}), "null");
  EXPECT_EQ(text(*bob, "call_send", {{"id", alice_id}, {"call", {{"id", id}, {"kind", "end"}}}}),
            "error: accept this contact before calling");
}

TEST_F(Messages, WakeAddresses) {
  const Json first = value_of(call(*alice, "wake"));
  const Json second = value_of(call(*alice, "wake"));
  ASSERT_EQ(first.size(), 2u);
  const std::string prefix =
      "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/wake?public=";
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string url = first[i];
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_EQ(url.substr(0, prefix.size() + 64),
              second[i].get<std::string>().substr(0, prefix.size() + 64));
  }
  EXPECT_NE(first[0], first[1]);

  // An address stored before such addresses were refused: no ws:// socket would carry the
  // inbox keys' signatures; the page takes the failure as no sockets.
  alice->lock().value().slot()->set_mailbox("http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(text(*alice, "wake"), "error: the mailbox address must start with https://");
  App none(settings("nobody"));
  EXPECT_EQ(text(none, "wake"), "error: no account is open");
  EXPECT_EQ(text(none, "sync"), "error: no account is open");
}

}  // namespace
}  // namespace qm::app::test
