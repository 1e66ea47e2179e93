#pragma once
// The equality and ordering capabilities over dynamic values. The registry admits
// an operation only for roles its capability meets, so a pair of roles outside
// these rules is a broken invariant and stops the call.
#include "core/quorvel/datatypes/value.hpp"
#include "query/dynamic/value.hpp"

namespace rozodudo::query {

// ValueEquality, lenient: different roles are unequal (value sets and maps).
bool value_equality_eq(const DynValue& a, const DynValue& b);
// ValueEquality, strict: EqualTo and NotEqualTo; different roles stop the call.
bool value_equality_of(const DynValue& a, const DynValue& b);

// ValueOrdering, strict: scalars, attribute names and orderable indices of one
// domain; every other pair stops the call.
PartialOrder value_ordering_compare(const DynValue& a, const DynValue& b);
// ValueOrdering, lenient: unorderable pairs are incomparable, never a stop.
PartialOrder compare_dyn_value(const DynValue& a, const DynValue& b);

}  // namespace rozodudo::query
