/*
 * Runs a real mailbox server on the loopback address and checks each route through TLS
 * connections, comparing status codes and bodies with the server's stored state. The fixture
 * starts a server on a frozen clock, then builds a client from its port and CA, so the server has
 * to be running first. Uploads take a proof of work over the target name and the exact body;
 * fetches, acknowledgements and wake sockets take a signature over a label, a time and any ids.
 * Tests that need other options or a moving clock put their own server and client in place.
 */
#include "tests/mailbox/server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/inbox.hpp"
#include "net/pqtls.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/support/tls_certs.hpp"

namespace qm::test::mailbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The status stays 0 unless a whole response was read, so it also covers a failed write and a
// connection closed before the answer.
struct Reply {
  unsigned status = 0;
  std::string body;
};

// A plain HTTPS client: one connection per request, trusting only the server's CA.
class Client {
 public:
  // Copies the port and takes the CA here, so the server must already be started. A client
  // outlives a restart of its server only while both stay the same. With `hybrid` false it offers
  // just X25519 and P-256, and shares no group with a server that insists on the hybrid one.
  Client(const Server& server, bool hybrid = true) : port_(server.port()) {
    pqtls::load();
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = tls_->native_handle();
    // A failed setup is remembered instead of thrown; each request then returns status 0 without
    // connecting.
    ok_ = (hybrid ? pqtls::restrict_to_hybrid(ctx)
                  : SSL_CTX_set1_groups_list(ctx, "X25519:P-256") == 1) &&
          trust_only(ctx, server.ca_pem());
  }

  // Status 0 when the connection or handshake fails.
  Reply request(http::verb method, const std::string& target, const std::string& body = {},
                const std::map<std::string, std::string>& headers = {}) {
    Reply reply;
    if (!ok_) return reply;
    beast::ssl_stream<beast::tcp_stream> stream(io_, *tls_);
    beast::error_code ec;
    // Must come before the handshake, because the name is compared while the certificate is being
    // verified.
    SSL_set1_host(stream.native_handle(), "127.0.0.1");
    beast::get_lowest_layer(stream).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return reply;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return reply;
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) return reply;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 16 MiB (16,777,216 bytes). Beast's default of 8 MiB for responses is below the server's
    // default answer limit of 10 MiB, so a full fetch answer would fail to parse.
    parser.body_limit(1 << 24);
    http::read(stream, buffer, parser, ec);
    if (ec) return reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    // The reply is already complete, so an error while closing TLS does not change the result.
    stream.shutdown(ec);
    return reply;
  }

  // `more` carries extra headers such as the content type a directory needs. The proof is written
  // last and replaces an "x-pow" given there.
  Reply put(const std::string& target, const std::string& body, const std::string& pow,
            const std::map<std::string, std::string>& more = {}) {
    auto headers = more;
    headers["x-pow"] = pow;
    return request(http::verb::put, target, body, headers);
  }

  // Sends a charset parameter too, so the server must accept more than the bare media type. The
  // same body without a content type is answered with 400.
  Reply post_json(const std::string& target, const std::string& body) {
    return request(http::verb::post, target, body,
                   {{"content-type", "application/json; charset=utf-8"}});
  }

  // Lets the wake test open its own stream with this client's trust and group settings. Only
  // asynchronous operations need the io_context to be run; the blocking calls in request() do not.
  asio::ssl::context& tls() { return *tls_; }
  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tls_;
  bool ok_ = false;
};

// Built from the range and not from a C string, so zero bytes inside an envelope survive the
// comparison.
std::string as_text(ByteView b) {
  return std::string(b.begin(), b.end());
}

// All 32 bytes get the same value, so different fills give different names: name_of(7) is "07" 32
// times in hex.
Name name_of(std::uint8_t fill) {
  Name n;
  n.fill(fill);
  return n;
}

// The "x-pow" value for an upload, from the client's own proof of work.
std::string solve(const Name& target, const std::string& body, unsigned difficulty = 16) {
  // The proof is bound to both target and body, so changing either calls for a new one. The
  // default of 16 equals Options::pow_difficulty; a server with a higher setting needs it passed
  // in.
  return text::hex(qm::inbox::proof_of_work(target, as_bytes(body), difficulty));
}

// An inbox signing key, signing as the client does.
struct InboxSigner {
  // Seeded at random for each signer, so two signers in one test have separate inboxes.
  qm::inbox::InboxKey key = qm::inbox::InboxKey::fixed(rng::random_array<32>());
  const qm::inbox::PublicKey& pub() const { return key.public_key(); }

  Name inbox() const { return qm::inbox::inbox_id(pub()); }

  // The label is a parameter so that a test can sign for one purpose and present the signature for
  // another.
  std::string sig(std::string_view label, std::uint64_t ts,
                  const std::vector<std::uint64_t>& ids = {}) const {
    return text::hex(key.sign(as_bytes(label), ts, ids).signature);
  }

  // The JSON body of a fetch (no ids) or an acknowledgement, signed over `signed_ids`.
  std::string auth(std::uint64_t ts, std::optional<std::vector<std::uint64_t>> ids = {},
                   std::optional<std::vector<std::uint64_t>> signed_ids = {}) const {
    // Keeps members in insertion order: public, ts, sig, then ids.
    nlohmann::ordered_json j;
    j["public"] = text::hex(pub());
    j["ts"] = ts;
    // Signs `signed_ids` if given, else `ids`, else an empty list. auth(t, {5}) sends and signs 5,
    // while auth(t, {5}, {6}) sends 5 under a signature for 6. Acknowledgements use the fetch
    // label as well; the signed ids tell them apart.
    j["sig"] = sig("Quenmarrow-v2:fetch", ts,
                   signed_ids.value_or(ids.value_or(std::vector<std::uint64_t>{})));
    // An absent list leaves the member out, but an empty one is written as "ids":[], which still
    // has the shape of an acknowledgement.
    if (ids) j["ids"] = *ids;
    return j.dump();
  }

  std::string wake_query(std::uint64_t ts) const { return key.authorize_wake(ts).query(); }
};

// The fixture's clock never moves, so the edges of the time window can be tested to the second.
constexpr std::uint64_t kNow = 1'800'000'000;

class MailboxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pqtls::load());
    Options o;
    o.clock = [] { return kNow; };
    server_ = std::make_unique<Server>(o);
    server_->start();
    client_ = std::make_unique<Client>(*server_);
  }

  std::string inbox_path(const InboxSigner& s) { return "/v1/d/" + text::hex(s.inbox()); }

  // Returns (id, decoded envelope) pairs in the order of the answer. Nothing is removed from the
  // inbox, so calling it again gives the same items until they are acknowledged or age out.
  std::vector<std::pair<std::uint64_t, std::string>> fetch(const InboxSigner& s) {
    Reply r = client_->post_json("/v1/fetch", s.auth(kNow));
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::pair<std::uint64_t, std::string>> out;
    // With exceptions off, bad JSON becomes a discarded value, which is not an object, and the
    // list comes back empty.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("items")) return out;
    for (const auto& item : j["items"]) {
      std::string b64 = item["blob"];
      // Decoded data is never longer than its base64 text, so this buffer suffices; `len` then
      // trims it, for example from 400 to 300 bytes.
      Bytes bin(b64.size());
      std::size_t len = 0;
      sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL);
      bin.resize(len);
      out.emplace_back(item["id"].get<std::uint64_t>(), as_text(bin));
    }
    return out;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(MailboxServerTest, DeliveryFetchAndAcknowledgement) {
  InboxSigner alice;
  // The explicit length keeps the zero byte: 6 + 1 + 8 = 15. Without it the string would end after
  // "second".
  const std::string e1 = "first envelope", e2 = std::string("second\0envelope", 15);
  const Name inbox = alice.inbox();
  EXPECT_EQ(client_->put(inbox_path(alice), e1, solve(inbox, e1)).status, 200u);
  EXPECT_EQ(client_->put(inbox_path(alice), e2, solve(inbox, e2)).status, 200u);
  EXPECT_EQ(server_->inbox(inbox).size(), 2u);

  auto items = fetch(alice);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, e1);
  EXPECT_EQ(items[1].second, e2);
  EXPECT_LT(items[0].first, items[1].first);

  // Another key reads its own, empty inbox.
  EXPECT_TRUE(fetch(InboxSigner{}).empty());

  std::vector<std::uint64_t> ack = {items[0].first};
  EXPECT_EQ(client_->post_json("/v1/ack", alice.auth(kNow, ack)).status, 200u);
  items = fetch(alice);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second, e2);
}

// One answer holds the oldest items that keep it below the limit; the rest come once those are
// acknowledged. Items past their age are forgotten.
TEST_F(MailboxServerTest, FetchAnswersTheOldestThatFitAndForgetsTheAged) {
  // Atomic because the test thread moves the clock while the server, which answers this thread's
  // blocking calls, reads it from another.
  std::atomic<std::uint64_t> now{kNow};
  Options o;
  o.clock = [&now] { return now.load(); };
  o.max_skew = 1'000'000;  // requests stay signed at kNow
  o.answer_limit = 2'000;
  o.max_age = 100;
  // The new server has its own port and CA, so the fixture's client has to be replaced too, after
  // start().
  server_ = std::make_unique<Server>(o);
  server_->start();
  client_ = std::make_unique<Client>(*server_);
  InboxSigner alice;
  // Items of 300 bytes take 418 bytes of the answer ({"id":n,"blob":"<400>"}), so four fit:
  // 10 + 4 * 418 + 3 + 2 = 1687 bytes, and a fifth would make 2110.
  for (char c = 'a'; c < 'k'; ++c) server_->deposit(alice.inbox(), as_bytes(std::string(300, c)));
  // Reads one page, fetches again to measure the raw answer, then acknowledges what it read so
  // that the next call starts at the following item. On an empty inbox it sends an empty id list,
  // which must also be accepted.
  const auto page = [&] {
    std::string letters;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, blob] : fetch(alice)) {
      letters += blob[0];
      ids.push_back(id);
    }
    EXPECT_LT(client_->post_json("/v1/fetch", alice.auth(kNow)).body.size(), 2'000u);
    EXPECT_EQ(client_->post_json("/v1/ack", alice.auth(kNow, ids)).status, 200u);
    return letters;
  };
  EXPECT_EQ(page(), "abcd");
  EXPECT_EQ(page(), "efgh");
  now += 60;
  server_->deposit(alice.inbox(), as_bytes(std::string(300, 'k')));
  now += 41;  // "i" and "j" are 101 s old, "k" 41 s
  // "i" and "j" were never acknowledged, so only their age can have removed them.
  EXPECT_EQ(page(), "k");
  EXPECT_EQ(page(), "");
  EXPECT_TRUE(server_->inbox(alice.inbox()).empty());
  server_.reset();  // before the clock it reads goes
}

TEST_F(MailboxServerTest, UploadsWithoutAValidProofOfWorkAreRefused) {
  InboxSigner alice;
  const std::string body = "envelope";
  const std::string good = solve(alice.inbox(), body);
  const std::string other_body = solve(alice.inbox(), "another envelope");
  // A missing or malformed proof gives 400; a well-formed one that does not cover this inbox and
  // body gives 403. An inbox id in upper case does not match the route at all and gives 404.
  struct Case {
    const char* name;
    std::string path, pow;
    unsigned status;
  } cases[] = {
      {"no x-pow", inbox_path(alice), "", 400},
      {"short x-pow", inbox_path(alice), good.substr(1), 400},
      {"upper-case x-pow", inbox_path(alice), "00000000000000AB", 400},
      {"x-pow for another body", inbox_path(alice), other_body, 403},
      {"x-pow for another inbox", "/v1/d/" + text::hex(name_of(7)), good, 403},
      {"upper-case inbox", "/v1/d/" + std::string(64, 'A'), good, 404},
  };
  for (const Case& c : cases) {
    // An empty `pow` stands for no header at all, not for a header with an empty value.
    SCOPED_TRACE(c.name);
    auto headers = c.pow.empty() ? std::map<std::string, std::string>{}
                                 : std::map<std::string, std::string>{{"x-pow", c.pow}};
    EXPECT_EQ(client_->request(http::verb::put, c.path, body, headers).status, c.status);
  }
  EXPECT_TRUE(server_->inbox(alice.inbox()).empty());
  // The path is known but takes only PUT, hence 405 and not 404.
  EXPECT_EQ(client_->request(http::verb::get, inbox_path(alice)).status, 405u);
  // The proof that failed for another inbox passes here, so the refusals came from what each case
  // changed.
  EXPECT_EQ(client_->put(inbox_path(alice), body, good).status, 200u);
}

TEST_F(MailboxServerTest, SignedRequestsAreChecked) {
  InboxSigner alice;
  const std::string e = "envelope";
  ASSERT_EQ(client_->put(inbox_path(alice), e, solve(alice.inbox(), e)).status, 200u);
  const std::uint64_t id = server_->inbox(alice.inbox()).at(0).id;

  std::string forged = alice.auth(kNow);
  // The searched text `"sig":"` is 7 characters long, so the offset lands on the first digit.
  // Swapping 0 and 1 keeps the field valid hex of the right length, so the answer is 401 for the
  // signature and not 400 for the format.
  char& digit = forged[forged.find("\"sig\":\"") + 7];  // the signature's first hex digit
  digit = digit == '0' ? '1' : '0';
  // 401 is for a well-formed request whose signature or time fails, 400 for a body of the wrong
  // shape, such as a fetch with ids or an acknowledgement without them. With the default window of
  // 300 seconds, 301 is the first refused distance.
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    unsigned status;
  } cases[] = {
      {"forged signature", "/v1/fetch", forged, 401},
      {"too old", "/v1/fetch", alice.auth(kNow - 301), 401},
      {"too far ahead", "/v1/fetch", alice.auth(kNow + 301), 401},
      {"fetch with ids", "/v1/fetch", alice.auth(kNow, std::vector<std::uint64_t>{id}), 400},
      {"ack without ids", "/v1/ack", alice.auth(kNow), 400},
      {"ack of ids other than the signed ones", "/v1/ack",
       alice.auth(kNow, std::vector<std::uint64_t>{id}, std::vector<std::uint64_t>{id + 1}), 401},
      {"ack signed as a wake socket", "/v1/ack", "{}", 400},
      {"not json", "/v1/fetch", "public=00", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_->post_json(c.path, c.body).status, c.status);
  }
  // Within the window on both sides, and nothing was removed by the refused acknowledgement.
  EXPECT_EQ(client_->post_json("/v1/fetch", alice.auth(kNow - 300)).status, 200u);
  EXPECT_EQ(client_->post_json("/v1/fetch", alice.auth(kNow + 300)).status, 200u);
  EXPECT_EQ(server_->inbox(alice.inbox()).size(), 1u);
  // The body is correctly signed; only the content type is absent.
  EXPECT_EQ(client_->request(http::verb::post, "/v1/fetch", alice.auth(kNow)).status, 400u);
}

// `write` is the key that owns the directory. Without a fallback that member is left out, while
// `one_time` is present even when empty.
std::string publish_body(const Name& write, std::optional<std::string> fallback,
                         const std::vector<std::string>& one_time) {
  nlohmann::ordered_json j;
  j["write"] = text::hex(write);
  auto b64 = [](const std::string& s) {
    // The encoded length counts the terminating zero that libsodium writes, and pop_back() removes
    // it. "one" needs 5 bytes and ends as the 4 characters "b25l".
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  };
  if (fallback) j["fallback"] = b64(*fallback);
  // Set explicitly so that an empty list is written as [] and not left out.
  j["one_time"] = nlohmann::json::array();
  for (const auto& b : one_time) j["one_time"].push_back(b64(b));
  return j.dump();
}

TEST_F(MailboxServerTest, InviteDirectoryHandsOutOneTimeBundlesThenTheFallback) {
  const Name dir = name_of(0x42), owner = name_of(1), intruder = name_of(2);
  const std::string path = "/v1/dir/" + text::hex(dir);
  const std::map<std::string, std::string> json = {{"content-type", "application/json"}};
  EXPECT_EQ(client_->request(http::verb::get, path).status, 404u);

  std::string body = publish_body(owner, "fallback", {"one", "two"});
  EXPECT_EQ(client_->put(path, body, solve(dir, body), json).status, 200u);
  // One-time bundles go out once each, in the order published. The fallback is not used up, so it
  // answers twice.
  for (const char* expected : {"one", "two", "fallback", "fallback"}) {
    Reply r = client_->request(http::verb::get, path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, expected);
  }

  // The proof of work is valid for this body, so the 403 comes from the write key differing from
  // the first publisher's.
  std::string hijack = publish_body(intruder, "evil", {});
  EXPECT_EQ(client_->put(path, hijack, solve(dir, hijack), json).status, 403u);
  EXPECT_EQ(client_->put(path, body, solve(dir, body)).status, 400u);  // no content type
  std::string bad = "{\"write\":\"" + text::hex(owner) + "\",\"one_time\":[\"a\"]}";
  EXPECT_EQ(client_->put(path, bad, solve(dir, bad), json).status, 400u);  // base64 unpadded

  // Publishing again replaces the fallback: with neither kind of bundle left, the directory
  // answers 404 as if it had never been published.
  std::string none = publish_body(owner, std::nullopt, {});
  EXPECT_EQ(client_->put(path, none, solve(dir, none), json).status, 200u);
  EXPECT_EQ(client_->request(http::verb::get, path).status, 404u);
}

TEST_F(MailboxServerTest, FileChunksAndDeletion) {
  const Name file = name_of(0xf1);
  const std::string base = "/v1/f/" + text::hex(file);
  // 16 * 16384 + 16 = 262,160 bytes is the largest chunk accepted; one byte more gives 413 even
  // with a valid proof.
  const std::string full(16 * 16384 + 16, 'c'), last = "last chunk";
  EXPECT_EQ(client_->put(base + "/0", full, solve(file, full)).status, 200u);
  EXPECT_EQ(client_->put(base + "/1", last, solve(file, last)).status, 200u);
  std::string over = full + "x";
  EXPECT_EQ(client_->put(base + "/2", over, solve(file, over)).status, 413u);
  // An index with a leading zero is not an alias for chunk 1 but an unknown path.
  EXPECT_EQ(client_->put(base + "/01", last, solve(file, last)).status, 404u);

  EXPECT_EQ(client_->request(http::verb::get, base + "/0").body, full);
  EXPECT_EQ(client_->request(http::verb::get, base + "/1").body, last);
  EXPECT_EQ(client_->request(http::verb::get, base + "/2").status, 404u);

  // Chunk faults alter only what GET serves: the length stays the same here while the bytes
  // differ. Setting another fault for the same chunk replaces the earlier one.
  server_->set_chunk_fault(file, 1, ChunkFault::Corrupt);
  Reply corrupt = client_->request(http::verb::get, base + "/1");
  EXPECT_EQ(corrupt.body.size(), last.size());
  EXPECT_NE(corrupt.body, last);
  server_->set_chunk_fault(file, 1, ChunkFault::OneByteMore);
  EXPECT_EQ(client_->request(http::verb::get, base + "/1").body.size(), last.size() + 1);
  server_->set_chunk_fault(file, 0, ChunkFault::Missing);
  EXPECT_EQ(client_->request(http::verb::get, base + "/0").status, 404u);
  server_->clear_faults();
  EXPECT_EQ(client_->request(http::verb::get, base + "/0").status, 200u);

  // Deletion names the file without an index and removes all of its chunks; this request carries
  // no proof of work.
  EXPECT_EQ(client_->request(http::verb::delete_, base).status, 200u);
  EXPECT_EQ(client_->request(http::verb::get, base + "/1").status, 404u);
  EXPECT_FALSE(server_->chunk(file, 0).has_value());
}

TEST_F(MailboxServerTest, FaultsReplaceOrDelayAnswers) {
  InboxSigner alice;
  // The fields are delay, status, body and times. With `times` at 1 the fault is spent on the
  // first fetch and the second is handled normally.
  server_->set_fault(Route::Fetch, {std::chrono::milliseconds(0), 503, "down for a moment", 1});
  Reply down = client_->post_json("/v1/fetch", alice.auth(kNow));
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(down.body, "down for a moment");
  EXPECT_EQ(client_->post_json("/v1/fetch", alice.auth(kNow)).status, 200u);

  // Status 0 means the request is still handled after the delay, so the 404 is the route's own
  // answer for an unpublished directory.
  server_->set_fault(Route::GetBundle, {std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->request(http::verb::get, "/v1/dir/" + text::hex(name_of(3))).status, 404u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(server_->requests(Route::GetBundle), 1u);
  // Requests answered by a fault count as well: one 503 and one 200.
  EXPECT_EQ(server_->requests(Route::Fetch), 2u);

  // Duplicates: one upload stored twice under two ids, then one fetch listing each item twice.
  const std::string e = "sent once";
  server_->set_fault(Route::Put, {.times = 1, .duplicate = true});
  EXPECT_EQ(client_->put(inbox_path(alice), e, solve(alice.inbox(), e)).status, 200u);
  server_->set_fault(Route::Fetch, {.times = 1, .duplicate = true});
  const auto twice = fetch(alice);
  // Two stored copies, each listed twice, make four items in the order A, A, B, B. Equal pairs
  // share an id, while the two copies have different ones.
  ASSERT_EQ(twice.size(), 4u);
  EXPECT_EQ(twice[0], twice[1]);
  EXPECT_EQ(twice[2], twice[3]);
  EXPECT_NE(twice[0].first, twice[2].first);
  EXPECT_EQ(twice[0].second, e);
  EXPECT_EQ(twice[2].second, e);
  EXPECT_EQ(fetch(alice).size(), 2u);

  // A hang-up: no answer comes, yet the upload was stored.
  server_->set_fault(Route::Put, {.times = 1, .hang_up = true});
  EXPECT_EQ(client_->put(inbox_path(alice), e, solve(alice.inbox(), e)).status, 0u);
  // The two copies from before plus the upload whose answer never came.
  EXPECT_EQ(fetch(alice).size(), 3u);
}

// Opens a wake socket; the error when the upgrade is refused.
beast::error_code open_wake(Client& c, websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws,
                            const std::string& query) {
  // TCP, TLS and the WebSocket upgrade run in turn, each only if the one before succeeded, so `ec`
  // holds the first failure.
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.port()),
                                      ec);
  if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (!ec) ws.handshake("127.0.0.1", "/v1/wake?" + query, ec);
  return ec;
}

TEST_F(MailboxServerTest, WakeSocketSaysNewWhenAnEnvelopeArrives) {
  InboxSigner alice, bob;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(client_->io(), client_->tls());
  ASSERT_FALSE(open_wake(*client_, ws, alice.wake_query(kNow)));
  // The client's handshake can finish before the server counts the socket, so this polls for up to
  // 100 * 10 ms = 1 second.
  for (int i = 0; i < 100 && server_->wake_sockets() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_->wake_sockets(), 1u);

  // An envelope for someone else says nothing; one for alice says "new".
  const std::string e = "envelope";
  ASSERT_EQ(client_->put(inbox_path(bob), e, solve(bob.inbox(), e)).status, 200u);
  ASSERT_EQ(client_->put(inbox_path(alice), e, solve(alice.inbox(), e)).status, 200u);
  beast::flat_buffer buffer;
  beast::error_code ec;
  std::size_t got = 0;
  // Beast applies this timeout to asynchronous operations only, which is why the read below is not
  // a blocking one.
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
  ws.async_read(buffer, [&](beast::error_code e2, std::size_t n) { ec = e2, got = n; });
  // Clears a stopped state left by an earlier run; without that, run_for() would return at once.
  client_->io().restart();
  // One second longer than the read timeout, so a message that never comes ends as an error in
  // `ec`.
  client_->io().run_for(std::chrono::seconds(6));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "new");
  EXPECT_TRUE(ws.got_text());
  ws.close(websocket::close_code::normal, ec);

  struct Case {
    const char* name;
    std::string query;
  } refused[] = {
      {"signed with the fetch label", "public=" + text::hex(alice.pub()) +
                                          "&ts=" + std::to_string(kNow) +
                                          "&sig=" + alice.sig("Quenmarrow-v2:fetch", kNow)},
      {"expired", alice.wake_query(kNow - 1000)},
      {"members out of order", "ts=" + std::to_string(kNow) + "&public=" + text::hex(alice.pub())},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh stream for each case, since a refused upgrade leaves its connection unfit for
    // another attempt.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> bad(client_->io(), client_->tls());
    EXPECT_EQ(open_wake(*client_, bad, c.query), websocket::error::upgrade_declined);
  }
}

TEST_F(MailboxServerTest, OnlyTheHybridGroupUnlessClassicalIsOffered) {
  // With no group in common the handshake fails, which request() reports as status 0.
  Client classical(*server_, false);
  EXPECT_EQ(classical.request(http::verb::get, "/v1/dir/" + text::hex(name_of(0))).status, 0u);

  Options o;
  o.classical_groups = true;
  Server both(o);
  both.start();
  // Created after start() because this server has its own port and CA. A 404 counts as success
  // here: the handshake worked and the directory is merely empty.
  Client classical_both(both, false), hybrid_both(both, true);
  EXPECT_EQ(classical_both.request(http::verb::get, "/v1/dir/" + text::hex(name_of(0))).status,
            404u);
  EXPECT_EQ(hybrid_both.request(http::verb::get, "/v1/dir/" + text::hex(name_of(0))).status, 404u);
}

// `client_` keeps the port and CA it was built with, so the last fetch also shows that the
// restarted server still presents a certificate from that CA.
TEST_F(MailboxServerTest, RestartKeepsThePortAndTheStore) {
  InboxSigner alice;
  const std::string e = "envelope";
  ASSERT_EQ(client_->put(inbox_path(alice), e, solve(alice.inbox(), e)).status, 200u);
  const std::uint16_t port = server_->port();
  server_->stop();
  EXPECT_EQ(client_->post_json("/v1/fetch", alice.auth(kNow)).status, 0u);
  server_->start();
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(fetch(alice).size(), 1u);
}

}  // namespace
}  // namespace qm::test::mailbox
