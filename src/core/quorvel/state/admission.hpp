#pragma once
// The schema step of every write that adds an entity or changes its attributes
// or groups: a Provided schema checks the entity's whole attribute map and may
// refuse; an Inferred one is made unique and widened by it.
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Against one group's schema, or the ungrouped one when `group` is null.
// `first`: the group (or the ungrouped part) held no entity of this kind before.
Result<void, QuorvelError> admit_node_schema(GraphState& state, NodeAddress address, const GroupIndex* group,
                                             const AttributeMap& attributes, bool first,
                                             FoldMemo* memo = nullptr);
Result<void, QuorvelError> admit_edge_schema(GraphState& state, EdgeAddress address, const GroupIndex* group,
                                             const AttributeMap& attributes, bool first,
                                             FoldMemo* memo = nullptr);

// The same with the entity's index at hand, as a new entity has it.
Result<void, QuorvelError> admit_schema(GraphState& state, const NodeIndex& key, const GroupIndex* group,
                                        const AttributeMap& attributes, bool first,
                                             FoldMemo* memo = nullptr);
Result<void, QuorvelError> admit_schema(GraphState& state, const EdgeIndex& key, const GroupIndex* group,
                                        const AttributeMap& attributes, bool first,
                                             FoldMemo* memo = nullptr);

// `memo` keeps the counts of a run of folds (see FoldMemo).
// Once per group of the entity (first false), or once for the ungrouped part.
Result<void, QuorvelError> admit_node_in_groups(GraphState& state, NodeAddress address,
                                                const AttributeMap& attributes, FoldMemo* memo = nullptr);
Result<void, QuorvelError> admit_edge_in_groups(GraphState& state, EdgeAddress address,
                                                const AttributeMap& attributes, FoldMemo* memo = nullptr);

}  // namespace rozodudo
