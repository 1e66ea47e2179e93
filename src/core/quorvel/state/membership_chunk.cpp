#include "core/quorvel/state/membership_chunk.hpp"

#include <algorithm>

namespace rozodudo {

bool add_membership(MembershipChunk& chunk, Slot slot, GroupAddress group) {
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  if (!presence_contains(chunk.present, slot)) {
    presence_insert(chunk.present, slot);
    chunk.cells.insert(chunk.cells.begin() + rank, Memberships::One(group));
    return true;
  }
  Memberships& cell = chunk.cells[rank];
  if (cell.is_one()) {
    const GroupAddress held = cell.one();
    if (held == group) return false;
    cell = Memberships::Several({std::min(held, group), std::max(held, group)});
    return true;
  }
  const GroupList& old_list = *cell.several();
  if (std::find(old_list.begin(), old_list.end(), group) != old_list.end()) return false;
  GroupList list;
  list.reserve(old_list.size() + 1);
  list.assign(old_list.begin(), old_list.end());
  list.push_back(group);
  std::sort(list.begin(), list.end());
  cell = Memberships::Several(std::move(list));
  return true;
}

bool remove_membership(MembershipChunk& chunk, Slot slot, GroupAddress group) {
  if (!presence_contains(chunk.present, slot)) return false;
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  Memberships& cell = chunk.cells[rank];
  if (cell.is_one()) {
    if (cell.one() != group) return false;
    presence_remove(chunk.present, slot);
    chunk.cells.erase(chunk.cells.begin() + rank);
    return true;
  }
  const GroupList& old_list = *cell.several();
  if (std::find(old_list.begin(), old_list.end(), group) == old_list.end()) return false;
  GroupList rest;
  rest.reserve(old_list.size() - 1);
  for (GroupAddress g : old_list)
    if (g != group) rest.push_back(g);
  // A stored one-entry list that loses its entry stays present and empty.
  cell = rest.size() == 1 ? Memberships::One(rest.front()) : Memberships::Several(std::move(rest));
  return true;
}

}  // namespace rozodudo
