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
  auto envelope = wire::Envelope::decode(item);
  if (!envelope.ok()) {
    if (envelope.error().kind() == error::Kind::UnsupportedSuite) return std::nullopt;
    return Acknowledge{};
  }
  auto event = incoming(envelope.value());
  if (!event.ok()) return std::nullopt;
  return Acknowledge{std::move(event).value()};
}

void Account::hold(ByteView item, std::uint64_t now) {
  if (item.size() > kMaxHeldItem) return;
  // A copy fetched again (its acknowledgement was lost) is held once.
  for (const HeldItem& h : held)
    if (std::equal(h.item.begin(), h.item.end(), item.begin(), item.end())) return;
  held.push_back(HeldItem{Bytes(item.begin(), item.end()), now, 0});
  std::size_t bytes = 0;
  for (const HeldItem& h : held) bytes += h.item.size();
  std::size_t drop = 0;
  while (held.size() - drop > kMaxHeld || bytes > kMaxHeldBytes) bytes -= held[drop++].item.size();
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::vector<Event> Account::retry_held(std::uint64_t now) {
  std::vector<Event> events;
  std::vector<HeldItem> still;
  for (HeldItem& h : held) {
    std::optional<Acknowledge> outcome = receive(h.item);
    if (outcome && outcome->event) events.push_back(std::move(*outcome->event));
    const bool expired =
        ++h.tries >= kMaxHeldTries || (now > h.since && now - h.since > kMaxHeldAge);
    if (!outcome && !expired) still.push_back(std::move(h));
  }
  held = std::move(still);
  return events;
}

error::Result<std::optional<Event>> Account::incoming(const wire::Envelope& envelope,
                                                      std::optional<std::string_view> only) {
  if (const auto* initial = std::get_if<handshake::InitialMessage>(&envelope.message))
    return incoming_initial(*initial);
  return incoming_ratchet(std::get<ratchet::RatchetMessage>(envelope.message), only);
}

error::Result<std::optional<Event>> Account::incoming_initial(
    const handshake::InitialMessage& message) {
  const ReplayId rid = replay_id(message);
  if (seen.count(rid)) return std::optional<Event>{};
  auto responded = handshake::respond(identity, prekeys, message);
  if (!responded.ok()) {
    if (responded.error().kind() == error::Kind::UnsupportedVersion) return responded.error();
    return std::optional<Event>{};
  }
  handshake::Responded& r = responded.value();
  seen.insert(rid);

  const identity::Fingerprint sender_fp = r.sender.fingerprint();
  const std::string id = text::hex(sender_fp);
  const identity::Fingerprint own_fp = identity.public_identity.fingerprint();

  // A new sender while the requests are full is refused: the item is spent, nothing is kept.
  if (!contacts.count(id) && open_requests() >= kMaxRequests) return std::optional<Event>{};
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
  if (is_new) return std::optional<Event>{RequestEvent{id}};
  return delivered;
}

error::Result<std::optional<Event>> Account::incoming_ratchet(
    const ratchet::RatchetMessage& message, std::optional<std::string_view> only) {
  for (auto& [id, c] : contacts) {
    if (!c.session || (only && *only != id)) continue;
    auto opened = c.session->decrypt(message);
    if (opened.ok()) {
      unsent.erase(id);
      return deliver(id, opened.value());
    }
    if (opened.error().kind() == error::Kind::Replayed) return std::optional<Event>{};
  }
  return error::Error::account("no session could open this message");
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
  // No sender's clock runs ahead of ours: a time in the future would keep its contact on top.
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
      return Event{CallEvent{id, call::CallView::from(*step), sent}};
    }
    text_ = offer->video ? "Video call" : "Voice call";
  } else if (content::needs_newer_version(content.kind)) {
    text_ = std::string(content::kPlaceholder);
  } else {
    return std::nullopt;
  }

  for (const Message& m : c->messages)
    if (m.id == content.id) return std::nullopt;
  if (pointer) files.insert_or_assign(content.id, std::move(*pointer));
  append_message(*c, Message{content.id, false, std::move(text_), sent});
  ++c->unread;
  if (step && calls_allowed) return Event{CallEvent{id, call::CallView::from(*step), sent}};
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
