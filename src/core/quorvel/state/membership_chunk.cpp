/*
 * Changes which groups a leaf's slots hold, either in place for one slot or by building a whole
 * new leaf for many. Both ways leave the choice between inline group and shared list to the same
 * two cell helpers. The bitmap and the cell vector must change together, because a slot's cell is
 * found by counting the set bits below it. A bit without its cell would shift the lookup of every
 * later slot.
 */
#include "core/quorvel/state/membership_chunk.hpp"

#include <algorithm>

namespace rozodudo {
namespace {

// False when the cell already holds the group.
bool add_to_cell(Memberships& cell, GroupAddress group) {
  if (cell.is_one()) {
    const GroupAddress held = cell.one();
    if (held == group) return false;
    // Ordering the pair here keeps the list ascending: 3 added to a cell of 7 gives {3, 7}.
    cell = Memberships::Several({std::min(held, group), std::max(held, group)});
    return true;
  }
  const GroupList& old_list = *cell.several();
  if (std::find(old_list.begin(), old_list.end(), group) != old_list.end()) return false;
  // Other cells may share the old list, so the change goes into a fresh one.
  GroupList list;
  list.reserve(old_list.size() + 1);
  list.assign(old_list.begin(), old_list.end());
  list.push_back(group);
  std::sort(list.begin(), list.end());
  cell = Memberships::Several(std::move(list));
  return true;
}

// On Erased the cell itself is left unchanged; the caller has to drop both the cell and its
// presence bit.
enum class CellRemoval { Absent, Kept, Erased };

// Erased: the cell was One of the group and its slot goes.
CellRemoval remove_from_cell(Memberships& cell, GroupAddress group) {
  if (cell.is_one()) return cell.one() == group ? CellRemoval::Erased : CellRemoval::Absent;
  const GroupList& old_list = *cell.several();
  if (std::find(old_list.begin(), old_list.end(), group) == old_list.end()) return CellRemoval::Absent;
  GroupList rest;
  rest.reserve(old_list.size() - 1);
  // Filtering keeps the ascending order. Removing 5 from {2, 5, 9} leaves {2, 9}; removing 2 from
  // that leaves one entry, which goes back inline as One(9).
  for (GroupAddress g : old_list)
    if (g != group) rest.push_back(g);
  // A stored one-entry list that loses its entry stays present and empty.
  cell = rest.size() == 1 ? Memberships::One(rest.front()) : Memberships::Several(std::move(rest));
  return CellRemoval::Kept;
}

}  // namespace

bool add_membership(MembershipChunk& chunk, Slot slot, GroupAddress group) {
  // With slots 4 and 9 present, slot 7 has rank 1, so its new cell goes in at index 1 and the cell
  // of slot 9 moves to 2.
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  if (!presence_contains(chunk.present, slot)) {
    presence_insert(chunk.present, slot);
    chunk.cells.insert(chunk.cells.begin() + rank, Memberships::One(group));
    return true;
  }
  return add_to_cell(chunk.cells[rank], group);
}

bool remove_membership(MembershipChunk& chunk, Slot slot, GroupAddress group) {
  // This test must come first: the rank of an absent slot points at the next present slot's cell,
  // or past the end.
  if (!presence_contains(chunk.present, slot)) return false;
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  switch (remove_from_cell(chunk.cells[rank], group)) {
    case CellRemoval::Absent: return false;
    case CellRemoval::Kept: return true;
    case CellRemoval::Erased: break;
  }
  presence_remove(chunk.present, slot);
  chunk.cells.erase(chunk.cells.begin() + rank);
  return true;
}

// Untouched cells go over in runs, one range copy between two touched slots.
MembershipChunk membership_chunk_with(const MembershipChunk* old, std::span<const Slot> slots, GroupAddress group) {
  MembershipChunk out;
  if (old == nullptr) {
    for (Slot slot : slots) presence_assign(out.present, slot, true);
    // One cell per entry of `slots` matches the bitmap only because no slot repeats.
    out.cells.assign(slots.size(), Memberships::One(group));
    return out;
  }
  out.present = old->present;
  for (Slot slot : slots) presence_assign(out.present, slot, true);
  out.cells.reserve(presence_count(out.present));
  const auto from = old->cells.begin();
  std::uint32_t copied = 0;
  for (Slot slot : slots) {
    // Ranks come from the old bitmap, as they index the old cells; `out.present` already has the
    // new bits. Adding slots 7 and 9 to a leaf holding 4 and 9: slot 7 has rank 1, so cell 0 is
    // copied and a new cell follows; slot 9 also has rank 1, so nothing is copied between and cell
    // 1 is extended.
    const std::uint32_t rank = presence_rank(old->present, slot);
    out.cells.insert(out.cells.end(), from + copied, from + rank);
    copied = rank;
    if (!presence_contains(old->present, slot)) {
      out.cells.push_back(Memberships::One(group));
      continue;
    }
    // The copy may share its list with the old leaf, which stays intact because add_to_cell
    // replaces a list and never edits it.
    out.cells.push_back(old->cells[rank]);
    add_to_cell(out.cells.back(), group);
    copied = rank + 1;
  }
  out.cells.insert(out.cells.end(), from + copied, old->cells.end());
  return out;
}

MembershipChunk membership_chunk_without(const MembershipChunk& old, std::span<const Slot> slots,
                                         GroupAddress group) {
  MembershipChunk out;
  out.present = old.present;
  out.cells.reserve(old.cells.size());
  const auto from = old.cells.begin();
  std::uint32_t copied = 0;
  for (Slot slot : slots) {
    const std::uint32_t rank = presence_rank(old.present, slot);
    out.cells.insert(out.cells.end(), from + copied, from + rank);
    copied = rank + 1;
    // Read without a presence test, so each slot must be present in `old`.
    out.cells.push_back(old.cells[rank]);
    if (remove_from_cell(out.cells.back(), group) == CellRemoval::Erased) {
      out.cells.pop_back();
      presence_assign(out.present, slot, false);
    }
  }
  out.cells.insert(out.cells.end(), from + copied, old.cells.end());
  return out;
}

}  // namespace rozodudo
