// The contact list and its changes, adding contacts from invites and verifying them.
#include <algorithm>

#include "account/invite.hpp"
#include "app/commands_detail.hpp"
#include "app/qr.hpp"
#include "protocol/text.hpp"

namespace qm::app::commands {

namespace {

// The account never becomes its own contact: what it sent there would never arrive.
constexpr const char* kOwnInvite = "this is your own invite; send it to the person you want to add";
constexpr const char* kOwnCode =
    "this is your own verification code; scan the one your contact shows";

// Whether the fingerprint that begins with `prefix` is the account's own.
template <std::size_t N>
bool own(const client::Client& c, const std::array<std::uint8_t, N>& prefix) {
  const identity::Fingerprint mine = c.account().identity.public_identity.fingerprint();
  static_assert(N <= std::tuple_size_v<identity::Fingerprint>);
  return std::equal(prefix.begin(), prefix.end(), mine.begin());
}

// A change of one contact that the client saves, answered with null.
template <class Change>
Outcome<views::Null> changed(App& app, Change&& change) {
  QM_TRY(locked(app, change));
  return views::Null{};
}

}  // namespace

Outcome<std::vector<views::ContactView>> contacts(App& app) {
  std::vector<views::ContactView> list;
  {
    QM_TRY_ASSIGN(App::Guard held, hold(app));
    const account::Account& account = held.client().account();
    list.reserve(account.contacts.size());
    for (const auto& [id, contact] : account.contacts)
      if (contact.status != account::ContactStatus::Blocked)
        list.push_back(views::contact_view(id, contact));
  }
  // Ascending ids stay in that order among equal times.
  std::stable_sort(list.begin(), list.end(),
                   [](const views::ContactView& a, const views::ContactView& b) {
                     return a.last_ts > b.last_ts;
                   });
  return list;
}

Outcome<views::Null> accept(App& app, std::string id) {
  return changed(app, [&](client::Client& c) { return c.accept(id); });
}

Outcome<views::Null> block(App& app, std::string id) {
  return changed(app, [&](client::Client& c) { return c.block(id); });
}

Outcome<views::Null> rename(App& app, std::string id, std::string name) {
  return changed(app, [&](client::Client& c) { return c.rename(id, name); });
}

Outcome<views::Null> mark_read(App& app, std::string id) {
  return changed(app, [&](client::Client& c) { return c.mark_read(id); });
}

Outcome<views::Null> set_verified(App& app, std::string id, bool verified) {
  return changed(app, [&](client::Client& c) { return c.set_verified(id, verified); });
}

Outcome<std::string> add_contact(App& app, std::string code, std::optional<std::string> name) {
  std::optional<std::string> given;
  if (name) {
    std::string trimmed = text::trim(*name);
    if (!trimmed.empty()) given = std::move(trimmed);
  }
  return locked(app, [&](client::Client& c) -> client::Result<std::string> {
    const std::string trimmed = text::trim(code);
    // A code that does not read is refused by the client with its own text.
    if (auto read = invite::InviteCode::parse(trimmed); read.ok() && own(c, read->fp_prefix))
      return client::Error::text(kOwnInvite);
    return c.add_contact(trimmed, given);
  });
}

Outcome<std::string> scan_verify(App& app, std::string code) {
  return locked(app, [&](client::Client& c) -> client::Result<std::string> {
    const std::string trimmed = text::trim(code);
    if (auto read = invite::VerifyCode::parse(trimmed); read.ok() && own(c, read->fingerprint))
      return client::Error::text(kOwnCode);
    return c.scan_verify(trimmed);
  });
}

Outcome<views::Safety> safety(App& app, std::string id) {
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  client::Client& client = held.client();
  views::Safety answer;
  QM_COMMAND_TRY(answer.my_code, client.verify_code());
  QM_COMMAND_TRY(answer.number, client.safety_number(id));
  QM_COMMAND_TRY(const account::Contact* contact, client.contact(id));
  answer.verified = contact->verified;
  auto qr = qr_svg(answer.my_code);
  if (!qr.ok()) return Failed(qr.error().text);
  answer.my_qr = std::move(qr).value();
  return answer;
}

}  // namespace qm::app::commands
