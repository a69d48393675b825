// Newcomers waiting for room while the requests are full: their first messages opened and spent
// when they came, their texts opened under their sessions, and their entry in arrival order.
#include "account/newcomers.hpp"

#include <cstdint>

#include "account/account.hpp"

namespace qm::account {

namespace {

std::size_t content_bytes(const std::vector<Newcomer>& newcomers) {
  std::size_t n = 0;
  for (const Newcomer& w : newcomers)
    for (const Bytes& c : w.contents) n += c.size();
  return n;
}

}  // namespace

void Account::wait_for_room(std::string id, handshake::Responded responded, Pass& pass) {
  const ByteView first = responded.plaintext;
  // Arrival order: what comes while the queue is full is turned away.
  if (newcomers.size() >= kMaxNewcomers ||
      content_bytes(newcomers) + first.size() > kMaxNewcomerBytes)
    return;
  Newcomer n{
      std::move(id), std::move(responded.sender), std::move(responded.session), {}, pass.now};
  n.contents.emplace_back(first.begin(), first.end());
  newcomers.push_back(std::move(n));
  pass.newcomers_moved = true;
}

std::optional<Outcome> Account::newcomer_text(const ratchet::RatchetMessage& message, Pass& pass) {
  for (Newcomer& n : newcomers) {
    const std::optional<ratchet::Prospect> prospect = n.session.prospect(message);
    if (!prospect) continue;
    // Nobody answered this session: what it recognises and cannot open now never opens, and what
    // fails costs at most what a request's failures may.
    std::uint64_t& spent = pass.failed_work[n.contact];
    if (prospect->replayed || prospect->too_far || spent + prospect->work > kFailedWorkForContact)
      return Acknowledge{};
    auto opened = n.session.decrypt(message);
    if (!opened.ok()) {
      spent += prospect->work;
      return Acknowledge{};
    }
    pass.changed = pass.newcomers_moved = true;
    // Its newest texts, as many as a request keeps; the queue's bytes in arrival order.
    const bool full = n.contents.size() > kMaxRequestHistory;
    const std::size_t freed = full ? n.contents[1].size() : 0;
    if (content_bytes(newcomers) - freed + opened->size() > kMaxNewcomerBytes) return Acknowledge{};
    if (full) n.contents.erase(n.contents.begin() + 1);
    n.contents.emplace_back(opened->begin(), opened->end());
    return Acknowledge{};
  }
  return std::nullopt;
}

void Account::enter_newcomers(Pass& pass) {
  std::vector<Newcomer> waiting = std::move(newcomers);
  newcomers.clear();
  for (Newcomer& n : waiting) {
    if (!contacts.count(n.contact) && open_requests() >= kMaxRequests) {
      newcomers.push_back(std::move(n));
      continue;
    }
    // Its first message, then what its texts brought, as they came.
    const ByteView first = n.contents.empty() ? ByteView{} : ByteView(n.contents.front());
    pass.report(take_first(n.contact, n.sender, std::move(n.session), first, pass).event);
    for (std::size_t i = 1; i < n.contents.size(); ++i)
      pass.report(deliver(n.contact, n.contents[i]));
  }
}

}  // namespace qm::account
