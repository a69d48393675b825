// Newcomers whose first message came while the requests were full. Such a first message is
// opened and spent at once, so that it enters however long it waits (the signed prekey it names
// may rotate away meanwhile); what it brought, and what the newcomer's later texts bring, waits
// with it in arrival order until the user answers a request and there is room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/pass.hpp"
#include "account/requests.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/identity.hpp"
#include "protocol/ratchet.hpp"

namespace qm::account {

struct Newcomer {
  std::string contact;  // its contact id
  identity::PublicIdentity sender;
  ratchet::Session session;     // as its first message and its texts since left it
  std::vector<Bytes> contents;  // the first message's plaintext, then each text's, as they came
  std::uint64_t since = 0;      // Unix seconds when its first message arrived
  QM_FIELDS(contact, sender, session, contents, since)
};

// The queue takes newcomers while it holds fewer than kMaxNewcomers; a first message that comes
// while it is full is not opened and stays on the server, where it may still enter once there is
// room. Each newcomer keeps its first message's and its newest texts' contents, as many as a
// request keeps, and a share of kMaxNewcomerBytes that no other takes: past it, the newcomer that
// keeps most beyond its share gives up its oldest text.
inline constexpr std::size_t kMaxNewcomers = 64;
inline constexpr std::size_t kMaxNewcomerBytes = 1024 * 1024;
inline constexpr std::size_t kMaxNewcomerShare = kMaxNewcomerBytes / kMaxNewcomers;

bool queue_full(const std::vector<Newcomer>& queue);

// A newcomer that begins to wait, behind those that came before it, with its first message's
// content (none when that is larger than a newcomer's share: a first message carries a profile).
// The caller has spent its first message, which changed the account.
void enqueue(std::vector<Newcomer>& queue, std::string id, identity::PublicIdentity sender,
             ratchet::Session session, ByteView first, Pass& pass);

// A ratchet message that only a waiting newcomer's session recognises: what it opens to waits
// with that newcomer. Absent when no newcomer's session recognises it.
std::optional<Outcome> newcomer_text(std::vector<Newcomer>& queue,
                                     const ratchet::RatchetMessage& message, Pass& pass);

}  // namespace qm::account
