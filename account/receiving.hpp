// What the files of receiving share: reading an item as it was fetched, an outcome's event, and
// what a pass leaves on the server for one purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"

namespace qm::account::receiving {

// The ratchet message an item carries, if it decodes as one.
inline std::optional<ratchet::RatchetMessage> ratchet_of(ByteView item) {
  auto envelope = wire::Envelope::decode(item);
  if (!envelope.ok()) return std::nullopt;
  auto* message = std::get_if<ratchet::RatchetMessage>(&envelope.value().message);
  if (!message) return std::nullopt;
  return std::move(*message);
}

inline bool is_first_message(ByteView item) {
  auto envelope = wire::Envelope::decode(item);
  return envelope.ok() && std::holds_alternative<handshake::InitialMessage>(envelope->message);
}

// Whether an outcome acknowledges its item; its event, if it has one, joins `events`.
inline bool acknowledged(Outcome& outcome, std::vector<Event>& events) {
  auto* ack = std::get_if<Acknowledge>(&outcome);
  if (!ack) return false;
  if (ack->event) events.push_back(std::move(*ack->event));
  return true;
}

inline const std::string& contact_of(const Event& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.contact; }, event);
}

// The waiting newcomer whose session recognises a text, if any.
inline const Newcomer* newcomer_of(const ratchet::RatchetMessage& message,
                                   const std::vector<const Newcomer*>& newcomers) {
  for (const Newcomer* n : newcomers)
    if (n->session.prospect(message)) return n;
  return nullptr;
}

// What one pass leaves on the server for one purpose, in items and bytes.
struct Left {
  std::size_t items = 0, bytes = 0;
  bool fits(std::size_t size, std::size_t max_items, std::size_t max_bytes) const {
    return items < max_items && bytes + size <= max_bytes;
  }
  void add(std::size_t size) {
    ++items;
    bytes += size;
  }
  // Adds what fits within `max_bytes`.
  bool take(std::size_t size, std::size_t max_bytes) {
    if (!fits(size, SIZE_MAX, max_bytes)) return false;
    add(size);
    return true;
  }
};

}  // namespace qm::account::receiving
