#pragma once
// Helpers that the sorts (key_order.cpp) and the medians (median_select.cpp)
// of the ordering core share: the admission of scalar and Float values, the
// order-preserving word of an Int and the stop at a broken invariant. Not for
// other callers.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/fault.hpp"
#include "query/operations/lanes/ordering.hpp"

namespace rozodudo::query::ordering_detail {

[[noreturn]] inline void stop(const char* text) { fault(text); }

inline bool is_number(const DynValue& v) {
  return v.role() == ValueRole::Scalar && (v.scalar_kind() == ValueKind::Int || v.scalar_kind() == ValueKind::Float);
}

// A Float column: NaN has an order only against NaN.
inline std::optional<std::uint32_t> nan_outlier(const std::vector<double>& floats, Slice s) {
  if (s.end - s.begin < 2) return std::nullopt;
  const bool first = std::isnan(floats[s.begin]);
  for (std::uint32_t i = s.begin + 1; i < s.end; ++i)
    if (std::isnan(floats[i]) != first) return i;
  return std::nullopt;
}

// The first value without a scalar order against the first (all scalars).
inline std::optional<std::uint32_t> scalar_outlier(const std::vector<DynValue>& values, Slice s, const char* role_stop) {
  const ValueRef first = values[s.begin].as_scalar();
  for (std::uint32_t i = s.begin + 1; i < s.end; ++i) {
    if (values[i].role() != ValueRole::Scalar) stop(role_stop);
    if (value_partial_cmp(values[i].as_scalar(), first) == PartialOrder::Incomparable) return i;
  }
  return std::nullopt;
}

inline std::uint64_t int_key(std::int64_t x) { return static_cast<std::uint64_t>(x) ^ (std::uint64_t{1} << 63); }

inline bool is_less(PartialOrder o, const char* stop_text) {
  if (o == PartialOrder::Incomparable) stop(stop_text);
  return o == PartialOrder::Less;
}

}  // namespace rozodudo::query::ordering_detail
