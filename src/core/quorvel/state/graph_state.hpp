#pragma once
// The whole graph of one record as an immutable snapshot. Copying a state copies
// this record only: every tree, the schema and the epoch list stay shared until
// a write makes the touched part unique, so a published state never changes.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/quorvel/datatypes/attribute_map.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/adjacency_chunk.hpp"
#include "core/quorvel/state/address.hpp"
#include "core/quorvel/state/attribute_directory.hpp"
#include "core/quorvel/state/chunk_tree.hpp"
#include "core/quorvel/state/dictionary.hpp"
#include "core/quorvel/state/edge_epochs.hpp"
#include "core/quorvel/state/endpoint_chunk.hpp"
#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/key_chunk.hpp"
#include "core/quorvel/state/membership_chunk.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

// The counters stop here: this address is never handed out.
inline constexpr std::uint32_t kExhaustedAddress = 0xFFFFFFFF;

struct GraphState {
  // The stored fields, in the order they are serialised.
  Shared<Schema> schema;
  ChunkTree<KeyChunk> node_keys;
  AttributeDirectory node_attributes;
  ChunkTree<MembershipChunk> node_memberships;
  ChunkTree<AdjacencyChunk> adjacency_outgoing;
  ChunkTree<AdjacencyChunk> adjacency_incoming;
  ChunkTree<EndpointChunk> edge_endpoints;
  AttributeDirectory edge_attributes;
  ChunkTree<MembershipChunk> edge_memberships;
  GroupDirectory groups;
  EdgeEpochs edge_epochs;
  NodeAddress next_node_address;
  EdgeAddress next_edge_address;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;

  // Beside them, never stored.
  std::uint64_t version = 0;
  Dictionary node_dictionary;
};

// A published state, shared by the record, its views and running queries.
using SharedState = Shared<GraphState>;

// The stored fields under their serialised names, in declared order. The
// serialisation walks these; the version and the dictionaries are not among them.
inline constexpr std::array<std::string_view, 15> kGraphStateFieldNames{
    "schema",          "node_keys",        "node_attributes",   "node_memberships", "adjacency_outgoing",
    "adjacency_incoming", "edge_endpoints", "edge_attributes",   "edge_memberships", "groups",
    "edge_epochs",     "next_node_address", "next_edge_address", "node_count",       "edge_count"};

template <class State>
  requires std::is_same_v<std::remove_const_t<State>, GraphState>
auto stored_fields(State& s) {
  return std::tie(s.schema, s.node_keys, s.node_attributes, s.node_memberships, s.adjacency_outgoing,
                  s.adjacency_incoming, s.edge_endpoints, s.edge_attributes, s.edge_memberships, s.groups,
                  s.edge_epochs, s.next_node_address, s.next_edge_address, s.node_count, s.edge_count);
}

// The next value of the process-wide version counter: 0, 1, 2, ...
std::uint64_t take_version_stamp();

// Stamped with the next version; an empty Inferred schema; fresh dictionary keys.
GraphState empty_state();

// Translation between edge indices and addresses through the epochs. Both give
// none for an edge that is not stored (removed, or never in range).
std::optional<EdgeAddress> edge_address(const GraphState& state, const EdgeIndex& index);
std::optional<EdgeIndex> edge_index_of(const GraphState& state, EdgeAddress address);

// Optional lookups by address: none when nothing is stored there.
std::optional<IdentifierRef> node_key(const GraphState& state, NodeAddress address);
const EdgeEndpoints* edge_endpoints_of(const GraphState& state, EdgeAddress address);
bool node_address_present(const GraphState& state, NodeAddress address);
bool edge_address_present(const GraphState& state, EdgeAddress address);
const GroupIndex* group_index_of(const GraphState& state, GroupAddress address);

// Owned copies of every attribute the entity holds.
AttributeMap node_attributes_of(const GraphState& state, NodeAddress address);
AttributeMap edge_attributes_of(const GraphState& state, EdgeAddress address);
std::optional<ValueRef> node_attribute_by_name(const GraphState& state, NodeAddress address,
                                               const AttributeName& name);
std::optional<ValueRef> edge_attribute_by_name(const GraphState& state, EdgeAddress address,
                                               const AttributeName& name);

// The adjacency leaves of a node's chunk; the cursors read its one slot lazily.
struct AdjacencyCursor {
  const AdjacencyChunk* leaf = nullptr;
  std::uint32_t address = 0;

  // The node's entries; nothing when the leaf is absent.
  AdjacencyEntries entries() const {
    if (leaf == nullptr) return AdjacencyEntries(static_cast<const AdjacencyEntry*>(nullptr), nullptr);
    return spill_entries(*leaf, slot_of(address));
  }
  CursorRange<AdjacencyEntries> range() const { return CursorRange(entries()); }
};

struct AdjacencyPair {
  AdjacencyCursor outgoing;
  AdjacencyCursor incoming;
};

AdjacencyPair adjacency_pair_at(const GraphState& state, NodeAddress address);

}  // namespace rozodudo
