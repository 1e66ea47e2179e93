#pragma once
// The reads of a graph state that evaluation makes: keys by address, the user
// indices of edges and groups, node lookup by key. Lane indices come from the
// state under evaluation, so a missing entity there is a broken invariant.
#include <cstdint>
#include <optional>

#include "core/fault.hpp"

#include "core/quorvel/record.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/state/lookups.hpp"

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
