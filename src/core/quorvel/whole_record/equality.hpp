#pragma once
// Record equality: the same graph under the same schema, however its storage
// came about. Addresses, the order of additions, the order of attribute
// columns, compaction, plugins and versions make no difference; nodes and
// groups are matched by their indices, edges by their edge indices.
#include "core/quorvel/record.hpp"

namespace rozodudo {

bool records_equal(const Quorvel& a, const Quorvel& b);

}  // namespace rozodudo
