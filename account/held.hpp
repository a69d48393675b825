// The holding area: fetched items taken off the server that may still open here, where the
// server is no place for them: a request's message that its session recognises and may open once
// the keys before it arrive (requests leave nothing on the server), and an accepted contact's
// that its part on the server has no room for, or that is in an inbox this account no longer
// asks for. Files of 0.3.0 and before also hold items that waited for a session or for room;
// they are tried on until they open or run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "account/stays.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"

namespace qm::account {

// Why a held item waits. Items share room only with those that wait for the same reason (and,
// for Keys, come from the same contact, within a ceiling for all contacts).
enum class Waiting : std::uint32_t {
  Session,  // nothing recognised it (files of 0.3.0 and before)
  Room,     // a newcomer's, while the requests were full (files of 0.3.0 and before)
  Keys,     // a contact's session recognises it but may not derive its keys now
};

}  // namespace qm::account

QM_ENUM(qm::account::Waiting, 3);

namespace qm::account {

struct HeldItem {
  Bytes item;
  std::uint64_t since = 0;  // Unix seconds when it was taken off the server
  std::uint32_t tries = 0;  // attempts to open it, every one failed; 0 while none was made
  Waiting waiting = Waiting::Session;
  std::string contact;  // for Keys: the contact whose session recognised it
  QM_FIELDS(item, since, tries, waiting, contact)
};

// What files of 0.3.0 held for a session or for room: items and bytes for each reason.
inline constexpr std::size_t kMaxHeld = 32;
inline constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
// What a contact's session may open later: as much of one contact as its part on the server
// takes, so that what an honest contact writes from an inbox no longer asked for is all held;
// all contacts together within a ceiling, past which the contact that holds most beyond its share
// of it gives up its oldest.
inline constexpr std::size_t kMaxHeldForContact = kMaxPart;
inline constexpr std::size_t kMaxHeldForContactBytes = kMaxPartBytes;
inline constexpr std::size_t kMaxHeldForContacts = 4 * kMaxPart;
inline constexpr std::size_t kMaxHeldForContactsBytes = kMaxParts;
inline constexpr std::uint32_t kMaxHeldTries = 50;
inline constexpr std::uint64_t kMaxHeldAge = 7 * 86400;  // seconds
// A new item never takes the place of one held for less than this: an item gets a day's chance
// to open, whatever arrives after it.
inline constexpr std::uint64_t kHeldYoung = 86400;  // seconds

enum class Hold { Added, Already, Refused };

// Holds `item` for `waiting` (and `contact`), within the bounds of that share: room comes only
// from the share's oldest item once it has had its day. A copy of a held item (fetched again, or
// repeated by its sender) is held once. `tried`: an attempt to open it was made.
Hold hold(std::vector<HeldItem>& held, ByteView item, std::uint64_t now, Waiting waiting,
          std::string contact, bool tried);

// Whether a held item has had its tries or its days.
bool run_out(const HeldItem& h, std::uint64_t now);

}  // namespace qm::account
