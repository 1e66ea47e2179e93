#pragma once
// The roots of every query: all nodes, all edges, all groups of the record an
// expression is evaluated against, each as an indexed unit lane of unordered
// multiple arity in ascending address order. EntityRoot presents one of them to
// the dynamic expression handles and is invisible in plans.
#include "query/dynamic/value.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo::query {

// The selector node of one entity kind (AllNodes, AllEdges, AllGroups).
NodeRef new_entity_selector(EntityKind kind);
// The root wrapper around a selector.
NodeRef new_entity_root(EntityKind kind);

// The number of entities of a kind in a record, counted once per statistic cache.
std::uint64_t entity_count(EntityKind kind, StatisticCache& statistics);

}  // namespace rozodudo::query
