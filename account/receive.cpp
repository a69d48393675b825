// Receiving one item: an envelope is read, and an initial message or a ratchet message takes its
// road to a session, a message or an event.
#include <algorithm>
#include <cstdint>

#include "account/account.hpp"
#include "account/receiving.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace qm::account {

using namespace receiving;

namespace {

constexpr std::string_view kReplayLabel = "Quenmarrow-v2:InitReplay";

}  // namespace

ReplayId replay_id(const handshake::InitialMessage& m) {
  return kdf::sha256({as_bytes(kReplayLabel), m.ephemeral, m.prekey_ct, m.device_ct});
}

std::optional<Acknowledge> Account::receive(ByteView item) {
  Memo memo;
  Round round;
  round.memo = &memo;
  Outcome outcome = outcome_of(item, round);
  if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) return std::move(*acknowledged);
  return std::nullopt;
}

Outcome Account::outcome_of(ByteView item, Round& round, std::optional<std::string_view> only) {
  auto envelope = wire::Envelope::decode(item);
  if (!envelope.ok()) {
    if (envelope.error().kind() == error::Kind::UnsupportedSuite) return Keep{};
    return Acknowledge{};
  }
  if (!std::holds_alternative<handshake::InitialMessage>(envelope->message))
    return incoming(envelope.value(), round, only);
  // A newcomer known to wait for room waits on while there is none, nothing worked out again.
  const ItemDigest digest = kdf::sha256(item);
  const auto known = round.memo->newcomers.find(digest);
  if (known != round.memo->newcomers.end() && !contacts.count(known->second.contact) &&
      open_requests() >= kMaxRequests)
    return Keep{Waiting::Room, known->second.contact};
  Outcome outcome = incoming(envelope.value(), round, only);
  if (round.newcomer) {
    round.memo->newcomers.insert_or_assign(digest, std::move(*round.newcomer));
    round.newcomer.reset();
  }
  return outcome;
}

Outcome Account::incoming(const wire::Envelope& envelope, Round& round,
                          std::optional<std::string_view> only) {
  if (const auto* initial = std::get_if<handshake::InitialMessage>(&envelope.message))
    return incoming_initial(*initial, round);
  return incoming_ratchet(std::get<ratchet::RatchetMessage>(envelope.message), round, only);
}

Outcome Account::incoming_initial(const handshake::InitialMessage& message, Round& round) {
  const ReplayId rid = replay_id(message);
  if (seen.count(rid)) return Acknowledge{};
  auto responded = handshake::open_initial(identity, prekeys, message);
  if (!responded.ok()) {
    if (responded.error().kind() == error::Kind::UnsupportedVersion) return Keep{};
    return Acknowledge{};
  }
  handshake::Responded& r = responded.value();
  const identity::Fingerprint sender_fp = r.sender.fingerprint();
  const std::string id = text::hex(sender_fp);
  const identity::Fingerprint own_fp = identity.public_identity.fingerprint();

  // A new sender while the requests are full waits for room with nothing spent: neither its
  // replay id nor its one-time prekey, so that the same first message opens once there is.
  if (!contacts.count(id) && open_requests() >= kMaxRequests) {
    round.newcomer = Newcomer{id, std::move(r.session)};
    return Keep{Waiting::Room, id, false};
  }
  seen.insert(rid);
  if (message.one_time_id) prekeys.consume_one_time(*message.one_time_id);
  round.opened = round.changed = true;

  auto [it, is_new] = contacts.try_emplace(id);
  Contact& c = it->second;
  if (is_new) {
    c.identity = r.sender;
    c.name = default_name(id);
    c.status = ContactStatus::Request;
  }
  if (!(c.identity == r.sender)) {
    c.identity = r.sender;
    c.verified = false;
  }
  // Crossed handshakes: the side with the smaller fingerprint keeps the session it started.
  const bool keep_own =
      c.awaiting_answer() && std::lexicographical_compare(own_fp.begin(), own_fp.end(),
                                                          sender_fp.begin(), sender_fp.end());
  if (!keep_own) {
    c.session = std::move(r.session);
    c.profile_sent = false;
    unsent.erase(id);
    round.installed.insert(id);
  }
  std::optional<Event> delivered = deliver(id, r.plaintext);
  if (is_new) return Acknowledge{RequestEvent{id}};
  return Acknowledge{std::move(delivered)};
}

Outcome Account::incoming_ratchet(const ratchet::RatchetMessage& message, Round& round,
                                  std::optional<std::string_view> only) {
  std::optional<Keep> later;   // a session that recognises it may open it another time
  std::optional<Keep> failed;  // an accepted contact's session recognised it and failed it
  std::optional<ItemDigest> digest;
  const auto digest_of = [&] {
    if (!digest) digest = kdf::sha256({message.header, message.body});
    return *digest;
  };
  const auto fail = [&](const std::string& id) {
    if (!failed) failed = Keep{Waiting::Keys, id, true, true, digest_of()};
  };
  bool recognised = false;
  for (auto& [id, c] : contacts) {
    if (!c.session || (only && *only != id)) continue;
    // Its header alone tells whether this session may open it, and at what cost.
    const std::optional<ratchet::Prospect> prospect = c.session->prospect(message);
    if (!prospect) continue;
    recognised = true;
    if (prospect->replayed) return Acknowledge{};
    const bool accepted = c.status == ContactStatus::Accepted;
    // What this session failed in an earlier pass it fails again: the keys it needs never
    // change here.
    if (accepted && !round.memo->failed.empty() && round.memo->failed.count(digest_of())) {
      fail(id);
      continue;
    }
    // Once earlier messages arrive, fewer keys may be owed.
    if (prospect->too_far) {
      if (!later) later = Keep{Waiting::Keys, id};
      continue;
    }
    std::uint64_t& spent = round.failed_work[id];
    if (spent + prospect->work > kFailedWorkForContact) {
      // This pass has spent what it may on the contact's failures; a later one tries it.
      if (!later) later = Keep{Waiting::Keys, id, false};
      continue;
    }
    auto opened = c.session->decrypt(message);
    if (opened.ok()) {
      round.opened = round.changed = true;
      round.advanced.insert(id);
      unsent.erase(id);
      return Acknowledge{deliver(id, opened.value())};
    }
    spent += prospect->work;
    // A message that its session recognises and still fails to open never opens here. Another
    // copy of this account, which answered the contact with keys of its own, may open it.
    if (accepted) fail(id);
  }
  if (later) return std::move(*later);
  if (failed) return std::move(*failed);
  if (recognised) return Acknowledge{};
  return Keep{};
}

}  // namespace qm::account
