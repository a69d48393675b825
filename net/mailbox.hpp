// The routes of one mailbox server, on the HTTP agent: envelopes into inboxes, the signed fetch
// and acknowledgement of an inbox, the invite directory, attachment chunks, and the address of
// the wake-up socket. Every operation is one blocking request; nothing is retried.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/inbox.hpp"
#include "net/http.hpp"
#include "protocol/bytes.hpp"
#include "protocol/error.hpp"

namespace qm::mailbox {

using Name = std::array<std::uint8_t, 32>;  // an inbox id, directory key or file id

// A failure of the transport. Its text is what the user is shown: the HTTP client's own
// description, "mailbox: {status} {body}" for a refused request (the start of the body, made
// safe to show), or the reader's description of an answer that does not parse.
class TransportError {
 public:
  static TransportError network(std::string text) { return TransportError(0, std::move(text)); }
  // Memory ran out while the answer was read; making this error allocates nothing.
  static TransportError out_of_memory() { return TransportError(0, "Out of memory"); }
  static TransportError refused(int status, std::string text) {
    return TransportError(status, std::move(text));
  }
  static TransportError answer(std::string text) { return TransportError(0, std::move(text)); }

  const std::string& display() const { return text_; }
  // The HTTP status of a refused request; 0 for every other failure.
  int status() const { return status_; }

 private:
  TransportError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int status_;
  std::string text_;
};

template <class T>
using Result = error::Result<T, TransportError>;

// One stored envelope of a fetch answer.
struct Item {
  std::uint64_t id = 0;
  Bytes blob;
  bool operator==(const Item&) const = default;
};

// What a fetch gives: the items in the answer's order, and whether the answer came back full, so
// that more may wait on the server behind them. It is full when it reached the 10 MiB that an
// answer stays below (its first part is read, the rest left on the server), when its items went
// past kItemMemory, or when it came within kFullMargin of its limit: the server had no room left
// in it for another envelope.
struct Listing {
  std::vector<Item> items;
  bool full = false;
};
inline constexpr std::size_t kFullMargin = 1024 * 1024;

// The JSON body of a fetch (no ids) or an acknowledgement (the ids being acknowledged).
struct AuthBody {
  const inbox::FetchAuth& auth;
  std::optional<std::span<const std::uint64_t>> ids;
  std::string json() const;  // pretty-printed, two blanks per level
};

// The JSON body of an invite publication.
struct Publish {
  const Name& write;
  std::optional<ByteView> fallback;
  std::span<const Bytes> one_time;
  std::string json() const;  // compact
};

// The memory that the items read from one answer may take, about: 8 MiB, above what any answer
// of envelopes needs (their blobs are three quarters of an answer shorter than 10 MiB), so
// that only answers of many tiny items are cut short.
inline constexpr std::size_t kItemMemory = 8 * 1024 * 1024;

// Reads a fetch answer ({"items": [{"id": n, "blob": base64}, ...]}) piece by piece as it
// arrives: strict JSON, in one pass linear in its length, decoding every blob. Members that are
// not read are checked and skipped, never kept; nothing of the text is kept but the blob being
// read. The items come in the answer's order; when they would take more than kItemMemory, only
// the first ones that fit are returned (at least one), and the rest, checked all the same, stay
// on the server for the next fetch. An answer cut short at its limit gives the items it holds
// whole.
class ItemsReader {
 public:
  ItemsReader();
  ~ItemsReader();
  ItemsReader(const ItemsReader&) = delete;
  ItemsReader& operator=(const ItemsReader&) = delete;

  // Takes the next piece; false once the answer is known to be invalid (or memory ran out), so
  // that the rest need not be read. Never throws.
  bool feed(std::string_view piece);
  // After the last piece: the items, or why the answer is refused. `cut_short`: the answer was
  // read only up to its limit, so that it need not end there.
  Result<std::vector<Item>> finish(bool cut_short = false);
  // Whether more may wait behind the items (Listing::full).
  bool full() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A whole answer at once through an ItemsReader.
Result<std::vector<Item>> read_items(std::string_view json);

// The most of a refused request's body that its error text shows, in bytes.
inline constexpr std::size_t kErrorText = 300;

// Whether the transport sends to `base`: only to an address that starts with "https://" (in any
// case). Its failure, "the mailbox address must start with https://", is the one that every
// request to any other address gives.
Result<void> check_address(std::string_view base);

class Mailbox {
 public:
  // Trailing "/" are removed from `base`; it is not checked otherwise: an address that
  // check_address refuses, or a malformed one, fails at its first request.
  explicit Mailbox(std::string_view base);
  Mailbox(std::string_view base, http::AgentSettings settings);

  const std::string& base() const { return base_; }

  Result<void> put(const Name& inbox, ByteView envelope) const;
  Result<Listing> fetch(const inbox::InboxKey& key) const;
  Result<void> ack(const inbox::InboxKey& key, std::span<const std::uint64_t> ids) const;
  Result<void> publish(const Name& directory, const Name& write, std::optional<ByteView> fallback,
                       std::span<const Bytes> one_time) const;
  // Nothing when the server answers 404.
  Result<std::optional<Bytes>> get_bundle(const Name& directory) const;
  Result<void> put_chunk(const Name& file, std::uint64_t index, ByteView chunk) const;
  // Nothing when the server answers 404 (the chunk is gone).
  Result<std::optional<Bytes>> get_chunk(const Name& file, std::uint64_t index) const;
  Result<void> delete_file(const Name& file) const;

  // The wake-up socket address: the base with "http" turned into "ws", then
  // "/v1/wake?public=..&ts=..&sig=..", signed now.
  std::string wake_url(const inbox::InboxKey& key) const;

  // The answer itself for a status from 200 to 299; otherwise "mailbox: {status} {text}", the
  // text being at most the first kErrorText bytes of the body's UTF-8, ill-formed sequences
  // replaced by U+FFFD and control and bidirectional control characters by blanks, with "…"
  // after it when the body goes on.
  static Result<http::Answer> check(http::Answer answer);

 private:
  // One request through the agent; one that got no answer fails with the agent's description.
  Result<http::Answer> send(const http::Request& request) const;
  Result<void> upload(std::string path, const Name& target, ByteView body,
                      const char* content_type) const;
  Result<std::optional<Bytes>> read_optional(std::string path, std::size_t limit) const;
  Result<http::Answer> post_auth(std::string path, const AuthBody& body, std::size_t limit,
                                 const http::BodySink* sink) const;

  std::string base_;
  http::Agent agent_;  // copies share it
};

}  // namespace qm::mailbox
