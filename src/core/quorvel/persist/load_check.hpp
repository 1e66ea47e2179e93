#pragma once
// The gate of every loaded state: a state read from a file arrives with its
// stored fields only. It is published only when it is consistent, and then with
// its derived key dictionaries rebuilt.
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// The byte-form loader's failure when the check refuses a state; the RON file
// loader reports every such failure as a corrupted file instead.
inline constexpr const char* kInconsistentState = "graph state must be referentially consistent";

// True when the stored shape is sound (stored_shape_sound) and every reference
// between columns holds: edges lie in an epoch and join present nodes; every
// membership names a group record and is mirrored by the group's member bit;
// members, memberships, attribute cells and adjacency belong to present
// entities; adjacency mirrors the endpoints exactly; node keys and group
// indices are unique; the counters lie above every used address. Stored counts
// are not compared with the data.
bool check_consistency(const GraphState& state);

// After a true answer: fills the node dictionary and the group dictionary.
void rebuild_dictionaries(GraphState& state);
void rebuild_group_dictionary(GroupDirectory& directory);

// The loaders' last step: fresh dictionary keys, the next version, the check,
// and the dictionaries. False when the check refuses the state.
bool complete_loaded_state(GraphState& state);

}  // namespace rozodudo
