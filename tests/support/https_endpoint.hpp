// A small scripted HTTPS endpoint on 127.0.0.1: it records every request and answers from a
// script, with exactly the bytes, lengths and delays a test asks for. For the cases a real
// mailbox server cannot produce on demand: malformed or hostile answers, odd certificates,
// classical key exchange only.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tls_certs.hpp"

namespace qm::test {

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The value of the first header with this (lower-case) name, or "<absent>".
  std::string header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;
  std::string body;
  bool chunked = false;  // no Content-Length: the body goes as chunks
  std::chrono::milliseconds delay{0};
  // When set, sent instead of `body`: one large answer served to many requests without a copy
  // for each.
  std::shared_ptr<const std::string> shared_body = nullptr;
};

struct EndpointOptions {
  bool hybrid = true;  // false: classical key exchange groups only (X25519, P-256)
  CertNames names = CertNames::Alternative;
  bool record = true;  // false: seen() stays empty (long runs with large requests)
};

class Endpoint {
 public:
  // Throws std::runtime_error when TLS or the socket cannot be set up.
  explicit Endpoint(EndpointOptions options = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& ca() const { return certs_.ca_pem; }

  // Every request is answered by `script`; without one, by an empty 200.
  void answer(std::function<Reply(const Seen&)> script);
  std::vector<Seen> seen() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool serve_one(SSL* ssl, std::string& buffer);

  bool record_;
  TlsCerts certs_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::function<Reply(const Seen&)> script_;
  std::vector<Seen> seen_;
};

}  // namespace qm::test
