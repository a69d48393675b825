// Receiving: envelopes from the account's inboxes become sessions, messages and events.
#include <algorithm>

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
  Round round;
  Outcome outcome = outcome_of(item, round);
  if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) return std::move(*acknowledged);
  return std::nullopt;
}

std::optional<Event> Account::take(ByteView item, std::uint64_t now, Round& round) {
  Outcome outcome = outcome_of(item, round);
  if (auto* kept = std::get_if<Keep>(&outcome)) {
    hold(item, now, std::move(*kept));
    return std::nullopt;
  }
  return std::move(std::get<Acknowledge>(outcome).event);
}

Outcome Account::outcome_of(ByteView item, Round& round, std::optional<std::string_view> only) {
  auto envelope = wire::Envelope::decode(item);
  if (!envelope.ok()) {
    if (envelope.error().kind() == error::Kind::UnsupportedSuite) return Keep{};
    return Acknowledge{};
  }
  return incoming(envelope.value(), round, only);
}

void Account::hold(ByteView item, std::uint64_t now, Keep why) {
  if (item.size() > kMaxHeldItem) return;
  // A copy fetched again (its acknowledgement was lost, or its sender repeats it) is held once.
  for (const HeldItem& h : held)
    if (std::equal(h.item.begin(), h.item.end(), item.begin(), item.end())) return;
  const auto same_reason = [&](const HeldItem& h) { return h.waiting == why.waiting; };
  const auto same_share = [&](const HeldItem& h) {
    return h.waiting == why.waiting && h.contact == why.contact;
  };
  const std::size_t share_limit = why.waiting == Waiting::Keys ? kMaxHeldForContact : kMaxHeld;
  for (;;) {
    std::size_t count = 1, bytes = item.size(), share = 1;
    for (const HeldItem& h : held) {
      if (!same_reason(h)) continue;
      ++count;
      bytes += h.item.size();
      share += same_share(h);
    }
    if (count <= kMaxHeld && bytes <= kMaxHeldBytes && share <= share_limit) break;
    // Room comes only from the oldest item of the same share, once it has had its day.
    const auto oldest = std::find_if(held.begin(), held.end(), same_share);
    if (oldest == held.end() || now < oldest->since + kHeldYoung) return;
    held.erase(oldest);
  }
  held.push_back(HeldItem{Bytes(item.begin(), item.end()), now, why.tried ? 1u : 0u, why.waiting,
                          std::move(why.contact)});
}

std::vector<Event> Account::retry_held(std::uint64_t now, Round& round) {
  const auto waits_for_room = [](const HeldItem& h) { return h.waiting == Waiting::Room; };
  const auto full = [this] { return open_requests() >= kMaxRequests; };
  if (!round.opened && (full() || std::none_of(held.begin(), held.end(), waits_for_room)))
    return {};
  // First messages first: the sessions they install may open the rest.
  std::vector<std::size_t> order;
  for (const bool first_messages : {true, false})
    for (std::size_t i = 0; i < held.size(); ++i)
      if (waits_for_room(held[i]) == first_messages) order.push_back(i);
  std::vector<Event> events;
  std::vector<bool> gone(held.size(), false);
  for (const std::size_t i : order) {
    HeldItem& h = held[i];
    if (!(waits_for_room(h) && full())) {
      std::optional<std::string_view> only;
      if (h.waiting == Waiting::Keys) only = h.contact;
      Outcome outcome = outcome_of(h.item, round, only);
      if (auto* acknowledged = std::get_if<Acknowledge>(&outcome)) {
        if (acknowledged->event) events.push_back(std::move(*acknowledged->event));
        gone[i] = true;
        continue;
      }
      Keep& kept = std::get<Keep>(outcome);
      h.tries += kept.tried;
      h.waiting = kept.waiting;
      h.contact = std::move(kept.contact);
    }
    gone[i] = h.tries >= kMaxHeldTries || (now > h.since && now - h.since > kMaxHeldAge);
  }
  std::vector<HeldItem> still;
  for (std::size_t i = 0; i < held.size(); ++i)
    if (!gone[i]) still.push_back(std::move(held[i]));
  held = std::move(still);
  return events;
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
  if (!contacts.count(id) && open_requests() >= kMaxRequests) return Keep{Waiting::Room, {}};
  seen.insert(rid);
  if (message.one_time_id) prekeys.consume_one_time(*message.one_time_id);
  round.opened = true;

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
  }
  std::optional<Event> delivered = deliver(id, r.plaintext);
  if (is_new) return Acknowledge{RequestEvent{id}};
  return Acknowledge{std::move(delivered)};
}

Outcome Account::incoming_ratchet(const ratchet::RatchetMessage& message, Round& round,
                                  std::optional<std::string_view> only) {
  std::optional<Keep> later;  // a session that recognises it may open it another time
  bool recognised = false;
  for (auto& [id, c] : contacts) {
    if (!c.session || (only && *only != id)) continue;
    // Its header alone tells whether this session may open it, and at what cost.
    const std::optional<ratchet::Prospect> prospect = c.session->prospect(message);
    if (!prospect) continue;
    recognised = true;
    if (prospect->replayed) return Acknowledge{};
    // Once earlier messages arrive, fewer keys may be owed.
    if (prospect->too_far) {
      if (!later) later = Keep{Waiting::Keys, id};
      continue;
    }
    std::uint64_t& spent = round.failed_work[id];
    if (spent + prospect->work > kFailedWorkForContact) {
      // This round has spent what it may on the contact's failures; a later one tries it.
      if (!later) later = Keep{Waiting::Keys, id, false};
      continue;
    }
    auto opened = c.session->decrypt(message);
    if (opened.ok()) {
      round.opened = true;
      unsent.erase(id);
      return Acknowledge{deliver(id, opened.value())};
    }
    // A message that its session recognises and still fails to open never will: the keys it
    // needs never change.
    spent += prospect->work;
  }
  if (later) return std::move(*later);
  if (recognised) return Acknowledge{};
  return Keep{};
}

std::optional<Event> Account::deliver(const std::string& id, ByteView plaintext) {
  auto read = content::Content::read_prefix(plaintext);
  if (!read.ok() || !read->second.empty()) return std::nullopt;
  const content::Content& content = read->first;
  Contact* c = find(id);
  if (!c || c->status == ContactStatus::Blocked) return std::nullopt;

  std::optional<file::FilePointer> pointer = content.as_file();
  std::optional<call::Call> step = content.as_call();
  const bool calls_allowed = c->status == ContactStatus::Accepted;
  // No line of the conversation is later than its arrival: a time in the future would keep its
  // contact on top. A call step's event keeps the sender's own time, which the page judges.
  const std::uint64_t sent = std::min(content.sent, clock::now_millis());

  std::string text_;
  if (content.kind == content::kText) {
    if (content.body.size() > kMaxTextBytes || !encoding::valid_utf8(content.body))
      return std::nullopt;
    text_.assign(content.body.begin(), content.body.end());
  } else if (content.kind == content::kProfile) {
    const auto proposed = content.as_profile();
    if (proposed && !proposed->empty() && c->name.rfind(kDefaultNamePrefix, 0) == 0)
      c->name = *proposed;
    return std::nullopt;
  } else if (content.kind == content::kFile) {
    if (!pointer) return std::nullopt;
    text_ = pointer->name;
  } else if (content.kind == content::kCall) {
    if (!step) return std::nullopt;
    const auto* offer = std::get_if<call::Offer>(&step->step);
    if (!offer) {
      if (!calls_allowed) return std::nullopt;
      return Event{CallEvent{id, call::CallView::from(*step), content.sent}};
    }
    text_ = offer->video ? "Video call" : "Voice call";
  } else if (content::needs_newer_version(content.kind)) {
    text_ = std::string(content::kPlaceholder);
  } else {
    return std::nullopt;
  }

  if (c->messages.contains(content.id)) return std::nullopt;
  if (pointer) files.insert_or_assign(content.id, std::move(*pointer));
  append_message(*c, Message{content.id, false, std::move(text_), sent});
  ++c->unread;
  if (step && calls_allowed) return Event{CallEvent{id, call::CallView::from(*step), content.sent}};
  return Event{MessageEvent{id, text::hex(content.id)}};
}

error::Result<FileAccess> Account::file_of(std::string_view id, const MessageId& message) const {
  QM_TRY_ASSIGN(const Contact* c, contact(id));
  const Message* found = nullptr;
  for (auto it = c->messages.rbegin(); it != c->messages.rend() && !found; ++it)
    if (it->id == message) found = &*it;
  const auto entry = files.find(message);
  if (entry == files.end() || !found) return error::Error::account("no such file");
  if (c->status != ContactStatus::Accepted)
    return error::Error::account("accept this contact to open what they sent");
  return FileAccess{entry->second, !found->from_me};
}

const file::FilePointer* Account::file(const MessageId& message) const {
  const auto entry = files.find(message);
  return entry == files.end() ? nullptr : &entry->second;
}

}  // namespace qm::account
