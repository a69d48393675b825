// Newcomers waiting for room while the requests are full: their sessions, worked out without
// spending anything, and their entry with their texts once there is room.
#include <cstdint>

#include "account/account.hpp"
#include "account/receiving.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace qm::account {

using namespace receiving;

const Newcomer* Account::waiting_newcomer(ByteView first_message, Round& round) {
  const ItemDigest digest = kdf::sha256(first_message);
  if (auto known = round.memo->newcomers.find(digest); known != round.memo->newcomers.end())
    return &known->second;
  auto envelope = wire::Envelope::decode(first_message);
  if (!envelope.ok()) return nullptr;
  const auto* initial = std::get_if<handshake::InitialMessage>(&envelope->message);
  if (!initial) return nullptr;
  auto opened = handshake::open_initial(identity, prekeys, *initial);
  if (!opened.ok()) return nullptr;
  Newcomer n{text::hex(opened->sender.fingerprint()), std::move(opened->session)};
  return &round.memo->newcomers.insert_or_assign(digest, std::move(n)).first->second;
}

void Account::admit_waiting(Round& round, std::vector<Event>& events) {
  std::vector<HeldItem> still;
  std::vector<std::string> entered;
  for (HeldItem& h : held) {
    if (h.waiting != Waiting::Room || !is_first_message(h.item)) {
      still.push_back(std::move(h));
      continue;
    }
    Outcome outcome = outcome_of(h.item, round);
    if (auto* kept = std::get_if<Keep>(&outcome)) {
      // Still no room; or a later version's first message, which waits as such from now on.
      if (kept->waiting != Waiting::Room) {
        h.waiting = kept->waiting;
        h.contact.clear();
        round.changed = true;
      }
      still.push_back(std::move(h));
      continue;
    }
    // It entered, or it never will (its prekeys are gone, or it was a replay).
    round.changed = true;
    auto& acknowledged = std::get<Acknowledge>(outcome);
    if (!h.contact.empty()) entered.push_back(h.contact);
    if (acknowledged.event) {
      if (h.contact.empty()) entered.push_back(contact_of(*acknowledged.event));
      events.push_back(std::move(*acknowledged.event));
    }
  }
  held = std::move(still);
  for (const std::string& id : entered)
    if (contacts.count(id)) open_held_of(id, round, events);
}

void Account::open_held_of(const std::string& id, Round& round, std::vector<Event>& events) {
  std::vector<HeldItem> still;
  for (HeldItem& h : held) {
    if (h.waiting != Waiting::Room || h.contact != id || is_first_message(h.item)) {
      still.push_back(std::move(h));
      continue;
    }
    // A text that waited with its newcomer opens now, or never.
    Outcome outcome = outcome_of(h.item, round, id);
    acknowledged(outcome, events);
    round.changed = true;
  }
  held = std::move(still);
}

}  // namespace qm::account
