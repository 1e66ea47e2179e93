#pragma once
// Intersection and difference: this record less the nodes that the other record
// lacks or has, judged by node index only. One node removal goes through
// apply_changes, so plugins see it; edges, groups and attributes of the kept
// nodes are this record's.
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/record.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Removes every node whose index `other` does not have.
Result<Quorvel, QuorvelError> intersect(const Quorvel& record, const Quorvel& other);
// Removes every node whose index `other` has.
Result<Quorvel, QuorvelError> difference(const Quorvel& record, const Quorvel& other);

}  // namespace rozodudo
