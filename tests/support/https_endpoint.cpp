/*
 * Serves scripted answers over TLS on a loopback port chosen by the system. The constructor
 * prepares the context and socket, then starts an acceptor thread, which gives each connection its
 * own thread. That thread runs serve_one until it returns false, so one connection can carry many
 * requests. The test thread and the connection threads share the script and the recorded requests,
 * which mutex_ guards.
 */
#include "tests/support/https_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "net/http.hpp"
#include "net/pqtls.hpp"

namespace qm::test {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test endpoint: ") + what);
}

// SSL_write takes an int length, so the data goes in pieces of at most 1 MiB and the size cast
// cannot overflow.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const int n =
        SSL_write(ssl, data + at, static_cast<int>(std::min<std::size_t>(size - at, 1 << 20)));
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(SSL* ssl, const std::string& data) {
  return write_all(ssl, data.data(), data.size());
}

}  // namespace

std::string Seen::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "<absent>";
}

Endpoint::Endpoint(EndpointOptions options)
    : record_(options.record), certs_(make_tls_certs(options.names)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the program
  require(http::pq_provider(), "the hybrid group");  // it must exist before the first context
  ctx_ = SSL_CTX_new(TLS_server_method());
  require(ctx_ != nullptr && use_server_certs(ctx_, certs_), "certificate");
  require(options.hybrid ? pqtls::restrict_to_hybrid(ctx_)
                         : SSL_CTX_set1_groups_list(ctx_, "X25519:P-256") == 1,
          "groups");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(listener_ >= 0 &&
              ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener_, 64) == 0,
          "listen");
  // The address was bound with port 0, so the port is known only by asking the socket.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the new thread reads listener_ and its connections use ctx_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Endpoint::~Endpoint() {
  stop_ = true;
  // Once the acceptor has ended, nothing adds to connections_, so it can be walked below without
  // the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined outside the lock, because serve_one takes mutex_ and would otherwise wait on this
  // thread for good.
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

void Endpoint::answer(std::function<Reply(const Seen&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<Seen> Endpoint::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void Endpoint::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit brings the loop back to stop_ when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void Endpoint::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    while (serve_one(ssl, buffer)) {
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// One request and its answer; false when the connection is done.
bool Endpoint::serve_one(SSL* ssl, std::string& buffer) {
  auto fill = [&] {
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // buffer outlives this call: bytes read past this request stay in it and begin the next one.
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  Seen seen;
  std::size_t line_end = buffer.find("\r\n");
  const std::string request_line = buffer.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  const std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  seen.method = request_line.substr(0, sp1);
  seen.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  for (std::size_t at = line_end + 2; at < end;) {
    const std::size_t next = buffer.find("\r\n", at);
    const std::string line = buffer.substr(at, next - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    // A value of spaces alone finds npos and is erased whole.
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") length = std::stoul(value);
    seen.headers.emplace_back(name, value);
    at = next + 2;
  }
  buffer.erase(0, end + 4);
  while (buffer.size() < length)
    if (!fill()) return false;
  seen.body = buffer.substr(0, length);
  buffer.erase(0, length);

  std::function<Reply(const Seen&)> script;
  {
    std::lock_guard lock(mutex_);
    if (record_) seen_.push_back(seen);
    // Copied under the lock but called after it, so a script may itself call answer() or seen(),
    // and a slow one holds up only its own connection.
    script = script_;
  }
  const Reply reply = script ? script(seen) : Reply{};
  const std::string& body = reply.shared_body ? *reply.shared_body : reply.body;
  std::this_thread::sleep_for(reply.delay);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const std::string& h : reply.headers) head += h + "\r\n";
  head += reply.chunked ? "Transfer-Encoding: chunked\r\n"
                        : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  if (!write_all(ssl, head)) return false;
  if (!reply.chunked) return write_all(ssl, body);
  // A body of 25000 bytes goes as chunks of 2710, 2710 and 1388 in hex; an empty one sends just
  // the closing zero chunk.
  for (std::size_t at = 0; at < body.size(); at += 10000) {
    const std::size_t n = std::min<std::size_t>(10000, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    if (!write_all(ssl, size) || !write_all(ssl, body.data() + at, n) || !write_all(ssl, "\r\n", 2))
      return false;
  }
  return write_all(ssl, "0\r\n\r\n");
}

}  // namespace qm::test
