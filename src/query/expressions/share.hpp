#pragma once
// The subexpressions an expression repeats, found once for a series' first
// evaluation (after the optimizer, whose report never shows them) and marked so
// that each evaluation evaluates every one of them once for all its
// occurrences (expressions/cache.hpp, `new_shared_occurrence`).
#include "query/dynamic/expression.hpp"

namespace rozodudo::query {

struct SharedSubexpressions {
  DynExpressionHandle handle;  // the same expression, its repeated subexpressions marked
  bool any = false;            // whether some subexpression is shared
};

// Shares what is deterministic and worth keeping: no node drawing on the
// random source lies in it or below it (a series' expression included), its
// lane does not split by address (each element read from its own entity costs
// no more to read again than to keep), and it is no cache (nor inside one: a
// cache keeps its output already). Arguments with a missing policy are not
// entered.
SharedSubexpressions share_repeated_subexpressions(const DynExpressionHandle& handle);

}  // namespace rozodudo::query
