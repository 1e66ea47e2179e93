#pragma once
// Removing many nodes and edges at once, a leaf at a time: the addresses are
// sorted, every touched leaf of every column is rebuilt once without them (the
// columns on tasks of their own), and the edges of removed nodes are found
// through the nodes' adjacency cells. The state ends as removing the entities
// one by one leaves it.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// `nodes` and `edges` hold present, distinct addresses in any order; every
// edge incident to a removed node goes too. The schema is never narrowed.
void remove_in_bulk(GraphState& state, std::vector<NodeAddress> nodes, std::vector<EdgeAddress> edges);

// The position of the first address that repeats an earlier one; none when
// all are distinct.
std::optional<std::size_t> first_repeated(std::span<const NodeAddress> addresses);
std::optional<std::size_t> first_repeated(std::span<const EdgeAddress> addresses);

}  // namespace rozodudo
