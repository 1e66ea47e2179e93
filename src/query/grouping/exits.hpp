#pragma once
// The exits of one group layer: `keys`, `ungroup`, `ungroup_keyed`,
// `broadcast` and `broadcast_via` turn a grouped expression back into a plain
// lane. Each is one node over the grouped context (and the via lane), which
// evaluates the context's layer once and reads its columns: ungroup hands the
// members on in group order, ungroup_keyed pairs the keys with each group's
// value, broadcast hands each group's value to its members by group id, and
// broadcast_via finds each via value's group in a table of the keys built once.
#include <vector>

#include "query/registry/registry.hpp"

namespace rozodudo::query {

// The grouping section of the catalogue, in catalogue order: the exits,
// group_by, having, the failure listings and the failure policies.
std::vector<CatalogueEntry> group_exits_section();

// Whether the kernel's operation also applies to the innermost layer of a
// receiver with more group layers (the outer layers kept).
bool applies_below_outer_layer(const KernelDescriptor& kernel);

}  // namespace rozodudo::query
