/*
 * Builds the error values for joining a group already held or leaving one not held. The address
 * type selects the node or edge form, and both addresses are turned into keys through the given
 * state, so the entity and the group must still exist there when the error is made.
 */
#pragma once
// The refusals of a membership change, named by the entity's and the group's
// indices; the member-at-a-time and the bulk writes give the same ones.
#include "core/fault.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo::membership_errors {

inline NodeIndex entity_index(const GraphState& state, NodeAddress address) {
  return key_into_owned(node_index_at(state, address));
}
// The lookup gives an optional, so its presence is checked before it is dereferenced.
inline EdgeIndex entity_index(const GraphState& state, EdgeAddress address) {
  auto index = edge_index_of(state, address);
  ensure(index.has_value(), kEdgeInEpoch);
  return *index;
}

// Returns by value, so the error does not depend on a pointer into the state's group directory.
inline GroupIndex group_index_copy(const GraphState& state, GroupAddress group) {
  const GroupIndex* index = group_index_of(state, group);
  ensure(index != nullptr, kGroupMustExist);
  return *index;
}

inline QuorvelError already_in_group(const GraphState& state, NodeAddress n, GroupAddress g) {
  return quorvel_error::NodeAlreadyInGroup{entity_index(state, n), group_index_copy(state, g)};
}
inline QuorvelError already_in_group(const GraphState& state, EdgeAddress e, GroupAddress g) {
  return quorvel_error::EdgeAlreadyInGroup{entity_index(state, e), group_index_copy(state, g)};
}
inline QuorvelError not_in_group(const GraphState& state, NodeAddress n, GroupAddress g) {
  return quorvel_error::NodeNotInGroup{entity_index(state, n), group_index_copy(state, g)};
}
inline QuorvelError not_in_group(const GraphState& state, EdgeAddress e, GroupAddress g) {
  return quorvel_error::EdgeNotInGroup{entity_index(state, e), group_index_copy(state, g)};
}

}  // namespace rozodudo::membership_errors
