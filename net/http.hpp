// The HTTPS agent on libcurl: https only, TLS 1.3 with the hybrid group X25519MLKEM768 alone,
// against the public roots built into the program (tests give their own), the host checked
// against the certificate's subject alternative names only, no proxy and no redirects, bounded
// in time and in the bytes it reads. Every request is one blocking call; nothing is retried. It
// knows no routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"

namespace qm::http {

// The longest body the agent reads: no request's read limit is above it, and a body that is
// dropped unread ends the transfer once this much has gone by.
inline constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;
// How much of a refused request's body is kept, as the start of its error text; the transfer
// ends there.
inline constexpr std::size_t kRefusalLimit = 1024;

// A request that got no answer: the HTTP client's own description of why.
struct Failure {
  std::string text;
};

template <class T>
using Result = error::Result<T, Failure>;

// One HTTP answer as the agent read it.
struct Answer {
  int status = 0;
  // A refused request's body holds at most its first kRefusalLimit bytes; a body given to a
  // sink is not here.
  Bytes body;
  // Empty when the body was read to its end within its limit (or was not read at all, or is a
  // refusal's first bytes); otherwise the HTTP client's description of why reading it failed.
  std::string body_failure;
  // A body given to a sink of a request that reads a first part stopped at its limit: the sink
  // had all of it that came before.
  bool cut = false;
};

// Where a 2xx body goes instead of Answer::body: each piece as it arrives. Returning false ends
// the transfer, the rest of the body being unwanted; the answer then counts as read.
using BodySink = std::function<bool(ByteView)>;

// One request, and how much of its answer is read.
struct Request {
  const char* method;
  std::string url;
  std::optional<ByteView> body = std::nullopt;
  std::vector<std::string> headers;    // extra header lines, "name: value", in order
  const char* content_type = nullptr;  // none: a body goes as raw bytes
  std::size_t limit = 0;               // read limit of a 2xx body; 0: a 2xx body is dropped unread
  bool absent_ok = false;              // 404 is an answer of its own, its body dropped unread
  const BodySink* sink = nullptr;      // a 2xx body (within the limit) goes there, not kept
  // With a sink: a 2xx body that reaches the limit is no failure; its first limit - 1 bytes go
  // to the sink, and the transfer ends there (Answer::cut).
  bool first_part = false;
};

// What tests change about the HTTP agent; the program always uses the defaults.
struct AgentSettings {
  std::string trusted_roots_pem;  // empty: the public roots built into the program
  std::chrono::milliseconds time_limit{30'000};
};

// Makes the hybrid TLS group X25519MLKEM768 available to this process's TLS contexts and then
// initialises the HTTP client, once. Every Agent calls it; false when the group is missing,
// in which case every handshake fails.
bool pq_provider();

// The reason phrases of the HTTP status codes registered with IANA (RFC 9110 and the RFCs it
// lists); "<unknown status code>" for any other.
const char* reason_phrase(int status);

// Requests from any number of threads at once. Copies share one agent and the connections it
// keeps open.
class Agent {
 public:
  explicit Agent(AgentSettings settings = {});

  // An exception thrown by the request's sink is thrown here, once the transfer has ended.
  Result<Answer> send(const Request& request) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qm::http
