/*
 * Keeps an entity's membership cell and the group's member record in step when an entity joins or
 * leaves. The Side parameter picks the node or edge columns and member set, so one body serves
 * both. Joining and leaving change the cell first and the record second.
 */
#include "core/quorvel/state/membership_writes.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {

// Address 515 is slot 3 of chunk 2. The span points into the leaf, so it must not be used after
// that cell changes.
template <class Side>
std::span<const GroupAddress> groups_of(const GraphState& state, typename Side::Address address) {
  const MembershipChunk* leaf = Side::memberships(state).chunk_at(chunk_number_of(address.value));
  if (leaf == nullptr) return {};
  return memberships_at(*leaf, slot_of(address.value));
}

// The group must already have a record. The result of add_membership is dropped, so a caller that
// needs to know of an earlier membership has to check beforehand.
template <class Side>
JoinedGroup join_group(GraphState& state, typename Side::Address address, GroupAddress group) {
  MembershipChunk& leaf = Side::memberships(state).ensure_leaf(chunk_number_of(address.value));
  add_membership(leaf, slot_of(address.value), group);
  GroupRecord* record = group_record_mut(state.groups, group);
  ensure(record != nullptr, kGroupMustExist);
  GroupMembers& members = Side::members(*record);
  // Read before add_member, so that it describes the group as it was without this entity.
  const bool first = members.member_count == 0;
  add_member(members, address.value);
  return JoinedGroup{&record->group_index, first};
}

template <class Side>
bool drop_membership_cell(GraphState& state, typename Side::Address address, GroupAddress group) {
  ChunkTree<MembershipChunk>& tree = Side::memberships(state);
  const std::uint32_t chunk = chunk_number_of(address.value);
  const MembershipChunk* probe = tree.chunk_at(chunk);
  // A cell without the group changes nothing, so it copies nothing either.
  if (probe == nullptr) return false;
  // For a single group this span points into the cell itself, so it is not used after the removal
  // below.
  const auto held = memberships_at(*probe, slot_of(address.value));
  if (std::find(held.begin(), held.end(), group) == held.end()) return false;
  MembershipChunk* leaf = tree.chunk_at_mut(chunk);
  remove_membership(*leaf, slot_of(address.value), group);
  // remove_membership leaves an emptied leaf in place, so it is pruned here.
  if (presence_is_empty(leaf->present)) tree.prune_empty_path(chunk);
  return true;
}

// The result speaks for the cell alone; the member bit is cleared even when the cell did not hold
// the group.
template <class Side>
bool leave_group(GraphState& state, typename Side::Address address, GroupAddress group) {
  const bool held = drop_membership_cell<Side>(state, address, group);
  const Shared<GroupRecord>* record = group_at(state.groups, group);
  // The bit is tested through the read-only record first, so a mutable one is requested only when
  // there is a bit to clear.
  if (record != nullptr && has_member(Side::members(**record), address.value))
    remove_member(Side::members(*group_record_mut(state.groups, group)), address.value);
  return held;
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations listed here; a further Side needs its own line.
#define RZ_MEMBERSHIP_WRITES(Side)                                                                   \
  template std::span<const GroupAddress> groups_of<Side>(const GraphState&, Side::Address);         \
  template JoinedGroup join_group<Side>(GraphState&, Side::Address, GroupAddress);                 \
  template bool drop_membership_cell<Side>(GraphState&, Side::Address, GroupAddress);              \
  template bool leave_group<Side>(GraphState&, Side::Address, GroupAddress);
RZ_MEMBERSHIP_WRITES(NodeSide)
RZ_MEMBERSHIP_WRITES(EdgeSide)
#undef RZ_MEMBERSHIP_WRITES

}  // namespace rozodudo
