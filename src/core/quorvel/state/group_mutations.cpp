/*
 * Creates and removes groups and moves nodes and edges in and out of them. The public functions
 * pick a side, and the templates do the work in a fixed order: membership first, then the
 * ungrouped count, then the schema step. That last step can still refuse, so an error may return
 * with the earlier writes already in the state. An entity counts as ungrouped exactly while it is
 * in no group, and the schema then sees it with a null group.
 */
#include "core/quorvel/state/group_mutations.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_errors.hpp"
#include "core/quorvel/state/membership_writes.hpp"

namespace rozodudo {
namespace {

using membership_errors::already_in_group;
using membership_errors::group_index_copy;
using membership_errors::not_in_group;
using membership_errors::entity_index;

constexpr const char* kGroupAbsentFromSchema = "Group must be absent from the schema.";

// Overloaded on the address type, so the templates below reach the right schema call without
// naming a side.
Result<void, QuorvelError> admit_for(GraphState& state, NodeAddress n, const GroupIndex* group,
                                     const AttributeMap& attributes, bool first) {
  return admit_node_schema(state, n, group, attributes, first);
}
Result<void, QuorvelError> admit_for(GraphState& state, EdgeAddress e, const GroupIndex* group,
                                     const AttributeMap& attributes, bool first) {
  return admit_edge_schema(state, e, group, attributes, first);
}

template <class Side>
Result<void, QuorvelError> add_to_group(GraphState& state, typename Side::Address address, GroupAddress group) {
  // Read before joining, because afterwards the list would no longer tell whether the entity was
  // ungrouped.
  const auto held = groups_of<Side>(state, address);
  if (std::find(held.begin(), held.end(), group) != held.end())
    return Err{already_in_group(state, address, group)};
  // Only the first group takes an entity out of the ungrouped count. With 3 ungrouped, joining one
  // group makes it 2, and joining a second leaves it at 2.
  if (held.empty()) --Side::ungrouped_count(state.groups);
  const JoinedGroup joined = join_group<Side>(state, address, group);
  // The schema step never touches the records, so the borrowed index holds.
  return admit_for(state, address, joined.group_index, Side::attributes_of(state, address), joined.first);
}

// Expects the membership to be gone already. An entity that is still in another group needs no
// change; otherwise it is counted as ungrouped and admitted under the null group.
template <class Side>
Result<void, QuorvelError> left_group(GraphState& state, typename Side::Address address) {
  if (is_grouped<Side>(state, address)) return {};
  std::uint64_t& ungrouped = Side::ungrouped_count(state.groups);
  // Must be read before the increment: going from 0 to 1 is a first ungrouped entity, going from 1
  // to 2 is not.
  const bool first = ungrouped == 0;
  ++ungrouped;
  return admit_for(state, address, nullptr, Side::attributes_of(state, address), first);
}

template <class Side>
Result<void, QuorvelError> remove_from_group(GraphState& state, typename Side::Address address, GroupAddress group) {
  // An entity outside the group ends here, so the ungrouped count is not raised for it.
  if (!leave_group<Side>(state, address, group)) return Err{not_in_group(state, address, group)};
  return left_group<Side>(state, address);
}

}  // namespace

Result<GroupAddress, QuorvelError> ensure_group(GraphState& state, const GroupIndex& index) {
  if (find_group(state.groups, index)) return Err{quorvel_error::GroupAlreadyExists{index}};
  // Groups share the node and edge counters' limit: the last address is never handed out.
  if (state.groups.next_group_address.value == kExhaustedAddress) return Err{quorvel_error::AddressSpaceExhausted{}};
  // The duplicate and limit checks above rule out an empty result, so the dereference always finds
  // an address.
  const GroupAddress address = *insert_group(state.groups, index);

  if (state.schema->schema_type == SchemaType::Provided) {
    // A Provided schema is not extended; the group has to be defined in it already, or the call
    // fails.
    auto defined = group_schema(*state.schema, index);
    if (!defined.ok()) return Err{quorvel_error::Schema(std::move(defined).error())};
  } else if (!state.schema->groups.contains(index)) {
    // Runs only when the schema lacks the index. remove_group_state deletes no schema entry, so a
    // group created again under the same index can find its earlier one and keep it.
    auto added = add_group(state.schema.make_mut(), index, GroupSchema{});
    ensure(added.ok(), kGroupAbsentFromSchema);
  }
  return address;
}

Result<void, QuorvelError> remove_group_state(GraphState& state, GroupAddress group) {
  // The record is detached first and held here, so its member sets can be walked while the state's
  // own columns change.
  const Shared<GroupRecord> record = remove_group_record(state.groups, group);
  ensure(static_cast<bool>(record), kGroupMustExist);
  for (NodeAddress n : node_member_addresses(*record)) {
    // The cell must go before left_group runs, or the entity would still look grouped and never be
    // counted. If a group has 3 nodes and one is also in another group, the ungrouped count rises
    // by 2.
    drop_membership_cell<NodeSide>(state, n, group);
    RZ_CHECK(left_group<NodeSide>(state, n));
  }
  for (EdgeAddress e : edge_member_addresses(*record)) {
    drop_membership_cell<EdgeSide>(state, e, group);
    RZ_CHECK(left_group<EdgeSide>(state, e));
  }
  return {};
}

Result<void, QuorvelError> add_node_to_group_state(GraphState& state, NodeAddress node, GroupAddress group) {
  return add_to_group<NodeSide>(state, node, group);
}

Result<void, QuorvelError> add_edge_to_group_state(GraphState& state, EdgeAddress edge, GroupAddress group) {
  return add_to_group<EdgeSide>(state, edge, group);
}

Result<void, QuorvelError> remove_node_from_group_state(GraphState& state, NodeAddress node, GroupAddress group) {
  return remove_from_group<NodeSide>(state, node, group);
}

Result<void, QuorvelError> remove_edge_from_group_state(GraphState& state, EdgeAddress edge, GroupAddress group) {
  return remove_from_group<EdgeSide>(state, edge, group);
}

// For callers that have already removed the node's membership themselves and still owe the count
// and schema step.
Result<void, QuorvelError> node_left_group(GraphState& state, NodeAddress node) {
  return left_group<NodeSide>(state, node);
}

Result<void, QuorvelError> edge_left_group(GraphState& state, EdgeAddress edge) {
  return left_group<EdgeSide>(state, edge);
}

}  // namespace rozodudo
