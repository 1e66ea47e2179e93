#pragma once
// Membership changes of a record without plugins, by the addresses the caller
// resolved in the record's own state: no change record is built and no key is
// looked up a second time. The result, and the error that refuses the call,
// are those of the change of the same name over the same entities (repeats
// dropped, the first kept).
#include <span>

#include "core/quorvel/record.hpp"

namespace rozodudo {

// Every address names a present entity of the record's state. Adding creates
// a missing group; removing refuses one with GroupNotFound.
Result<Quorvel, QuorvelError> add_node_addresses_to_group(const Quorvel& record, const GroupIndex& group,
                                                          std::span<const NodeAddress> members);
Result<Quorvel, QuorvelError> add_edge_addresses_to_group(const Quorvel& record, const GroupIndex& group,
                                                          std::span<const EdgeAddress> members);
Result<Quorvel, QuorvelError> remove_node_addresses_from_group(const Quorvel& record, const GroupIndex& group,
                                                               std::span<const NodeAddress> members);
Result<Quorvel, QuorvelError> remove_edge_addresses_from_group(const Quorvel& record, const GroupIndex& group,
                                                               std::span<const EdgeAddress> members);

}  // namespace rozodudo
