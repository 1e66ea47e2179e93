#pragma once
// The query exception classes: QueryError and one subclass per failure kind,
// QuorvelError for wrapped record errors, and ResultConsumedError.
#include <Python.h>

#include <string_view>

namespace rozodudo::py {

#define RZ_QUERY_EXCEPTIONS(X)                                                              \
  X(QueryError) X(InvalidMedianValueError) X(InvalidStandardDeviationValueError)            \
  X(InvalidVarianceValueError) X(ArgumentMissingError) X(DivisionByZeroError)               \
  X(ModuloByZeroError) X(IncomparableValuesError) X(IncomparableValuesAtError)              \
  X(InvalidCastError) X(InvalidTransitionError) X(UnsupportedValueRoleError)                \
  X(EvaluationCacheQuorvelMismatchError) X(InvalidPartitionBucketArityError)                \
  X(MissingGroupAggregateError) X(MissingGroupBucketError) X(UnresolvedBucketFailuresError) \
  X(UnresolvedGroupKeyFailuresError) X(DuplicateExpandedChildIndexError)                    \
  X(DuplicateIndexError) X(NoChildIndexError) X(UncoveredIndicesError)                      \
  X(UnresolvedIndexError) X(IntegerOverflowError) X(InvalidClipBoundsError)                 \
  X(NegativeSquareRootError) X(NonIntegerValueError) X(NonNumericValueError)                \
  X(NonPositiveLogarithmError) X(IncomparableIndicesError) X(RaisedFailuresError)           \
  X(EmptySplitDelimiterError) X(InvalidPaddingCharacterError) X(InvalidRegexPatternError)   \
  X(InvalidStringSliceError) X(NonStringValueError) X(StringLengthOverflowError)            \
  X(StringPaddingOverflowError) X(MissingAttributeError) X(MissingTraversedAttributeError)  \
  X(ExternalError) X(QuorvelError) X(ResultConsumedError)

enum class QueryException {
#define RZ_EXC_ENUM(name) name,
  RZ_QUERY_EXCEPTIONS(RZ_EXC_ENUM)
#undef RZ_EXC_ENUM
};
inline constexpr int kQueryExceptionCount = 43;

// The class object, created once on first use. Throws PythonError.
PyObject* query_exception_type(QueryException e);

// The class raised for failures of the kind named `kind` ("DivisionByZero"):
// the kind's own class, or QueryError for a kind without one.
PyObject* query_exception_for_kind(std::string_view kind);

// Adds the class to `module` under its name. Throws PythonError.
void register_exception_class(PyObject* module, QueryException e);

}  // namespace rozodudo::py
