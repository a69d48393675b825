// Receiving one item: an envelope is read, and an initial message or a ratchet message takes its
// road to a session, a message, an event or a reason to stay on the server.
#include <algorithm>
#include <cstdint>

#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace qm::account {

namespace {

constexpr std::string_view kReplayLabel = "Quenmarrow-v2:InitReplay";

}  // namespace

ReplayId replay_id(const handshake::InitialMessage& m) {
  return kdf::sha256({as_bytes(kReplayLabel), m.ephemeral, m.prekey_ct, m.device_ct});
}

std::optional<Acknowledge> Account::receive(ByteView item) {
  Pass pass;
  pass.now = clock::now_unix();
  Outcome outcome = road(item, pass);
  if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) return std::move(*acknowledged);
  return std::nullopt;
}

Outcome Account::road(ByteView item, Pass& pass, const Scope& scope) {
  auto envelope = wire::Envelope::decode(item);
  if (!envelope.ok()) {
    // A later version's envelope may open in a later version of this program.
    if (envelope.error().kind() == error::Kind::UnsupportedSuite) return Keep{Reason::Later};
    return Acknowledge{};
  }
  return incoming(envelope.value(), pass, scope);
}

Outcome Account::incoming(const wire::Envelope& envelope, Pass& pass, const Scope& scope) {
  if (const auto* initial = std::get_if<handshake::InitialMessage>(&envelope.message))
    return incoming_initial(*initial, pass);
  return incoming_ratchet(std::get<ratchet::RatchetMessage>(envelope.message), pass, scope);
}

Outcome Account::incoming_initial(const handshake::InitialMessage& message, Pass& pass) {
  const ReplayId rid = replay_id(message);
  if (seen.count(rid)) return Acknowledge{};
  auto responded = handshake::open_initial(identity, prekeys, message);
  if (!responded.ok()) {
    if (responded.error().kind() == error::Kind::UnsupportedVersion) return Keep{Reason::Later};
    return Acknowledge{};
  }
  const std::string id = text::hex(responded->sender.fingerprint());
  const bool newcomer = !contacts.count(id) && requests_full();
  // While the newcomers are full as well, it stays on the server as it came: nothing is spent or
  // remembered, and it may still enter once there is room.
  if (newcomer && queue_full(newcomers)) return Keep{Reason::NoRoom, id};
  seen.insert(rid);
  if (message.one_time_id) prekeys.consume_one_time(*message.one_time_id);
  pass.changed = true;
  handshake::Responded& r = responded.value();
  // A new sender while the requests are full waits, its first message opened and spent now.
  if (newcomer) {
    enqueue(newcomers, id, std::move(r.sender), std::move(r.session), r.plaintext, pass);
    return Acknowledge{};
  }
  return take_first(id, r.sender, std::move(r.session), r.plaintext, pass);
}

Acknowledge Account::take_first(const std::string& id, const identity::PublicIdentity& sender,
                                ratchet::Session session, ByteView plaintext, Pass& pass) {
  const identity::Fingerprint sender_fp = sender.fingerprint();
  const identity::Fingerprint own_fp = identity.public_identity.fingerprint();
  auto [it, is_new] = contacts.try_emplace(id);
  Contact& c = it->second;
  if (is_new) {
    c.identity = sender;
    c.name = default_name(id);
    c.status = ContactStatus::Request;
  }
  if (!(c.identity == sender)) {
    c.identity = sender;
    c.verified = false;
  }
  // Crossed handshakes: the side with the smaller fingerprint keeps the session it started.
  const bool keep_own =
      c.awaiting_answer() && std::lexicographical_compare(own_fp.begin(), own_fp.end(),
                                                          sender_fp.begin(), sender_fp.end());
  if (!keep_own) {
    c.session = std::move(session);
    c.profile_sent = false;
    unsent.erase(id);
    pass.moved(id);
  }
  pass.changed = true;
  std::optional<Event> delivered = deliver(id, plaintext);
  if (is_new) return Acknowledge{RequestEvent{id}};
  return Acknowledge{std::move(delivered)};
}

Outcome Account::incoming_ratchet(const ratchet::RatchetMessage& message, Pass& pass,
                                  const Scope& scope) {
  std::optional<Keep> later;   // a session that recognises it may open it another time
  std::optional<Keep> failed;  // an accepted contact's session recognised it and failed it
  bool recognised = false;
  for (auto& [id, c] : contacts) {
    if (!c.session || !scope.has(id)) continue;
    // Its header alone tells whether this session may open it, and at what cost.
    const std::optional<ratchet::Prospect> prospect = c.session->prospect(message);
    if (!prospect) continue;
    recognised = true;
    if (prospect->replayed) return Acknowledge{};
    // Once earlier messages arrive, fewer keys may be owed.
    if (prospect->too_far) {
      if (!later) later = Keep{Reason::Ahead, id};
      continue;
    }
    std::uint64_t& spent = pass.failed_work[id];
    if (spent + prospect->work > kFailedWorkForContact) {
      // This pass has spent what it may on the contact's failures; a later one tries it.
      if (!later) later = Keep{Reason::Untried, id};
      continue;
    }
    auto opened = c.session->decrypt(message);
    if (opened.ok()) {
      pass.changed = true;
      pass.moved(id);
      unsent.erase(id);
      return Acknowledge{deliver(id, opened.value()), true};
    }
    spent += prospect->work;
    // A message that its session recognises and still fails to open never opens here. Another
    // copy of this account, which answered the contact with keys of its own, may open it.
    if (c.status == ContactStatus::Accepted && !failed) failed = Keep{Reason::Failed, id};
  }
  if (later) return std::move(*later);
  if (failed) return std::move(*failed);
  if (recognised) return Acknowledge{};
  if (scope.newcomers)
    if (std::optional<Outcome> theirs = newcomer_text(newcomers, message, pass))
      return std::move(*theirs);
  // Another copy of this account may hold the session it needs: it stays on the server.
  return Keep{};
}

}  // namespace qm::account
