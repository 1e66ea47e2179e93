#pragma once
// The catalogue entry of group_by: three kernels (multiple, single and
// definite receivers of any indexed lane kind) whose output is the receiver's
// lane inside a new group layer keyed by the key's values.
#include <vector>

#include "query/registry/registry.hpp"

namespace rozodudo::query {

std::vector<CatalogueEntry> grouping_section();

class ErasedNode;
// Whether `node` is a group_by of a lane of nodes by each node's own index
// (`index()` of a whole node selector), which makes a group of every node.
bool groups_each_node_alone(const ErasedNode& node);

}  // namespace rozodudo::query
