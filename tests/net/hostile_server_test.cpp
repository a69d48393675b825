// Hostile and overloaded mailbox servers on 127.0.0.1: answers built to be slow to read or to
// fill memory, a transport asked to speak in clear text, an error body meant to mislead, and a
// certificate that names the host only in its common name. Each ends within its limits with a
// clear error or the right answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account/inbox.hpp"
#include "net/client.hpp"
#include "net/mailbox.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"
#include "tests/support/https_endpoint.hpp"

namespace qm::mailbox {
namespace {

using namespace std::chrono_literals;
using test::Endpoint;
using test::Reply;
using test::Seen;

// Hostile answers are as long as an answer may be: one byte short of the limit.
constexpr std::size_t kLong = http::kAnswerLimit - 1;
constexpr std::size_t kKeys = 17;  // the most inbox keys one synchronisation reads

Mailbox client_of(const Endpoint& e, std::string_view base) {
  return Mailbox(base, http::AgentSettings{e.ca(), 30s});
}

inbox::InboxKey key_of(std::uint8_t n) {
  inbox::Seed seed;
  std::fill(seed.begin(), seed.end(), n);
  return inbox::InboxKey::fixed(seed);
}

// `open`, then `unit` as often as fits, then `close`: exactly `size` bytes, the last unit's
// trailing byte (a comma) replaced by what `close` needs. Blanks fill the rest.
std::shared_ptr<const std::string> repeated(std::string_view open, std::string_view unit,
                                            std::string_view close, std::size_t size = kLong) {
  std::string s(open);
  s.reserve(size);
  while (s.size() + unit.size() + close.size() <= size) s += unit;
  if (s.back() == ',') s.pop_back();
  s += close;
  s.resize(size, ' ');
  return std::make_shared<const std::string>(std::move(s));
}

void answer_all(Endpoint& e, std::shared_ptr<const std::string> body, int status = 200,
                bool chunked = false) {
  e.answer([body, status, chunked](const Seen&) {
    Reply r{status, status == 200 ? "OK" : "Whatever"};
    r.shared_body = body;
    r.chunked = chunked;
    return r;
  });
}

std::string error_of(const auto& result) {
  return result.ok() ? "<ok>" : result.error().display();
}

// 10 MiB of "{}," took the old reader half an hour per MiB squared; now one pass finds that the
// first item has no id. The same shape inside a member that is not read is skipped in one pass.
TEST(HostileServer, AnswersOfEmptyObjectsEndAtOnce) {
  Endpoint server;
  const Mailbox mailbox = client_of(server, server.base());
  answer_all(server, repeated(R"({"items":[)", "{},", "]}"));
  EXPECT_EQ(error_of(mailbox.fetch(key_of(1))), "invalid mailbox answer: missing field \"id\"");
  answer_all(server, repeated(R"([)", "{},", "]"));
  EXPECT_EQ(error_of(mailbox.fetch(key_of(1))),
            "invalid mailbox answer: \"items\" must be an array");
  answer_all(server, repeated(R"({"items":[],"x":[)", "{},", "]}"), 200, true);
  const auto skipped = mailbox.fetch(key_of(1));
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  EXPECT_TRUE(skipped->items.empty());
}

// 10 MiB of small valid items: the first ones that fit in the item memory, in order and right,
// and never more than that memory holds. The rest stay on the server for the next fetch.
TEST(HostileServer, TenMebibytesOfSmallItemsGiveTheFirstThatFit) {
  Endpoint server;
  std::string body = R"({"items":[)";
  std::size_t count = 0;
  for (; body.size() < kLong - 64; ++count)
    body += (count ? ",{\"id\":" : "{\"id\":") + std::to_string(count) + ",\"blob\":\"AAE=\"}";
  body += "]}";
  answer_all(server, std::make_shared<const std::string>(body));
  const auto fetched = client_of(server, server.base()).fetch(key_of(1));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  const std::vector<Item>& items = fetched->items;
  ASSERT_FALSE(items.empty());
  EXPECT_LT(items.size(), count);
  EXPECT_TRUE(fetched->full);
  EXPECT_LE(items.size() * (sizeof(Item) + 2), kItemMemory);
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].id, i);
    ASSERT_EQ(items[i].blob, (Bytes{0x00, 0x01}));
  }
  // An item past the ones kept that does not decode still fails the answer.
  body.replace(body.size() - 8, 4, "AAF=");
  answer_all(server, std::make_shared<const std::string>(body));
  EXPECT_EQ(error_of(client_of(server, server.base()).fetch(key_of(1))),
            "invalid base64 in an item's \"blob\"");
}

// 10 MiB of envelope-sized items all fit, every byte right.
TEST(HostileServer, TenMebibytesOfEnvelopesArriveWhole) {
  Endpoint server;
  std::vector<Bytes> blobs;
  std::string body = R"({"items":[)";
  for (std::size_t n = 0; body.size() + 16'500 < kLong; ++n) {
    blobs.emplace_back(12'288 + n, static_cast<std::uint8_t>(n));
    body +=
        (n ? ",[" : "[") + std::to_string(1000 + n) + ",\"" + text::base64(blobs.back()) + "\"]";
  }
  body += "]}";
  ASSERT_GT(body.size(), 10'000'000u);
  answer_all(server, std::make_shared<const std::string>(body), 200, true);
  const auto fetched = client_of(server, server.base()).fetch(key_of(1));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  ASSERT_EQ(fetched->items.size(), blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(fetched->items[i].id, 1000 + i);
    EXPECT_EQ(fetched->items[i].blob, blobs[i]);
  }
  // So near its limit, the server may hold more behind it.
  EXPECT_TRUE(fetched->full);
}

// A server that answers with all an inbox holds, far past what an answer may carry: the items
// within its first part come whole and in order, the answer counts as full, and the fetch does
// not fail, nor, in a synchronisation, fail the other inboxes'.
TEST(HostileServer, AnAnswerPastItsLimitGivesTheItemsOfItsFirstPart) {
  Endpoint server;
  const Bytes blob(96 * 1024, 0x5a);
  const std::string unit = "{\"id\":7,\"blob\":\"" + text::base64(blob) + "\"},";
  const auto body = repeated(R"({"items":[)", unit, "]}", 3 * http::kAnswerLimit);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    answer_all(server, body, 200, chunked);
    const auto fetched = client_of(server, server.base()).fetch(key_of(1));
    ASSERT_TRUE(fetched.ok()) << fetched.error().display();
    EXPECT_EQ(fetched->items.size(), (http::kAnswerLimit - 10) / unit.size());
    for (const Item& item : fetched->items) ASSERT_EQ(item.blob, blob);
    EXPECT_TRUE(fetched->full);
  }
  client::SyncPlan plan{client_of(server, server.base()), {key_of(1), key_of(2)}, 0};
  const auto both = plan.fetch();
  ASSERT_TRUE(both.ok()) << both.error().display();
  for (const client::Listed& listed : *both) {
    EXPECT_TRUE(listed.full);
    EXPECT_FALSE(listed.items.empty());
    ASSERT_EQ(listed.digests.size(), listed.items.size());
    // Each item's digest, worked out on its fetch's thread, is SHA-256 of its bytes.
    EXPECT_EQ(text::hex(listed.digests[0]), text::hex(kdf::sha256(blob)));
  }
}

// Seventeen fetches at once, each answered with 10 MiB of nested members the client does not
// read: none of them is built, and every fetch gives its one item.
TEST(HostileServer, SeventeenParallelFetchesOfIgnoredMembers) {
  Endpoint server;
  answer_all(server, repeated(R"({"items":[{"id":1,"x":[)",
                              R"({"a":[[{"b":[0,true,null,"s",{"c":{}}]}],-1.5e3]},)",
                              R"(],"blob":"AA=="}],"y":{}})"));
  client::SyncPlan plan{client_of(server, server.base()), {}, 0};
  for (std::uint8_t k = 0; k < kKeys; ++k) plan.keys.push_back(key_of(k));
  const auto fetched = plan.fetch();
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  ASSERT_EQ(fetched->size(), kKeys);
  for (const client::Listed& listed : *fetched)
    EXPECT_EQ(listed.items, (std::vector<Item>{{1, {0x00}}}));
  EXPECT_EQ(server.seen().size(), kKeys);
}

// An http address: every operation fails before a connection is made, so nothing (no signed
// body, proof of work or envelope) goes out in clear text. The wake address keeps its rule.
TEST(HostileServer, HttpAddressSendsNothing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const Mailbox mailbox(base + "/");
  const Name name{};
  const std::vector<std::uint64_t> ids{1};
  const std::string https = "the mailbox address must start with https://";
  EXPECT_EQ(error_of(mailbox.put(name, Bytes{1, 2, 3})), https);
  EXPECT_EQ(error_of(mailbox.fetch(key_of(1))), https);
  EXPECT_EQ(error_of(mailbox.ack(key_of(1), ids)), https);
  EXPECT_EQ(error_of(mailbox.publish(name, name, std::nullopt, {})), https);
  EXPECT_EQ(error_of(mailbox.get_bundle(name)), https);
  EXPECT_EQ(error_of(mailbox.put_chunk(name, 0, Bytes{1})), https);
  EXPECT_EQ(error_of(mailbox.get_chunk(name, 0)), https);
  EXPECT_EQ(error_of(mailbox.delete_file(name)), https);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the listener";
  ::close(listener);
  EXPECT_EQ(mailbox.wake_url(key_of(1)).rfind("ws://127.0.0.1:", 0), 0u);
}

// A 10 MiB error body that starts with terminal escapes, a right-to-left override, line breaks
// and broken UTF-8: the error shows its first bytes only, as plain, valid UTF-8, and the agent
// reads no more than those.
TEST(HostileServer, TenMebibyteErrorBodyBecomesAShortPlainText) {
  Endpoint server;
  const std::string start =
      "\x1b]0;pwned\x07\xe2\x80\xae"
      "exe.txt\r\nretry at \xff\xfe once \xe2\x81\xa6gone\xe2\x81\xa9!";
  const std::string shown = " ]0;pwned  exe.txt  retry at \xef\xbf\xbd\xef\xbf\xbd once  gone !";
  const Mailbox mailbox = client_of(server, server.base());
  for (const bool chunked : {false, true}) {
    answer_all(server,
               repeated(start,
                        "\x01\xe2\x80\x8f"
                        "ab",
                        "", kLong),
               503, chunked);
    const std::string text = error_of(mailbox.fetch(key_of(1)));
    const std::string prefix = "mailbox: 503 Service Unavailable ";
    ASSERT_EQ(text.substr(0, prefix.size() + shown.size()), prefix + shown) << chunked;
    EXPECT_LE(text.size(), prefix.size() + kErrorText + 3);
    EXPECT_EQ(text.substr(text.size() - 3), "\u2026");
    const std::u32string points = text::code_points(text);
    EXPECT_EQ(text::utf8(points), text);  // valid UTF-8 throughout
    for (const char32_t c : points) EXPECT_FALSE(text::is_hidden_control(c)) << int(c);
    EXPECT_EQ(error_of(mailbox.put(Name{}, Bytes{1})).substr(0, prefix.size() + shown.size()),
              prefix + shown);
  }
}

// The host must be among the certificate's subject alternative names; a certificate that names
// it only in its common name is refused before any request is sent.
TEST(HostileServer, CertificateNamingTheHostOnlyInItsCommonNameIsRefused) {
  Endpoint common_name_only({.names = test::CertNames::CommonNameOnly});
  EXPECT_EQ(error_of(client_of(common_name_only, common_name_only.base()).put(Name{}, {})),
            "SSL peer certificate or SSH remote key was not OK");
  EXPECT_TRUE(common_name_only.seen().empty());
  // Alternative names serve both kinds of host: an IP address and a DNS name.
  Endpoint named;
  EXPECT_EQ(error_of(client_of(named, named.base()).put(Name{}, {})), "<ok>");
  EXPECT_EQ(
      error_of(
          client_of(named, "https://localhost:" + std::to_string(named.port())).put(Name{}, {})),
      "<ok>");
}

}  // namespace
}  // namespace qm::mailbox
