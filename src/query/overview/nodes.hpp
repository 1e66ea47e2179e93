#pragma once
// The overview's own node types, beside the engine's: dropping the elements
// that lack an attribute (other failures pass), the overview's mean, whose
// integers are summed exactly, and the summary statistics of one attribute
// taken in one pass. All serve lanes and grouped expressions, and print,
// compare, rewrite and estimate like every other node.
#include "query/dynamic/expression.hpp"

namespace rozodudo::query {

enum class OverviewOperation : std::uint16_t {
  DropMissingAttribute = 1,
  Mean = 2,
  MinimumMaximum = 3,
  MinimumMeanMaximum = 4,
  UniqueCount = 5,
};

// The values without the elements whose failure is a missing attribute: "DropErrorsOf kind=MissingAttribute".
DynExpressionHandle drop_missing_attribute(const DynExpressionHandle& values);
// One value: the mean of the values, "Mean". Integers are summed without
// wrapping; the first failure in lane order is the answer; no value for an
// empty lane.
DynExpressionHandle overview_mean(const DynExpressionHandle& values);
// The minimum, the mean when `with_mean`, and the maximum of the non-null
// values, in this order, from one pass: "MinimumMeanMaximum" or
// "MinimumMaximum". Each is a failure, Null when there was no value, or the
// value; the first failure among them in this order, or else the values, are
// what the statistics would give alone over the same values (ties keep the
// first; a failure of the lane ends every one still running). Once the
// minimum fails the pass stops: nothing after can change that answer.
DynExpressionHandle overview_summary(const DynExpressionHandle& values, bool with_mean);
// One Int: the number of distinct values, "UniqueCount" (Nulls count as one
// value, equal numbers of either type as one); the first failure in lane order
// is the answer.
DynExpressionHandle overview_unique_count(const DynExpressionHandle& values);

}  // namespace rozodudo::query
