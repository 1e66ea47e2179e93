#pragma once
// The node and edge records that imports, sources and plugins hand to changes.
// A batch is shared and immutable, so plugins and Python change objects can hold
// it without copying.
#include <memory>
#include <vector>

#include "core/quorvel/datatypes/attribute_map.hpp"

namespace rozodudo {

struct NodeEntry {
  NodeIndex index;
  AttributeMap attributes;
};

struct EdgeEntry {
  NodeIndex source;
  NodeIndex target;
  AttributeMap attributes;
};

using NodeBatch = std::shared_ptr<const std::vector<NodeEntry>>;
using EdgeBatch = std::shared_ptr<const std::vector<EdgeEntry>>;

inline NodeBatch make_node_batch(std::vector<NodeEntry> entries) {
  return std::make_shared<const std::vector<NodeEntry>>(std::move(entries));
}
inline EdgeBatch make_edge_batch(std::vector<EdgeEntry> entries) {
  return std::make_shared<const std::vector<EdgeEntry>>(std::move(entries));
}

}  // namespace rozodudo
