#pragma once
// A whole Inferred schema read off the data of one state: per group, and for the
// ungrouped remainder, every node and edge attribute with its data type and
// attribute type, optional where some entity of that part lacks it.
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// Every group of the state gets a group schema, also one without members. An
// entity in several groups counts in each; one in none counts as ungrouped.
// The first entity of a part (lowest address) decides what is required.
Schema infer(const GraphState& state);

}  // namespace rozodudo
