#pragma once
// The reads of a graph state that evaluation makes: keys by address, the user
// indices of edges and groups, node lookup by key. Lane indices come from the
// state under evaluation, so a missing entity there is a broken invariant.
#include <cstdint>
#include <optional>
#include <span>

#include "core/hash_table.hpp"

#include "core/fault.hpp"

#include "core/quorvel/record.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "query/dynamic/index.hpp"

namespace rozodudo::query {

inline IdentifierRef node_key_at(const GraphState& state, std::uint32_t address) {
  return node_index_at(state, NodeAddress{address});
}
inline EdgeIndex edge_index_at(const GraphState& state, std::uint32_t address) {
  return rozodudo::edge_index_at(state, EdgeAddress{address});
}
inline IdentifierRef group_index_at(const GraphState& state, std::uint32_t address) {
  return IdentifierRef::borrowed(group_record(state, GroupAddress{address}));
}
inline std::optional<std::uint32_t> find_node_address(const GraphState& state, const IdentifierRef& key) {
  auto address = lookup_node(state, key);
  if (!address) return std::nullopt;
  return address->value;
}

// The group of a key, by the group dictionary's bucket of the key's hash; an
// integer key never finds a text index.
inline std::optional<std::uint32_t> resolve_group_address(const GraphState& state, const IdentifierRef& key) {
  auto address = find_group(state.groups, key);
  if (!address) return std::nullopt;
  return address->value;
}

// The attributes one node or edge holds (Null included), in directory order;
// each entry's position is its attribute number.
inline CursorRange<AttributeEntries> attribute_cursor(const GraphState& state, IndexDomain entity,
                                                      std::uint32_t address) {
  ensure(entity == IndexDomain::Node || entity == IndexDomain::Edge,
         "registry selected attributes of an entity without attributes");
  return CursorRange(AttributeEntries(entity == IndexDomain::Node ? state.node_attributes : state.edge_attributes,
                                      address));
}

using MemberAddressSet = HashSet<std::uint32_t>;

// Adds the node (or edge) member addresses of a group to the set, a presence
// word at a time; a group address without a group adds nothing.
void collect_group_member_addresses(MemberAddressSet& set, const GraphState& state, std::uint32_t group,
                                    IndexDomain members);

// The integer keys of the nodes at `addresses`, in list order, up to the first
// node whose key is a text: answers how many were written to `out`. A long
// scattered list is read leaf by leaf (its positions first bucketed by leaf,
// the leaves split over the pool when many), so each key leaf is found once
// and read while in cache, however the addresses are spread.
std::size_t read_node_int_keys(const GraphState& state, std::span<const std::uint32_t> addresses,
                               std::int64_t* out);

// Per-element column reads walk ascending addresses, so the leaf of the last read
// is kept: a read in the same chunk skips the tree descent.
template <class T>
class LeafCache {
 public:
  const T* leaf(const ChunkTree<T>& tree, std::uint32_t address) {
    const std::uint32_t chunk = chunk_number_of(address);
    if (chunk != chunk_ || tree_ != &tree) {
      chunk_ = chunk;
      tree_ = &tree;
      leaf_ = tree.chunk_at(chunk);
    }
    return leaf_;
  }

 private:
  const ChunkTree<T>* tree_ = nullptr;
  std::uint32_t chunk_ = ~std::uint32_t{0};
  const T* leaf_ = nullptr;
};

}  // namespace rozodudo::query
