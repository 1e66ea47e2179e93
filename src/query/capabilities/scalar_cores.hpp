#pragma once
// Scalar cores of the value kernels. The typed cores at the top are plain inline
// functions over one pair of operands, so a columnar kernel calls them per
// element without a branch on the value kind; the Value cores below dispatch on
// the kinds, catch zero divisors before the record's arithmetic and turn its
// errors into failures named after the operation.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/result.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::query {

enum class BinaryOp : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2, Divide = 3, Modulo = 4, Power = 5 };

// "ValueAdd" .. "ValuePower": capability names, for invariant texts only.
constexpr std::string_view binary_capability_name(BinaryOp op) {
  constexpr std::string_view kNames[] = {"ValueAdd",    "ValueSubtract", "ValueMultiply",
                                         "ValueDivide", "ValueModulo",   "ValuePower"};
  return kNames[static_cast<int>(op)];
}

// Integers wrap in two's complement; no operation here has undefined behaviour.
inline std::int64_t int_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t int_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t int_mul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::uint64_t position_pow(std::uint64_t base, std::uint32_t exponent) noexcept {
  std::uint64_t result = 1;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1u) result *= base;
    base *= base;
  }
  return result;
}
// The exponent's low 32 bits, unsigned: 2 ** (2^32 + 3) is 8.
inline std::int64_t int_pow(std::int64_t base, std::int64_t exponent) noexcept {
  const auto result = position_pow(static_cast<std::uint64_t>(base), static_cast<std::uint32_t>(exponent));
  return static_cast<std::int64_t>(result);
}
// Integer division gives a float, so the smallest integer over -1 is 2^63.
inline double int_div(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<double>(a) / static_cast<double>(b);
}
// Truncated remainder; the divisor is not 0 (checked before). Any integer
// modulo -1 is 0, the smallest one included, without the trapping division.
inline std::int64_t int_rem(std::int64_t a, std::int64_t b) noexcept { return b == -1 ? 0 : a % b; }

inline bool float_is_zero(double d) noexcept { return d == 0.0; }

// The bytes of a text repeated by a count (a String and an Int of at least 0,
// in either order), saturating; none for any other pair.
std::optional<std::uint64_t> repetition_bytes(const ValueRef& left, const ValueRef& right);

// The zero checks that come before the record's division and remainder.
inline bool divides_by_zero(const ValueRef& left, const ValueRef& right) noexcept {
  const ValueKind l = left.kind();
  if (right.kind() == ValueKind::Int && right.as_int() == 0)
    return l == ValueKind::Int || l == ValueKind::Float || l == ValueKind::Duration;
  if (right.kind() == ValueKind::Float && float_is_zero(right.as_float()))
    return l == ValueKind::Int || l == ValueKind::Float;
  return false;
}
inline bool modulo_by_zero(const ValueRef& left, const ValueRef& right) noexcept {
  const ValueKind l = left.kind();
  if (l != ValueKind::Int && l != ValueKind::Float) return false;
  return (right.kind() == ValueKind::Int && right.as_int() == 0) ||
         (right.kind() == ValueKind::Float && float_is_zero(right.as_float()));
}

using ValueOrFailure = Result<Value, FailureRef>;
using IdentifierOrFailure = Result<Identifier, FailureRef>;

// The six binary cores over two scalars; operands are made owned first.
ValueOrFailure scalar_binary_kernel(BinaryOp op, ValueRef left, ValueRef right, std::string_view operation);
// Identifier arithmetic (no division); Int with Int, texts concatenate on add.
IdentifierOrFailure identifier_binary_kernel(BinaryOp op, IdentifierRef left, IdentifierRef right,
                                             std::string_view operation);

enum class UnaryOp : std::uint8_t {
  Absolute = 0,
  Ceil,
  CubeRoot,
  Exponential,
  Floor,
  Logarithm,
  Negate,
  Round,
  Sign,
  SquareRoot,
};
ValueOrFailure scalar_unary_kernel(UnaryOp op, ValueRef value, std::string_view operation);

// Int, Float, DateTime and Duration clip; bounds checked before the value.
ValueOrFailure clip_scalar(ValueRef value, ValueRef lower, ValueRef upper, std::string_view operation);
// Integer identifiers only. `node_index` chooses the payload form of failures.
IdentifierOrFailure clip_identifier(IdentifierRef value, IdentifierRef lower, IdentifierRef upper,
                                    std::string_view operation, bool node_index);

// An attribute name as an integer: an integer name itself, a text of an optional
// sign and decimal digits that fits 64 bits; InvalidCast to Int otherwise.
IdentifierOrFailure attribute_cast_to_int(IdentifierRef name, std::string_view operation);

// Int, Float, DateTime and Duration enter a median; the rest fail.
std::optional<FailureRef> scalar_median_check(const ValueRef& value, std::string_view operation);
// The median of the middle values: one value (odd length) or the midpoint of two.
ValueOrFailure median_midpoint(ValueRef lower, std::optional<ValueRef> upper, std::string_view operation);

// An owned copy: the key of a value-domain bucket.
inline Value grouping_key_of_scalar(const ValueRef& value) { return value_ref_to_owned(value); }

}  // namespace rozodudo::query
