// Call signalling: one step of a call, made by the page, sent through the conversation.
#include "app/commands_detail.hpp"

namespace qm::app::commands {

Outcome<views::Null> call_send(App& app, std::string id, call::CallView call) {
  QM_COMMAND_TRY(const call::Call step, call::Call::try_from(std::move(call)));
  QM_TRY_ASSIGN(client::Outgoing outgoing,
                locked(app, [&](client::Client& c) { return c.call_prepare(id, step); }));
  QM_TRY(deliver(outgoing));
  QM_TRY(locked(app, [&](client::Client& c) { return c.call_finish(std::move(outgoing)); }));
  return views::Null{};
}

}  // namespace qm::app::commands
