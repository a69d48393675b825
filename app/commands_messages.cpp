// A conversation's history, sending texts, and synchronisation with the mailbox server. The lock
// is never held across a network request: what a request needs is taken out under the lock,
// and its result is applied under the lock again.
#include <algorithm>

#include "app/commands_detail.hpp"
#include "protocol/text.hpp"

namespace qm::app {

error::Result<void, Failed> deliver(const client::Outgoing& outgoing) {
  if (auto failed = outgoing.deliver()) return err(*failed);
  return {};
}

Outcome<views::MessageView> deliver_and_record(App& app, client::Outgoing outgoing) {
  QM_TRY(deliver(outgoing));
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  QM_COMMAND_TRY(const account::Message message, held.client().send_finish(std::move(outgoing)));
  return views::message_view(held.client().account(), message);
}

namespace {

// A pass's invite publication, when one is due; nothing of it fails the pass. A refused one is
// tried again at a later pass; after a failed save the publication time stays in memory and
// goes with the next save; a lock that was poisoned or emptied meanwhile fails the commands
// after this one.
void publish_due(App& app, const mailbox::Mailbox& mailbox) {
  const auto due = locked(app, [](client::Client& c) { return c.invite_due(); });
  if (!due.ok() || !due.value() || !client::publish(mailbox, *due.value()).ok()) return;
  (void)locked(app, [](client::Client& c) { return c.invite_refreshed(); });
}

}  // namespace

namespace commands {

namespace {

// Where the messages before the one under `id` end in the history: at its position, or at the
// start when the history holds no message under that id. The oldest messages leave a history
// first, so a message that has left it leaves none before it, and the answer is then empty.
// Ids are unique within a history: a received message under an id it holds is dropped.
std::size_t position_of(const account::History& history, std::string_view id) {
  const std::optional<Bytes> bytes = text::unhex(id);
  account::MessageId wanted{};
  if (!bytes || bytes->size() != wanted.size()) return 0;
  std::copy(bytes->begin(), bytes->end(), wanted.begin());
  if (!history.contains(wanted)) return 0;
  std::size_t i = history.size();
  while (i > 0 && history[i - 1].id != wanted) --i;
  return i - 1;
}

}  // namespace

Outcome<std::vector<views::MessageView>> messages(App& app, std::string id,
                                                  std::optional<std::uint64_t> limit,
                                                  std::optional<std::uint64_t> text_bytes,
                                                  std::optional<std::string> before) {
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  QM_COMMAND_TRY(const account::Contact* contact, held.client().contact(id));
  const account::History& history = contact->messages;
  // With `before`, the messages before that one stand for the history: the page asks for the
  // next page above what it has drawn, and pays for that page alone.
  const std::size_t end = before ? position_of(history, *before) : history.size();
  std::size_t first = limit && *limit < end ? end - *limit : 0;
  // A contact's long texts would otherwise make one answer, and the page's drawing of it, as
  // large as the history allows. The message that reaches the bound is answered whole, so an
  // answer whose texts hold `text_bytes` or more tells the page that earlier ones may be left.
  if (text_bytes) {
    std::uint64_t held_bytes = 0;
    std::size_t i = end;
    while (i > first && held_bytes < *text_bytes) held_bytes += history[--i].text.size();
    first = i;
  }
  std::vector<views::MessageView> list;
  list.reserve(end - first);
  for (std::size_t i = first; i < end; ++i)
    list.push_back(views::message_view(held.client().account(), history[i]));
  return list;
}

Outcome<views::MessageView> send(App& app, std::string id, std::string text) {
  QM_TRY_ASSIGN(client::Outgoing outgoing,
                locked(app, [&](client::Client& c) { return c.send_prepare(id, text); }));
  return deliver_and_record(app, std::move(outgoing));
}

Outcome<std::vector<account::Event>> sync(App& app) {
  QM_TRY_ASSIGN(client::SyncPlan plan,
                locked(app, [](client::Client& c) { return c.sync_plan(); }));
  std::vector<account::Event> events;
  // Answers that came back full are fetched again once what could be acknowledged was, so that
  // what waits behind them comes in this pass. A round after the first that fails ends the
  // pass with what came so far.
  for (;;) {
    auto fetched = plan.fetch();
    if (!fetched.ok() && plan.round == 0) return err(fetched.error());
    if (!fetched.ok()) break;
    auto applied = locked(app, [&](client::Client& c) { return c.sync_apply(plan, *fetched); });
    if (!applied.ok() && plan.round == 0) return applied.error();
    if (!applied.ok()) break;
    // What is not acknowledged goes out again with the next pass.
    if (client::Acks failed = plan.ack(applied->acks); !failed.empty())
      if (auto held = hold(app); held.ok()) held->client().unacknowledged(plan, std::move(failed));
    events.insert(events.end(), std::make_move_iterator(applied->events.begin()),
                  std::make_move_iterator(applied->events.end()));
    std::optional<client::SyncPlan> next = plan.again(*applied);
    if (!next) break;
    plan = std::move(*next);
  }
  // The events are answered whatever happens from here: what they tell of is saved, and no
  // later pass gives them again.
  publish_due(app, plan.mailbox);
  return events;
}

Outcome<std::vector<std::string>> wake(App& app) {
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  // An address stored before such addresses were refused gives no sockets: the wake-up query
  // carries the inbox keys' signatures.
  QM_TRY(usable_mailbox(held.client().transport().base()));
  return held.client().wake_urls();
}

}  // namespace commands
}  // namespace qm::app
