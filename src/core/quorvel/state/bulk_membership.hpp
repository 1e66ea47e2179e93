#pragma once
// Many existing nodes or edges into or out of one group in one step, on a
// private copy of a state: the membership cells a leaf at a time, the group's
// member bits, the ungrouped counts, and the schema step of all of them at
// once, folded from the attribute columns. The state ends as writing the
// entities one at a time, in the order given, leaves it, and the error is the
// one that would stop that: the first entity already in the group (adding) or
// not in it (removing), or the first one a Provided schema refuses.
#include <cstdint>
#include <span>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// An entity named again after its first place: refused as the one-at-a-time
// writes refuse it (it is in the group, or gone from it, by then), or dropped.
enum class RepeatedMembers : std::uint8_t { Refused, Dropped };

// `members` name present entities of the state; `group` is present.
Result<void, QuorvelError> add_nodes_to_group_in_bulk(GraphState& state, std::span<const NodeAddress> members,
                                                      GroupAddress group, RepeatedMembers repeats);
Result<void, QuorvelError> add_edges_to_group_in_bulk(GraphState& state, std::span<const EdgeAddress> members,
                                                      GroupAddress group, RepeatedMembers repeats);
Result<void, QuorvelError> remove_nodes_from_group_in_bulk(GraphState& state, std::span<const NodeAddress> members,
                                                           GroupAddress group, RepeatedMembers repeats);
Result<void, QuorvelError> remove_edges_from_group_in_bulk(GraphState& state, std::span<const EdgeAddress> members,
                                                           GroupAddress group, RepeatedMembers repeats);

}  // namespace rozodudo
