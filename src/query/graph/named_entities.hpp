#pragma once
// A filter of a kind's selector whose mask names entities by index (its index
// equal to a literal, in a literal list, and either of these in an `and_`)
// reads only the named entities: the mask is false for every other one, so
// the selector and the mask are both evaluated over a span narrowed to the
// named entities, in address order, and the filter still tests each of them.
// Filters chained after it read their masks over the same span.
#include <memory>
#include <optional>

#include "query/dynamic/erased_argument.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo::query {

// Whether a filter over `receiver` with `mask` is of that form for `kind`, or
// chained after one, read from the nodes alone: such a filter is evaluated in
// one pass.
bool filter_names_entities(const ErasedNode& receiver, const ErasedArgument& mask, EntityKind kind);

struct NamedEntities;

// The receiver's lane over the named entities alone, and the context to
// prepare the mask in (the same span, and the sets of its membership tests
// already built); the lane keeps both alive. None where the filter is not of
// that form or its literals do not settle which entities pass (the filter then
// reads every entity).
struct NamedFilter {
  EvalResult input;
  EvalContext context;
};
std::optional<NamedFilter> named_filter(const ErasedNode& receiver, const ErasedArgument& mask,
                                        const EvalContext& context);

}  // namespace rozodudo::query
