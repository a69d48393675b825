// Groups under one ceiling, each with a share of it: while they hold more than the ceiling
// together, the group that holds most beyond its share gives up its oldest. A group within its
// share never gives anything up, whatever the others hold; nor does one that has nothing it may
// give up. The requests' texts, the waiting newcomers' contents and the accepted contacts' parts
// of what stays on the server are bounded so.
#pragma once

#include <cstddef>
#include <span>

namespace qm::account {

template <class Group, class SizeOf, class DropOldest>
void trim_to_ceiling(std::span<Group* const> groups, std::size_t ceiling, std::size_t share,
                     SizeOf size_of, DropOldest drop_oldest) {
  std::size_t total = 0;
  for (Group* g : groups) total += size_of(*g);
  while (total > ceiling) {
    Group* most = nullptr;
    for (Group* g : groups)
      if (!most || size_of(*g) > size_of(*most)) most = g;
    const std::size_t before = size_of(*most);
    if (before <= share) return;
    drop_oldest(*most);
    if (size_of(*most) == before) return;
    total -= before - size_of(*most);
  }
}

}  // namespace qm::account
