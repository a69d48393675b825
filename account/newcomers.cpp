// Newcomers waiting for room while the requests are full: their first messages opened and spent
// when they came, and their texts opened under their sessions, each within its share.
#include "account/newcomers.hpp"

#include <cstdint>
#include <span>

#include "account/share.hpp"

namespace qm::account {

namespace {

std::size_t content_bytes(const Newcomer& n) {
  std::size_t bytes = 0;
  for (const Bytes& c : n.contents) bytes += c.size();
  return bytes;
}

// The oldest text gives way; the first message's content stays.
void drop_oldest_text(Newcomer& n) {
  if (n.contents.size() > 1) n.contents.erase(n.contents.begin() + 1);
}

// Past the queue's ceiling, the newcomer that keeps most beyond its share gives up its oldest
// text; one within its share never does.
void within_ceiling(std::vector<Newcomer>& queue) {
  std::vector<Newcomer*> all;
  for (Newcomer& w : queue) all.push_back(&w);
  trim_to_ceiling<Newcomer>(all, kMaxNewcomerBytes, kMaxNewcomerShare, content_bytes,
                            drop_oldest_text);
}

}  // namespace

bool queue_full(const std::vector<Newcomer>& queue) {
  return queue.size() >= kMaxNewcomers;
}

void enqueue(std::vector<Newcomer>& queue, std::string id, identity::PublicIdentity sender,
             ratchet::Session session, ByteView first, Pass& pass) {
  Newcomer n{std::move(id), std::move(sender), std::move(session), {}, pass.now};
  if (first.size() <= kMaxNewcomerShare)
    n.contents.emplace_back(first.begin(), first.end());
  else
    n.contents.emplace_back();
  queue.push_back(std::move(n));
  within_ceiling(queue);
  pass.newcomers_moved = true;
}

std::optional<Outcome> newcomer_text(std::vector<Newcomer>& queue,
                                     const ratchet::RatchetMessage& message, Pass& pass) {
  for (Newcomer& n : queue) {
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
    // Its newest texts, as many as a request keeps.
    if (n.contents.size() > kMaxRequestHistory) drop_oldest_text(n);
    n.contents.emplace_back(opened->begin(), opened->end());
    within_ceiling(queue);
    return Acknowledge{std::nullopt, true};
  }
  return std::nullopt;
}

}  // namespace qm::account
