/*
 * Computes the statistics that `StatisticCache::get` requests on a miss. Group and entity counts
 * come from lookups on the record, while a distinct count walks the entities and collects their
 * values in a set. The compute functions keep nothing between calls; the cache remembers their
 * results, which spares a repeated walk for the same attribute.
 */
#include "query/optimizer/statistics.hpp"

#include "core/quorvel/state/attribute_directory.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/graph/presence_stream.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {
namespace {

// `edges` picks the member count to read. An unresolved group answers 0, so the result does not
// tell it from a group without members.
std::uint64_t group_members(const GraphState& record, const GroupIndex& group, bool edges) {
  const auto address = resolve_group_address(record, IdentifierRef::borrowed(group));
  if (!address) return 0;
  return edges ? group_edge_member_count(record, GroupAddress{*address})
               : group_node_member_count(record, GroupAddress{*address});
}

// One walk over the present entities in ascending address order; values are
// held as views of the record, equal by the lenient value equality (Int 1 and
// Float 1.0 alike, every NaN alike), a stored Null counting as a value.
std::uint64_t distinct_values(const GraphState& record, const AttributeName& name, EntityKind kind) {
  const AttributeDirectory& directory = kind == EntityKind::Node ? record.node_attributes : record.edge_attributes;
  // The position is looked up once and serves every address below; an unknown attribute returns
  // before the walk.
  const AttributePosition at = attribute_position(directory, name);
  if (!at.found) return 0;
  LaneKeySet seen;
  for (const LeafCount& leaf : selector_leaves(record, kind))
    for (std::uint32_t slot = 0; slot < 256; ++slot) {
      // The chunk gives the high bits and the slot the low eight: chunk 2, slot 5 is address 517.
      const std::uint32_t address = (leaf.chunk << 8) | slot;
      const std::optional<ValueRef> value = kind == EntityKind::Node
                                                ? node_attribute_value(record, NodeAddress{address}, at.position)
                                                : edge_attribute_value(record, EdgeAddress{address}, at.position);
      // An address without a value adds nothing. Int 1, Float 1.0, a stored Null and a missing
      // value together count 2.
      if (value) seen.insert(DynValue::scalar(*value));
    }
  return seen.size();
}

}  // namespace

// Works from the record alone: the cache stays borrowed while this runs, and a nested request to
// it would stop the call.
std::uint64_t GroupEdgeCount::compute(const GraphState& record, const Key& group) {
  return group_members(record, group, true);
}
std::uint64_t GroupNodeCount::compute(const GraphState& record, const Key& group) {
  return group_members(record, group, false);
}
std::uint64_t EdgeAttributeDistinctCount::compute(const GraphState& record, const Key& name) {
  return distinct_values(record, name, EntityKind::Edge);
}
std::uint64_t NodeAttributeDistinctCount::compute(const GraphState& record, const Key& name) {
  return distinct_values(record, name, EntityKind::Node);
}
std::uint64_t EntityCount::compute(const GraphState& record, const Key& kind) { return count_entities(record, kind); }

// The seed is drawn once and kept in the hash object, since a kind must hash the same when stored
// and when looked up.
StatisticCache::KindHash::KindHash() {
  const LaneHasher::State state = new_table_state();
  seed_ = state.v1 ^ state.v2;
}

// The record stays null here, so a request for a statistic stops at the check in `record()`.
StatisticCache::StatisticCache() = default;

// Edge and node counts are separate kinds with separate maps, so one attribute name can hold a
// different count in each.
std::uint64_t statistic_cache_forward(StatisticCache& cache, const AttributeName& name) {
  return statistic_cache_get<EdgeAttributeDistinctCount>(cache, name);
}
std::uint64_t node_statistic_cache_forward(StatisticCache& cache, const AttributeName& name) {
  return statistic_cache_get<NodeAttributeDistinctCount>(cache, name);
}

}  // namespace rozodudo::query
