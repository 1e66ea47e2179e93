#pragma once
// The stored records as the RON text form shows them: each record's name, its
// field names in declared order, and its members in that order. The writer and
// the reader both walk these, so a record's form is stated once. Where the text
// form of a member differs from its type (an address kept as a bare number, an
// identifier under a newtype's name) `members` hands out a small view instead.
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo::ron {

// A bare 32-bit number stored as the address newtype of Tag.
template <class Tag, class U>
struct AddressOf {
  U& value;
};
template <class Tag, class U>
AddressOf<Tag, U> address_of(U& value) {
  return {value};
}

// An identifier under a newtype's name (GroupIndex, AttributeName).
template <class I>
struct NamedIdentifier {
  std::string_view name;
  I& id;
};
template <class I>
NamedIdentifier<I> named(std::string_view name, I& id) {
  return {name, id};
}

template <class T>
struct Shape;

template <class T>
concept Shaped = requires { Shape<std::remove_const_t<T>>::name; };

// Fields whose bit is set may be left out of a text: an optional value.
template <class T>
constexpr std::uint32_t optional_fields() {
  if constexpr (requires { Shape<T>::optional; }) {
    return Shape<T>::optional;
  } else {
    return 0;
  }
}

#define RZ_RON_SHAPE(Type, ...)                                                     \
  static constexpr std::string_view name = #Type;                                   \
  static constexpr std::array fields = std::to_array<std::string_view>({__VA_ARGS__}); \
  template <class Self>                                                             \
  static auto members(Self& s)

template <>
struct Shape<GraphState> {
  static constexpr std::string_view name = "GraphState";
  static constexpr auto fields = kGraphStateFieldNames;
  template <class Self>
  static auto members(Self& s) {
    return stored_fields(s);
  }
};

template <>
struct Shape<KeyChunk> {
  RZ_RON_SHAPE(KeyChunk, "present", "holds_string", "packed_keys", "bytes") {
    return std::tie(s.present, s.holds_string, s.packed_keys, s.bytes);
  }
};
template <>
struct Shape<MembershipChunk> {
  RZ_RON_SHAPE(MembershipChunk, "present", "cells") { return std::tie(s.present, s.cells); }
};
template <>
struct Shape<AdjacencyEntry> {
  RZ_RON_SHAPE(AdjacencyEntry, "neighbor_address", "edge_address") {
    return std::make_tuple(address_of<NodeAddressTag>(s.neighbor_address), address_of<EdgeAddressTag>(s.edge_address));
  }
};
template <>
struct Shape<SpillChunk> {
  RZ_RON_SHAPE(SpillChunk, "entries") { return std::tie(s.entries); }
};
template <>
struct Shape<SpillEntry> {
  RZ_RON_SHAPE(SpillEntry, "cell_index", "chunks") { return std::tie(s.cell_index, s.chunks); }
};
template <>
struct Shape<AdjacencyChunk> {
  RZ_RON_SHAPE(AdjacencyChunk, "offsets", "entries", "spills") { return std::tie(s.offsets, s.entries, s.spills); }
};
template <>
struct Shape<EdgeEndpoints> {
  RZ_RON_SHAPE(EdgeEndpoints, "source_address", "target_address") {
    return std::tie(s.source_address, s.target_address);
  }
};
template <>
struct Shape<EndpointChunk> {
  RZ_RON_SHAPE(EndpointChunk, "present", "cells") { return std::tie(s.present, s.cells); }
};
template <class Cell>
struct Shape<ScalarCells<Cell>> {
  RZ_RON_SHAPE(ScalarCells, "present", "null", "cells") { return std::tie(s.present, s.null, s.cells); }
};
template <>
struct Shape<BoolCells> {
  RZ_RON_SHAPE(BoolCells, "present", "null", "truth") { return std::tie(s.present, s.null, s.truth); }
};
template <>
struct Shape<StringSpan> {
  RZ_RON_SHAPE(StringSpan, "start", "end") { return std::tie(s.start, s.end); }
};
template <>
struct Shape<StringCells> {
  RZ_RON_SHAPE(StringCells, "present", "null", "spans", "bytes") {
    return std::tie(s.present, s.null, s.spans, s.bytes);
  }
};
template <>
struct Shape<GroupMembers> {
  RZ_RON_SHAPE(GroupMembers, "members", "member_count") { return std::tie(s.members, s.member_count); }
};
template <>
struct Shape<GroupRecord> {
  RZ_RON_SHAPE(GroupRecord, "group_index", "node_members", "edge_members") {
    return std::tuple_cat(std::make_tuple(named("GroupIndex", s.group_index)), std::tie(s.node_members, s.edge_members));
  }
};
template <>
struct Shape<GroupChunk> {
  RZ_RON_SHAPE(GroupChunk, "present", "cells") { return std::tie(s.present, s.cells); }
};
template <>
struct Shape<GroupDirectory> {
  RZ_RON_SHAPE(GroupDirectory, "records", "next_group_address", "group_count", "ungrouped_node_count",
               "ungrouped_edge_count") {
    return std::tie(s.records, s.next_group_address, s.group_count, s.ungrouped_node_count, s.ungrouped_edge_count);
  }
};
template <>
struct Shape<AttributeDirectory> {
  RZ_RON_SHAPE(AttributeDirectory, "attributes") { return std::tie(s.attributes); }
};
template <>
struct Shape<EdgeEpoch> {
  RZ_RON_SHAPE(EdgeEpoch, "tag", "first_address", "edge_count") {
    return std::tie(s.tag, s.first_address, s.edge_count);
  }
};
template <class Leaf>
struct Shape<ChunkTree<Leaf>> {
  static constexpr std::uint32_t optional = 0b01;  // an absent root is an empty tree
  RZ_RON_SHAPE(ChunkTree, "root", "height") { return std::tie(s.root, s.height); }
};
template <class Leaf>
struct Shape<Branch<Leaf>> {
  RZ_RON_SHAPE(Branch, "children") { return std::tie(s.children); }
};
template <>
struct Shape<AttributeDataType> {
  RZ_RON_SHAPE(AttributeDataType, "data_type", "attribute_type") { return std::tie(s.data_type, s.attribute_type); }
};
template <>
struct Shape<GroupSchema> {
  RZ_RON_SHAPE(GroupSchema, "nodes", "edges") { return std::tie(s.nodes, s.edges); }
};
template <>
struct Shape<Schema> {
  RZ_RON_SHAPE(Schema, "groups", "ungrouped", "type") { return std::tie(s.groups, s.ungrouped, s.schema_type); }
};

#undef RZ_RON_SHAPE

// Variant names in variant order.
inline constexpr std::string_view kAttributeChunkVariants[] = {"Int",      "Float",  "Bool", "DateTime",
                                                               "Duration", "String", "Mixed"};
inline constexpr std::string_view kValueVariants[] = {"String", "Int", "Float", "Bool", "DateTime", "Duration", "Null"};
inline constexpr std::string_view kIdentifierVariants[] = {"Int", "String"};
inline constexpr std::string_view kMembershipVariants[] = {"One", "Several"};
inline constexpr std::string_view kNodeVariants[] = {"Branch", "Chunk"};

}  // namespace rozodudo::ron
