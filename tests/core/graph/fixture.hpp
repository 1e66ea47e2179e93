#pragma once
// A small builder for graph states, written through the mutation operations,
// and a dump of everything a state shows, for comparing snapshots.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/quorvel/state/entity_mutations.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/state/group_mutations.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo::testing {

inline AttributeMap attrs(std::initializer_list<std::pair<AttributeName, Value>> entries = {}) {
  AttributeMap out;
  for (const auto& [name, value] : entries) out.emplace(name, value);
  return out;
}

struct NodeRow {
  NodeIndex key;
  AttributeMap attributes = {};
  std::vector<GroupIndex> groups = {};
};

struct EdgeRow {
  NodeIndex source;
  NodeIndex target;
  AttributeMap attributes = {};
};

struct StateRows {
  std::vector<GroupIndex> groups = {};
  std::vector<NodeRow> nodes = {};
  // One batch, so one epoch; further batches go through add_edges.
  std::vector<EdgeRow> edges = {};
  SchemaType schema_type = SchemaType::Inferred;
};

// The fixture's former name, still used by the record tests; drop once they move.

// Fails the test (by fault) when a mutation the fixture relies on is refused.
template <class T>
T expect_ok(Result<T, QuorvelError> result) {
  if (!result.ok()) fault("fixture mutation refused: " + result.error().message());
  return std::move(result).value();
}
inline void expect_ok(Result<void, QuorvelError> result) {
  if (!result.ok()) fault("fixture mutation refused: " + result.error().message());
}

inline NodeAddress node_at(const GraphState& state, const NodeIndex& key) {
  auto found = lookup_node(state, key);
  if (!found) fault("fixture node missing");
  return *found;
}

inline GroupAddress group_at_key(const GraphState& state, const GroupIndex& key) {
  auto found = find_group(state.groups, key);
  if (!found) fault("fixture group missing");
  return *found;
}

inline std::vector<GroupAddress> group_addresses_of(const GraphState& state, const std::vector<GroupIndex>& keys) {
  std::vector<GroupAddress> out;
  for (const GroupIndex& key : keys) out.push_back(group_at_key(state, key));
  return out;
}

// Inserts one batch of edges between existing nodes; gives their addresses.
inline Result<std::vector<EdgeAddress>, QuorvelError> try_add_edges(GraphState& state,
                                                                    const std::vector<EdgeRow>& edges,
                                                                    std::vector<GroupAddress> groups = {}) {
  std::vector<EdgeInsert> batch;
  for (const EdgeRow& e : edges)
    batch.push_back(EdgeInsert{node_at(state, e.source), node_at(state, e.target), &e.attributes});
  const std::uint32_t first = state.next_edge_address.value;
  auto inserted = insert_edge(state, batch, groups);
  if (!inserted.ok()) return Err{std::move(inserted).error()};
  std::vector<EdgeAddress> out;
  for (std::uint32_t i = 0; i < edges.size(); ++i) out.push_back(EdgeAddress{first + i});
  return out;
}

inline std::vector<EdgeAddress> add_edges(GraphState& state, const std::vector<EdgeRow>& edges,
                                          std::vector<GroupAddress> groups = {}) {
  return expect_ok(try_add_edges(state, edges, std::move(groups)));
}

inline GraphState make_state(const StateRows& rows) {
  GraphState state = empty_state();
  state.schema.make_mut().schema_type = rows.schema_type;
  for (const GroupIndex& g : rows.groups) expect_ok(ensure_group(state, g));
  for (const NodeRow& n : rows.nodes)
    expect_ok(insert_node(state, n.key, n.attributes, group_addresses_of(state, n.groups)));
  if (!rows.edges.empty()) add_edges(state, rows.edges);
  return state;
}

// Expects `body` to stop with the invariant failure `text`.
template <class F>
void expect_fault(F&& body, const std::string& text) {
  try {
    body();
    ADD_FAILURE() << "expected the fault: " << text;
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.what(), text);
  }
}

// Everything a state shows, in address order; equal dumps mean equal reads.
std::string dump_state(const GraphState& state);

}  // namespace rozodudo::testing
