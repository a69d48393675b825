/*
 * Checks the mailbox client from its JSON layouts up to whole requests over TLS. Pure tests come
 * first: request bodies, the incremental reader of fetch answers, status checks and address
 * rewriting. The wire tests then point a Mailbox at a scripted HTTPS endpoint that records what it
 * sees, so method, target, headers, signature and proof of work can be recomputed from the
 * recorded bytes. The last group runs against a stateful mailbox server and follows envelopes,
 * bundles and chunks through their life. Set-up order matters: the key log variable must be in
 * place before curl is first used, and a server must run before a client asks for its address and
 * CA.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "net/mailbox.hpp"
#include "net/pqtls.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"
#include "tests/mailbox/server.hpp"
#include "tests/support/https_endpoint.hpp"

namespace qm::mailbox {
namespace {

using namespace std::chrono_literals;

// curl reads SSLKEYLOGFILE once, when it is initialised: set it before anything runs, so the
// tests can show that no TLS secret is ever written there.
const std::filesystem::path kKeyLog = [] {
  // The process id in the name keeps test processes that run at the same time from reading or
  // removing each other's file. As the initialiser of a namespace-scope constant, this lambda runs
  // ahead of the tests.
  auto path =
      std::filesystem::temp_directory_path() / ("qm-keylog-" + std::to_string(::getpid()) + ".txt");
  ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  return path;
}();

using test::Endpoint;
using test::EndpointOptions;
using test::Reply;
using test::Seen;

// A transport that trusts the endpoint's CA, with a short time limit for the timeout test.
Mailbox client_of(const Endpoint& e, std::string_view base, std::chrono::milliseconds limit = 10s) {
  // The CA comes from the endpoint but the address from the caller, so a test can add a path to
  // the base or pair one endpoint's CA with another's address.
  return Mailbox(base, http::AgentSettings{e.ca(), limit});
}
Mailbox client_of(const Endpoint& e) {
  return client_of(e, e.base());
}

// ---- helpers ------------------------------------------------------------------------------

Name name_of(std::uint8_t fill) {
  // A name of one repeated byte is easy to tell apart in a failure: name_of(0x11) is "1111..." in
  // a request target.
  Name n;
  n.fill(fill);
  return n;
}

// The seed is fixed, so separate calls give the same key. Tests depend on this when they sign with
// one call's key and fetch again with another's, or share the inbox between threads without
// sharing the key object.
inbox::InboxKey inbox_key() {
  inbox::Seed seed;
  std::fill(seed.begin(), seed.end(), std::uint8_t{0x42});
  return inbox::InboxKey::fixed(seed);
}

// Copies exactly the characters of the view. A literal therefore goes in without its terminating
// zero, which matters where the bytes are signed or compared.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The "x-pow" header as the server checks it: 16 hex digits meeting difficulty 16.
bool pow_holds(const std::string& pow_hex, const Name& target, std::string_view body) {
  // Length and digits are checked before the copy, because std::copy has no bound of its own: 16
  // hex digits give 8 bytes. A request without the header yields "<absent>", which is no hex and
  // so counts as a failed proof instead of stopping the test.
  const std::optional<Bytes> digits = text::unhex(pow_hex);
  if (pow_hex.size() != 16 || !digits) return false;
  inbox::Counter counter;
  std::copy(digits->begin(), digits->end(), counter.begin());
  return inbox::proof_of_work_valid(target, as_bytes(body), counter, 16);
}

// The signed message of a fetch or acknowledgement, as the server rebuilds it.
bool signature_holds(const Seen& seen, std::span<const std::uint64_t> ids) {
  // Rebuilds the signed bytes from the request itself: label, public key, time, then the ids, with
  // no separators or lengths between them. The ids come from the caller and not from the body, so
  // the check fails if the client signed other ids or another order than the test expects.
  const auto body = nlohmann::json::parse(seen.body);
  const auto pk = text::unhex(body["public"].get<std::string>());
  const auto sig = text::unhex(body["sig"].get<std::string>());
  Bytes m = bytes_of("Quenmarrow-v2:fetch");
  m.insert(m.end(), pk->begin(), pk->end());
  // Appends a number as eight bytes, highest first, by shifting 56 bits down to 0. For example 1
  // << 40 becomes 00 00 01 00 00 00 00 00. The width is fixed, so neighbouring ids cannot run into
  // each other.
  auto be64 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  be64(body["ts"].get<std::uint64_t>());
  for (std::uint64_t id : ids) be64(id);
  // libsodium returns 0 for a signature that holds and -1 for one that does not, hence the
  // comparison.
  return crypto_sign_verify_detached(sig->data(), m.data(), m.size(), pk->data()) == 0;
}

// Turns success into text as well, so one EXPECT_EQ covers both outcomes and a failing test prints
// the actual error instead of just "false". It takes whatever result type has ok() and
// error().display().
std::string error_of(const auto& result) {
  return result.ok() ? "<ok>" : result.error().display();
}

// ---- bodies -------------------------------------------------------------------------------

inbox::FetchAuth sample_auth() {
  // The values are constants so that the expected JSON can be written out in full. The signature
  // is filler and does not verify; it is used only where layout is tested.
  inbox::FetchAuth auth;
  auth.public_key = name_of(0xab);
  auth.signature.fill(0x01);
  auth.time = 1700000000;
  return auth;
}

// The layout is compared byte for byte: two blanks per level, members in the order public, ts,
// sig, ids. Without ids the member is left out altogether, which is how a fetch body differs from
// an acknowledgement.
TEST(MailboxBodies, AuthBodyIsPrettyPrintedInMemberOrder) {
  const inbox::FetchAuth auth = sample_auth();
  const std::string pk_hex = text::hex(auth.public_key), sig = text::hex(auth.signature);
  EXPECT_EQ(
      (AuthBody{auth, std::nullopt}.json()),
      "{\n  \"public\": \"" + pk_hex + "\",\n  \"ts\": 1700000000,\n  \"sig\": \"" + sig + "\"\n}");
  // The second id is 2^64 - 1, the largest there is. It must be printed as an unsigned integer;
  // passing through a signed type or a double would change its digits.
  const std::vector<std::uint64_t> ids{7, 18446744073709551615u};
  EXPECT_EQ((AuthBody{auth, ids}.json()),
            "{\n  \"public\": \"" + pk_hex + "\",\n  \"ts\": 1700000000,\n  \"sig\": \"" + sig +
                "\",\n  \"ids\": [\n    7,\n    18446744073709551615\n  ]\n}");
}

// Unlike the signed bodies this one has no blanks or line breaks. Blobs are in padded standard
// base64: 00 01 becomes "AAE=" and the single byte ff becomes "/w==", which also shows that the
// alphabet is the one with "/" and not the URL variant.
TEST(MailboxBodies, PublishIsCompact) {
  const Name write = name_of(0x0f);
  const std::string w = text::hex(write);
  const std::vector<Bytes> one_time{{0x00, 0x01}, {0xff}};
  const Bytes fallback{'a', 'b', 'c', 'd'};
  EXPECT_EQ((Publish{write, ByteView(fallback), one_time}.json()),
            "{\"write\":\"" + w + "\",\"fallback\":\"YWJjZA==\",\"one_time\":[\"AAE=\",\"/w==\"]}");
  // The two kinds of "nothing" differ: an absent fallback drops its member, while an empty list of
  // one-time bundles is still written as [].
  EXPECT_EQ((Publish{write, std::nullopt, {}}.json()), "{\"write\":\"" + w + "\",\"one_time\":[]}");
}

// Reads an answer whole, then byte by byte, then in two pieces split at every place: the reader
// takes the answer as it arrives, so every way must give the same items or the same error.
mailbox::Result<std::vector<Item>> read_every_way(std::string_view json) {
  // The answer read in one piece is the reference for the other ways. Whether it is the right
  // answer is left to the caller, which gets it back at the end.
  const auto whole = read_items(json);
  // Two results agree if both succeed with equal items or both fail with the same error text.
  // ADD_FAILURE does not end the test, so one run names all the splits that differ.
  const auto same = [&](const mailbox::Result<std::vector<Item>>& r, const std::string& how) {
    if (r.ok() != whole.ok() ||
        (r.ok() ? *r != *whole : r.error().display() != whole.error().display()))
      ADD_FAILURE() << how << " differs from the whole for " << json;
  };
  // One byte per feed puts a boundary inside every escape, number, literal and multi-byte
  // character, so the reader must carry its state across calls.
  ItemsReader bytewise;
  for (const char c : json) bytewise.feed(std::string_view(&c, 1));
  same(bytewise.finish(), "byte by byte");
  // The bounds are inclusive, so the first and last rounds feed an empty piece, which must change
  // nothing. An answer of n bytes is read n + 1 times here, so this helper suits short answers
  // only.
  for (std::size_t at = 0; at <= json.size(); ++at) {
    ItemsReader split;
    split.feed(json.substr(0, at));
    split.feed(json.substr(at));
    same(split.finish(), "split at " + std::to_string(at));
  }
  return whole;
}

// Covers what the reader accepts: items as objects or as [id, blob] pairs, the item array inside
// an outer array of one, blanks around the answer, and members it does not know. A repeated "id"
// inside an unknown member is no error, though one inside an item is.
TEST(MailboxBodies, FetchAnswersThatRead) {
  struct Case {
    const char* json;
    std::vector<Item> items;
  };
  // clang-format off
  const std::vector<Case> cases{
      {R"({"items":[]})", {}},
      {R"({"more":{"id":1,"id":2},"items":[{"id":7,"x":[1,2],"blob":"AAE="}]})",
       {{7, {0x00, 0x01}}}},
      {R"({"items":[{"id":18446744073709551615,"blob":""},[3,"/w=="]]} )",
       {{18446744073709551615u, {}}, {3, {0xff}}}},
      {R"([[{"id":1,"blob":"AA=="}]])", {{1, {0x00}}}},
      {" \n{\"items\" : [ ]}\n\t", {}},
      // Names and blobs with escapes, and unknown members of every kind, skipped.
      {R"({"\u0069tems":[{"i\u0064":1,"bl\u006fb":"A\u0041=\u003d"}]})", {{1, {0x00}}}},
      {R"({"items":[{"id":0,"x":{"y":["\ud83d\ude00\n",1e5,-0.5E-3,true,false,null,{}]},"blob":""}],)"
       R"("x":[[],{"items":7}]})",
       {{0, {}}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const auto r = read_every_way(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().display();
    EXPECT_EQ(*r, c.items) << c.json;
  }
}

// The table asks only that each answer is refused; read_every_way adds that the error text does
// not depend on how the bytes were cut. The string with \xff or a raw control is written without
// R"()" because the compiler has to turn those escapes into bytes.
TEST(MailboxBodies, FetchAnswersThatFail) {
  for (const char* json : {
           R"({"items":[{"id":-1,"blob":"AAE="}]})",                // negative id
           R"({"items":[{"id":1.5,"blob":"AAE="}]})",               // fractional id
           R"({"items":[{"id":1e2,"blob":"AAE="}]})",               // not an integer literal
           R"({"items":[{"id":18446744073709551616,"blob":""}]})",  // beyond 64 bits
           R"({"items":[{"id":7}]})",                               // no blob
           R"({"items":[{"blob":"AAE="}]})",                        // no id
           R"({"items":[{"id":7,"blob":"AAE"}]})",                  // padding missing
           R"({"items":[{"id":7,"blob":"AAF="}]})",                 // spare bits set
           R"({"items":[{"id":7,"blob":"AAE=="}]})",                // too much padding
           R"({"items":[{"id":7,"blob":"A AE="}]})",                // outside the alphabet
           R"({"items":[{"id":7,"blob":7}]})",                      // blob of another type
           R"({"items":[{"id":7,"id":8,"blob":""}]})",              // id twice
           R"({"items":[],"items":[]})",                            // items twice
           R"({"items":{}})",                                       // items not an array
           R"({"item":[]})",                                        // no items
           R"({"items":[]} x)",                                     // something after the brace
           R"({"items":[[7]]})",                                    // short item array
           R"([[],[]])",                                            // answer array of two
           R"("items")",                                            // not an object
           "{\"items\":[{\"id\":1,\"blob\":\"\xff\"}]}",            // not UTF-8
           "{\"items\":[],\"x\":\"\xed\xa0\x80\"}",                 // a surrogate in UTF-8
           R"({"items":[],"x":"\ud83d"})",                          // a lone high surrogate
           R"({"items":[],"x":"\udc00\ud83d"})",                    // a lone low surrogate
           R"({"items":[],"x":"\x"})",                              // an unknown escape
           "{\"items\":[],\"x\":\"a\x01\"}",                        // a raw control
           R"({"items":[],"x":01})",                                // a leading zero
           R"({"items":[],"x":1.})",                                // a fraction without digits
           R"({"items":[],"x":tru})",                               // half a literal
           R"({"items":[],})",                                      // a trailing comma
           R"({"items":[{"id":1,"blob":""},]})",                    // the same in the items
           R"({"items":[],"x":[1,2}})",                             // brackets that do not match
           R"({"items":[])",                                        // no end
           R"({"items":[{"i\u0064":1,"id":2,"blob":""}]})",         // id twice, once escaped
           R"({"items":[{"id":1,"blob":"","blob":""}]})",           // blob twice
           R"({"items":[{"id":"1","blob":""}]})",                   // id as a string
           R"({"items":[{"id":-0,"blob":""}]})",                    // negative zero
           R"({"items":[[1,"AA==",3]]})",                           // long item array
           R"({"items":[7]})",                                      // an item of another type
           R"([{"items":[]}])",                                     // answer array of an object
           "",
       }) {
    EXPECT_FALSE(read_every_way(json).ok()) << json;
  }
  // A later item that does not decode fails the whole answer.
  EXPECT_EQ(
      read_every_way(R"({"items":[{"id":1,"blob":"AA=="},{"id":2,"blob":"*"}]})").error().display(),
      "invalid base64 in an item's \"blob\"");
  // Nesting has a bound, even inside members that are not read: 128 containers in all.
  const auto nested = [](int n) {
    // The object itself counts as one container, so n arrays inside it make n + 1: 127 reaches the
    // bound of 128 exactly and 128 passes it. This calls read_items directly, since splitting the
    // 100000 case at every place would mean hundreds of thousands of reads of a 200 kB text.
    return read_items("{\"x\":" + std::string(n, '[') + std::string(n, ']') + ",\"items\":[]}");
  };
  EXPECT_TRUE(nested(127).ok());
  EXPECT_EQ(nested(128).error().display(), "invalid mailbox answer: nested too deeply");
  EXPECT_FALSE(nested(100000).ok());
}

TEST(MailboxCheck, PassesSuccessAndNamesTheRest) {
  // Success is decided by the status alone, from 200 to 299. The body of a good answer is not
  // looked at here, and both an odd code such as 299 and an empty body pass.
  http::Answer ok{204, bytes_of("ignored")};
  EXPECT_TRUE(Mailbox::check(ok).ok());
  EXPECT_TRUE(Mailbox::check(http::Answer{299, {}}).ok());
  // "failure" is the transport's own error, set when the answer broke off after its status line.
  // In that case the expected text keeps the status but shows neither the partial body nor the
  // transport error, as the 503 row has it.
  struct Case {
    int status;
    std::string body;
    std::string failure;
    std::string text;
  };
  // Invalid UTF-8 is replaced by U+FFFD: the cut-off pair e2 82 gives one, the surrogate ed a0 80
  // gives three. The length bound counts bytes after replacement: 298 letters and one ff are 299
  // bytes in the body but 298 + 3 = 301 in the text, so the mark goes and "…" follows. Likewise
  // 299 letters and a three-byte euro sign are cut back to 299. A control becomes one blank per
  // character, so c2 85 gives one blank and \r\n two.
  for (const Case& c : std::vector<Case>{
           {410, "gone for good", "", "mailbox: 410 Gone gone for good"},
           {404, "", "", "mailbox: 404 Not Found "},
           {302, "x", "", "mailbox: 302 Found x"},
           {199, "", "", "mailbox: 199 <unknown status code> "},
           {599,
            "a\xff"
            "b\xe2\x82"
            "c\xed\xa0\x80",
            "",
            "mailbox: 599 <unknown status code> "
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {500, "\xe2\x82\xac\xf0\x9f\x98\x80", "",
            "mailbox: 500 Internal Server Error "
            "\xe2\x82\xac\xf0\x9f\x98\x80"},
           {503, "partial", "Timeout was reached", "mailbox: 503 Service Unavailable "},
           // Controls and bidirectional controls become blanks.
           {400, "line\r\nnext\tx\x1b[31m\x7f\xc2\x85!", "",
            "mailbox: 400 Bad Request line  next x [31m  !"},
           {400,
            "abc\xe2\x80\xae"
            "dcba\xe2\x81\xa6"
            "x\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f"
            "end",
            "", "mailbox: 400 Bad Request abc dcba x   end"},
           // At most kErrorText bytes, never half a character, "…" when the body goes on.
           {500, std::string(300, 'a'), "",
            "mailbox: 500 Internal Server Error " + std::string(300, 'a')},
           {500, std::string(301, 'a'), "",
            "mailbox: 500 Internal Server Error " + std::string(300, 'a') + "\u2026"},
           {500, std::string(299, 'a') + "\u20ac", "",
            "mailbox: 500 Internal Server Error " + std::string(299, 'a') + "\u2026"},
           {500, std::string(298, 'a') + "\xff", "",
            "mailbox: 500 Internal Server Error " + std::string(298, 'a') + "\u2026"},
       }) {
    const auto r = Mailbox::check(http::Answer{c.status, bytes_of(c.body), c.failure});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.text);
    // The number stays available beside the text, so callers can tell a 404 from a 410 without
    // parsing the message.
    EXPECT_EQ(r.error().status(), c.status);
  }
}

// Trailing slashes go first, then a leading lower-case "http" becomes "ws" and the rest stays,
// which turns "https" into "wss" without a case of its own. The short inputs are edge cases of
// that rule: "http" gives "ws", "htt" is too short to match, and "///" leaves nothing.
TEST(MailboxAddress, WakeUrlTurnsHttpIntoWs) {
  const inbox::InboxKey key = inbox_key();
  const std::string pk = text::hex(key.public_key());
  struct Case {
    const char* base;
    const char* socket;
  };
  for (const Case& c : {Case{"https://mb.example/", "wss://mb.example"},
                        Case{"http://mb.example//", "ws://mb.example"},
                        Case{"https://mb.example/base", "wss://mb.example/base"},
                        Case{"HTTPS://mb.example", "HTTPS://mb.example"}, Case{"http", "ws"},
                        Case{"htt", "htt"}, Case{"///", ""}}) {
    // The time after "&ts=" depends on the clock, so the comparison stops there and the signature
    // is located by its own marker.
    const std::string url = Mailbox(c.base).wake_url(key);
    const std::string prefix = std::string(c.socket) + "/v1/wake?public=" + pk + "&ts=";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix) << c.base;
    const std::size_t sig = url.find("&sig=");
    ASSERT_NE(sig, std::string::npos);
    // The 5 is the length of "&sig=". What remains must be 128 hex digits, the 64 bytes of an
    // Ed25519 signature, which also shows that no parameter follows it.
    EXPECT_EQ(url.size() - sig - 5, 128u);
  }
  EXPECT_EQ(Mailbox("https://a.example///").base(), "https://a.example");
}

// ---- requests on the wire -----------------------------------------------------------------

class MailboxWire : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the record of requests starts empty and a
  // scripted answer does not carry over to the next test.
  Endpoint server;
};

// Sends one envelope with bytes that are not text and one that is empty. Both must arrive
// unchanged, with an exact length and a proof of work over the target name and the body; the empty
// one needs its proof too.
TEST_F(MailboxWire, PutSendsTheRawEnvelopeWithItsProofOfWork) {
  const Name inbox = name_of(0x11);
  const Bytes envelope{0x00, 0xff, 0x10, 0x20};
  server.answer([](const Seen&) { return Reply{201, "Created", {}, "stored"}; });
  // Trailing slashes of the base and a path of its own.
  ASSERT_TRUE(client_of(server, server.base() + "/").put(inbox, envelope).ok());
  // A path in the base is kept and only the slashes at its end are dropped, so "/mb//" leads to
  // "/mb/v1/d/..." with no doubled slash.
  ASSERT_TRUE(client_of(server, server.base() + "/mb//").put(inbox, {}).ok());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/d/" + text::hex(inbox));
  EXPECT_EQ(seen[0].body, std::string(envelope.begin(), envelope.end()));
  EXPECT_EQ(seen[0].header("content-length"), "4");
  EXPECT_EQ(seen[0].header("content-type"), "<absent>");
  EXPECT_EQ(seen[0].header("expect"), "<absent>");
  EXPECT_TRUE(pow_holds(seen[0].header("x-pow"), inbox, seen[0].body));
  EXPECT_EQ(seen[1].target, "/mb/v1/d/" + text::hex(inbox));
  EXPECT_EQ(seen[1].header("content-length"), "0");
  EXPECT_TRUE(pow_holds(seen[1].header("x-pow"), inbox, ""));
}

TEST_F(MailboxWire, FetchSignsAndReadsTheItems) {
  server.answer([](const Seen&) {
    return Reply{200, "OK", {}, R"({"items":[{"id":7,"blob":"AAE="},{"id":9,"blob":""}]})"};
  });
  const inbox::InboxKey key = inbox_key();
  // The clock is read before the request and again afterwards, so the signed time can be checked
  // against a range. Comparing with a single reading would fail whenever a second passes in
  // between.
  const std::uint64_t before = clock::now_unix();
  const auto items = client_of(server).fetch(key);
  ASSERT_TRUE(items.ok()) << items.error().display();
  EXPECT_EQ(items->items, (std::vector<Item>{{7, {0x00, 0x01}}, {9, {}}}));
  // A short answer that was read to its end leaves nothing to ask for, so the fetch must not be
  // marked as full.
  EXPECT_FALSE(items->full);
  const Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/fetch");
  EXPECT_EQ(seen.header("content-type"), "application/json; charset=utf-8");
  // ordered_json keeps the members as they were sent. The plain json type sorts them by name,
  // giving public, sig, ts, and the comparison with dump(2) below would then fail on a correct
  // body.
  const auto body = nlohmann::ordered_json::parse(seen.body);
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body["public"], text::hex(key.public_key()));
  EXPECT_GE(body["ts"].get<std::uint64_t>(), before);
  EXPECT_LE(body["ts"].get<std::uint64_t>(), clock::now_unix());
  // A fetch has no ids, so the signed message ends after the time.
  EXPECT_TRUE(signature_holds(seen, {}));
  EXPECT_EQ(seen.body, body.dump(2));  // the pretty layout, byte for byte
}

TEST_F(MailboxWire, AckSignsTheIdsInOrderAndSkipsAnEmptyList) {
  const inbox::InboxKey key = inbox_key();
  // With nothing to acknowledge, the call succeeds without a request, as the empty record on the
  // next line shows.
  ASSERT_TRUE(client_of(server).ack(key, {}).ok());
  EXPECT_TRUE(server.seen().empty());
  // The ids are unsorted on purpose of the check: a client that sorted them would be caught. The
  // third needs more than 32 bits, so a narrowing would show as well.
  const std::vector<std::uint64_t> ids{9, 3, 1ull << 40};
  server.answer([](const Seen&) { return Reply{200, "OK", {}, "not json, not read"}; });
  ASSERT_TRUE(client_of(server).ack(key, ids).ok());
  const Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/ack");
  EXPECT_EQ(seen.header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(seen.body.find("\"ids\": [\n    9,\n    3,\n    1099511627776\n  ]\n}"),
            std::string::npos);
  EXPECT_TRUE(signature_holds(seen, ids));
  // The counter-check: the same request must fail with two ids swapped, otherwise signature_holds
  // would be accepting messages it should not.
  const std::vector<std::uint64_t> reordered{3, 9, 1ull << 40};
  EXPECT_FALSE(signature_holds(seen, reordered));
}

// The proof is recomputed over the received body, so the client has to send exactly the bytes it
// did the work for; writing the JSON a second time with another layout would break it.
TEST_F(MailboxWire, PublishPutsTheJsonItsProofOfWorkCovers) {
  const Name directory = name_of(0x22), write = name_of(0x33);
  const std::vector<Bytes> one_time{{1, 2, 3}};
  const Bytes fallback{9};
  ASSERT_TRUE(client_of(server).publish(directory, write, ByteView(fallback), one_time).ok());
  const Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/v1/dir/" + text::hex(directory));
  EXPECT_EQ(seen.body, (Publish{write, ByteView(fallback), one_time}.json()));
  EXPECT_TRUE(pow_holds(seen.header("x-pow"), directory, seen.body));
  // "x-pow" first, then the content type.
  std::vector<std::string> order;
  // Other headers are passed over, because only the relative order of these two is being tested.
  for (const auto& [n, v] : seen.headers)
    if (n == "x-pow" || n == "content-type") order.push_back(n + ": " + v);
  EXPECT_EQ(order, (std::vector<std::string>{"x-pow: " + seen.header("x-pow"),
                                             "content-type: application/json"}));
}

TEST_F(MailboxWire, ChunksAndBundlesRoundTrip) {
  const Name file = name_of(0x44), directory = name_of(0x55);
  // The handler refers to the test's local names, so requests must end before the test body does.
  // The branches run from specific to general: the two known targets, then 404 for other reads,
  // then success for writes.
  server.answer([&](const Seen& s) {
    if (s.method == "GET" && s.target == "/v1/f/" + text::hex(file) + "/18446744073709551615")
      return Reply{200, "OK", {}, "chunk bytes"};
    if (s.method == "GET" && s.target == "/v1/dir/" + text::hex(directory))
      return Reply{200, "OK", {}, "bundle"};
    if (s.method == "GET") return Reply{404, "Not Found", {}, "no such thing"};
    return Reply{200, "OK", {}, {}};
  });
  const Mailbox mailbox = client_of(server);
  ASSERT_TRUE(mailbox.put_chunk(file, 3, bytes_of("sealed")).ok());
  // Chunk numbers use the whole unsigned 64-bit range; this one must appear in the target with all
  // its digits and no minus sign.
  EXPECT_EQ(error_of(mailbox.get_chunk(file, 18446744073709551615u)), "<ok>");
  EXPECT_EQ(*mailbox.get_chunk(file, 18446744073709551615u).value(), bytes_of("chunk bytes"));
  // For chunks and bundles a 404 is an answer and not an error: the result is ok and holds an
  // empty optional. Hence the two steps, value() for the result and has_value() for the content.
  EXPECT_FALSE(mailbox.get_chunk(file, 4).value().has_value());
  EXPECT_EQ(*mailbox.get_bundle(directory).value(), bytes_of("bundle"));
  EXPECT_FALSE(mailbox.get_bundle(name_of(0x66)).value().has_value());
  ASSERT_TRUE(mailbox.delete_file(file).ok());
  const auto seen = server.seen();
  EXPECT_EQ(seen[0].target, "/v1/f/" + text::hex(file) + "/3");
  EXPECT_TRUE(pow_holds(seen[0].header("x-pow"), file, "sealed"));
  EXPECT_EQ(seen.back().method, "DELETE");
  EXPECT_EQ(seen.back().target, "/v1/f/" + text::hex(file));
  EXPECT_EQ(seen.back().body, "");
}

TEST_F(MailboxWire, StatusErrorsCarryStatusAndBody) {
  server.answer([](const Seen& s) {
    if (s.method == "PUT") return Reply{429, "Slow Down", {}, "too many\xff"};
    if (s.target.starts_with("/v1/dir/")) return Reply{410, "Gone", {}, "bundle withdrawn"};
    return Reply{404, "Not Found", {}, "no inbox"};
  });
  // The last two calls show where the rule for 404 ends: a fetch or a deletion reports it as an
  // error, and a bundle read does so for other statuses such as 410.
  const Mailbox mailbox = client_of(server);
  // The standard reason phrase, not the server's; invalid UTF-8 replaced.
  EXPECT_EQ(error_of(mailbox.put(name_of(1), {})),
            "mailbox: 429 Too Many Requests too many\xEF\xBF\xBD");
  EXPECT_EQ(error_of(mailbox.get_bundle(name_of(1))), "mailbox: 410 Gone bundle withdrawn");
  EXPECT_EQ(error_of(mailbox.fetch(inbox_key())), "mailbox: 404 Not Found no inbox");
  EXPECT_EQ(error_of(mailbox.delete_file(name_of(1))), "mailbox: 404 Not Found no inbox");
}

// The redirect points back at the same endpoint, so following it would show up as a second
// recorded request. Instead the 302 reaches the caller as an ordinary refusal.
TEST_F(MailboxWire, RedirectsAreNotFollowed) {
  server.answer([&](const Seen&) {
    return Reply{302, "Found", {"Location: " + server.base() + "/elsewhere"}, "moved"};
  });
  EXPECT_EQ(error_of(client_of(server).get_bundle(name_of(1))), "mailbox: 302 Found moved");
  EXPECT_EQ(server.seen().size(), 1u);
}

// Bodies must be shorter than their limit, with a Content-Length and without one.
TEST_F(MailboxWire, AnswerSizeLimits) {
  // The handler runs while the test's own thread waits inside a request, so the values the two
  // share are atomic. Each is set before the request that is meant to see it.
  std::atomic<std::size_t> size{0};
  std::atomic<bool> chunked{false};
  std::atomic<int> status{200};
  server.answer([&](const Seen&) {
    Reply r{status, "Whatever", {}, std::string(size, ' '), chunked};
    // The JSON replaces 12 blanks with 12 characters, so the length stays as set. Blanks after the
    // closing brace are valid JSON, which lets one body serve as a fetch answer and as opaque
    // bytes for the other calls.
    if (size > 1000) r.body.replace(0, 12, R"({"items":[]})");
    return r;
  });
  const Mailbox mailbox = client_of(server);
  const Name n = name_of(7);
  const std::string too_long = "Maximum file size exceeded";
  struct Case {
    std::size_t size;
    std::function<std::string()> run;
    std::string error;
  };
  const auto bundle = [&] { return error_of(mailbox.get_bundle(n)); };
  const auto chunk = [&] { return error_of(mailbox.get_chunk(n, 0)); };
  const auto put = [&] { return error_of(mailbox.put(n, {})); };
  const auto fetch = [&] {
    const auto r = mailbox.fetch(inbox_key());
    return r.ok() ? "<ok>" : r.error().display().substr(0, too_long.size());
  };
  // clang-format off
  const std::vector<Case> cases{
      {65'535, bundle, "<ok>"},
      {65'536, bundle, too_long},
      {262'160, chunk, "<ok>"},
      {262'161, chunk, too_long},
      {10'485'759, fetch, "<ok>"},
      // A fetch reads the first part of a longer answer (the items it holds whole).
      {10'485'760, fetch, "<ok>"},
      {10'485'760, put, "<ok>"},  // an upload's answer is not read
  };
  // clang-format on
  for (const bool c : {false, true}) {
    // With a length the client can know the size in advance; a chunked body reveals it only as it
    // arrives. Both ways must draw the line at the same byte: for a bundle 65,535 passes and
    // 65,536 does not.
    chunked = c;
    for (const Case& k : cases) {
      size = k.size;
      EXPECT_EQ(k.run(), k.error) << k.size << (c ? " chunked" : " with length");
    }
  }
  // A refusal's text is the start of its body, whatever the body's length.
  status = 500;
  // This is far beyond what a bundle may carry, yet the caller must see the refusal and not the
  // size error. The text shows the 12 bytes of JSON and kErrorText - 12 blanks, then the mark for
  // a body that goes on.
  size = 10'485'760;
  for (const bool c : {false, true}) {
    chunked = c;
    EXPECT_EQ(bundle(), "mailbox: 500 Internal Server Error {\"items\":[]}" +
                            std::string(kErrorText - 12, ' ') + "\u2026")
        << c;
  }
}

TEST_F(MailboxWire, TimeLimitEndsARequest) {
  server.answer([](const Seen&) { return Reply{200, "OK", {}, {}, false, 800ms}; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(client_of(server, server.base(), 200ms).put(name_of(1), {})),
            "Timeout was reached");
  // The endpoint holds its answer for 800 ms, so finishing earlier proves that the client's 200 ms
  // limit ended the request and not the server's reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
}

TEST_F(MailboxWire, CopiesShareTheAgentAcrossThreads) {
  server.answer([](const Seen&) {
    return Reply{200, "OK", {}, R"({"items":[{"id":1,"blob":"AA=="}]})"};
  });
  const Mailbox mailbox = client_of(server);
  // The threads only count successes, and the assertion is made once on the main thread: 6 threads
  // with 5 fetches each must give 30. Each lambda owns its copy of the mailbox, while the counter
  // is shared by reference and so must outlive the joins.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([copy = mailbox, &good] {
      for (int i = 0; i < 5; ++i)
        if (copy.fetch(inbox_key()).ok()) ++good;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 30);
}

TEST_F(MailboxWire, EnvironmentChangesNothing) {
  // Proxies named in the environment are not used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The client is built and used while the variables are set, so reading them at either moment
  // would send the request to port 9, where no proxy is expected, and fail it. The result is
  // judged after they are removed again.
  const auto r = client_of(server).put(name_of(1), {});
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(r.ok()) << r.error().display();
  // No TLS secrets in the key log that SSLKEYLOGFILE names.
  std::error_code ec;
  // A missing file counts as zero bytes, as does one that was created but left empty. The size
  // covers whatever this process has done so far, including the request just made.
  EXPECT_EQ(std::filesystem::exists(kKeyLog, ec) ? std::filesystem::file_size(kKeyLog) : 0u, 0u);
  std::filesystem::remove(kKeyLog, ec);
}

// ---- refusals -----------------------------------------------------------------------------

TEST(MailboxTls, ClassicalOnlyServerIsRefused) {
  Endpoint classical(EndpointOptions{.hybrid = false});
  EXPECT_EQ(error_of(client_of(classical).put(name_of(1), {})), "SSL connect error");
  // The refusal comes during the handshake, so the endpoint must not have recorded a request.
  EXPECT_TRUE(classical.seen().empty());
}

TEST(MailboxTls, UntrustedCertificateIsRefused) {
  Endpoint server;
  // The second endpoint only lends its CA. The address is right and the server is running, so
  // trust is the one thing that can fail here.
  Endpoint other;
  // Another CA, and the built-in public roots, both refuse the test certificate.
  EXPECT_EQ(error_of(client_of(other, server.base()).put(name_of(1), {})),
            "SSL peer certificate or SSH remote key was not OK");
  EXPECT_EQ(error_of(Mailbox(server.base()).put(name_of(1), {})),
            "SSL peer certificate or SSH remote key was not OK");
  EXPECT_TRUE(server.seen().empty());
}

TEST(MailboxTls, UnusableAddressesFail) {
  struct Case {
    const char* base;
    const char* error;
  };
  const char* https = "the mailbox address must start with https://";
  for (const Case& c : {Case{"127.0.0.1:1", https}, Case{"", https},
                        Case{"https://exa mple.com", "URL using bad/illegal format or missing URL"},
                        Case{"ftp://127.0.0.1:1", https}, Case{"file:///etc", https},
                        Case{"http://127.0.0.1:1", https}, Case{"https:/127.0.0.1:1", https},
                        Case{"https://127.0.0.1:1", "Couldn't connect to server"},
                        Case{"HTTPS://127.0.0.1:1", "Couldn't connect to server"}}) {
    EXPECT_EQ(error_of(Mailbox(c.base).get_bundle(name_of(1))), c.error) << c.base;
  }
}

// ---- against the test mailbox server, which checks signatures and proofs of work itself ------

class MailboxServer : public ::testing::Test {
 protected:
  // The server has to be running before client() is called, since that asks it for its address and
  // CA.
  void SetUp() override { server.start(); }
  Mailbox client(std::chrono::milliseconds limit = 10s) const {
    // The added slash is one the client must strip, so these tests also cover a base address that
    // ends in one.
    return Mailbox(server.base_url() + "/", http::AgentSettings{server.ca_pem(), limit});
  }
  test::mailbox::Server server;
};

TEST_F(MailboxServer, EnvelopesGoInFetchedAndAcknowledged) {
  const inbox::InboxKey key = inbox_key();
  // The sender addresses the inbox by an id derived from the public key, and the fetch signs with
  // the same key; that is what makes both ends meet in one inbox.
  const inbox::InboxId inbox = inbox::inbox_id(key.public_key());
  const Mailbox mailbox = client();
  ASSERT_EQ(error_of(mailbox.put(inbox, bytes_of("first"))), "<ok>");
  ASSERT_EQ(error_of(mailbox.put(inbox, bytes_of("second"))), "<ok>");
  const auto fetched = mailbox.fetch(key);
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  const std::vector<Item>& items = fetched->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].blob, bytes_of("first"));
  EXPECT_EQ(items[1].blob, bytes_of("second"));
  // Only the first envelope is acknowledged. Fetching alone removes nothing, so the second must
  // come back with the same id and blob, and the first must be gone.
  const std::vector<std::uint64_t> first{items[0].id};
  ASSERT_EQ(error_of(mailbox.ack(key, first)), "<ok>");
  const auto rest = mailbox.fetch(key);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0], items[1]);
  EXPECT_EQ(server.requests(test::mailbox::Route::Ack), 1u);
}

TEST_F(MailboxServer, DirectoryPublishedAndRead) {
  const Name directory = name_of(0x21), write = name_of(0x31);
  const Mailbox mailbox = client();
  EXPECT_FALSE(mailbox.get_bundle(directory).value().has_value());
  const std::vector<Bytes> one_time{bytes_of("one-time")};
  const Bytes fallback = bytes_of("fallback");
  ASSERT_EQ(error_of(mailbox.publish(directory, write, ByteView(fallback), one_time)), "<ok>");
  // The order of these two reads matters: the first uses up the single one-time bundle, and only
  // then does the server hand out the fallback.
  EXPECT_EQ(mailbox.get_bundle(directory).value(), bytes_of("one-time"));
  EXPECT_EQ(mailbox.get_bundle(directory).value(), fallback);
  // Another write key does not own the directory.
  EXPECT_EQ(error_of(mailbox.publish(directory, name_of(0x32), std::nullopt, {})).substr(0, 18),
            "mailbox: 403 Forbi");
}

TEST_F(MailboxServer, ChunksStoredReadAndDeleted) {
  const Name file = name_of(0x41);
  // This is the longest chunk the client accepts, so the test covers the edge from both sides: it
  // is read back whole here and refused further down with one byte more.
  const Bytes full(262'160, 0x5a);
  const Mailbox mailbox = client();
  ASSERT_EQ(error_of(mailbox.put_chunk(file, 0, full)), "<ok>");
  ASSERT_EQ(error_of(mailbox.put_chunk(file, 1, bytes_of("tail"))), "<ok>");
  EXPECT_EQ(server.chunk(file, 1), bytes_of("tail"));
  EXPECT_EQ(mailbox.get_chunk(file, 0).value(), full);
  EXPECT_FALSE(mailbox.get_chunk(file, 2).value().has_value());
  // A chunk one byte longer than a sealed chunk can be is refused.
  server.set_chunk_fault(file, 0, test::mailbox::ChunkFault::OneByteMore);
  EXPECT_EQ(error_of(mailbox.get_chunk(file, 0)), "Maximum file size exceeded");
  // The fault is lifted first, so that the reads after the deletion show the server's real state.
  // Chunk 1 is then missing although only the file was named: a deletion takes all its chunks.
  server.clear_faults();
  ASSERT_EQ(error_of(mailbox.delete_file(file)), "<ok>");
  EXPECT_FALSE(mailbox.get_chunk(file, 1).value().has_value());
}

TEST_F(MailboxServer, FaultsReachTheCaller) {
  using test::mailbox::Fault;
  using test::mailbox::Route;
  // Only the delayed answer meets the short limit: a slow machine (or a sanitizer build) may
  // take longer than that for a whole request. Each case opens its own connection: libcurl
  // sends a request again by itself when a reused connection closes without an answer.
  server.set_fault(Route::Put, Fault{0ms, 503, "try later"});
  EXPECT_EQ(error_of(client().put(name_of(1), {})), "mailbox: 503 Service Unavailable try later");
  // Only a delay is set, so the server would answer normally after a second; the 300 ms limit
  // makes the client give up first.
  server.set_fault(Route::Fetch, Fault{1000ms});
  EXPECT_EQ(error_of(client(300ms).fetch(inbox_key())), "Timeout was reached");
  server.set_fault(Route::Fetch, Fault{.times = 1, .hang_up = true});
  const Mailbox mailbox = client();
  const auto hung_up = mailbox.fetch(inbox_key());
  ASSERT_FALSE(hung_up.ok());
  // Status 0 marks an error without an HTTP answer, which sets a broken connection apart from a
  // refusal by the server.
  EXPECT_EQ(hung_up.error().status(), 0);
  EXPECT_EQ(hung_up.error().display(), "Server returned nothing (no headers, no data)");
  // The same mailbox is used again after the lost connection, so this also shows that one failure
  // does not leave its transport unusable.
  server.clear_faults();
  EXPECT_EQ(error_of(mailbox.fetch(inbox_key())), "<ok>");
}

TEST_F(MailboxServer, WakeAddressIsSignedForTheServer) {
  const std::string url = client().wake_url(inbox_key());
  // The port is the server's own, known only at run time. The prefix also shows that the slash
  // added by client() does not double the one before "v1".
  const std::string prefix =
      "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/wake?public=";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace qm::mailbox
