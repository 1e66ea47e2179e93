/*
 * Implements the arithmetic operators and rounding functions for values, and a smaller operator
 * set for identifiers. Each binary operator picks its rule from the kinds of both operands and
 * ends in an incompatible-operands error when no rule fits. The numeric, time and text helpers
 * report failure as an empty optional, which the operators turn into an error. Integer sums,
 * differences, products and powers wrap around instead of failing. The unary functions have no
 * error path: a kind they don't handle comes back unchanged.
 */
#include "core/quorvel/datatypes/arithmetic.hpp"

#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

namespace rozodudo {
namespace {

using K = ValueKind;
using Op = ArithmeticOperation;

// Moves both operands into the error, so they are moved-from afterwards. Callers return the result
// at once and read neither operand again.
Err<IncompatibleValueOperands> incompatible(Op operation, Value& left, Value& right) {
  return Err{IncompatibleValueOperands{operation, std::move(left), std::move(right)}};
}

Err<quorvel_error::InvalidTimestamp> invalid_timestamp() { return Err{quorvel_error::InvalidTimestamp{}}; }

bool is_number(K kind) { return kind == K::Int || kind == K::Float; }
bool both_ints(K a, K b) { return a == K::Int && b == K::Int; }
// Int with Float in either order, or two Floats: the Int becomes the nearest double.
bool float_pair(K a, K b) { return is_number(a) && is_number(b) && !both_ints(a, b); }
// Only for Int and Float: any other kind would reach `as_float`. Integers beyond 2^53 can lose
// their last digits, so 9007199254740993 becomes 9007199254740992.
double as_double(const Value& v) {
  return v.kind() == K::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// The low 32 bits of an integer operand, read as signed or unsigned.
int32_t low_i32(int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(i)); }
// For example, 2^32 + 3 reads as 3 and -1 as 4294967295, so `wrapping_pow` never sees a negative
// exponent.
uint32_t low_u32(int64_t i) { return static_cast<uint32_t>(i); }

// `sign` is 1 to move forward and -1 to move back. A result that cannot be represented is an
// invalid timestamp, not an operand error, because the kinds themselves do fit.
ValueResult shift_datetime(DateTime at, Duration by, int sign) {
  const auto moved = datetime_from_epoch_nanos(datetime_epoch_nanos(at) + sign * duration_total_nanos(by));
  if (!moved) return invalid_timestamp();
  return Value(*moved);
}

ValueResult add_datetimes(DateTime a, DateTime b) {
  const auto result = datetimes_added(a, b);
  if (!result) return invalid_timestamp();
  return Value(*result);
}

// An empty result becomes an operand error that carries both originals, which is why the callers
// pass `left` and `right` along even after reading the numbers out of them.
ValueResult duration_from(std::optional<Duration> result, Op operation, Value& left, Value& right) {
  if (!result) return incompatible(operation, left, right);
  return Value(*result);
}

ValueResult duration_from(__int128 nanos, Op operation, Value& left, Value& right) {
  return duration_from(duration_from_nanos(nanos), operation, left, right);
}

ValueResult scale_duration(Duration d, int64_t factor, Value& left, Value& right) {
  return duration_from(duration_scaled(d, factor), Op::Multiply, left, right);
}

ValueResult divide_duration(Duration d, int64_t divisor, Value& left, Value& right) {
  return duration_from(duration_divided(d, divisor), Op::Divide, left, right);
}

// `text` and `count` refer to the same objects as `left` and `right`, in whichever order the
// caller found them. The error uses the latter pair, so it keeps the operands in their written
// order.
ValueResult repeat(Value& text, Value& count, Value& left, Value& right) {
  // Must precede the unsigned cast, which would turn -1 into 2^64 - 1 copies. A count of zero is
  // allowed and gives an empty text.
  if (count.as_int() < 0) return incompatible(Op::Multiply, left, right);
  auto repeated = repeat_text(text.text(), static_cast<uint64_t>(count.as_int()));
  if (!repeated) return incompatible(Op::Multiply, left, right);
  return Value(std::move(*repeated));
}

}  // namespace

// Adds the two distances from the epoch in whole microseconds. Each side drops its finer digits
// before the sum: two times with 1,999 ns count 1 microsecond each and together give 2, not 3. A
// sum beyond 64 bits gives nothing.
std::optional<DateTime> datetimes_added(DateTime a, DateTime b) {
  auto micros = [](DateTime d) {
    return (int64_t{d.days} * kSecondsPerDay + d.seconds) * 1'000'000 + d.nanoseconds / 1'000;
  };
  int64_t sum;
  if (__builtin_add_overflow(micros(a), micros(b), &sum)) return std::nullopt;
  return datetime_from_epoch_nanos(__int128{sum} * 1'000);
}

std::optional<Duration> duration_scaled(Duration d, int64_t factor) {
  return duration_from_nanos(duration_total_nanos(d) * low_i32(factor));
}

std::optional<Duration> duration_divided(Duration d, int64_t divisor) {
  // The zero test has to follow the cut to 32 bits, since a nonzero divisor such as 2^32 becomes 0
  // here. The narrow divisor also keeps `carry * kNanosPerSecond` within 64 bits.
  const int64_t by = low_i32(divisor);
  if (by == 0) return std::nullopt;
  // Whole seconds first, then the carried seconds and the nanoseconds.
  __int128 quotient = __int128{d.seconds} / by;
  // The remainder of the seconds, smaller in size than the divisor. For 7 s divided by 2 the
  // quotient is 3 and the carry 1, which adds 500,000,000 ns.
  const int64_t carry = static_cast<int64_t>(d.seconds - quotient * by);
  int64_t nanos = d.nanoseconds / by + carry * kNanosPerSecond / by;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    quotient += 1;
  } else if (nanos < 0) {
    // Borrows one second so that the nanoseconds are not negative. 7 s divided by -2 gives
    // quotient -3 and -500,000,000 ns, which becomes -4 s plus 500,000,000 ns, still -3.5 s.
    nanos += kNanosPerSecond;
    quotient -= 1;
  }
  return duration_from_nanos(quotient * kNanosPerSecond + nanos);
}

// Goes through unsigned because signed overflow is undefined in C++, while unsigned wraps modulo
// 2^64. The largest int64 plus 1 gives the smallest. The two functions below rely on the same
// step.
int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapping_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Squares the base once per exponent bit and multiplies in the squares whose bit is set: exponent
// 5 is binary 101, so base^1 and base^4 are used. Exponent 0 gives 1 for every base.
int64_t wrapping_pow(int64_t base, uint32_t exponent) {
  uint64_t result = 1, square = static_cast<uint64_t>(base);
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result *= square;
    square *= square;
  }
  return static_cast<int64_t>(result);
}

std::optional<int64_t> checked_rem(int64_t a, int64_t b) {
  if (b == 0) return std::nullopt;
  // The remainder by -1 is 0 for every integer, but the smallest int64 % -1 overflows and can
  // trap, so it is never computed.
  if (b == -1) return 0;
  // The sign follows the dividend: -7 % 3 is -1. `std::fmod` in `value_rem` behaves the same way.
  return a % b;
}

double float_powi(double base, int32_t exponent) {
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int32, whose
  // positive counterpart does not fit in an int32.
  uint32_t remaining = exponent < 0 ? 0u - static_cast<uint32_t>(exponent) : static_cast<uint32_t>(exponent);
  double result = (remaining & 1) ? base : 1.0;
  while (remaining > 1) {
    remaining >>= 1;
    base *= base;
    if (remaining & 1) result *= base;
  }
  // A negative exponent is computed as its positive power and inverted at the end, so 2.0 to the
  // -2 is 1 / 4.0.
  return exponent < 0 ? 1.0 / result : result;
}

std::optional<std::string> repeat_text(std::string_view text, uint64_t count) {
  std::string out;
  if (count == 0 || text.empty()) return out;
  size_t total;
  // Refuses a length that overflows or exceeds what a string can hold, before `reserve` would
  // throw for it.
  if (__builtin_mul_overflow(text.size(), count, &total) || total > out.max_size()) return std::nullopt;
  out.reserve(total);
  out.append(text);
  // Doubles the text while whole doublings fit, and the append after the loop fills the rest. With
  // count 5 the copies go 1, 2, 4, and the last append adds one more.
  for (uint64_t m = count; m > 1; m /= 2) out.append(out.data(), out.size());
  out.append(out.data(), total - out.size());
  return out;
}

ValueResult value_add(Value left, Value right) {
  const K a = left.kind(), b = right.kind();
  if (both_ints(a, b)) return Value(wrapping_add(left.as_int(), right.as_int()));
  if (float_pair(a, b)) return Value(as_double(left) + as_double(right));
  if (a == K::String && b == K::String) {
    left.as_string().append(right.text());  // grows the left buffer in place
    return left;
  }
  if (a == K::DateTime && b == K::DateTime) return add_datetimes(left.as_datetime(), right.as_datetime());
  // Only this order is accepted: a Duration plus a DateTime falls through to the error.
  if (a == K::DateTime && b == K::Duration) return shift_datetime(left.as_datetime(), right.as_duration(), 1);
  if (a == K::Duration && b == K::Duration) {
    return duration_from(duration_total_nanos(left.as_duration()) + duration_total_nanos(right.as_duration()),
                         Op::Add, left, right);
  }
  return incompatible(Op::Add, left, right);
}

ValueResult value_sub(Value left, Value right) {
  const K a = left.kind(), b = right.kind();
  if (both_ints(a, b)) return Value(wrapping_sub(left.as_int(), right.as_int()));
  if (float_pair(a, b)) return Value(as_double(left) - as_double(right));
  if (a == K::DateTime && b == K::DateTime) {
    // The difference of two times is a Duration, taken from nanosecond totals without the
    // microsecond cut that `datetimes_added` makes.
    return duration_from(datetime_epoch_nanos(left.as_datetime()) - datetime_epoch_nanos(right.as_datetime()),
                         Op::Subtract, left, right);
  }
  if (a == K::DateTime && b == K::Duration) return shift_datetime(left.as_datetime(), right.as_duration(), -1);
  if (a == K::Duration && b == K::Duration) {
    return duration_from(duration_total_nanos(left.as_duration()) - duration_total_nanos(right.as_duration()),
                         Op::Subtract, left, right);
  }
  return incompatible(Op::Subtract, left, right);
}

ValueResult value_mul(Value left, Value right) {
  const K a = left.kind(), b = right.kind();
  if (both_ints(a, b)) return Value(wrapping_mul(left.as_int(), right.as_int()));
  if (float_pair(a, b)) return Value(as_double(left) * as_double(right));
  if (a == K::String && b == K::Int) return repeat(left, right, left, right);
  if (a == K::Int && b == K::String) return repeat(right, left, left, right);
  if (a == K::Duration && b == K::Int) return scale_duration(left.as_duration(), right.as_int(), left, right);
  if (a == K::Int && b == K::Duration) return scale_duration(right.as_duration(), left.as_int(), left, right);
  return incompatible(Op::Multiply, left, right);
}

ValueResult value_div(Value left, Value right) {
  const K a = left.kind(), b = right.kind();
  // Two Ints are divided as doubles too, so 7 / 2 is 3.5 and the result is always a Float.
  if (is_number(a) && is_number(b)) return Value(as_double(left) / as_double(right));
  if (a == K::Duration && b == K::Int) return divide_duration(left.as_duration(), right.as_int(), left, right);
  return incompatible(Op::Divide, left, right);
}

ValueResult value_pow(Value left, Value right) {
  const K a = left.kind(), b = right.kind();
  if (both_ints(a, b)) return Value(wrapping_pow(left.as_int(), low_u32(right.as_int())));
  // Has to stay ahead of the `float_pair` test, which also matches a Float base with an Int
  // exponent and would send it to `std::pow`.
  if (a == K::Float && b == K::Int) return Value(float_powi(left.as_float(), low_i32(right.as_int())));
  if (float_pair(a, b)) return Value(std::pow(as_double(left), as_double(right)));
  return incompatible(Op::Power, left, right);
}

ValueResult value_rem(Value left, Value right) {
  const K a = left.kind(), b = right.kind();
  if (both_ints(a, b)) {
    // A zero divisor is refused by the query engine before; here it must not trap.
    if (auto rem = checked_rem(left.as_int(), right.as_int())) return Value(*rem);
    return incompatible(Op::Modulo, left, right);
  }
  if (float_pair(a, b)) return Value(std::fmod(as_double(left), as_double(right)));
  return incompatible(Op::Modulo, left, right);
}

Value value_abs(Value value) {
  switch (value.kind()) {
    case K::Int: {
      const int64_t i = value.as_int();
      // The smallest int64 has no positive counterpart and wraps back to itself.
      return Value(i < 0 ? wrapping_sub(0, i) : i);
    }
    case K::Float:
      // Clears just the sign bit, so -0.0 becomes 0.0 and a NaN stays a NaN.
      return Value(std::bit_cast<double>(std::bit_cast<uint64_t>(value.as_float()) & ~(uint64_t{1} << 63)));
    default: return value;
  }
}

Value value_round(Value value) {
  // Halves round away from zero: 2.5 gives 3.0 and -2.5 gives -3.0.
  return value.kind() == K::Float ? Value(std::round(value.as_float())) : value;
}
Value value_ceil(Value value) { return value.kind() == K::Float ? Value(std::ceil(value.as_float())) : value; }
Value value_floor(Value value) {
  return value.kind() == K::Float ? Value(std::floor(value.as_float())) : value;
}
// An Int becomes a Float here, 9 giving 3.0, and a negative number gives NaN instead of an error.
Value value_sqrt(Value value) {
  return is_number(value.kind()) ? Value(std::sqrt(as_double(value))) : value;
}

namespace {

// Applies `int_op` when both identifiers are integers. Mixed or text operands and an empty result
// share one error, which takes over both operands.
template <class IntOp>
IdentifierResult identifier_op(Op operation, Identifier& left, Identifier& right, IntOp int_op) {
  if (left.is_int() && right.is_int()) {
    if (std::optional<int64_t> result = int_op(left.as_int(), right.as_int())) return Identifier(*result);
  }
  return Err{IncompatibleIdentifierOperands{operation, std::move(left), std::move(right)}};
}

}  // namespace

// Two texts are joined; the other identifier operators reject text, so there is no repetition as
// in `value_mul`.
IdentifierResult identifier_add(Identifier left, Identifier right) {
  if (left.is_string() && right.is_string()) {
    left.as_string().append(right.as_string());
    return left;
  }
  return identifier_op(Op::Add, left, right,
                       [](int64_t a, int64_t b) { return std::optional(wrapping_add(a, b)); });
}

IdentifierResult identifier_subtract(Identifier left, Identifier right) {
  return identifier_op(Op::Subtract, left, right,
                       [](int64_t a, int64_t b) { return std::optional(wrapping_sub(a, b)); });
}

IdentifierResult identifier_multiply(Identifier left, Identifier right) {
  return identifier_op(Op::Multiply, left, right,
                       [](int64_t a, int64_t b) { return std::optional(wrapping_mul(a, b)); });
}

IdentifierResult identifier_power(Identifier left, Identifier right) {
  return identifier_op(Op::Power, left, right,
                       [](int64_t a, int64_t b) { return std::optional(wrapping_pow(a, low_u32(b))); });
}

IdentifierResult identifier_modulo(Identifier left, Identifier right) {
  // `checked_rem` is the one operation passed here that can come back empty, which makes a zero
  // divisor an operand error.
  return identifier_op(Op::Modulo, left, right, checked_rem);
}

}  // namespace rozodudo
