#pragma once
// Index values of nodes or groups read as their keys: the keys of a batch of
// addresses as one typed column, so that an index lane used as a value is
// read as the value it stands for, never resolved and boxed one by one.
#include <cstdint>

#include "query/element/batch.hpp"

namespace rozodudo::query {

// The keys of the nodes or groups at `addresses` as cells of one kind, the
// first key's: Ints, or texts borrowed from the state. False, the column
// unfinished, at a key of the other kind or an address without an entity.
bool keys_as_cells(IndexDomain domain, const std::uint32_t* addresses, std::uint32_t n, const GraphState& graph,
                   ValueColumn& out);

// Index values of nodes or groups used as values, read as their keys: a
// column of Int or String cells, texts borrowed from the state or from
// `column` itself (texts a sum left), so valid while `column` is; `domain`
// says whose keys they are. Null where the column holds no such values (held
// pairs, other domains, resolved values) or its keys are of both kinds, for
// the scalar rule to answer. The scalar rule stays the reference: where the
// cells answer, they answer as it does.
const ValueColumn* index_keys_of(const ValueColumn& column, std::uint32_t n, ValueColumn& scratch, IndexDomain& domain);

}  // namespace rozodudo::query
