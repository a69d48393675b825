// A real mailbox server for tests: HTTPS (TLS 1.3 with X25519MLKEM768) and the wake WebSocket
// on 127.0.0.1, on a port the system picks, with a CA and certificate made when it starts.
//
// Routes below /v1/:
//   PUT    d/{inbox}          store an envelope          (x-pow over the inbox id and the body)
//   POST   fetch              list an inbox, oldest first, as many items as fit in one answer
//                             (signed "Quenmarrow-v2:fetch", no ids)
//   POST   ack                remove items from an inbox  (signed over the ids)
//   PUT    dir/{key}          publish an invite directory (x-pow; the first write key owns it)
//   GET    dir/{key}          one bundle: the next one-time bundle, else the fallback; 404 if none
//   PUT    f/{file}/{index}   store a sealed chunk        (x-pow over the file id and the chunk)
//   GET    f/{file}/{index}   a chunk; 404 if absent
//   DELETE f/{file}           remove every chunk of a file
//   GET    wake?public=&ts=&sig=  WebSocket (signed "Quenmarrow-v2:wake") that says "new" when
//                             an envelope arrives in that key's inbox
// Refusals: 400 malformed request, 401 bad signature or request time, 403 insufficient proof of
// work or another directory owner, 404 unknown path or absent item, 405 wrong method,
// 413 body over its limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/inbox.hpp"
#include "protocol/bytes.hpp"

namespace qm::test::mailbox {

using Name = std::array<std::uint8_t, 32>;  // an inbox id, directory key or file id

struct Options {
  // Also offer classical groups (X25519, P-256) and TLS 1.2, for peers without the hybrid group.
  bool classical_groups = false;
  unsigned pow_difficulty = 16;
  // How far a signed request time may lie from the server's clock, in seconds.
  std::uint64_t max_skew = 300;
  // The server's clock in Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> clock;
  // A fetch answer is shorter than this; the items that do not fit wait for the next fetch.
  std::size_t answer_limit = 10 * 1024 * 1024;
  // Items older than this many seconds are dropped, as a real server forgets what nobody
  // collects; 0 keeps them for ever.
  std::uint64_t max_age = 0;
};

enum class Route { Put, Fetch, Ack, Publish, GetBundle, PutChunk, GetChunk, DeleteFile, Wake };

// A fault for one route: a delay before answering, and optionally a status and body given
// instead of handling the request. `times` limits it to that many requests (-1: until cleared).
// `duplicate` makes a handled request count twice: PUT stores the envelope twice, as a retrying
// relay would, and a fetch lists every item twice. `hang_up` closes the connection where the
// answer would have been written, after the request took effect.
struct Fault {
  std::chrono::milliseconds delay{0};
  unsigned status = 0;  // 0: handle the request normally (after the delay)
  std::string body;
  int times = -1;
  bool duplicate = false;
  bool hang_up = false;
};

// What GET f/{file}/{index} serves for one chunk instead of the stored bytes.
enum class ChunkFault { Corrupt, Missing, OneByteMore };

struct Item {
  std::uint64_t id;
  Bytes blob;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();  // throws std::runtime_error when it cannot listen
  void stop();   // closes every connection; start() may be called again

  std::uint16_t port() const;
  const std::string& ca_pem() const;    // the CA that signed the server's certificate
  const std::string& cert_pem() const;  // the server's certificate
  std::string base_url() const;         // "https://127.0.0.1:{port}"

  // Stores an envelope as an accepted PUT would, without a proof of work: for tests that fill an
  // inbox faster than the client can.
  void deposit(const Name& inbox, ByteView envelope);
  // Forgets every stored envelope and gives ids from 1 again, as a server whose store was reset
  // (or restored from an earlier copy) does.
  void reset_inboxes();

  void set_fault(Route route, Fault fault);
  void set_chunk_fault(const Name& file, std::uint64_t index, ChunkFault fault);
  void clear_faults();

  // What the server holds and has seen, for assertions.
  std::vector<Item> inbox(const Name& inbox) const;
  std::optional<Bytes> chunk(const Name& file, std::uint64_t index) const;
  std::size_t requests(Route route) const;  // requests that reached the route
  std::size_t wake_sockets() const;         // open wake sockets

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::test::mailbox
