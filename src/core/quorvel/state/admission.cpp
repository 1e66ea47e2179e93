/*
 * Puts one entity's attributes through the graph's schema, the only part of the state it changes.
 * The public functions pick the node or edge side and pass either the entity's index or an address
 * to find it by; they all end in `admit`, which checks against a Provided schema or else folds the
 * attributes in. The group variants repeat this for each group that has an index, or run it once
 * without a group.
 */
#include "core/quorvel/state/admission.hpp"

#include "core/fault.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"

namespace rozodudo {
namespace {

NodeIndex index_of(const GraphState& state, NodeAddress address) {
  return key_into_owned(node_index_at(state, address));
}

// An edge address that leads to no index is a broken state rather than a refusal, so it faults
// instead of returning an error.
EdgeIndex index_of(const GraphState& state, EdgeAddress address) {
  auto index = edge_index_of(state, address);
  ensure(index.has_value(), kEdgeInEpoch);
  return *index;
}

// `key` gives the entity's index; only a Provided schema asks for it.
template <class Side, class Key>
Result<void, QuorvelError> admit(GraphState& state, Key&& key, const GroupIndex* group,
                                 const AttributeMap& attributes, bool first, FoldMemo* memo) {
  // This branch uses neither `first` nor `memo` and folds nothing in; a refusal comes back wrapped
  // as a schema error.
  if (state.schema->schema_type == SchemaType::Provided) {
    auto checked = Side::validate(*state.schema, key(), attributes, group);
    if (!checked.ok()) return Err{quorvel_error::Schema(std::move(checked).error())};
    return {};
  }
  // Most entities fold in without changing anything: a shared schema stays shared.
  if (!state.schema.unique() && Side::fold_keeps(*state.schema, attributes, group)) return {};
  // A schema with other holders is copied by make_mut before it is widened, so theirs stays as it
  // was. A sole holder skips the test above, since folding then costs no copy.
  Side::fold(state.schema.make_mut(), attributes, group, first, memo);
  return {};
}

template <class Side>
Result<void, QuorvelError> admit_at(GraphState& state, typename Side::Address address, const GroupIndex* group,
                                    const AttributeMap& attributes, bool first, FoldMemo* memo) {
  // The lookup waits inside the lambda, so folding never pays for it; under a Provided schema the
  // address must already resolve.
  return admit<Side>(state, [&] { return index_of(state, address); }, group, attributes, first, memo);
}

template <class Side>
Result<void, QuorvelError> admit_in_groups(GraphState& state, typename Side::Address address,
                                           const AttributeMap& attributes, FoldMemo* memo) {
  bool any = false;
  // The schema step writes only the schema, so the cell and the records stay put.
  for (GroupAddress g : groups_of<Side>(state, address)) {
    const GroupIndex* group = group_index_of(state, g);
    // A group address without an index does not count, so an entity that has only such groups is
    // admitted as ungrouped.
    if (group == nullptr) continue;
    any = true;
    RZ_CHECK(admit_at<Side>(state, address, group, attributes, false, memo));
  }
  if (!any) return admit_at<Side>(state, address, nullptr, attributes, false, memo);
  return {};
}

}  // namespace

Result<void, QuorvelError> admit_node_schema(GraphState& state, NodeAddress address, const GroupIndex* group,
                                             const AttributeMap& attributes, bool first, FoldMemo* memo) {
  return admit_at<NodeSide>(state, address, group, attributes, first, memo);
}

Result<void, QuorvelError> admit_edge_schema(GraphState& state, EdgeAddress address, const GroupIndex* group,
                                             const AttributeMap& attributes, bool first, FoldMemo* memo) {
  return admit_at<EdgeSide>(state, address, group, attributes, first, memo);
}

Result<void, QuorvelError> admit_schema(GraphState& state, const NodeIndex& key, const GroupIndex* group,
                                        const AttributeMap& attributes, bool first, FoldMemo* memo) {
  // The reference return type spares a copy of the key; a plain lambda would return it by value.
  return admit<NodeSide>(state, [&]() -> const NodeIndex& { return key; }, group, attributes, first, memo);
}

Result<void, QuorvelError> admit_schema(GraphState& state, const EdgeIndex& key, const GroupIndex* group,
                                        const AttributeMap& attributes, bool first, FoldMemo* memo) {
  return admit<EdgeSide>(state, [&] { return key; }, group, attributes, first, memo);
}

Result<void, QuorvelError> admit_node_in_groups(GraphState& state, NodeAddress address,
                                                const AttributeMap& attributes, FoldMemo* memo) {
  return admit_in_groups<NodeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> admit_edge_in_groups(GraphState& state, EdgeAddress address,
                                                const AttributeMap& attributes, FoldMemo* memo) {
  return admit_in_groups<EdgeSide>(state, address, attributes, memo);
}

}  // namespace rozodudo
