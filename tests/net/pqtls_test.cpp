#include "net/pqtls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/bytes.hpp"
#include "tests/support/tls_certs.hpp"

namespace qm {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, CtxFree>;

// How a peer is configured: our hybrid restriction, or a classical stand-in.
enum class Groups { Hybrid, ClassicalOnly, Tls12Only };

Ctx make_ctx(bool server, Groups groups, const test::TlsCerts& certs) {
  Ctx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return ctx;
  bool ok = true;
  switch (groups) {
    case Groups::Hybrid:
      ok = pqtls::restrict_to_hybrid(ctx.get());
      break;
    case Groups::ClassicalOnly:
      ok = SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256") == 1;
      break;
    case Groups::Tls12Only:
      ok = SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
      break;
  }
  ok = ok && (server ? test::use_server_certs(ctx.get(), certs)
                     : test::trust_only(ctx.get(), certs.ca_pem));
  if (!ok) ctx.reset();
  return ctx;
}

// Rewrites the bytes one side sends in its first flight before the other side sees them.
using Tamper = std::function<void(Bytes& flight)>;

struct Outcome {
  bool client_ok = false;
  bool server_ok = false;
  int client_group = 0;
  int server_group = 0;
  std::string received;  // what the server read after the handshake
};

std::size_t read_be(const Bytes& b, std::size_t at, std::size_t width) {
  std::size_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | b.at(at + i);
  return v;
}

void write_be(Bytes& b, std::size_t at, std::size_t width, std::size_t v) {
  for (std::size_t i = width; i-- > 0; v >>= 8) b.at(at + i) = static_cast<std::uint8_t>(v);
}

// Finds the key share of the hello at the start of `flight` and lets `edit` change it, fixing
// every length that encloses it. False when the flight holds no hello with a key share.
bool edit_key_share(Bytes& flight, const std::function<void(Bytes& share)>& edit) {
  if (flight.size() < 9 || flight[0] != 0x16) return false;
  const bool client_hello = flight[5] == 1;
  std::vector<std::pair<std::size_t, std::size_t>> lengths = {{3, 2}, {6, 3}};
  std::size_t p = 9 + 2 + 32;
  p += 1 + read_be(flight, p, 1);  // session id
  if (client_hello) {
    p += 2 + read_be(flight, p, 2);  // cipher suites
    p += 1 + read_be(flight, p, 1);  // compression methods
  } else {
    p += 3;  // cipher suite, compression method
  }
  lengths.push_back({p, 2});
  const std::size_t end = p + 2 + read_be(flight, p, 2);
  for (p += 2; p + 4 <= end; p += 4 + read_be(flight, p + 2, 2)) {
    if (read_be(flight, p, 2) != 0x0033) continue;
    lengths.push_back({p + 2, 2});
    std::size_t entry = p + 4;
    if (client_hello) {
      lengths.push_back({entry, 2});  // the list of shares
      entry += 2;
    }
    lengths.push_back({entry + 2, 2});  // this share
    const std::size_t at = entry + 4, len = read_be(flight, entry + 2, 2);
    Bytes share(flight.begin() + at, flight.begin() + at + len);
    edit(share);
    const std::size_t delta = share.size() - len;  // wraps when shorter; sums stay right
    flight.erase(flight.begin() + at, flight.begin() + at + len);
    flight.insert(flight.begin() + at, share.begin(), share.end());
    for (auto [off, width] : lengths)
      write_be(flight, off, width, read_be(flight, off, width) + delta);
    return true;
  }
  return false;
}

Bytes drain(BIO* bio) {
  Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
  if (!out.empty()) BIO_read(bio, out.data(), static_cast<int>(out.size()));
  return out;
}

// Runs a handshake between two contexts through memory buffers, then sends "ping" from the
// client to the server. `tamper_client` and `tamper_server` see each side's first flight.
Outcome handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const Tamper& tamper_client = {},
                  const Tamper& tamper_server = {}) {
  Ssl client(SSL_new(client_ctx)), server(SSL_new(server_ctx));
  BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
  BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
  SSL_set_bio(client.get(), c_in, c_out);
  SSL_set_bio(server.get(), s_in, s_out);
  SSL_set1_host(client.get(), "localhost");
  SSL_set_tlsext_host_name(client.get(), "localhost");
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  Outcome out;
  // One side's turn: a handshake step, then its output (the first flight tampered with, if asked)
  // into the peer's input.
  struct Side {
    SSL* ssl;
    BIO* out;
    BIO* peer_in;
    const Tamper& tamper;
    bool& ok;
    bool failed = false, first = true;
    void step() {
      if (!ok && !failed) {
        const int r = SSL_do_handshake(ssl);
        ok = r == 1;
        failed = r <= 0 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ;
      }
      Bytes flight = drain(out);
      if (flight.empty()) return;
      if (first && tamper) tamper(flight);
      first = false;
      BIO_write(peer_in, flight.data(), static_cast<int>(flight.size()));
    }
  };
  Side to_server{client.get(), c_out, s_in, tamper_client, out.client_ok};
  Side to_client{server.get(), s_out, c_in, tamper_server, out.server_ok};
  for (int round = 0; round < 10 && !(out.client_ok && out.server_ok); ++round) {
    to_server.step();
    to_client.step();
    if (to_server.failed || to_client.failed) break;
  }
  ERR_clear_error();
  if (out.client_ok && out.server_ok) {
    out.client_group = SSL_get_negotiated_group(client.get());
    out.server_group = SSL_get_shared_group(server.get(), 0);
    SSL_write(client.get(), "ping", 4);
    Bytes c = drain(c_out);
    BIO_write(s_in, c.data(), static_cast<int>(c.size()));
    char buf[16];
    int n = SSL_read(server.get(), buf, sizeof buf);
    if (n > 0) out.received.assign(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class PqtlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(pqtls::load());
    certs_ = new test::TlsCerts(test::make_tls_certs());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static Ctx client(Groups g = Groups::Hybrid) { return make_ctx(false, g, *certs_); }
  static Ctx server(Groups g = Groups::Hybrid) { return make_ctx(true, g, *certs_); }

  static test::TlsCerts* certs_;
};

test::TlsCerts* PqtlsTest::certs_ = nullptr;

// The id in a group number that libssl reports for a group it knows only from a provider.
int group_id(int nid) {
  return nid & 0xFFFF;
}

TEST_F(PqtlsTest, LoadIsIdempotentAndFromAnyThread) {
  std::vector<std::thread> threads;
  std::atomic<int> loaded{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loaded += pqtls::load() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded, 4);
}

TEST_F(PqtlsTest, HybridHandshakeNegotiatesTheGroup) {
  Ctx c = client(), s = server();
  ASSERT_TRUE(c && s);
  Outcome out = handshake(c.get(), s.get());
  ASSERT_TRUE(out.client_ok);
  ASSERT_TRUE(out.server_ok);
  EXPECT_EQ(group_id(out.client_group), pqtls::kGroupId);
  EXPECT_EQ(group_id(out.server_group), pqtls::kGroupId);
  Ssl probe(SSL_new(c.get()));
  EXPECT_STREQ(SSL_group_to_name(probe.get(), out.client_group), pqtls::kGroupName);
  EXPECT_EQ(out.received, "ping");  // both sides derived the same keys
}

TEST_F(PqtlsTest, SharesHaveTheHybridLengths) {
  Ctx c = client(), s = server();
  std::size_t client_share = 0, server_share = 0;
  Outcome out = handshake(
      c.get(), s.get(),
      [&](Bytes& f) { edit_key_share(f, [&](Bytes& share) { client_share = share.size(); }); },
      [&](Bytes& f) { edit_key_share(f, [&](Bytes& share) { server_share = share.size(); }); });
  EXPECT_TRUE(out.client_ok && out.server_ok);
  EXPECT_EQ(client_share, pqtls::kClientShareBytes);
  EXPECT_EQ(server_share, pqtls::kServerShareBytes);
}

TEST_F(PqtlsTest, PeersWithoutTheHybridGroupAreRefused) {
  const Groups others[] = {Groups::ClassicalOnly, Groups::Tls12Only};
  for (Groups g : others) {
    SCOPED_TRACE(static_cast<int>(g));
    Ctx hybrid_client = client(), other_server = server(g);
    Outcome a = handshake(hybrid_client.get(), other_server.get());
    EXPECT_FALSE(a.client_ok);
    Ctx other_client = client(g), hybrid_server = server();
    Outcome b = handshake(other_client.get(), hybrid_server.get());
    EXPECT_FALSE(b.server_ok);
  }
}

struct BadShare {
  const char* name;
  bool in_client_hello;  // else in the server hello
  std::function<void(Bytes&)> edit;
};

TEST_F(PqtlsTest, MalformedSharesFailTheHandshake) {
  constexpr std::size_t kEk = 1184, kCt = 1088;
  // clang-format off
  const BadShare cases[] = {
      {"client share one byte short", true, [](Bytes& s) { s.pop_back(); }},
      {"client share one byte long", true, [](Bytes& s) { s.push_back(0); }},
      {"client share of X25519 size", true, [](Bytes& s) { s.erase(s.begin(), s.end() - 32); }},
      // 0xFFF in the first coefficient: not below q = 3329.
      {"encapsulation key fails the modulus check", true,
       [](Bytes& s) {
         s[0] = 0xFF;
         s[1] |= 0x0F;
       }},
      {"client X25519 key of small order", true,
       [](Bytes& s) { std::fill(s.begin() + kEk, s.end(), 0); }},
      {"server share one byte short", false, [](Bytes& s) { s.pop_back(); }},
      {"server share one byte long", false, [](Bytes& s) { s.push_back(0); }},
      {"server X25519 key of small order", false,
       [](Bytes& s) { std::fill(s.begin() + kCt, s.end(), 0); }},
  };
  // clang-format on
  for (const BadShare& bad : cases) {
    SCOPED_TRACE(bad.name);
    Ctx c = client(), s = server();
    bool edited = false;
    Tamper tamper = [&](Bytes& f) {
      edited = edit_key_share(f, [&](Bytes& share) { bad.edit(share); });
    };
    Outcome out = bad.in_client_hello ? handshake(c.get(), s.get(), tamper)
                                      : handshake(c.get(), s.get(), {}, tamper);
    EXPECT_TRUE(edited);
    if (bad.in_client_hello) {
      EXPECT_FALSE(out.server_ok);
    }
    EXPECT_FALSE(out.client_ok);
  }
}

// A small HTTPS server on 127.0.0.1 that answers every request with one page and records the
// group of every connection that sent a request.
class PageServer {
 public:
  PageServer(SSL_CTX* ctx, std::string page) : ctx_(ctx), page_(std::move(page)) {
    // A browser may close a connection before its page is written: the write fails, and must not
    // end the test program with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<int> groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval timeout{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int fd) {
    Ssl ssl(SSL_new(ctx_));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      std::string request;
      char buf[4096];
      int n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
        request.append(buf, static_cast<std::size_t>(n));
      if (!request.empty()) {
        {
          std::lock_guard lock(mu_);
          groups_.push_back(SSL_get_shared_group(ssl.get(), 0));
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
        SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl.get());
      }
    }
    close(fd);
  }

  SSL_CTX* ctx_;
  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::vector<int> groups_;
};

// Fetches the page from 127.0.0.1:`port` over `ctx`, reading at most `most` bytes of the answer
// before the connection is closed; what it read.
std::string fetch(SSL_CTX* ctx, int port, std::size_t most) {
  std::string answer;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    Ssl ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[1 << 16];
      int n;
      while (answer.size() < most && (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) close(fd);  // with the rest of the answer unread: the server's writes fail
  return answer;
}

// A client that leaves while its page is still being written, as a browser may: the server's
// writes to it fail, and the server (and the test program) go on to serve the next one.
TEST_F(PqtlsTest, APageServerOutlivesAClientThatLeavesEarly) {
  Ctx s = server(), c = client();
  ASSERT_TRUE(s && c);
  // More than the two sockets' buffers hold, so that the server is still writing.
  const std::string page(64 << 20, 'p');
  PageServer page_server(s.get(), page);
  ASSERT_NE(page_server.port(), 0);
  EXPECT_FALSE(fetch(c.get(), page_server.port(), 1).empty());
  const std::string whole = fetch(c.get(), page_server.port(), SIZE_MAX);
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, page.size());
  EXPECT_EQ(page_server.groups().size(), 2u);
}

// Chromium speaks the hybrid group on its own, so it checks our server side against an
// implementation we did not write.
TEST_F(PqtlsTest, ChromiumFetchesAPageOverTheHybridGroup) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium not installed at " << chromium;
  Ctx s = server();
  ASSERT_TRUE(s);
  PageServer page_server(s.get(), "<html><body><p>hybrid page served</p></body></html>");
  ASSERT_NE(page_server.port(), 0);

  char dir_template[] = "/tmp/qm-chromium-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string profile = dir_template;
  const std::string command =
      std::string("timeout 120 ") + chromium +
      " --headless --no-sandbox --disable-gpu --disable-background-networking"
      " --disable-component-update --disable-sync --no-first-run --user-data-dir=" +
      profile + " --ignore-certificate-errors --dump-dom https://127.0.0.1:" +
      std::to_string(page_server.port()) + "/ 2>/dev/null";
  std::string dom;
  int status = -1;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
    status = pclose(p);
  }
  std::filesystem::remove_all(profile);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "chromium's wait status " << status;

  EXPECT_NE(dom.find("hybrid page served"), std::string::npos) << dom;
  std::vector<int> groups = page_server.groups();
  ASSERT_FALSE(groups.empty());
  for (int g : groups) EXPECT_EQ(group_id(g), pqtls::kGroupId);
}

}  // namespace
}  // namespace qm
