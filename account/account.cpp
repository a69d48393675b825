// The account record, opening and sealing, and the contact operations.
#include "account/account.hpp"

#include <algorithm>

#include "account/share.hpp"
#include "protocol/text.hpp"

namespace qm::account {

namespace {

constexpr const char* kUnknownContact = "unknown contact";

// The older layouts read straight into an account: the same fields, fewer of them.
struct LayoutV1 {
  Account* a;
  auto qm_fields() {
    return std::tie(a->identity, a->prekeys, a->name, a->mailbox, a->contacts, a->seen, a->invite,
                    a->synced_day);
  }
};
struct LayoutV2 {
  Account* a;
  auto qm_fields() { return std::tuple_cat(LayoutV1{a}.qm_fields(), std::tie(a->unsent)); }
};
struct LayoutV3 {
  Account* a;
  auto qm_fields() { return std::tuple_cat(LayoutV2{a}.qm_fields(), std::tie(a->files)); }
};
// The first holding area kept no reason and counted only the attempts after the first.
struct HeldItemV1 {
  Bytes item;
  std::uint64_t since = 0;
  std::uint32_t tries = 0;
  QM_FIELDS(item, since, tries)
};
struct LayoutV4 {
  Account* a;
  std::vector<HeldItemV1> held;
  auto qm_fields() { return std::tuple_cat(LayoutV3{a}.qm_fields(), std::tie(held)); }
  void finish() {
    for (HeldItemV1& h : held)
      a->held.push_back(HeldItem{std::move(h.item), h.since, h.tries + 1, Waiting::Session, {}});
  }
};
// Before newcomers waited opened and what stayed on the server was recorded.
struct LayoutV5 {
  Account* a;
  auto qm_fields() { return std::tuple_cat(LayoutV3{a}.qm_fields(), std::tie(a->held)); }
};
// 0.4.0 recorded what stayed on the server without the digest of its bytes, which a record is
// now taken by, and kept no memo of what opened: its record is read and let go, so that the
// first pass works out again what stays.
struct RecordedV1 {
  inbox::InboxId inbox{};
  std::uint64_t id = 0, size = 0;
  std::uint32_t reason = 0;
  std::string contact;
  std::uint64_t order = 0;
  QM_FIELDS(inbox, id, size, reason, contact, order)
};
struct LayoutV6 {
  Account* a;
  std::vector<RecordedV1> recorded;
  auto qm_fields() {
    return std::tuple_cat(LayoutV5{a}.qm_fields(), std::tie(a->newcomers, recorded));
  }
};

template <class Layout>
bool decode_layout(ByteView plain, Account& into) {
  Layout layout{&into};
  encoding::Reader r(plain);
  if (!encoding::read(r, layout) || r.remaining() != 0) return false;
  if constexpr (requires { layout.finish(); }) layout.finish();
  return true;
}

}  // namespace

const char* status_name(ContactStatus status) {
  switch (status) {
    case ContactStatus::Accepted:
      return "Accepted";
    case ContactStatus::Request:
      return "Request";
    case ContactStatus::Blocked:
      return "Blocked";
  }
  return "";
}

std::string default_name(const std::string& contact_id) {
  return std::string(kDefaultNamePrefix) + contact_id.substr(0, 8);
}

void History::push_back(Message message) {
  ++ids_[message.id];
  text_bytes_ += message.text.size();
  messages_.push_back(std::move(message));
}

Message History::pop_front() {
  Message oldest = std::move(messages_.front());
  messages_.pop_front();
  if (auto it = ids_.find(oldest.id); --it->second == 0) ids_.erase(it);
  text_bytes_ -= oldest.text.size();
  return oldest;
}

void Account::drop_oldest(Contact& c) {
  const Message gone = c.messages.pop_front();
  const auto entry = files.find(gone.id);
  if (entry == files.end()) return;
  const bool named = std::any_of(contacts.begin(), contacts.end(), [&](const auto& other) {
    return other.second.messages.contains(gone.id);
  });
  if (!named) files.erase(entry);
}

void Account::append_message(Contact& c, Message message) {
  const bool request = c.status == ContactStatus::Request;
  const std::size_t bound = request ? kMaxRequestHistory : kMaxHistory;
  c.messages.push_back(std::move(message));
  while (c.messages.size() > bound || c.messages.text_bytes() > kMaxHistoryBytes) drop_oldest(c);
  if (!request) return;
  std::vector<Contact*> requests;
  for (auto& [id, other] : contacts)
    if (other.status == ContactStatus::Request) requests.push_back(&other);
  trim_to_ceiling<Contact>(
      requests, kMaxRequestBytes, kMaxRequestShare,
      [](const Contact& r) { return r.messages.text_bytes(); },
      [this](Contact& r) { drop_oldest(r); });
}

Account Account::create(std::string_view name, std::string_view mailbox) {
  Account a;
  a.identity = identity::IdentityKeyPair::generate();
  a.prekeys = prekey::PrekeySecrets::generate(1);
  a.name = text::trim(name);
  a.mailbox = text::trim(mailbox);
  return a;
}

error::Result<Account> Account::open(ByteView file, const store::SealKey& key) {
  QM_TRY_ASSIGN(const secret::Bytes plain, store::open_plain(file, key));
  {
    auto current = error::decode_exact<Account>(plain);
    if (current.ok()) return std::move(current).value();
  }
  // Each attempt starts from an empty account, so nothing of a failed one is carried over.
  for (bool (*attempt)(ByteView, Account&) :
       {&decode_layout<LayoutV6>, &decode_layout<LayoutV5>, &decode_layout<LayoutV4>,
        &decode_layout<LayoutV3>, &decode_layout<LayoutV2>, &decode_layout<LayoutV1>}) {
    Account a;
    if (attempt(plain, a)) return a;
  }
  return error::Error::storage(
      "this account can't be read; it may come from a newer version of Quenmarrow");
}

error::Result<Bytes> Account::seal(const store::SealKey& key) const {
  return store::seal_bytes(key, encoding::encode_secret(*this));
}

Contact* Account::find(std::string_view id) {
  auto it = contacts.find(std::string(id));
  return it == contacts.end() ? nullptr : &it->second;
}

bool Account::requests_full() const {
  std::size_t n = 0;
  for (const auto& [id, c] : contacts) n += c.status == ContactStatus::Request;
  return n >= kMaxRequests;
}

error::Result<const Contact*> Account::contact(std::string_view id) const {
  auto it = contacts.find(std::string(id));
  if (it == contacts.end()) return error::Error::account(kUnknownContact);
  return &it->second;
}

error::Status Account::block(std::string_view id) {
  Contact* c = find(id);
  if (!c) return error::Error::account(kUnknownContact);
  // What a stranger left leaves with the block; its identity and session stay, so that it stays
  // blocked. A contact the user once accepted keeps its history.
  if (c->status == ContactStatus::Request) {
    while (!c->messages.empty()) drop_oldest(*c);
    c->unread = 0;
  }
  c->status = ContactStatus::Blocked;
  return {};
}

error::Status Account::accept(std::string_view id) {
  Contact* c = find(id);
  if (!c) return error::Error::account(kUnknownContact);
  c->status = ContactStatus::Accepted;
  return {};
}

error::Status Account::rename(std::string_view id, std::string_view new_name) {
  std::string name_ = text::trim(new_name);
  if (name_.empty()) return error::Error::account("name can't be empty");
  Contact* c = find(id);
  if (!c) return error::Error::account(kUnknownContact);
  c->name = std::move(name_);
  return {};
}

error::Status Account::mark_read(std::string_view id) {
  Contact* c = find(id);
  if (!c) return error::Error::account(kUnknownContact);
  c->unread = 0;
  return {};
}

error::Status Account::set_verified(std::string_view id, bool verified) {
  Contact* c = find(id);
  if (!c) return error::Error::account(kUnknownContact);
  c->verified = verified;
  return {};
}

}  // namespace qm::account
