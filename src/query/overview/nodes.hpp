#pragma once
// The overview's own node types, beside the engine's: dropping the elements
// that lack an attribute (other failures pass) and the overview's mean, whose
// integers are summed exactly. Both serve lanes and grouped expressions, and
// print, compare, rewrite and estimate like every other node.
#include "query/dynamic/expression.hpp"

namespace rozodudo::query {

enum class OverviewOperation : std::uint16_t { DropMissingAttribute = 1, Mean = 2 };

// The values without the elements whose failure is a missing attribute: "DropErrorsOf kind=MissingAttribute".
DynExpressionHandle drop_missing_attribute(const DynExpressionHandle& values);
// One value: the mean of the values, "Mean". Integers are summed without
// wrapping; the first failure in lane order is the answer; no value for an
// empty lane.
DynExpressionHandle overview_mean(const DynExpressionHandle& values);

}  // namespace rozodudo::query
