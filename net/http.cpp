#include "net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "net/pqtls.hpp"
#include "net/public_roots.hpp"

namespace qm::http {

namespace {

// Idle handles (each with its open connections) that the agent keeps for the next requests.
constexpr std::size_t kIdleHandles = 8;

Failure curl_error(CURLcode code) {
  return Failure{curl_easy_strerror(code)};
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How the body of an answer is read.
enum class Reading {
  Dropped,  // not read: drained up to kAnswerLimit, then the transfer ends
  Kept,     // read to its end, which must come before the request's limit
  Refusal,  // the first kRefusalLimit bytes are kept, then the transfer ends
};

// Follows one transfer: when its headers are complete and what is kept of its body. The
// callbacks run inside curl, so nothing may leave them as an exception.
struct Transfer {
  CURL* handle;
  const Request& request;
  std::string host;  // the host the certificate must name
  bool headers_done = false;
  bool over_limit = false;
  bool out_of_memory = false;
  bool refusal_read = false;  // the refusal's first bytes are in; the rest is not wanted
  bool sink_done = false;     // the sink wants no more
  bool cut = false;           // a first part was read up to the limit
  std::exception_ptr thrown;  // from the sink, thrown again once curl has returned
  std::size_t dropped = 0;
  std::size_t kept = 0;  // bytes of a 2xx body kept or given to the sink
  Bytes body;

  Reading reading(long status) const {
    if (status >= 200 && status <= 299)
      return request.limit == 0 ? Reading::Dropped : Reading::Kept;
    if (status == 404 && request.absent_ok) return Reading::Dropped;
    return Reading::Refusal;
  }
  bool first_part() const { return request.first_part && request.sink; }
  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // Room for `more` bytes. The storage is taken at once at `size` (the announced length, or the
  // whole limit), so that it never moves while the body grows: a moved body would leave its
  // old storage behind, and of a large reservation only the pages written become resident.
  bool make_room(std::size_t more, std::size_t size) {
    if (body.size() + more <= body.capacity()) return true;
    try {
      body.reserve(std::max(size, body.size() + more));
      return true;
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return false;
    }
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  const long status = t.status();
  if (!blank || status < 200) return n;  // 1xx answers come before the final one
  t.headers_done = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.reading(status) != Reading::Kept || length < 0) return n;
  // A body announced at its limit or beyond is refused before any of it arrives, but for a first
  // part of it.
  if (static_cast<std::uint64_t>(length) >= t.request.limit && !t.first_part()) {
    t.over_limit = true;
    return 0;
  }
  if (t.request.sink) return n;  // nothing of it is kept here
  const auto announced = static_cast<std::size_t>(length);
  return t.make_room(announced, announced) ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  switch (t.reading(t.status())) {
    case Reading::Dropped:
      // Dropped unread, but not drained for ever: a body this long ends the transfer.
      t.dropped += n;
      if (t.dropped < kAnswerLimit) return n;
      t.over_limit = true;
      return 0;
    case Reading::Refusal: {
      const std::size_t take = std::min(n, kRefusalLimit - t.body.size());
      if (!t.make_room(take, kRefusalLimit)) return 0;
      t.body.insert(t.body.end(), data, data + take);
      if (t.body.size() < kRefusalLimit) return n;
      t.refusal_read = true;
      return 0;
    }
    case Reading::Kept:
      break;
  }
  std::size_t take = n;
  if (n >= t.request.limit - t.kept) {
    if (!t.first_part()) {
      t.over_limit = true;
      return 0;
    }
    take = t.request.limit - 1 - t.kept;
    t.cut = true;
  }
  t.kept += take;
  if (t.request.sink) {
    try {
      if ((*t.request.sink)(ByteView(reinterpret_cast<const std::uint8_t*>(data), take)) && !t.cut)
        return n;
      t.sink_done = true;
    } catch (const std::bad_alloc&) {
      t.out_of_memory = true;
    } catch (...) {
      t.thrown = std::current_exception();
    }
    return 0;
  }
  if (!t.make_room(n, t.request.limit - 1)) return 0;
  t.body.insert(t.body.end(), data, data + n);
  return n;
}

// Every new connection's TLS context: no key logging (curl enables it on every context when
// SSLKEYLOGFILE is set, and the agent never writes its TLS secrets anywhere), and the host
// checked by the TLS library against the subject alternative names alone, never the common
// name that curl would fall back to.
CURLcode on_ssl_context(CURL*, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  const std::string& host = static_cast<const Transfer*>(user)->host;
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  in6_addr ip;
  const bool literal =
      ::inet_pton(AF_INET, host.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
  return named ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// The host of a parsed address as a certificate names it: no IPv6 brackets, no final dot.
std::optional<std::string> certificate_host(CURLU* url) {
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  std::string host(part);
  curl_free(part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

const char* reason_phrase(int status) {
  switch (status) {
    // clang-format off
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
      // clang-format on
  }
}

bool pq_provider() {
  static const bool ready = [] {
    // The group must be registered before curl (and with it libssl) makes any context.
    const bool group = pqtls::load();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK && group;
  }();
  return ready;
}

struct Agent::Shared {
  explicit Shared(AgentSettings s) : settings(std::move(s)), ready(pq_provider()) {
    idle.reserve(kIdleHandles);  // give() runs in a destructor and must not allocate
  }
  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  ByteView roots() const {
    return settings.trusted_roots_pem.empty() ? public_roots()
                                              : as_bytes(settings.trusted_roots_pem);
  }

  // A handle, with the connections it keeps open, for one request on one thread: an easy
  // handle is never used by two threads at once, and connection caches are not shared.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  Result<Answer> send(const Request& request);

  const AgentSettings settings;
  const bool ready;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

Result<Answer> Agent::Shared::send(const Request& request) {
  if (!ready) return curl_error(CURLE_SSL_ENGINE_INITFAILED);

  // The address is parsed strictly: no scheme is guessed for an address without one.
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return curl_error(CURLE_OUT_OF_MEMORY);
  if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return curl_error(CURLE_URL_MALFORMAT);
  std::optional<std::string> host = certificate_host(url.get());
  if (!host) return curl_error(CURLE_URL_MALFORMAT);

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    headers.release();  // the same list, now one longer
    headers.reset(grown);
    return true;
  };
  bool listed = true;
  for (const std::string& line : request.headers) listed = listed && add_header(line);
  // Without a type of its own a body is raw bytes, not curl's default form encoding.
  if (request.body)
    listed = listed &&
             add_header(request.content_type ? std::string("content-type: ") + request.content_type
                                             : std::string("Content-Type:"));
  listed = listed && add_header("Expect:");  // the body goes at once, no 100-continue
  if (!listed) return curl_error(CURLE_OUT_OF_MEMORY);

  CURL* h = take();
  if (!h) return curl_error(CURLE_FAILED_INIT);
  struct Giveback {
    Shared& agent;
    CURL* h;
    ~Giveback() { agent.give(h); }
  } giveback{*this, h};
  curl_easy_reset(h);  // keeps the handle's open connections

  Transfer transfer{h, request, std::move(*host)};
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, option, value);
  };
  const ByteView roots = this->roots();
  curl_blob blob{const_cast<std::uint8_t*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const long limit_ms = static_cast<long>(settings.time_limit.count());

  opt(CURLOPT_CURLU, url.get());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, limit_ms);
  opt(CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  // No proxy, whatever the environment says.
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_NOPROXY, "*");
  // TLS 1.3 with the hybrid group alone, against the given roots and no system store.
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  opt(CURLOPT_SSL_EC_CURVES, pqtls::kGroupName);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAINFO_BLOB, &blob);
  opt(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
  // Read limits are kept in on_header (an announced length) and on_body (what arrives), which
  // know the status; curl's own limit would not.
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  opt(CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    opt(CURLOPT_POSTFIELDS, static_cast<const void*>(request.body->data()));
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    opt(CURLOPT_CUSTOMREQUEST, request.method);
  } else if (std::string_view(request.method) == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    opt(CURLOPT_CUSTOMREQUEST, request.method);
  }
  if (set != CURLE_OK) return curl_error(set);

  const CURLcode done = curl_easy_perform(h);
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  const long status = transfer.status();
  // Once the headers are in, the status decides; a body that then fails to arrive matters only
  // where the body is read.
  if (done != CURLE_OK && !transfer.headers_done) return curl_error(done);

  Answer answer;
  answer.status = static_cast<int>(status);
  if (transfer.reading(status) == Reading::Dropped) return answer;
  if (done == CURLE_OK || transfer.refusal_read || transfer.sink_done) {
    answer.body = std::move(transfer.body);
    answer.cut = transfer.cut;
  } else {
    const CURLcode why = transfer.over_limit      ? CURLE_FILESIZE_EXCEEDED
                         : transfer.out_of_memory ? CURLE_OUT_OF_MEMORY
                                                  : done;
    answer.body_failure = curl_easy_strerror(why);
  }
  return answer;
}

Agent::Agent(AgentSettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

Result<Answer> Agent::send(const Request& request) const {
  return shared_->send(request);
}

}  // namespace qm::http
