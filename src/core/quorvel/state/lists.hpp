#pragma once
// Complete lists gathered from one walk before their user changes anything, so
// the user may change its own copy of the state while it works through them.
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/quorvel/state/edge_direction.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// Every entity, ascending address.
std::vector<NodeAddress> node_addresses(const GraphState& state);
std::vector<EdgeAddress> edge_addresses(const GraphState& state);
std::vector<GroupAddress> group_addresses(const GraphState& state);
std::vector<NodeAddress> ungrouped_node_addresses(const GraphState& state);
std::vector<EdgeAddress> ungrouped_edge_addresses(const GraphState& state);

// Members of one group, ascending address.
std::vector<NodeAddress> node_member_addresses(const GroupRecord& record);
std::vector<EdgeAddress> edge_member_addresses(const GroupRecord& record);

// The groups of one membership slot in cell order; `leaf` may be null.
std::vector<GroupAddress> memberships_group_addresses(const MembershipChunk* leaf, Slot slot);
// Their indices; groups without a record are skipped.
std::vector<GroupIndex> memberships_group_indices(const GraphState& state, const MembershipChunk* leaf, Slot slot);
// The same, but a group without a record stops with "Group must exist.".
std::vector<GroupIndex> memberships_group_indices_strict(const GraphState& state, const MembershipChunk* leaf,
                                                         Slot slot);

// (hash of the index under the directory's keys, address) per group, ascending.
std::vector<std::pair<std::uint64_t, GroupAddress>> group_key_hashes(const GroupDirectory& directory);

// Neighbours in cell order, outgoing before incoming: one per edge, so parallel
// edges repeat a neighbour and a self-loop gives the node itself.
std::vector<NodeAddress> neighbor_addresses(const GraphState& state, NodeAddress address, EdgeDirection direction);
// Each distinct neighbour once, in first-seen order: addresses and keys match one
// to one, so these are the distinct neighbour keys too. Read keys with node_indices_at.
using NeighborList = absl::InlinedVector<NodeAddress, 32>;
NeighborList distinct_neighbor_addresses(const GraphState& state, NodeAddress address, EdgeDirection direction);

}  // namespace rozodudo
