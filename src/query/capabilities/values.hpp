#pragma once
// The capability families over dynamic values beyond equality, ordering and
// arithmetic: equivalence keys, grouping keys, clip, text access, plain values,
// median and kind tests. Each meets only the roles its operations are admitted
// for; any other role is a broken invariant and stops the call. Problems of one
// element come back as failures named after the operation.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "query/capabilities/kernels.hpp"
#include "query/dynamic/value.hpp"
#include "query/element/shape.hpp"

namespace rozodudo::query {

// The key under which uniqueness counts values as the same: scalars, attribute
// names, index values, failure kinds and entity references (the same entity of
// the same state), compared by lenient equality and hashed by the value hash.
// Borrowed texts stay borrowed; owned ones are shared.
class EquivalenceKey {
 public:
  const DynValue& value() const { return value_; }
  friend bool operator==(const EquivalenceKey& a, const EquivalenceKey& b);

 private:
  friend EquivalenceKey value_equivalence_key(const DynValue& value);
  explicit EquivalenceKey(DynValue value) : value_(std::move(value)) {}
  DynValue value_;
};
struct EquivalenceKeyHash {
  std::size_t operator()(const EquivalenceKey& key) const { return hash_dyn_value(key.value()); }
};

// ValueEquivalence.
EquivalenceKey value_equivalence_key(const DynValue& value);
// ValueGrouping: the owned bucket key, in the domain the value came from.
DynIndexOwned value_grouping_key(const DynValue& value);
// The key GroupBy takes from an element's key answer: absent stays absent, a
// failure stays itself, and a failure carried as a value cannot key a group
// (UnsupportedValueRole, "grouping key").
std::optional<Part<DynValue>> grouping_key_value(std::optional<Part<DynValue>> answer);
// ValueClip: scalars, attribute names, and positional, node, attribute-name or
// value indices of one domain.
DynValueOrFailure value_clip(DynValue value, DynValue lower, DynValue upper, std::string_view operation);
// ValueString: the text a value holds (borrowed from it), or NonStringValue.
Result<std::string_view, FailureRef> value_string_get(const DynValue& value, std::string_view operation);
// A value of the receiver's role and domain holding the new text.
DynValue value_string_with_string(const DynValue& receiver, std::string text);
// ValueScalar: the plain value of a scalar or a value-domain index, and back.
Value value_scalar_get(DynValue value);
DynValue value_scalar_from_scalar(const DynValue& receiver, Value value);
// ValueMedian.
std::optional<FailureRef> value_median_check(const DynValue& value, std::string_view operation);
DynValueOrFailure value_median_midpoint(DynValue lower, std::optional<DynValue> upper, std::string_view operation);
// ValueKindTest: the variant number of the value's kind (0 String .. 6 Null).
ValueKind value_kind_of(const DynValue& value);

}  // namespace rozodudo::query
