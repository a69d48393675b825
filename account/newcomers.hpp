// Newcomers whose first message came while the requests were full. Such a first message is
// opened and spent at once, so that it enters however long it waits (the signed prekey it names
// may rotate away meanwhile); what it brought, and what the newcomer's later texts bring, waits
// with it in arrival order until the user answers a request and there is room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The queue takes newcomers while it holds fewer than kMaxNewcomers and their contents together
// stay within kMaxNewcomerBytes; each keeps its first message's and its newest texts' contents,
// as many as a request keeps. Whatever comes when it is full is turned away, so that no later
// stranger takes the place of what an earlier newcomer brought.
inline constexpr std::size_t kMaxNewcomers = 64;
inline constexpr std::size_t kMaxNewcomerBytes = 1024 * 1024;

}  // namespace qm::account
