// Sending: the envelopes that carry a text, a file or a call step to one contact.
#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/text.hpp"

namespace qm::account {

namespace {

// Where a session's messages go: the day-blinded long-term inbox once the peer announced it,
// else the fixed inbox of the bundle the session was made from.
error::Result<inbox::InboxId> session_address(const ratchet::Session& s, std::uint64_t day) {
  if (s.peer_inbox) {
    // The long-term inbox itself is never used as an address: it is blinded for `day` first, so an
    // address worked out for one day should not be kept for another.
    QM_TRY_ASSIGN(const auto blinded, inbox::blind_public(*s.peer_inbox, day));
    return inbox::inbox_id(blinded);
  }
  if (s.bundle_inbox) return inbox::inbox_id(*s.bundle_inbox);
  return error::Error::malformed("no address for this peer yet");
}

wire::Envelope ratchet_envelope(ratchet::RatchetMessage m) {
  return wire::Envelope{std::move(m)};
}

// Works on code points, not bytes, so that white space of several bytes goes whole. Leading space
// stays: " hi \n" gives " hi", and a text of white space alone gives an empty string.
std::string trimmed_end(std::string_view s) {
  std::u32string points = text::code_points(s);
  while (!points.empty() && text::is_white_space(points.back())) points.pop_back();
  return text::utf8(points);
}

}  // namespace

// Encrypting advances the session, and the contact and `unsent` change here too, before anything
// is delivered. Callers therefore make their own checks first. The pairs stand in the order in
// which they should be delivered.
error::Result<Outgoing> Account::outgoing(std::string_view id, const content::Content& content) {
  const content::Content profile = content::Content::profile(name);
  const std::uint64_t day = clock::current_epoch();
  Contact* c = find(id);
  if (!c) return error::Error::account("unknown contact");
  if (c->status == ContactStatus::Blocked)
    return error::Error::account("unblock this contact first");

  Outgoing pairs;
  // A session that has no sending chain cannot encrypt, so it falls through to the bundle, and a
  // session started there replaces it.
  if (c->session && c->session->send_chain) {
    ratchet::Session& s = *c->session;
    QM_TRY_ASSIGN(const inbox::InboxId address, session_address(s, day));
    // Until record_sent erases it, the initial message goes again ahead of each new text. With the
    // profile still due as well, one text makes three envelopes; ordinarily it makes one.
    if (auto queued = unsent.find(std::string(id)); queued != unsent.end())
      pairs.emplace_back(queued->second.inbox, wire::Envelope{queued->second.initial});
    if (!c->profile_sent) {
      QM_TRY_ASSIGN(auto m, s.encrypt(encoding::encode_secret(profile)));
      pairs.emplace_back(address, ratchet_envelope(std::move(m)));
      c->profile_sent = true;
    }
    QM_TRY_ASSIGN(auto m, s.encrypt(encoding::encode_secret(content)));
    pairs.emplace_back(address, ratchet_envelope(std::move(m)));
    return pairs;
  }

  // The bundle is given up once a session has started from it, so a contact can have neither a
  // sending chain nor a bundle.
  if (!c->bundle)
    return error::Error::account("waiting for them to reply before you can send more");
  // The profile travels inside the initial message, which is why this path makes two envelopes and
  // marks the profile as sent.
  QM_TRY_ASSIGN(auto started,
                handshake::initiate(identity, *c->bundle, encoding::encode_secret(profile)));
  const inbox::InboxId initial_address = inbox::inbox_id(c->bundle->inbox);
  // If a step below fails, the contact still has its bundle, and the next attempt overwrites this
  // entry with its own initial message.
  unsent.insert_or_assign(std::string(id), UnsentInitial{initial_address, started.message});
  pairs.emplace_back(initial_address, wire::Envelope{started.message});
  QM_TRY_ASSIGN(auto m, started.session.encrypt(encoding::encode_secret(content)));
  QM_TRY_ASSIGN(const inbox::InboxId address, session_address(started.session, day));
  pairs.emplace_back(address, ratchet_envelope(std::move(m)));
  // The contact changes only after the last step that can fail, and after the last use of
  // `started.session`.
  c->session = std::move(started.session);
  c->profile_sent = true;
  c->bundle.reset();
  return pairs;
}

std::vector<Delivery> Account::deliveries(const Outgoing& pairs) {
  std::vector<Delivery> out;
  out.reserve(pairs.size());
  for (const auto& [inbox, envelope] : pairs) out.push_back(Delivery{envelope.encode(), inbox});
  return out;
}

// The message takes its id and time from the content that was encrypted, so both carry the same
// ones. It joins the history only in record_sent.
error::Result<Prepared> Account::prepare(std::string_view id, const content::Content& content,
                                         std::string text_) {
  QM_TRY_ASSIGN(const Outgoing pairs, outgoing(id, content));
  return Prepared{Message{content.id, true, std::move(text_), content.sent}, deliveries(pairs)};
}

error::Result<Prepared> Account::prepare_text(std::string_view id, std::string_view text_) {
  std::string shortened = trimmed_end(text_);
  if (shortened.empty()) return error::Error::account("empty message");
  // What every receiver drops would show as sent and never arrive.
  static_assert(kMaxTextBytes == 32000, "the refusal names the limit");
  // The limit counts UTF-8 bytes after trimming: 16000 two-byte characters pass, one more does
  // not.
  if (shortened.size() > kMaxTextBytes)
    return error::Error::account("messages can be up to 32000 bytes");
  const content::Content content = content::Content::text(shortened);
  return prepare(id, content, std::move(shortened));
}

error::Result<Prepared> Account::prepare_file(std::string_view id,
                                              const file::FilePointer& pointer) {
  QM_TRY_ASSIGN(file::FilePointer checked, file::FilePointer::checked(pointer));
  const content::Content content = content::Content::file(checked);
  QM_TRY_ASSIGN(Prepared prepared, prepare(id, content, checked.name));
  // Stored under the message's id, and only once preparing succeeded, so a refused send leaves no
  // entry.
  files.insert_or_assign(prepared.message.id, std::move(checked));
  return prepared;
}

error::Result<PreparedCall> Account::prepare_call(std::string_view id, const call::Call& step) {
  if (!call::description_in_bounds(step))
    return error::Error::malformed("call description out of bounds");
  Contact* c = find(id);
  if (!c) return error::Error::account("unknown contact");
  // Stricter than outgoing, which refuses only blocked contacts.
  if (c->status != ContactStatus::Accepted)
    return error::Error::account("accept this contact before calling");
  const content::Content content = content::Content::call(step);
  // Only an offer yields a message for the history; the other steps of a call return deliveries
  // alone.
  if (const auto* offer = std::get_if<call::Offer>(&step.step)) {
    QM_TRY_ASSIGN(Prepared p, prepare(id, content, offer->video ? "Video call" : "Voice call"));
    return PreparedCall{std::move(p.message), std::move(p.deliveries)};
  }
  QM_TRY_ASSIGN(const Outgoing pairs, outgoing(id, content));
  return PreparedCall{std::nullopt, deliveries(pairs)};
}

// To be called once the deliveries have gone out: erasing the queued initial message ends its
// repetition. That happens even when the contact is no longer there.
error::Status Account::record_sent(std::string_view id, Message message) {
  unsent.erase(std::string(id));
  Contact* c = find(id);
  if (!c) return error::Error::account("unknown contact");
  append_message(*c, std::move(message));
  return {};
}

void Account::after_restore() {
  for (auto& [id, c] : contacts)
    if (c.session) c.session->fast_forward();
}

}  // namespace qm::account
