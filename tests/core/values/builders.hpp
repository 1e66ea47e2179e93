/*
 * Gives the value tests short ways to write date-times, durations and values, along with the
 * extreme int64 and double constants they probe. Case tables built from these helpers read as
 * plain data.
 */
#pragma once
// Small constructors for value tests.
#include <cstdint>
#include <limits>
#include <string>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo::testing {

inline DateTime dt(int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                   unsigned minute = 0, unsigned second = 0, uint32_t nanos = 0) {
  auto value = datetime_from_civil(year, month, day, hour, minute, second, nanos);
  // The optional is checked before it is dereferenced, so a mistyped date shows up as a bad test
  // input.
  ensure(value.has_value(), "test date-time must be valid");
  return *value;
}

// The nanoseconds count forward from the seconds, so minus one and a half seconds is dur(-2,
// 500'000'000).
inline Duration dur(int64_t seconds, int32_t nanos = 0) { return Duration{seconds, nanos}; }

inline Value I(int64_t i) { return Value(i); }
inline Value F(double f) { return Value(f); }
inline Value S(std::string s) { return Value(std::move(s)); }
inline Value B(bool b) { return Value(b); }
inline Value N() { return Value(NullValue{}); }

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace rozodudo::testing
