#include "tests/mailbox/server.hpp"

#include <sodium.h>

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/pqtls.hpp"
#include "protocol/secret.hpp"
#include "protocol/text.hpp"
#include "tests/support/tls_certs.hpp"

namespace qm::test::mailbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxEnvelope = 1 << 20;
constexpr std::size_t kMaxChunk = 16 * 16384 + 16;
constexpr std::size_t kMaxBody = 16 << 20;  // the directory's JSON is the largest body
constexpr char kFetchLabel[] = "Quenmarrow-v2:fetch";
constexpr char kWakeLabel[] = "Quenmarrow-v2:wake";

using Request = http::request<http::vector_body<std::uint8_t>>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What a handled request answers, and after how long.
struct Answer {
  unsigned status = 200;
  Bytes body;
  const char* content_type = "text/plain";
  std::chrono::milliseconds delay{0};
  bool hang_up = false;
  // When not empty, the body instead: these texts in order, written without a copy.
  std::vector<std::shared_ptr<const std::string>> pieces = {};
};

Answer refuse(unsigned status, std::string_view why) {
  return {status, Bytes(why.begin(), why.end())};
}

std::optional<Name> parse_name(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  Name n;
  Bytes b = *text::unhex(hex);
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

// Canonical decimal: digits only, no leading zero, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Bytes> parse_hex(std::string_view s, std::size_t bytes) {
  if (s.size() != 2 * bytes) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return text::unhex(s);
}

// Standard base64 with exact padding and zero spare bits.
std::optional<Bytes> unbase64(std::string_view s) {
  Bytes out(s.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s.data() + s.size() || s.size() % 4 != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The Ed25519 signature of `public_key` over label || public key || time || ids (each number 8
// bytes big-endian), checked strictly. The server builds the message itself from the protocol's
// definition, so that a client that signs something else is refused.
bool signature_ok(std::string_view label, ByteView public_key, std::uint64_t time,
                  std::span<const std::uint64_t> ids, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  Bytes message(label.begin(), label.end());
  message.insert(message.end(), public_key.begin(), public_key.end());
  auto append_be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
      message.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  append_be64(time);
  for (std::uint64_t id : ids) append_be64(id);
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

Name inbox_of(ByteView public_key) {
  qm::inbox::PublicKey key;
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return qm::inbox::inbox_id(key);
}

std::uint64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

class WakeSession;

}  // namespace

struct Server::State {
  Options options;
  TlsCerts certs;

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  struct Directory {
    Name write;
    std::optional<Bytes> fallback;
    std::deque<Bytes> one_time;
  };

  struct Stored {
    Item item;
    std::shared_ptr<const std::string> base64;  // the blob as a fetch answer carries it
    std::uint64_t at;                           // the server's time when it was stored
  };

  mutable std::mutex mu;
  std::map<Name, std::vector<Stored>> inboxes;
  std::uint64_t next_id = 1;
  std::map<Name, Directory> directories;
  std::map<Name, std::map<std::uint64_t, Bytes>> files;
  std::map<Route, Fault> faults;
  std::map<std::pair<Name, std::uint64_t>, ChunkFault> chunk_faults;
  std::map<Route, std::size_t> counts;
  std::multimap<Name, std::weak_ptr<WakeSession>> wakes;

  std::uint64_t now() const { return options.clock ? options.clock() : system_now(); }

  bool time_ok(std::uint64_t ts) const {
    std::uint64_t t = now();
    return ts <= t ? t - ts <= options.max_skew : ts - t <= options.max_skew;
  }

  // Counts the request and takes the route's fault, if one is set.
  Fault enter(Route route) {
    std::lock_guard lock(mu);
    ++counts[route];
    auto it = faults.find(route);
    if (it == faults.end()) return {};
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  void notify(const Name& inbox);

  // Puts an envelope (or two copies of it) into an inbox and wakes its sockets.
  void store(const Name& inbox, const Bytes& envelope, int copies) {
    {
      std::lock_guard lock(mu);
      const std::uint64_t t = now();
      for (int copy = 0; copy < copies; ++copy)
        inboxes[inbox].push_back({{next_id++, envelope},
                                  std::make_shared<const std::string>(text::base64(envelope)),
                                  t});
    }
    notify(inbox);
  }

  // The inbox, with the items past their age dropped; the caller holds the lock.
  std::vector<Stored>& current(const Name& inbox) {
    std::vector<Stored>& items = inboxes[inbox];
    if (options.max_age != 0) {
      const std::uint64_t t = now();
      std::erase_if(items, [&](const Stored& s) { return t > s.at && t - s.at > options.max_age; });
    }
    return items;
  }
};

namespace {

// A wake socket: says "new" once for every envelope stored in its inbox while it is open.
class WakeSession : public std::enable_shared_from_this<WakeSession> {
 public:
  WakeSession(TlsStream&& stream, Server::State& state, const Name& inbox)
      : ws_(std::move(stream)), state_(state), inbox_(inbox) {}

  void accept(Request request, std::chrono::milliseconds delay) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    request_ = std::move(request);
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      self->ws_.async_accept(self->request_, [self](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lock(self->state_.mu);
          self->state_.wakes.emplace(self->inbox_, self->weak_from_this());
        }
        self->read();
      });
    });
  }

  void notify() {
    ++pending_;
    if (!writing_) write_next();
  }

 private:
  // Reads (and drops) whatever the peer sends, to notice when it closes.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->leave();
      self->buffer_.consume(n);
      self->read();
    });
  }

  void write_next() {
    writing_ = pending_ > 0;
    if (!writing_) return;
    --pending_;
    ws_.text(true);
    ws_.async_write(asio::buffer(kNew, 3),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->leave();
                      self->write_next();
                    });
  }

  void leave() {
    std::lock_guard lock(state_.mu);
    for (auto it = state_.wakes.begin(); it != state_.wakes.end();) {
      auto p = it->second.lock();
      it = (!p || p.get() == this) ? state_.wakes.erase(it) : std::next(it);
    }
  }

  static constexpr char kNew[] = "new";
  websocket::stream<TlsStream> ws_;
  Server::State& state_;
  Name inbox_;
  Request request_;
  asio::steady_timer timer_{ws_.get_executor()};
  beast::flat_buffer buffer_;
  std::size_t pending_ = 0;
  bool writing_ = false;
};

}  // namespace

void Server::State::notify(const Name& inbox) {
  std::vector<std::shared_ptr<WakeSession>> targets;
  {
    std::lock_guard lock(mu);
    auto [lo, hi] = wakes.equal_range(inbox);
    for (auto it = lo; it != hi; ++it)
      if (auto p = it->second.lock()) targets.push_back(std::move(p));
  }
  for (auto& t : targets) t->notify();
}

namespace {

std::string_view header(const Request& r, std::string_view name) {
  auto it = r.find(beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string_view{}
                       : std::string_view(it->value().data(), it->value().size());
}

// The "x-pow" header over `target` and the body.
std::optional<Answer> check_pow(const Server::State& s, const Request& r, const Name& target) {
  auto hex = parse_hex(header(r, "x-pow"), 8);
  if (!hex) return refuse(400, "missing or malformed x-pow");
  qm::inbox::Counter counter;
  std::copy(hex->begin(), hex->end(), counter.begin());
  if (!qm::inbox::proof_of_work_valid(target, r.body(), counter, s.options.pow_difficulty))
    return refuse(403, "insufficient proof of work");
  return std::nullopt;
}

// A signed request: the key, its time and its signature, with the ids when there are any.
struct Signed {
  Bytes public_key;
  std::uint64_t ts = 0;
  Bytes sig;
  std::vector<std::uint64_t> ids;
};

std::optional<Answer> check_signed(const Server::State& s, const Signed& a, const char* label) {
  if (!s.time_ok(a.ts)) return refuse(401, "request time outside the window");
  if (!signature_ok(label, a.public_key, a.ts, a.ids, a.sig)) return refuse(401, "bad signature");
  return std::nullopt;
}

// The JSON body of fetch (no "ids") and acknowledgement ("ids" required).
std::optional<Signed> parse_auth_body(const Request& r, bool with_ids) {
  if (header(r, "content-type").substr(0, 16) != "application/json") return std::nullopt;
  auto j = nlohmann::json::parse(r.body().begin(), r.body().end(), nullptr, false);
  if (!j.is_object() || j.size() != (with_ids ? 4u : 3u)) return std::nullopt;
  auto pub = j.find("public"), ts = j.find("ts"), sig = j.find("sig");
  if (pub == j.end() || !pub->is_string() || ts == j.end() || !ts->is_number_unsigned() ||
      sig == j.end() || !sig->is_string())
    return std::nullopt;
  Signed a;
  auto p = parse_hex(pub->get<std::string>(), 32), g = parse_hex(sig->get<std::string>(), 64);
  if (!p || !g) return std::nullopt;
  a.public_key = *p;
  a.sig = *g;
  a.ts = ts->get<std::uint64_t>();
  if (with_ids) {
    auto ids = j.find("ids");
    if (ids == j.end() || !ids->is_array()) return std::nullopt;
    for (const auto& id : *ids) {
      if (!id.is_number_unsigned()) return std::nullopt;
      a.ids.push_back(id.get<std::uint64_t>());
    }
  }
  return a;
}

// "public={}&ts={}&sig={}" of a wake socket.
std::optional<Signed> parse_wake_query(std::string_view q) {
  const std::string_view keys[] = {"public=", "ts=", "sig="};
  std::string_view values[3];
  for (int i = 0; i < 3; ++i) {
    if (q.substr(0, keys[i].size()) != keys[i]) return std::nullopt;
    q.remove_prefix(keys[i].size());
    std::size_t amp = i < 2 ? q.find('&') : q.size();
    if (amp == std::string_view::npos) return std::nullopt;
    values[i] = q.substr(0, amp);
    q.remove_prefix(i < 2 ? amp + 1 : amp);
  }
  Signed a;
  auto p = parse_hex(values[0], 32), g = parse_hex(values[2], 64);
  auto ts = parse_decimal(values[1]);
  if (!p || !g || !ts) return std::nullopt;
  a.public_key = *p;
  a.sig = *g;
  a.ts = *ts;
  return a;
}

// The route of a request and the names in its path.
struct Target {
  std::optional<Route> route;
  bool method_ok = false;
  Name name{};
  std::uint64_t index = 0;
  std::string_view query;
};

Target classify(http::verb method, std::string_view target) {
  Target t;
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = target.substr(q + 1);
  if (path.substr(0, 4) != "/v1/") return t;
  path.remove_prefix(4);
  auto is = [&](Route r, http::verb v) {
    t.route = r;
    t.method_ok = method == v;
  };
  if (path == "fetch") {
    is(Route::Fetch, http::verb::post);
  } else if (path == "ack") {
    is(Route::Ack, http::verb::post);
  } else if (path == "wake") {
    is(Route::Wake, http::verb::get);
  } else if (path.substr(0, 2) == "d/") {
    if (auto n = parse_name(path.substr(2))) {
      t.name = *n;
      is(Route::Put, http::verb::put);
    }
  } else if (path.substr(0, 4) == "dir/") {
    if (auto n = parse_name(path.substr(4))) {
      t.name = *n;
      is(method == http::verb::get ? Route::GetBundle : Route::Publish,
         method == http::verb::get ? http::verb::get : http::verb::put);
    }
  } else if (path.substr(0, 2) == "f/") {
    path.remove_prefix(2);
    auto n = parse_name(path.substr(0, 64));
    if (!n) return t;
    t.name = *n;
    if (path.size() == 64) {
      is(Route::DeleteFile, http::verb::delete_);
    } else if (path[64] == '/') {
      if (auto i = parse_decimal(path.substr(65))) {
        t.index = *i;
        is(method == http::verb::get ? Route::GetChunk : Route::PutChunk,
           method == http::verb::get ? http::verb::get : http::verb::put);
      }
    }
  }
  return t;
}

Answer handle_put(Server::State& s, const Request& r, const Name& inbox, bool twice) {
  if (r.body().size() > kMaxEnvelope) return refuse(413, "envelope too large");
  if (auto no = check_pow(s, r, inbox)) return *no;
  s.store(inbox, r.body(), twice ? 2 : 1);
  return {};
}

// {"items":[{"id":n,"blob":"base64"},...]}, oldest first, as many items as keep the answer
// shorter than the limit. The stored base64 texts are written as they are, between pieces of
// JSON made here.
Answer handle_fetch(Server::State& s, const Request& r, bool twice) {
  auto a = parse_auth_body(r, false);
  if (!a) return refuse(400, "malformed fetch");
  if (auto no = check_signed(s, *a, kFetchLabel)) return *no;
  Answer answer{200, {}, "application/json"};
  std::string glue = "{\"items\":[";
  std::size_t size = glue.size() + 2;  // and "]}" at the end
  std::lock_guard lock(s.mu);
  for (const Server::State::Stored& stored : s.current(inbox_of(a->public_key))) {
    const std::string id = "{\"id\":" + std::to_string(stored.item.id) + ",\"blob\":\"";
    const std::size_t copies = twice ? 2 : 1;
    const std::size_t commas = copies - (answer.pieces.empty() ? 1 : 0);
    const std::size_t more = copies * (id.size() + stored.base64->size() + 2) + commas;
    if (size + more >= s.options.answer_limit) break;
    size += more;
    for (std::size_t copy = 0; copy < copies; ++copy) {
      if (!answer.pieces.empty()) glue += "\"},";
      glue += id;
      answer.pieces.push_back(std::make_shared<const std::string>(std::move(glue)));
      answer.pieces.push_back(stored.base64);
      glue.clear();
    }
  }
  glue += answer.pieces.empty() ? "]}" : "\"}]}";
  answer.pieces.push_back(std::make_shared<const std::string>(std::move(glue)));
  return answer;
}

Answer handle_ack(Server::State& s, const Request& r) {
  auto a = parse_auth_body(r, true);
  if (!a) return refuse(400, "malformed acknowledgement");
  if (auto no = check_signed(s, *a, kFetchLabel)) return *no;
  const std::unordered_set<std::uint64_t> ids(a->ids.begin(), a->ids.end());
  std::lock_guard lock(s.mu);
  std::erase_if(s.inboxes[inbox_of(a->public_key)],
                [&](const Server::State::Stored& stored) { return ids.contains(stored.item.id); });
  return {};
}

Answer handle_publish(Server::State& s, const Request& r, const Name& key) {
  if (header(r, "content-type") != "application/json") return refuse(400, "not json");
  if (auto no = check_pow(s, r, key)) return *no;
  auto j = nlohmann::json::parse(r.body().begin(), r.body().end(), nullptr, false);
  if (!j.is_object()) return refuse(400, "malformed directory");
  auto write = j.find("write"), fallback = j.find("fallback"), one_time = j.find("one_time");
  if (j.size() != (fallback == j.end() ? 2u : 3u) || write == j.end() || !write->is_string() ||
      one_time == j.end() || !one_time->is_array() ||
      (fallback != j.end() && !fallback->is_string()))
    return refuse(400, "malformed directory");
  auto write_key = parse_hex(write->get<std::string>(), 32);
  if (!write_key) return refuse(400, "malformed directory");
  Server::State::Directory dir;
  std::copy(write_key->begin(), write_key->end(), dir.write.begin());
  if (fallback != j.end()) {
    dir.fallback = unbase64(fallback->get<std::string>());
    if (!dir.fallback) return refuse(400, "malformed directory");
  }
  for (const auto& b : *one_time) {
    auto bundle = b.is_string() ? unbase64(b.get<std::string>()) : std::nullopt;
    if (!bundle) return refuse(400, "malformed directory");
    dir.one_time.push_back(std::move(*bundle));
  }
  std::lock_guard lock(s.mu);
  auto it = s.directories.find(key);
  if (it != s.directories.end() && !secret::equal(ByteView(it->second.write), ByteView(dir.write)))
    return refuse(403, "directory owned by another write key");
  s.directories[key] = std::move(dir);
  return {};
}

Answer handle_get_bundle(Server::State& s, const Name& key) {
  std::lock_guard lock(s.mu);
  auto it = s.directories.find(key);
  if (it == s.directories.end()) return refuse(404, "no bundle");
  auto& dir = it->second;
  if (!dir.one_time.empty()) {
    Answer a{200, std::move(dir.one_time.front()), "application/octet-stream"};
    dir.one_time.pop_front();
    return a;
  }
  if (dir.fallback) return {200, *dir.fallback, "application/octet-stream"};
  return refuse(404, "no bundle");
}

Answer handle_put_chunk(Server::State& s, const Request& r, const Name& file, std::uint64_t index) {
  if (r.body().size() > kMaxChunk) return refuse(413, "chunk too large");
  if (auto no = check_pow(s, r, file)) return *no;
  std::lock_guard lock(s.mu);
  s.files[file][index] = r.body();
  return {};
}

Answer handle_get_chunk(Server::State& s, const Name& file, std::uint64_t index) {
  std::lock_guard lock(s.mu);
  auto f = s.files.find(file);
  if (f == s.files.end() || !f->second.contains(index)) return refuse(404, "no chunk");
  Answer a{200, f->second[index], "application/octet-stream"};
  auto fault = s.chunk_faults.find({file, index});
  if (fault == s.chunk_faults.end()) return a;
  switch (fault->second) {
    case ChunkFault::Missing:
      return refuse(404, "no chunk");
    case ChunkFault::Corrupt:
      if (!a.body.empty()) a.body.back() ^= 0x01;
      break;
    case ChunkFault::OneByteMore:
      a.body.push_back(0);
      break;
  }
  return a;
}

Answer handle_delete(Server::State& s, const Name& file) {
  std::lock_guard lock(s.mu);
  s.files.erase(file);
  return {};
}

// Everything but the wake socket.
Answer handle(Server::State& s, const Request& r, const Target& t) {
  Fault fault = s.enter(*t.route);
  if (fault.status != 0) {
    Answer a = refuse(fault.status, fault.body);
    a.delay = fault.delay;
    return a;
  }
  Answer a;
  switch (*t.route) {
    case Route::Put:
      a = handle_put(s, r, t.name, fault.duplicate);
      break;
    case Route::Fetch:
      a = handle_fetch(s, r, fault.duplicate);
      break;
    case Route::Ack:
      a = handle_ack(s, r);
      break;
    case Route::Publish:
      a = handle_publish(s, r, t.name);
      break;
    case Route::GetBundle:
      a = handle_get_bundle(s, t.name);
      break;
    case Route::PutChunk:
      a = handle_put_chunk(s, r, t.name, t.index);
      break;
    case Route::GetChunk:
      a = handle_get_chunk(s, t.name, t.index);
      break;
    case Route::DeleteFile:
      a = handle_delete(s, t.name);
      break;
    case Route::Wake:
      a = refuse(400, "expected a WebSocket upgrade");
      break;
  }
  a.delay = fault.delay;
  a.hang_up = fault.hang_up;
  return a;
}

// One HTTPS connection: requests in turn until the peer closes, or a WebSocket upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server::State& state)
      : stream_(std::move(socket), *state.tls), state_(state) {}

  void run() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (!ec) self->read();
                            });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) return respond(refuse(413, "body too large"), false);
    if (ec) return;
    Request request = parser_->release();
    Target t = classify(request.method(),
                        std::string_view(request.target().data(), request.target().size()));
    if (!t.route) return respond(refuse(404, "no such route"), request.keep_alive());
    if (!t.method_ok) return respond(refuse(405, "method not allowed"), request.keep_alive());
    if (*t.route == Route::Wake && websocket::is_upgrade(request))
      return wake(std::move(request), t);
    respond(handle(state_, request, t), request.keep_alive());
  }

  void wake(Request request, const Target& t) {
    Fault fault = state_.enter(Route::Wake);
    if (fault.status != 0) return respond(refuse(fault.status, fault.body), false);
    auto a = parse_wake_query(t.query);
    if (!a) return respond(refuse(400, "malformed wake query"), false);
    if (auto no = check_signed(state_, *a, kWakeLabel)) return respond(*no, false);
    beast::get_lowest_layer(stream_).expires_never();
    std::make_shared<WakeSession>(std::move(stream_), state_, inbox_of(a->public_key))
        ->accept(std::move(request), fault.delay);
  }

  // The header, then the body's pieces as one sequence of buffers (a plain body is one piece).
  void respond(Answer a, bool keep_alive) {
    head_ = {};
    head_.result(a.status);
    head_.set(http::field::content_type, a.content_type);
    head_.keep_alive(keep_alive);
    pieces_ = std::move(a.pieces);
    if (pieces_.empty())
      pieces_.push_back(std::make_shared<const std::string>(a.body.begin(), a.body.end()));
    buffers_.clear();
    std::size_t size = 0;
    for (const auto& piece : pieces_) {
      buffers_.emplace_back(piece->data(), piece->size());
      size += piece->size();
    }
    head_.content_length(size);
    serializer_.emplace(head_);
    timer_.expires_after(a.delay);
    timer_.async_wait([self = shared_from_this(), hang_up = a.hang_up](beast::error_code) {
      if (hang_up) return beast::get_lowest_layer(self->stream_).close();
      http::async_write_header(
          self->stream_, *self->serializer_, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            asio::async_write(self->stream_, self->buffers_,
                              [self](beast::error_code ec, std::size_t) {
                                if (ec) return;
                                if (self->head_.keep_alive()) return self->read();
                                self->stream_.async_shutdown([self](beast::error_code) {});
                              });
          });
    });
  }

  TlsStream stream_;
  Server::State& state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::vector_body<std::uint8_t>>> parser_;
  http::response<http::empty_body> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::vector<std::shared_ptr<const std::string>> pieces_;
  std::vector<asio::const_buffer> buffers_;
  asio::steady_timer timer_{stream_.get_executor()};
};

void accept_next(Server::State& s) {
  s.acceptor->async_accept([&s](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpSession>(std::move(socket), s)->run();
    accept_next(s);
  });
}

}  // namespace

Server::Server(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->certs = make_tls_certs();
}

Server::~Server() {
  stop();
}

void Server::start() {
  State& s = *state_;
  if (s.io) return;
  if (!pqtls::load()) throw std::runtime_error("mailbox server: the hybrid group is unavailable");
  s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = s.tls->native_handle();
  bool ok = s.options.classical_groups
                ? SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768:X25519:P-256") == 1
                : pqtls::restrict_to_hybrid(ctx);
  if (!ok || !use_server_certs(ctx, s.certs))
    throw std::runtime_error("mailbox server: TLS setup failed");

  s.io = std::make_unique<asio::io_context>(1);
  s.acceptor = std::make_unique<tcp::acceptor>(
      *s.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  s.port = s.acceptor->local_endpoint().port();
  accept_next(s);
  s.thread = std::thread([&s] { s.io->run(); });
}

void Server::stop() {
  State& s = *state_;
  if (!s.io) return;
  s.io->stop();
  s.thread.join();
  {
    std::lock_guard lock(s.mu);
    s.wakes.clear();
  }
  s.acceptor.reset();
  s.io.reset();  // destroys the sessions still waiting, closing their sockets
  s.tls.reset();
}

std::uint16_t Server::port() const {
  return state_->port;
}
const std::string& Server::ca_pem() const {
  return state_->certs.ca_pem;
}
const std::string& Server::cert_pem() const {
  return state_->certs.cert_pem;
}
std::string Server::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port());
}

void Server::set_fault(Route route, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults[route] = std::move(fault);
}

void Server::set_chunk_fault(const Name& file, std::uint64_t index, ChunkFault fault) {
  std::lock_guard lock(state_->mu);
  state_->chunk_faults[{file, index}] = fault;
}

void Server::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  state_->chunk_faults.clear();
}

void Server::deposit(const Name& inbox, ByteView envelope) {
  state_->store(inbox, Bytes(envelope.begin(), envelope.end()), 1);
}

void Server::reset_inboxes() {
  std::lock_guard lock(state_->mu);
  state_->inboxes.clear();
  state_->next_id = 1;
}

std::vector<Item> Server::inbox(const Name& inbox) const {
  std::lock_guard lock(state_->mu);
  std::vector<Item> items;
  auto it = state_->inboxes.find(inbox);
  if (it != state_->inboxes.end())
    for (const State::Stored& stored : it->second) items.push_back(stored.item);
  return items;
}

std::optional<Bytes> Server::chunk(const Name& file, std::uint64_t index) const {
  std::lock_guard lock(state_->mu);
  auto f = state_->files.find(file);
  if (f == state_->files.end()) return std::nullopt;
  auto c = f->second.find(index);
  if (c == f->second.end()) return std::nullopt;
  return c->second;
}

std::size_t Server::requests(Route route) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(route);
  return it == state_->counts.end() ? 0 : it->second;
}

std::size_t Server::wake_sockets() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [inbox, w] : state_->wakes) n += w.expired() ? 0 : 1;
  return n;
}

}  // namespace qm::test::mailbox
