// What a stranger can leave before the user answers: the newest messages of a contact that is
// still a request, the number of open requests (new senders wait for room while it is full), and
// the text that all requests together keep.
#pragma once

#include <cstddef>

namespace qm::account {

inline constexpr std::size_t kMaxRequestHistory = 20;
inline constexpr std::size_t kMaxRequests = 100;
// The text all requests together keep, what one stranger with many identities can make the
// account hold and every save carry: a share for each of them, what a newcomer's first eight
// texts of the composer's 8000 characters take. Past the ceiling the request that keeps most
// beyond its share gives up its oldest; one within its share never does.
inline constexpr std::size_t kMaxRequestShare = 64 * 1024;
inline constexpr std::size_t kMaxRequestBytes = kMaxRequests * kMaxRequestShare;

}  // namespace qm::account
