// The contact list and its changes, adding contacts from invites and verifying them.
#include <algorithm>

#include "app/commands_detail.hpp"
#include "app/qr.hpp"
#include "core/text.hpp"

namespace qm::app::commands {

namespace {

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
  return locked(app, [&](client::Client& c) { return c.add_contact(text::trim(code), given); });
}

Outcome<std::string> scan_verify(App& app, std::string code) {
  return locked(app, [&](client::Client& c) { return c.scan_verify(text::trim(code)); });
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
