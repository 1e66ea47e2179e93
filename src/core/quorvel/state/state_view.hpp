#pragma once
// Read-only walks over one state and per-entity readers built on them. Walks
// are lazy cursors in ascending address order; what they yield borrows from the
// state's chunks unless it is an owned index. A walk must not outlive the state.
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/edge_direction.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {

// Any cursor, each item passed through `f`, which gives an optional result;
// items mapped to none are skipped. Every lazy reader here is one of these.
// `f` gives an optional or a pointer, null meaning skip.
template <class Inner, class F>
class FilterMapCursor {
  using Out = std::invoke_result_t<F&, decltype(*std::declval<Inner&>().next())>;

 public:
  FilterMapCursor(Inner inner, F f) : inner_(std::move(inner)), f_(std::move(f)) {}

  Out next() {
    while (auto item = inner_.next()) {
      if (auto out = f_(*item)) return out;
    }
    return Out{};
  }

 private:
  Inner inner_;
  F f_;
};

template <class Inner, class F>
auto filter_map(Inner inner, F f) {
  return CursorRange(FilterMapCursor<Inner, F>(std::move(inner), std::move(f)));
}

// A cursor over a span of group addresses.
class GroupAddressCursor {
 public:
  explicit GroupAddressCursor(std::span<const GroupAddress> groups) : rest_(groups) {}
  std::optional<GroupAddress> next() {
    if (rest_.empty()) return std::nullopt;
    const GroupAddress group = rest_.front();
    rest_ = rest_.subspan(1);
    return group;
  }

 private:
  std::span<const GroupAddress> rest_;
};

// Node walk leaf cursor: every present key decoded, whether or not it is used.
struct NodeKeyCell {
  Slot slot;
  IdentifierRef key;
};

class NodeKeyCells {
 public:
  explicit NodeKeyCells(const KeyChunk& chunk) : chunk_(&chunk), cells_(chunk) {}
  std::optional<NodeKeyCell> next() {
    auto cell = cells_.next();
    if (!cell) return std::nullopt;
    return NodeKeyCell{cell->slot, key_at(*chunk_, cell->slot, cell->packed)};
  }

 private:
  const KeyChunk* chunk_;
  KeyChunkCells cells_;
};

using NodeWalk = ColumnScan<KeyChunk, NodeKeyCells>;
using EdgeWalk = ColumnScan<EndpointChunk, EndpointChunkCells>;
using GroupWalk = ColumnScan<GroupChunk, GroupChunkCells>;

inline CursorRange<NodeWalk> nodes_iter(const GraphState& state) {
  return column_scan<NodeKeyCells>(state.node_keys);
}
inline CursorRange<EdgeWalk> edges_iter(const GraphState& state) {
  return column_scan<EndpointChunkCells>(state.edge_endpoints);
}
inline CursorRange<GroupWalk> groups_iter(const GraphState& state) { return groups_iter(state.groups); }

// The members of a group as their keys, ascending address.
inline auto group_node_member_indices(const GraphState& state, const GroupRecord& record) {
  return filter_map(ColumnScan<PresenceBitmap, PresenceSlots>(record.node_members.members),
                    [&state](const auto& item) -> std::optional<NodeIndex> {
                      return key_into_owned(node_index_at(state, NodeAddress{item.address}));
                    });
}
inline auto group_edge_member_indices(const GraphState& state, const GroupRecord& record) {
  return filter_map(ColumnScan<PresenceBitmap, PresenceSlots>(record.edge_members.members),
                    [&state](const auto& item) -> std::optional<EdgeIndex> {
                      return edge_index_at(state, EdgeAddress{item.address});
                    });
}

// Attributes of one entity in directory order (sorted by name); Null counts.
struct AttributeEntry {
  const AttributeName* name;
  ValueRef value;
  std::uint32_t position;  // the column's place in the directory
};

class AttributeEntries {
 public:
  AttributeEntries(const AttributeDirectory& directory, std::uint32_t address)
      : directory_(&directory), address_(address) {}
  std::optional<AttributeEntry> next() {
    while (position_ < directory_->attributes.size()) {
      const std::uint32_t p = position_++;
      if (auto value = attribute_value_at(*directory_, p, address_))
        return AttributeEntry{&directory_->attributes[p].first, std::move(*value), p};
    }
    return std::nullopt;
  }

 private:
  const AttributeDirectory* directory_;
  std::uint32_t address_;
  std::uint32_t position_ = 0;
};

inline CursorRange<AttributeEntries> node_attribute_entries(const GraphState& state, NodeAddress address) {
  return CursorRange(AttributeEntries(state.node_attributes, address.value));
}
inline CursorRange<AttributeEntries> edge_attribute_entries(const GraphState& state, EdgeAddress address) {
  return CursorRange(AttributeEntries(state.edge_attributes, address.value));
}
std::uint64_t node_attribute_count(const GraphState& state, NodeAddress address);
std::uint64_t edge_attribute_count(const GraphState& state, EdgeAddress address);

// Readers of a membership cell, given as its group addresses (empty for none).
// The lenient one skips addresses without a group; the others stop there.
inline auto memberships_group_indices(const GraphState& state, std::span<const GroupAddress> groups) {
  return filter_map(GroupAddressCursor(groups), [&state](GroupAddress g) -> std::optional<GroupIndex> {
    if (const GroupIndex* index = group_index_of(state, g)) return *index;
    return std::nullopt;
  });
}
inline auto memberships_group_refs(const GraphState& state, std::span<const GroupAddress> groups) {
  return filter_map(GroupAddressCursor(groups), [&state](GroupAddress g) -> const GroupIndex* {
    return &group_record(state, g);
  });
}
std::uint64_t memberships_count(const GraphState& state, std::span<const GroupAddress> groups);

bool is_ungrouped(const GraphState& state, NodeAddress address);
bool is_ungrouped(const GraphState& state, EdgeAddress address);

// Every group's index, ascending group address.
inline auto all_group_refs(const GraphState& state) {
  return filter_map(GroupWalk(state.groups.records), [&state](const GroupWalk::Item& item) -> const GroupIndex* {
    return &group_record(state, GroupAddress{item.address});
  });
}

// This state's node keys that `other` holds (or lacks), ascending address here.
inline auto shared_node_indices(const GraphState& state, const GraphState& other) {
  return filter_map(NodeWalk(state.node_keys), [&state, &other](const NodeWalk::Item& item) -> std::optional<NodeIndex> {
    NodeIndex key = key_into_owned(node_index_at(state, NodeAddress{item.address}));
    if (!lookup_node(other, key)) return std::nullopt;
    return key;
  });
}
inline auto unshared_node_indices(const GraphState& state, const GraphState& other) {
  return filter_map(NodeWalk(state.node_keys), [&state, &other](const NodeWalk::Item& item) -> std::optional<NodeIndex> {
    NodeIndex key = key_into_owned(node_index_at(state, NodeAddress{item.address}));
    if (lookup_node(other, key)) return std::nullopt;
    return key;
  });
}

// Incident edges in the direction; a self-loop counts twice under Both.
std::uint64_t node_degree(const GraphState& state, NodeAddress address, std::uint8_t direction);

}  // namespace rozodudo
