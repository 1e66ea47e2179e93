/*
 * Gives templates one set of compile-time names for either the node or the edge half of a state,
 * so an operation such as add_to_group in group_mutations.cpp can be instantiated for both. The
 * structs hold no data: the column accessors return references into the state or record passed in,
 * so a write through them lands there directly. The schema calls forward their arguments
 * unchanged. A name added to one struct is needed in the other as soon as a shared template uses
 * it.
 */
#pragma once
// The node and edge twins of the write operations differ only in the columns
// they touch and the schema calls they make; each side names its own, and the
// operations are written once over a side.
#include <cstdint>
#include <type_traits>

#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

inline constexpr const char* kEdgeInEpoch = "Edge must belong to an epoch.";

struct NodeSide {
  using Address = NodeAddress;
  using Index = NodeIndex;

  // The constness of the state picks the overload, so code holding a const state cannot reach a
  // writable column.
  static ChunkTree<MembershipChunk>& memberships(GraphState& s) { return s.node_memberships; }
  static const ChunkTree<MembershipChunk>& memberships(const GraphState& s) { return s.node_memberships; }
  static AttributeDirectory& attributes(GraphState& s) { return s.node_attributes; }
  static const AttributeDirectory& attributes(const GraphState& s) { return s.node_attributes; }
  static GroupMembers& members(GroupRecord& r) { return r.node_members; }
  static const GroupMembers& members(const GroupRecord& r) { return r.node_members; }
  // Returned by reference because callers both test the old value and step it, as left_group does
  // before its increment.
  static std::uint64_t& ungrouped_count(GroupDirectory& d) { return d.ungrouped_node_count; }
  // Returns an owned map, so the result does not depend on the columns staying unchanged while the
  // schema step runs.
  static AttributeMap attributes_of(const GraphState& s, Address a) { return node_attributes_of(s, a); }
  static const AttributeSchema& schema_part(const GroupSchema& g) { return g.nodes; }
  static AttributeSchema& schema_part(GroupSchema& g) { return g.nodes; }

  static Result<void, SchemaError> validate(const Schema& schema, const Index& index, const AttributeMap& attributes,
                                            const GroupIndex* group) {
    return validate_node(schema, index, attributes, group);
  }
  // The memo and the first flag pass straight through; deciding whether this is a first entity is
  // the caller's task.
  static void fold(Schema& schema, const AttributeMap& attributes, const GroupIndex* group, bool first,
                   FoldMemo* memo) {
    update_node_schema(schema, attributes, group, first, memo);
  }
  static bool fold_keeps(const Schema& schema, const AttributeMap& attributes, const GroupIndex* group) {
    return node_schema_kept(schema, attributes, group);
  }
};

// Must keep the same member names and parameter order as NodeSide, since templates call both
// through the Side parameter.
struct EdgeSide {
  using Address = EdgeAddress;
  using Index = EdgeIndex;

  static ChunkTree<MembershipChunk>& memberships(GraphState& s) { return s.edge_memberships; }
  static const ChunkTree<MembershipChunk>& memberships(const GraphState& s) { return s.edge_memberships; }
  static AttributeDirectory& attributes(GraphState& s) { return s.edge_attributes; }
  static const AttributeDirectory& attributes(const GraphState& s) { return s.edge_attributes; }
  static GroupMembers& members(GroupRecord& r) { return r.edge_members; }
  static const GroupMembers& members(const GroupRecord& r) { return r.edge_members; }
  static std::uint64_t& ungrouped_count(GroupDirectory& d) { return d.ungrouped_edge_count; }
  static AttributeMap attributes_of(const GraphState& s, Address a) { return edge_attributes_of(s, a); }
  static const AttributeSchema& schema_part(const GroupSchema& g) { return g.edges; }
  static AttributeSchema& schema_part(GroupSchema& g) { return g.edges; }

  static Result<void, SchemaError> validate(const Schema& schema, const Index& index, const AttributeMap& attributes,
                                            const GroupIndex* group) {
    return validate_edge(schema, index, attributes, group);
  }
  static void fold(Schema& schema, const AttributeMap& attributes, const GroupIndex* group, bool first,
                   FoldMemo* memo) {
    update_edge_schema(schema, attributes, group, first, memo);
  }
  static bool fold_keeps(const Schema& schema, const AttributeMap& attributes, const GroupIndex* group) {
    return edge_schema_kept(schema, attributes, group);
  }
};

// Only NodeAddress selects NodeSide. Every other type falls to EdgeSide without a compile error,
// so pass one of the two entity address types.
template <class Address>
using SideOf = std::conditional_t<std::is_same_v<Address, NodeAddress>, NodeSide, EdgeSide>;

}  // namespace rozodudo
