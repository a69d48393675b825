// Envelopes: the unit of mail. The suite number and the message, padded to a coarse size class.
#pragma once

#include <cstdint>
#include <variant>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/handshake.hpp"
#include "protocol/ratchet.hpp"

namespace qm::wire {

inline constexpr std::uint16_t kSuite = 2;
inline constexpr std::size_t kMinimumSize = 16384;

// Variant 0 opens a session, variant 1 is one message of a running session.
struct Envelope {
  std::variant<handshake::InitialMessage, ratchet::RatchetMessage> message;

  // The padded wire form: suite, envelope record, marker, zeros.
  Bytes encode() const;
  // Malformed "envelope padding", "encoding", "trailing bytes", or UnsupportedSuite (judged only
  // once the whole record has decoded).
  static error::Result<Envelope> decode(ByteView bytes);
};

}  // namespace qm::wire
