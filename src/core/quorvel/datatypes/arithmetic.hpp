#pragma once
// Arithmetic of values and identifiers. Integers wrap around in two's complement;
// a pair of operands an operation does not combine is an IncompatibleValueOperands
// (or IncompatibleIdentifierOperands) error carrying both operands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {

using ValueResult = Result<Value, QuorvelError>;
using IdentifierResult = Result<Identifier, QuorvelError>;

ValueResult value_add(Value left, Value right);
ValueResult value_sub(Value left, Value right);
ValueResult value_mul(Value left, Value right);
ValueResult value_div(Value left, Value right);
ValueResult value_pow(Value left, Value right);
ValueResult value_rem(Value left, Value right);

// Numeric unary operations; every other variant passes through unchanged.
Value value_abs(Value value);
Value value_round(Value value);
Value value_ceil(Value value);
Value value_floor(Value value);
Value value_sqrt(Value value);

// The text `count` times, allocated once and filled by doubling copies; none when
// the length cannot be represented. A refused allocation throws bad_alloc: the
// operands are fine, the process is short of memory.
std::optional<std::string> repeat_text(std::string_view text, uint64_t count);

IdentifierResult identifier_add(Identifier left, Identifier right);
IdentifierResult identifier_subtract(Identifier left, Identifier right);
IdentifierResult identifier_multiply(Identifier left, Identifier right);
IdentifierResult identifier_power(Identifier left, Identifier right);
IdentifierResult identifier_modulo(Identifier left, Identifier right);

// Integer kernels shared with the query engine.
int64_t wrapping_add(int64_t a, int64_t b);
int64_t wrapping_sub(int64_t a, int64_t b);
int64_t wrapping_mul(int64_t a, int64_t b);
// Repeated squaring with wrapping products; exponent 0 gives 1.
int64_t wrapping_pow(int64_t base, uint32_t exponent);
// Truncated remainder with the sign of `a`; none for a zero divisor. The smallest
// integer modulo -1 is 0 (the quotient would overflow, the remainder does not).
std::optional<int64_t> checked_rem(int64_t a, int64_t b);
// The float raised to a signed 32-bit exponent by repeated squaring, then the
// reciprocal for a negative exponent; may differ from pow in the last bits.
double float_powi(double base, int32_t exponent);

// Date-time and duration kernels shared with the query engine; none where the
// result is out of range (or the divisor is zero).
// Two date-times as microseconds since the epoch (sub-microsecond digits
// dropped), summed.
std::optional<DateTime> datetimes_added(DateTime a, DateTime b);
// A duration times, or divided by, the low 32 bits of an integer (signed).
std::optional<Duration> duration_scaled(Duration d, int64_t factor);
std::optional<Duration> duration_divided(Duration d, int64_t divisor);

}  // namespace rozodudo
