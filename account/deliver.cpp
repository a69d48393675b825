// Delivery: a content that opened becomes a message, a name, a file entry or a call event; and
// the file table's readers.
#include <algorithm>
#include <cstdint>

#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/text.hpp"

namespace qm::account {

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
  // one included, is taken: what opens under it stays that message's. And a file never comes to
  // a message that a history holds under that id, the user's own texts included, whoever knows
  // their ids: a conversation shows it under that message.
  if (files.count(content.id)) return std::nullopt;
  if (pointer && std::any_of(contacts.begin(), contacts.end(), [&](const auto& other) {
        return other.second.messages.contains(content.id);
      }))
    return std::nullopt;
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
