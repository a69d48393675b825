// What a synchronisation reports to the page: a stored message, a new contact request, or a call
// step of an accepted contact.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "account/call.hpp"

namespace qm::account {

struct MessageEvent {
  std::string contact;
  std::string message_id;
};
struct RequestEvent {
  std::string contact;
};
struct CallEvent {
  std::string contact;
  call::CallView call;
  std::uint64_t ts = 0;
};
using Event = std::variant<MessageEvent, RequestEvent, CallEvent>;

}  // namespace qm::account
