// Receiving: envelopes from the account's inboxes become sessions, messages and events.
#include <algorithm>
#include <cstdint>

#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace qm::account {

namespace {

constexpr std::string_view kReplayLabel = "Quenmarrow-v2:InitReplay";

// The ratchet message an item carries, if it decodes as one.
std::optional<ratchet::RatchetMessage> ratchet_of(ByteView item) {
  auto envelope = wire::Envelope::decode(item);
  if (!envelope.ok()) return std::nullopt;
  auto* message = std::get_if<ratchet::RatchetMessage>(&envelope.value().message);
  if (!message) return std::nullopt;
  return std::move(*message);
}

bool is_first_message(ByteView item) {
  auto envelope = wire::Envelope::decode(item);
  return envelope.ok() && std::holds_alternative<handshake::InitialMessage>(envelope->message);
}

// Whether an outcome acknowledges its item; its event, if it has one, joins `events`.
bool acknowledged(Outcome& outcome, std::vector<Event>& events) {
  auto* ack = std::get_if<Acknowledge>(&outcome);
  if (!ack) return false;
  if (ack->event) events.push_back(std::move(*ack->event));
  return true;
}

const std::string& contact_of(const Event& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.contact; }, event);
}

// The waiting newcomer whose session recognises a text, if any.
const Newcomer* newcomer_of(const ratchet::RatchetMessage& message,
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

Account::Hold Account::hold(ByteView item, std::uint64_t now, Keep why) {
  if (item.size() > kMaxHeldItem) return Hold::Refused;
  // A copy fetched again (its acknowledgement was lost, or its sender repeats it) is held once.
  for (const HeldItem& h : held)
    if (std::equal(h.item.begin(), h.item.end(), item.begin(), item.end())) return Hold::Already;
  const auto same_reason = [&](const HeldItem& h) { return h.waiting == why.waiting; };
  const auto same_share = [&](const HeldItem& h) {
    return h.waiting == why.waiting && (why.waiting != Waiting::Keys || h.contact == why.contact);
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
    // Room comes only from the oldest item of the same share, once it has had its day; what
    // waits with a newcomer keeps its place until the newcomer enters.
    const auto oldest = std::find_if(held.begin(), held.end(), same_share);
    if (why.waiting == Waiting::Room || oldest == held.end() || now < oldest->since + kHeldYoung)
      return Hold::Refused;
    held.erase(oldest);
  }
  held.push_back(HeldItem{Bytes(item.begin(), item.end()), now, why.tried ? 1u : 0u, why.waiting,
                          std::move(why.contact)});
  return Hold::Added;
}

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

void Account::retry_held(std::uint64_t now, Round& round, std::vector<Event>& events,
                         const std::vector<const Newcomer*>& newcomers) {
  if (!round.opened) return;
  const auto waits = [&](const std::string& id) {
    return std::any_of(newcomers.begin(), newcomers.end(),
                       [&](const Newcomer* n) { return n->contact == id; });
  };
  Left room;
  for (const HeldItem& h : held)
    if (h.waiting == Waiting::Room) room.add(h.item.size());
  std::vector<HeldItem> still;
  for (HeldItem& h : held) {
    if (h.waiting == Waiting::Room) {
      if (waits(h.contact) || is_first_message(h.item)) {
        still.push_back(std::move(h));
        continue;
      }
      // Its newcomer entered (its texts follow it there), or no longer waits: from now on it is
      // tried as any other item.
      h.waiting = Waiting::Session;
      h.contact.clear();
      round.changed = true;
    }
    if (h.waiting == Waiting::Session) {
      // A text of a newcomer that waits for room waits with it, costing neither tries nor age.
      const auto message = ratchet_of(h.item);
      const Newcomer* n = message ? newcomer_of(*message, newcomers) : nullptr;
      if (n && room.fits(h.item.size(), kMaxHeld, kMaxHeldBytes)) {
        room.add(h.item.size());
        h.waiting = Waiting::Room;
        h.contact = n->contact;
        round.changed = true;
        still.push_back(std::move(h));
        continue;
      }
    }
    std::optional<std::string_view> only;
    if (h.waiting == Waiting::Keys) only = h.contact;
    Outcome outcome = outcome_of(h.item, round, only);
    round.changed = true;
    if (acknowledged(outcome, events)) continue;
    Keep& kept = std::get<Keep>(outcome);
    if (kept.unopenable) continue;  // its session failed it: it never opens
    h.tries += kept.tried;
    h.waiting = kept.waiting;
    h.contact = std::move(kept.contact);
    if (h.tries >= kMaxHeldTries || (now > h.since && now - h.since > kMaxHeldAge)) continue;
    still.push_back(std::move(h));
  }
  held = std::move(still);
}

Pass Account::apply(std::span<const ByteView> items, std::uint64_t now, Memo& memo) {
  Round round;
  round.memo = &memo;
  Pass pass;
  pass.kept.assign(items.size(), false);

  // Newcomers that waited in the holding area arrived before anything fetched now.
  admit_waiting(round, pass.events);

  // The fetched items in order; what is kept waits for the end of the pass.
  struct Pending {
    std::size_t index;
    Keep keep;
    std::optional<ratchet::RatchetMessage> text;  // a ratchet message that nothing recognised
    bool done = false;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Outcome outcome = outcome_of(items[i], round);
    if (acknowledged(outcome, pass.events)) continue;
    pending.push_back(Pending{i, std::move(std::get<Keep>(outcome)), std::nullopt});
  }

  // A text that came ahead of its first message in this same pass opens under the session that
  // the first message installed, however full the holding area is.
  for (Pending& p : pending) {
    if (p.keep.waiting != Waiting::Session) continue;
    p.text = ratchet_of(items[p.index]);
    if (!p.text) continue;
    for (const std::string& id : round.installed) {
      Outcome outcome = incoming_ratchet(*p.text, round, id);
      if (acknowledged(outcome, pass.events)) {
        p.done = true;
        break;
      }
      if (Keep& kept = std::get<Keep>(outcome); kept.waiting == Waiting::Keys) {
        p.keep = std::move(kept);
        p.text.reset();
        break;
      }
    }
  }
  // A message too far ahead, or left untried, may open now that its contact's session moved on.
  for (bool again = true; again;) {
    again = false;
    for (Pending& p : pending) {
      if (p.done || p.keep.waiting != Waiting::Keys || p.keep.unopenable ||
          !round.advanced.count(p.keep.contact))
        continue;
      const auto message = ratchet_of(items[p.index]);
      Outcome outcome = incoming_ratchet(*message, round, p.keep.contact);
      if (acknowledged(outcome, pass.events))
        p.done = again = true;
      else
        p.keep = std::move(std::get<Keep>(outcome));
    }
  }
  std::erase_if(pending, [](const Pending& p) { return p.done; });
  const auto waits_for_room = [&](const Pending& p) {
    return p.keep.waiting == Waiting::Room && !p.text;
  };

  // Newcomers still waiting for room, oldest first: those held, then those fetched now, each
  // held while the holding area has room and left on the server while the bound of what waits
  // there allows. Only what comes after both is dropped, so no later stranger pushes one out.
  Left left_waiting;
  std::set<ItemDigest> still_waiting;
  std::map<std::string, std::size_t> texts_waiting;
  for (const HeldItem& h : held) {
    if (h.waiting != Waiting::Room) continue;
    if (is_first_message(h.item))
      still_waiting.insert(kdf::sha256(h.item));
    else
      ++texts_waiting[h.contact];
  }
  std::vector<ByteView> fetched_waiting;
  for (Pending& p : pending) {
    if (!waits_for_room(p)) continue;
    const ByteView item = items[p.index];
    const Hold held_now = hold(item, now, p.keep);
    if (held_now == Hold::Added) round.changed = true;
    if (held_now == Hold::Refused) {
      if (!left_waiting.take(item.size(), kMaxKeptBytes)) continue;  // dropped
      pass.kept[p.index] = true;
      fetched_waiting.push_back(item);
    }
    still_waiting.insert(kdf::sha256(item));
  }
  // Their sessions, worked out only where a text may be theirs.
  std::vector<const Newcomer*> newcomers;
  const bool may_be_theirs =
      std::any_of(pending.begin(), pending.end(), [](auto& p) { return p.text; }) ||
      (round.opened &&
       std::any_of(held.begin(), held.end(), [](auto& h) { return h.waiting != Waiting::Keys; }));
  if (may_be_theirs) {
    for (const HeldItem& h : held)
      if (h.waiting == Waiting::Room && is_first_message(h.item))
        if (const Newcomer* n = waiting_newcomer(h.item, round)) newcomers.push_back(n);
    for (const ByteView item : fetched_waiting)
      if (const Newcomer* n = waiting_newcomer(item, round)) newcomers.push_back(n);
  }

  // What nothing recognised may be a waiting newcomer's text; then it waits with it.
  for (Pending& p : pending)
    if (p.text)
      if (const Newcomer* n = newcomer_of(*p.text, newcomers))
        p.keep = Keep{Waiting::Room, n->contact, false};

  // Held items may open under what opened now.
  retry_held(now, round, pass.events, newcomers);

  // Waiting newcomers' texts, each newcomer's first before anyone's second, as many as a request
  // keeps: strangers that came earlier and sent more take no text of a later newcomer's place.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, Pending*>> waiting_texts;
  for (Pending& p : pending) {
    if (p.keep.waiting != Waiting::Room || waits_for_room(p)) continue;
    const auto n = std::find_if(newcomers.begin(), newcomers.end(),
                                [&](const Newcomer* w) { return w->contact == p.keep.contact; });
    if (n == newcomers.end()) continue;
    const std::size_t ordinal = ++texts_waiting[p.keep.contact];
    if (ordinal > kMaxRequestHistory) continue;
    waiting_texts.push_back({{ordinal, std::size_t(n - newcomers.begin())}, &p});
  }
  std::stable_sort(waiting_texts.begin(), waiting_texts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, p] : waiting_texts) {
    const ByteView item = items[p->index];
    const Hold held_now = hold(item, now, std::move(p->keep));
    if (held_now == Hold::Added) round.changed = true;
    if (held_now == Hold::Refused && left_waiting.take(item.size(), kMaxKeptBytes))
      pass.kept[p->index] = true;
  }

  // The rest waits: in the holding area, or on the server where that is sound.
  std::map<std::string, Left, std::less<>> left_by_contact;
  Left left_contacts;
  std::map<ItemDigest, std::string> failed;
  for (Pending& p : pending) {
    if (p.keep.waiting == Waiting::Room) continue;
    const ByteView item = items[p.index];
    Keep& keep = p.keep;
    if (keep.waiting == Waiting::Keys) {
      // An accepted contact's message that cannot open here stays for another copy of this
      // account, or for the keys before it, within its contact's share of what stays.
      const auto c = contacts.find(keep.contact);
      Left& own = left_by_contact[keep.contact];
      if (c != contacts.end() && c->second.status == ContactStatus::Accepted &&
          own.fits(item.size(), kMaxKeptForContact, kMaxKeptForContactBytes) &&
          left_contacts.take(item.size(), kMaxKeptBytes)) {
        own.add(item.size());
        pass.kept[p.index] = true;
        if (keep.unopenable) failed.emplace(keep.digest, keep.contact);
        continue;
      }
      if (keep.unopenable) continue;
    }
    if (hold(item, now, std::move(keep)) == Hold::Added) round.changed = true;
  }

  memo.failed = std::move(failed);
  std::erase_if(memo.newcomers, [&](const auto& n) { return !still_waiting.count(n.first); });
  pass.changed = round.changed;
  return pass;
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
  // An id under which the file table already holds another message's file, the user's own sent
  // one included, is taken: what opens under it stays that message's.
  if (files.count(content.id)) return std::nullopt;
  if (pointer) files.emplace(content.id, std::move(*pointer));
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
