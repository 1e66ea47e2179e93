#pragma once
// Bulk removals by address: a selection that names entities of the record's own
// state (a query evaluated on it) is removed, or kept with everything else
// removed, without turning its addresses into indices and back. Marks by address
// decide what goes, one walk over the presence words finds it, and the state
// removes it a leaf at a time (state/bulk_removal). Plugins see changes by
// index, so a record with plugins takes the change path instead.
#include <cstdint>
#include <span>

#include "core/quorvel/record.hpp"

namespace rozodudo {

// `addresses` name present entities of the record's state, in any order, repeats
// allowed. `keep`: every other entity goes instead. The record must have no plugin.
Quorvel remove_node_addresses(const Quorvel& record, std::span<const std::uint32_t> addresses, bool keep);
Quorvel remove_edge_addresses(const Quorvel& record, std::span<const std::uint32_t> addresses, bool keep);

}  // namespace rozodudo
