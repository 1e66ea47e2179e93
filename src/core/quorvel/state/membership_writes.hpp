#pragma once
// A membership is held twice: in the entity's membership cell and as the
// entity's bit in the group's record. These steps change both sides together;
// the ungrouped counts and the schema step stay with the callers.
#include <span>

#include "core/quorvel/state/entity_side.hpp"

namespace rozodudo {

struct JoinedGroup {
  // Borrowed from the record; valid until the group directory changes.
  const GroupIndex* group_index;
  // The group held no entity of this kind before.
  bool first;
};

// Adds the group to the entity's cell and the entity to the group's members.
template <class Side>
JoinedGroup join_group(GraphState& state, typename Side::Address address, GroupAddress group);

// Takes the group out of the entity's cell (pruning an emptied leaf); gives
// whether the cell held it.
template <class Side>
bool drop_membership_cell(GraphState& state, typename Side::Address address, GroupAddress group);

// Both sides: the cell, then the record's member bit when the record exists.
template <class Side>
bool leave_group(GraphState& state, typename Side::Address address, GroupAddress group);

// The entity's groups, in cell order.
template <class Side>
std::span<const GroupAddress> groups_of(const GraphState& state, typename Side::Address address);

template <class Side>
bool is_grouped(const GraphState& state, typename Side::Address address) {
  return !groups_of<Side>(state, address).empty();
}

}  // namespace rozodudo
