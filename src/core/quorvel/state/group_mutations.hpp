#pragma once
// Creating and removing groups and moving existing nodes and edges into and out
// of them, on a private copy of a state. Joining a group, or leaving the last
// one, runs the schema step for that group or for the ungrouped part.
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// GroupAlreadyExists; under Provided, a group the schema lacks; under Inferred
// the schema gains an empty group schema unless it has one.
Result<GroupAddress, QuorvelError> ensure_group(GraphState& state, const GroupIndex& index);
// Members whose only group it was become ungrouped (and are admitted so). The
// schema keeps the group's entry; the address is never handed out again.
Result<void, QuorvelError> remove_group_state(GraphState& state, GroupAddress group);

Result<void, QuorvelError> add_node_to_group_state(GraphState& state, NodeAddress node, GroupAddress group);
Result<void, QuorvelError> add_edge_to_group_state(GraphState& state, EdgeAddress edge, GroupAddress group);
Result<void, QuorvelError> remove_node_from_group_state(GraphState& state, NodeAddress node, GroupAddress group);
Result<void, QuorvelError> remove_edge_from_group_state(GraphState& state, EdgeAddress edge, GroupAddress group);

// After a membership went: an entity left without groups counts as ungrouped again.
Result<void, QuorvelError> node_left_group(GraphState& state, NodeAddress node);
Result<void, QuorvelError> edge_left_group(GraphState& state, EdgeAddress edge);

}  // namespace rozodudo
