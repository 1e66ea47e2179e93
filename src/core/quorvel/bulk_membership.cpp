/*
 * Each of the four calls picks a member type, a direction and a bulk writer, and hands them to
 * `write_group`. That copies the record's state, finds the group in the copy, lets the writer
 * change it, then stamps the copy and wraps it as a new record. An error on the way drops the
 * copy, so the given record stays as it was.
 */
#include "core/quorvel/bulk_membership.hpp"

#include "core/fault.hpp"
#include "core/quorvel/state/bulk_membership.hpp"
#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/group_mutations.hpp"

namespace rozodudo {
namespace {

template <bool kAdding, class Address, class Write>
Result<Quorvel, QuorvelError> write_group(const Quorvel& record, const GroupIndex& index,
                                          std::span<const Address> members, Write write) {
  // Nothing below runs a hook, so a record with plugins must not come this way.
  ensure(record.plugins->empty(), "A record with plugins changes memberships through its changes.");
  GraphState copy = *record.state;
  std::optional<GroupAddress> group = find_group(copy.groups, index);
  if (!group) {
    if constexpr (!kAdding) return Err{QuorvelError(quorvel_error::GroupNotFound{index})};
    // The group is made in the copy, so it goes away with the copy when the write is refused.
    group = RZ_TRY(ensure_group(copy, index));
  }
  // The membership changes call these same writers with `Refused`; here a repeated address is no
  // error.
  RZ_CHECK(write(copy, members, *group, RepeatedMembers::Dropped));
  copy.version = take_version_stamp();
  return Quorvel{SharedState::make(std::move(copy)), record.plugins};
}

}  // namespace

Result<Quorvel, QuorvelError> add_node_addresses_to_group(const Quorvel& record, const GroupIndex& group,
                                                          std::span<const NodeAddress> members) {
  return write_group<true>(record, group, members, add_nodes_to_group_in_bulk);
}
Result<Quorvel, QuorvelError> add_edge_addresses_to_group(const Quorvel& record, const GroupIndex& group,
                                                          std::span<const EdgeAddress> members) {
  return write_group<true>(record, group, members, add_edges_to_group_in_bulk);
}
Result<Quorvel, QuorvelError> remove_node_addresses_from_group(const Quorvel& record, const GroupIndex& group,
                                                               std::span<const NodeAddress> members) {
  return write_group<false>(record, group, members, remove_nodes_from_group_in_bulk);
}
Result<Quorvel, QuorvelError> remove_edge_addresses_from_group(const Quorvel& record, const GroupIndex& group,
                                                               std::span<const EdgeAddress> members) {
  return write_group<false>(record, group, members, remove_edges_from_group_in_bulk);
}

}  // namespace rozodudo
