#pragma once
// What a gathering traversal reached, for the operation right after it: an
// argument read alongside the reached entities is evaluated over them alone.
#include "query/dynamic/erased_argument.hpp"
#include "query/graph/chunk_span.hpp"

namespace rozodudo::query {

// The reached entities of a gathering traversal's lane, not yet read, as a
// span narrowed to them (they themselves in the order reached, which the
// argument's lane then keeps, so it matches the lane one for one; their
// leaves and words), when `argument` is an expression read alongside that
// splits by their kind; else null. The span lives as long as the lane's stream.
const ChunkSpan* reached_span(DynLane& lane, const ErasedArgument& argument);

}  // namespace rozodudo::query
