#pragma once
// Merging another record into this one. Nodes match by node index, groups by
// group index, edges by edge index. Merge writes nothing itself: it builds
// ordinary changes and hands them to apply_changes, so this record's plugins
// see every change.
#include <cstdint>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/record.hpp"
#include "core/result.hpp"

namespace rozodudo {

// What decides when a node of both records holds different values for one
// attribute. The byte values are those of the Python class.
enum class OnConflict : std::uint8_t { Raise = 0, KeepSelf = 1, KeepOther = 2 };

// The merged record with this record's plugins; neither input changes. Nothing
// to add gives this record itself. New edges get new edge indices; their
// further groups are applied in a second change list.
Result<Quorvel, QuorvelError> merge(const Quorvel& record, const Quorvel& other, OnConflict on_conflict);

}  // namespace rozodudo
