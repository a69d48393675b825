// The content record: the plaintext inside every ratchet message (a text, a profile name, a file
// pointer or a call step), with its random id and the sender's clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/call.hpp"
#include "account/file.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"

namespace qm::content {

using ContentId = std::array<std::uint8_t, 16>;

// Kinds with a meaning; 0, 2, 4, 6 and 7 are dropped by a receiver, 9 and above are shown as
// kPlaceholder.
inline constexpr std::uint16_t kText = 1;
inline constexpr std::uint16_t kProfile = 3;
inline constexpr std::uint16_t kFile = 5;
inline constexpr std::uint16_t kCall = 8;

inline constexpr std::string_view kPlaceholder =
    "This message needs a newer version of Quenmarrow to open.";

// True for kinds 9 and above: a newer peer's content that this version cannot show.
inline bool needs_newer_version(std::uint16_t kind) {
  return kind >= 9;
}

// A display name is cut to this many characters.
inline constexpr std::size_t kMaxProfileName = 64;

struct Content {
  ContentId id{};
  std::uint64_t sent = 0;                 // milliseconds since the Unix epoch
  std::optional<std::uint32_t> reserved;  // always written absent, ignored when read
  std::uint16_t kind = 0;
  Bytes body;
  QM_FIELDS(id, sent, reserved, kind, body)
  bool operator==(const Content&) const = default;

  // Each draws a random id and reads the clock (clock::now_millis).
  static Content text(std::string_view message);
  static Content profile(std::string_view display_name);
  static Content file(const qm::file::FilePointer& pointer);
  static Content call(const qm::call::Call& step);

  Bytes to_bytes() const;
  // Reads a content from the front of `in`: the record and the bytes after it, or Malformed
  // "encoding". The caller judges the rest.
  static error::Result<std::pair<Content, ByteView>> read_prefix(ByteView in);

  // The body's meaning, present only when the kind and every byte of the body fit.
  std::optional<qm::file::FilePointer> as_file() const;
  std::optional<qm::call::Call> as_call() const;
  // The proposed display name: trimmed, without hidden controls, at most 64 characters; absent
  // only when the body is not UTF-8.
  std::optional<std::string> as_profile() const;
};

}  // namespace qm::content
