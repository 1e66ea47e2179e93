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

// The state that removing every other entity leaves, built from the kept ones
// (their leaves, their edges, their group memberships), so that its cost
// follows what stays. `nodes` keeps those nodes and the edges between them;
// `edges` keeps every node and those edges. Addresses are present, in any
// order, repeats allowed.
void keep_nodes_in_bulk(GraphState& state, std::vector<std::uint32_t> nodes);
void keep_edges_in_bulk(GraphState& state, std::vector<std::uint32_t> edges);

// The position of the first address that repeats an earlier one; none when
// all are distinct.
std::optional<std::size_t> first_repeated(std::span<const NodeAddress> addresses);
std::optional<std::size_t> first_repeated(std::span<const EdgeAddress> addresses);

}  // namespace rozodudo
