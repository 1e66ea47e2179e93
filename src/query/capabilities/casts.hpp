#pragma once
// Casts of a value to one of six kinds (String, Int, Float, Bool, DateTime,
// Duration). A value that does not convert is refused with InvalidCast; a cast
// to String never is. Float to Int truncates finite values in [-2^63, 2^63)
// only: NaN, infinities and anything beyond are refused, never converted.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "query/capabilities/kernels.hpp"

namespace rozodudo::query {

// Whether a Float truncates into an Int.
inline bool float_fits_int(double x) noexcept { return x >= -0x1p63 && x < 0x1p63; }

// The conversion of one value; `target` is a kind other than Null.
ValueOrFailure cast_value(Value value, ValueKind target, std::string_view operation);
// Scalars and value indices convert; to Int and String also attribute names and
// node and attribute-name indices, keeping their role.
DynValueOrFailure cast_value_kernel(ValueKind target, DynValue value, std::string_view operation);

// Seconds and nanoseconds with a sign; none beyond the duration range.
std::optional<Duration> duration_from_parts(std::uint64_t seconds, std::uint32_t nanoseconds, bool negative);
// A Float count of milliseconds to the nearest nanosecond; none for NaN,
// infinities and counts beyond the range.
std::optional<Duration> duration_from_milliseconds(double milliseconds);

}  // namespace rozodudo::query
