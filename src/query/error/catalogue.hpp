#pragma once
// The catalogue of query failure kinds: name, message template and hint of each,
// in the declaration order of the query exception classes, OperationNotApplicable
// last. Payload types add only their fields; every text lives here.
#include <cstdint>
#include <span>
#include <string_view>

namespace rozodudo::query {

#define RZ_FAILURE_KINDS(X)                                                                       \
  X(InvalidMedianValue) X(InvalidStandardDeviationValue) X(InvalidVarianceValue) X(ArgumentMissing) \
  X(DivisionByZero) X(ModuloByZero) X(IncomparableValues) X(IncomparableValuesAt) X(InvalidCast)   \
  X(InvalidTransition) X(UnsupportedValueRole) X(EvaluationCacheQuorvelMismatch)                    \
  X(InvalidPartitionBucketArity) X(MissingGroupAggregate) X(MissingGroupBucket)                     \
  X(UnresolvedBucketFailures) X(UnresolvedGroupKeyFailures) X(DuplicateExpandedChildIndex)          \
  X(DuplicateIndex) X(NoChildIndex) X(UncoveredIndices) X(UnresolvedIndex) X(InvalidClipBounds)    \
  X(NegativeSquareRoot) X(NonNumericValue) X(NonPositiveLogarithm) X(RaisedFailures)               \
  X(EmptySplitDelimiter) X(InvalidPaddingCharacter) X(InvalidRegexPattern) X(InvalidStringSlice)   \
  X(NonStringValue) X(StringLengthOverflow) X(StringPaddingOverflow) X(MissingAttribute)           \
  X(MissingTraversedAttribute) X(External) X(QuorvelError) X(OperationNotApplicable)

enum class FailureKindCode : std::uint8_t {
#define RZ_KIND_ENUM(name) name,
  RZ_FAILURE_KINDS(RZ_KIND_ENUM)
#undef RZ_KIND_ENUM
};
inline constexpr int kFailureKindCount = 39;

inline constexpr std::string_view kFailureKindNames[] = {
#define RZ_KIND_NAME(name) #name,
    RZ_FAILURE_KINDS(RZ_KIND_NAME)
#undef RZ_KIND_NAME
};
static_assert(sizeof(kFailureKindNames) / sizeof(kFailureKindNames[0]) == kFailureKindCount);

constexpr std::string_view failure_kind_name(FailureKindCode code) { return kFailureKindNames[static_cast<int>(code)]; }
// The message template with one "{}" per payload field (empty where the payload
// writes its own message).
std::string_view failure_kind_template(FailureKindCode code);
// The fixed hint, empty for kinds without one (or with a computed hint).
std::string_view failure_kind_hint(FailureKindCode code);
// The payload's field names in declared order, for debug texts.
std::span<const std::string_view> failure_kind_fields(FailureKindCode code);

}  // namespace rozodudo::query
