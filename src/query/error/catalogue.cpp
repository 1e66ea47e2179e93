/*
 * Keeps the texts of query failures in two constant tables, both indexed by the number of a kind's
 * code: one with name, message template and hint, one with the names of the payload's fields. The
 * lookups at the end turn the code into an index and hand out views, with no search and no copy.
 * Row position is therefore the contract between the tables and the enum. Causes fill the
 * templates with their payload's values and pair the field names with the same values in debug
 * texts.
 */
#include "query/error/catalogue.hpp"

#include <array>

namespace rozodudo::query {
namespace {

// One kind's texts. `code` and `name` serve the order check below; no lookup returns them, since
// failure_kind_name reads the header's own list.
struct KindRow {
  FailureKindCode code;
  std::string_view name;
  // Placeholders are filled in the order the payload passes its values, which may differ from the
  // field order: UnsupportedValueRole declares capability, role but passes role, capability. It is
  // empty for ArgumentMissing, External and QuorvelError, whose payloads write the message
  // themselves.
  std::string_view message;
  // May hold a placeholder too: the hint of UnsupportedValueRole ends in "{}", which its payload
  // fills before showing it.
  std::string_view hint;
};

// Four slots fit the widest kind, IncomparableValuesAt; a kind with five fields needs a larger
// array. Slots a row does not name stay empty views.
struct FieldNames {
  std::array<std::string_view, 4> names;
  // Kept by hand to match the names given. If InvalidStringSlice said 2 instead of 3, its third
  // value would appear in debug texts as "_" rather than "length".
  std::size_t count;
};

// Used by both IncomparableValues rows, and through the first of them by QuorvelErrorPayload::hint
// for incompatible operands, so a change of wording shows in all three places.
constexpr std::string_view kNarrowComparable =
    "narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or "
    "is_duration()";
// Shared by MissingAttribute and MissingTraversedAttribute, which differ only in naming the
// element.
constexpr std::string_view kMissingAttributeHint =
    "filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`";

using K = FailureKindCode;
// Rows follow RZ_FAILURE_KINDS exactly. A row too many does not compile; a row too few leaves a
// zeroed last row with code 0 and no name, which the check below rejects. A new kind needs its
// entry in the macro list, the count, a row here and a row at the same position in kFields.
constexpr std::array<KindRow, kFailureKindCount> kKinds = {{
    {K::InvalidMedianValue, "InvalidMedianValue", "cannot calculate the median of value `{}`",
     "narrow the values down first using is_int(), is_float(), is_datetime() or is_duration()"},
    {K::InvalidStandardDeviationValue, "InvalidStandardDeviationValue",
     "cannot calculate standard deviation of value `{}`", "narrow the values down first using is_int() or is_float()"},
    {K::InvalidVarianceValue, "InvalidVarianceValue", "cannot calculate variance of value `{}`",
     "narrow the values down first using is_int() or is_float()"},
    {K::ArgumentMissing, "ArgumentMissing", "",
     "make the argument cover the subject's elements or state a policy with `on_missing(...)`"},
    {K::DivisionByZero, "DivisionByZero", "cannot divide `{}` by zero", ""},
    {K::ModuloByZero, "ModuloByZero", "cannot calculate a remainder with a zero modulus", ""},
    {K::IncomparableValues, "IncomparableValues", "cannot compare values `{}` and `{}`", kNarrowComparable},
    {K::IncomparableValuesAt, "IncomparableValuesAt",
     "cannot compare value `{}` at element `{}` with value `{}` at element `{}`", kNarrowComparable},
    {K::InvalidCast, "InvalidCast", "cannot cast `{}` to {}", ""},
    {K::InvalidTransition, "InvalidTransition", "cannot represent `{}` as {}", ""},
    {K::UnsupportedValueRole, "UnsupportedValueRole", "a {} value does not support `{}`",
     "handle the failing elements with `on_error(...)` before using them for {}"},
    {K::EvaluationCacheQuorvelMismatch, "EvaluationCacheQuorvelMismatch",
     "the evaluation cache belongs to a different quorvel", ""},
    {K::InvalidPartitionBucketArity, "InvalidPartitionBucketArity",
     "partition bucket requires {} element(s), but received {}", ""},
    {K::MissingGroupAggregate, "MissingGroupAggregate", "no aggregate value for the element's group",
     "ensure every group produces a value or handle the gap with `on_error(...)`"},
    {K::MissingGroupBucket, "MissingGroupBucket", "no group for the element's key",
     "broadcast over keys the partition holds"},
    {K::UnresolvedBucketFailures, "UnresolvedBucketFailures",
     "{} unresolved bucket failure(s) cannot be represented by this exit",
     "resolve retained bucket failures with `on_bucket_error(...)` before this exit"},
    {K::UnresolvedGroupKeyFailures, "UnresolvedGroupKeyFailures",
     "{} unresolved grouping-key failure(s) cannot be represented by this exit",
     "resolve retained key failures with `on_key_error(...)` before this exit"},
    {K::DuplicateExpandedChildIndex, "DuplicateExpandedChildIndex",
     "expanded child index `{}` occurs more than once under one parent",
     "emit each child index at most once for one expanded parent"},
    {K::DuplicateIndex, "DuplicateIndex", "index `{}` occurs more than once", "provide each index at most once"},
    {K::NoChildIndex, "NoChildIndex", "address `parent({})` has no child component",
     "parent(...) addresses mark parents whose expansion failed; handle those elements with on_error before "
     "projecting child indices"},
    {K::UncoveredIndices, "UncoveredIndices", "{} uncovered element(s)",
     "ignore the uncovered elements with `on_missing(Drop)`"},
    {K::UnresolvedIndex, "UnresolvedIndex", "index `{}` does not exist", ""},
    {K::InvalidClipBounds, "InvalidClipBounds", "lower clip bound `{}` exceeds upper clip bound `{}`",
     "provide a lower bound that does not exceed the upper bound"},
    {K::NegativeSquareRoot, "NegativeSquareRoot", "cannot take the square root of negative `{}`", ""},
    {K::NonNumericValue, "NonNumericValue", "`{}` is not a numeric value", ""},
    {K::NonPositiveLogarithm, "NonPositiveLogarithm", "cannot take the logarithm of non-positive `{}`", ""},
    {K::RaisedFailures, "RaisedFailures", "{} failing element(s)",
     "drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`"},
    {K::EmptySplitDelimiter, "EmptySplitDelimiter", "split delimiter cannot be empty", ""},
    {K::InvalidPaddingCharacter, "InvalidPaddingCharacter", "padding requires exactly one character, got `{}`", ""},
    {K::InvalidRegexPattern, "InvalidRegexPattern", "`{}` is not a valid regular expression: {}", ""},
    {K::InvalidStringSlice, "InvalidStringSlice", "character range {}..{} is invalid for a string of length {}",
     ""},
    {K::NonStringValue, "NonStringValue", "`{}` is not a string value", ""},
    {K::StringLengthOverflow, "StringLengthOverflow", "string character count `{}` does not fit in an integer value",
     ""},
    {K::StringPaddingOverflow, "StringPaddingOverflow", "padded string width `{}` exceeds the supported capacity",
     ""},
    {K::MissingAttribute, "MissingAttribute", "no attribute `{}`", kMissingAttributeHint},
    {K::MissingTraversedAttribute, "MissingTraversedAttribute", "no attribute `{}` on the traversed element `{}`",
     kMissingAttributeHint},
    {K::External, "External", "", ""},
    {K::QuorvelError, "QuorvelError", "", ""},
    {K::OperationNotApplicable, "OperationNotApplicable", "operation `{}` is not applicable to {}",
     "choose an operation and arguments this expression supports"},
}};

// Field names in the catalogue's order of kinds.
constexpr std::array<FieldNames, kFailureKindCount> kFields = {{
    {{"value"}, 1},  // InvalidMedianValue
    {{"value"}, 1},  // InvalidStandardDeviationValue
    {{"value"}, 1},  // InvalidVarianceValue
    {{"cause"}, 1},  // ArgumentMissing
    {{"dividend"}, 1},  // DivisionByZero
    {{}, 0},  // ModuloByZero
    {{"first", "second"}, 2},  // IncomparableValues
    {{"first", "second", "first_element", "second_element"}, 4},  // IncomparableValuesAt
    {{"value", "target"}, 2},  // InvalidCast
    {{"value", "target"}, 2},  // InvalidTransition
    {{"capability", "role"}, 2},  // UnsupportedValueRole
    {{}, 0},  // EvaluationCacheQuorvelMismatch
    {{"expected", "actual"}, 2},  // InvalidPartitionBucketArity
    {{}, 0},  // MissingGroupAggregate
    {{}, 0},  // MissingGroupBucket
    {{"failures"}, 1},  // UnresolvedBucketFailures
    {{"failures"}, 1},  // UnresolvedGroupKeyFailures
    {{"index"}, 1},  // DuplicateExpandedChildIndex
    {{"index"}, 1},  // DuplicateIndex
    {{"parent"}, 1},  // NoChildIndex
    {{"indices"}, 1},  // UncoveredIndices
    {{"index"}, 1},  // UnresolvedIndex
    {{"lower", "upper"}, 2},  // InvalidClipBounds
    {{"value"}, 1},  // NegativeSquareRoot
    {{"value"}, 1},  // NonNumericValue
    {{"value"}, 1},  // NonPositiveLogarithm
    {{"failures"}, 1},  // RaisedFailures
    {{}, 0},  // EmptySplitDelimiter
    {{"value"}, 1},  // InvalidPaddingCharacter
    {{"pattern", "error"}, 2},  // InvalidRegexPattern
    {{"start", "end", "length"}, 3},  // InvalidStringSlice
    {{"value"}, 1},  // NonStringValue
    {{"length"}, 1},  // StringLengthOverflow
    {{"width"}, 1},  // StringPaddingOverflow
    {{"attribute"}, 1},  // MissingAttribute
    {{"attribute", "entity"}, 2},  // MissingTraversedAttribute
    {{"error"}, 1},  // External
    {{"error"}, 1},  // QuorvelError
    {{"method", "input", "arguments"}, 3},  // OperationNotApplicable
}};

// Compares each row with its position at compile time. With DivisionByZero (4) and ModuloByZero
// (5) swapped, i = 4 would find code 5 and the result would be false.
constexpr bool rows_in_code_order() {
  // The code comparison finds a moved row; the name comparison finds a spelling that differs from
  // the enumerator, whose text the header makes from the same macro list.
  for (int i = 0; i < kFailureKindCount; ++i)
    if (static_cast<int>(kKinds[i].code) != i || kKinds[i].name != kFailureKindNames[i]) return false;
  return true;
}
// Covers kKinds only. The rows of kFields carry no code to compare, so their order rests on the
// kind named in the comment beside each row.
static_assert(rows_in_code_order());

}  // namespace

// The index is not range-checked, so `code` must be a declared enumerator. The view points to a
// string literal and stays valid for the whole run.
std::string_view failure_kind_template(FailureKindCode code) { return kKinds[static_cast<int>(code)].message; }
// Gives the hint as stored, with any placeholder still unfilled; a kind without a hint gives an
// empty view.
std::string_view failure_kind_hint(FailureKindCode code) { return kKinds[static_cast<int>(code)].hint; }

}  // namespace rozodudo::query

namespace rozodudo::query {

// Names come in the order of the payload's fields(), not in the order of the message:
// IncomparableValuesAt lists both values before both elements, while its message alternates them.
std::span<const std::string_view> failure_kind_fields(FailureKindCode code) {
  // Must stay a reference: the returned span points into this row, and a local copy would be gone
  // once the function returns.
  const FieldNames& row = kFields[static_cast<int>(code)];
  // Cuts off the unused slots, so a kind such as ModuloByZero gives an empty span.
  return {row.names.data(), row.count};
}

}  // namespace rozodudo::query
