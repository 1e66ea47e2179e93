/*
 * Evaluates arithmetic, unary maths, clipping, integer casts and median midpoints on single values
 * or identifiers, giving either a result or a failure that carries the operation's name. The value
 * kernels branch on the operand kinds: two integers go through the inline cores, while other pairs
 * are made owned and handed to the record arithmetic, whose errors are wrapped here. Zero divisors
 * and oversized text repetitions are caught before that hand-over. For a median,
 * scalar_median_check tells whether a value may enter and median_midpoint then combines the middle
 * ones. No state is kept between calls.
 */
#include "query/capabilities/scalar_cores.hpp"

#include <limits>

#include "core/quorvel/datatypes/arithmetic.hpp"
#include "query/capabilities/text.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {
namespace {

using K = ValueKind;

bool is_number(K kind) { return kind == K::Int || kind == K::Float; }
// Only for Int and Float, as any other kind would fall through to as_float. Integers past 2^53 may
// round: 9007199254740993 becomes 9007199254740992.
double as_double(const ValueRef& v) { return v.kind() == K::Int ? static_cast<double>(v.as_int()) : v.as_float(); }

ValueOrFailure from_record(ValueResult result, std::string_view operation) {
  if (result.ok()) return std::move(result).value();
  return Err{new_quorvel_error_failure(operation, std::move(result).error())};
}

ValueOrFailure non_numeric(ValueRef value, std::string_view operation) {
  return Err{new_failure<NonNumericValueOf<ValueForm>>(operation, value_ref_to_owned(std::move(value)))};
}

// Works on bit 63, the IEEE 754 sign, so zeros and NaN need no case of their own. Toggling turns
// 0.0 into -0.0, where 0 - x would give 0.0.
double flip_sign(double d, bool clear) {
  const std::uint64_t sign = std::uint64_t{1} << 63;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  return std::bit_cast<double>(clear ? bits & ~sign : bits ^ sign);
}

// Exact negation in normal form: nanoseconds stay within 0..999,999,999.
Duration negate_duration(Duration d) {
  // Nanoseconds count upwards from the seconds, so a non-zero part borrows one second: {1,
  // 250'000'000} becomes {-2, 750'000'000}, that is -2 + 0.75.
  if (d.nanoseconds != 0) return Duration{-d.seconds - 1, 1'000'000'000 - d.nanoseconds};
  return Duration{-d.seconds, 0};
}

int sign_of(std::int64_t i) { return (i > 0) - (i < 0); }

// Shared by clip_scalar and scalar_median_check, so a kind added here enters both. median_midpoint
// would then need a branch for it, or a pair of that kind ends as incomparable.
bool clippable(K kind) { return kind == K::Int || kind == K::Float || kind == K::DateTime || kind == K::Duration; }

}  // namespace

std::optional<std::uint64_t> repetition_bytes(const ValueRef& left, const ValueRef& right) {
  const bool text_first = left.kind() == K::String && right.kind() == K::Int;
  if (!text_first && !(left.kind() == K::Int && right.kind() == K::String)) return std::nullopt;
  const std::int64_t count = text_first ? right.as_int() : left.as_int();
  // A negative count is left to value_mul; the caller's size check is skipped for it.
  if (count < 0) return std::nullopt;
  std::uint64_t bytes;
  // Saturates because a wrapped product could pass the caller's limit: 8 bytes repeated 2^61 times
  // is 2^64, which wraps to 0.
  if (__builtin_mul_overflow((text_first ? left : right).text().size(), static_cast<std::uint64_t>(count), &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

ValueOrFailure scalar_binary_kernel(BinaryOp op, ValueRef left, ValueRef right, std::string_view operation) {
  // Zero divisors are tested before both the integer and the record path, as int_rem relies on it.
  // An Int 0 also stops a Duration here, but a Float 0 does not: that pair goes on to value_div.
  if (op == BinaryOp::Divide && divides_by_zero(left, right))
    return Err{new_failure<DivisionByZeroCause>(operation, value_ref_to_owned(std::move(left)))};
  if (op == BinaryOp::Modulo && modulo_by_zero(left, right)) return Err{new_failure<ModuloByZeroCause>(operation)};
  // All six operators return from this switch, so two integers never reach the code below.
  // Overflow wraps, and Divide yields a Float: 7 / 2 is 3.5.
  if (left.kind() == K::Int && right.kind() == K::Int) {
    const std::int64_t a = left.as_int(), b = right.as_int();
    switch (op) {
      case BinaryOp::Add:
        return Value(int_add(a, b));
      case BinaryOp::Subtract:
        return Value(int_sub(a, b));
      case BinaryOp::Multiply:
        return Value(int_mul(a, b));
      case BinaryOp::Divide:
        return Value(int_div(a, b));
      case BinaryOp::Modulo:
        return Value(int_rem(a, b));
      case BinaryOp::Power:
        return Value(int_pow(a, b));
    }
  }
  // The size is settled before value_mul is called: "ab" times 2^31 needs 2^32 bytes, one more
  // than kMaxProducedText, and fails here.
  if (op == BinaryOp::Multiply) {
    if (const auto bytes = repetition_bytes(left, right); bytes && *bytes > kMaxProducedText)
      return Err{new_failure<ExternalCause>(operation, std::string(kCapacityOverflow))};
  }
  // The references are consumed here, so nothing below may read left or right.
  Value a = value_ref_to_owned(std::move(left));
  Value b = value_ref_to_owned(std::move(right));
  switch (op) {
    case BinaryOp::Add:
      return from_record(value_add(std::move(a), std::move(b)), operation);
    case BinaryOp::Subtract:
      return from_record(value_sub(std::move(a), std::move(b)), operation);
    case BinaryOp::Multiply:
      return from_record(value_mul(std::move(a), std::move(b)), operation);
    case BinaryOp::Divide:
      return from_record(value_div(std::move(a), std::move(b)), operation);
    case BinaryOp::Modulo:
      return from_record(value_rem(std::move(a), std::move(b)), operation);
    case BinaryOp::Power:
      return from_record(value_pow(std::move(a), std::move(b)), operation);
  }
  // Not reached for the six operators; it only gives the function a return on the remaining path.
  return Value();
}

IdentifierOrFailure identifier_binary_kernel(BinaryOp op, IdentifierRef left, IdentifierRef right,
                                             std::string_view operation) {
  Identifier a = key_into_owned(std::move(left));
  Identifier b = key_into_owned(std::move(right));
  // Only a pair of integers is caught. A text on either side goes on to identifier_modulo, whose
  // error is wrapped below.
  if (op == BinaryOp::Modulo && a.is_int() && b.is_int() && b.as_int() == 0)
    return Err{new_failure<ModuloByZeroCause>(operation)};
  IdentifierResult result = [&] {
    switch (op) {
      case BinaryOp::Add:
        return identifier_add(std::move(a), std::move(b));
      case BinaryOp::Subtract:
        return identifier_subtract(std::move(a), std::move(b));
      case BinaryOp::Multiply:
        return identifier_multiply(std::move(a), std::move(b));
      case BinaryOp::Power:
        return identifier_power(std::move(a), std::move(b));
      // Covers Modulo. Divide would land here as well and come out as a remainder, so a caller
      // must not pass it.
      default:
        return identifier_modulo(std::move(a), std::move(b));
    }
  }();
  if (result.ok()) return std::move(result).value();
  return Err{new_quorvel_error_failure(operation, std::move(result).error())};
}

ValueOrFailure scalar_unary_kernel(UnaryOp op, ValueRef value, std::string_view operation) {
  const K kind = value.kind();
  if (kind == K::Duration) {
    const Duration d = value.as_duration();
    switch (op) {
      case UnaryOp::Absolute:
        // The seconds alone carry the sign, since nanoseconds only add: -0.5 s is {-1,
        // 500'000'000} and becomes {0, 500'000'000}.
        return Value(d.seconds < 0 ? negate_duration(d) : d);
      case UnaryOp::Negate:
        return Value(negate_duration(d));
      case UnaryOp::Sign:
        // With seconds at 0 the duration is zero or positive, and the nanoseconds tell which: {0,
        // 5} gives 1.
        return Value(std::int64_t{d.seconds != 0 ? sign_of(d.seconds) : sign_of(d.nanoseconds)});
      default:
        return non_numeric(std::move(value), operation);
    }
  }
  // From here on only Int and Float remain, which as_double relies on.
  if (!is_number(kind)) return non_numeric(std::move(value), operation);
  if (kind == K::Int) {
    const std::int64_t i = value.as_int();
    switch (op) {
      case UnaryOp::Absolute:
        // int_sub wraps, so the smallest integer, which has no positive counterpart, stays itself
        // under Absolute and Negate.
        return Value(i < 0 ? int_sub(0, i) : i);
      case UnaryOp::Negate:
        return Value(int_sub(0, i));
      case UnaryOp::Sign:
        return Value(std::int64_t{sign_of(i)});
      // Whole already, and returned as Int because a detour through a double could lose digits
      // past 2^53.
      case UnaryOp::Ceil:
      case UnaryOp::Floor:
      case UnaryOp::Round:
        return Value(i);
      // The roots, the exponential and the logarithm continue below as floats, so they give a
      // Float for an Int too.
      default:
        break;
    }
  }
  const double x = as_double(value);
  switch (op) {
    case UnaryOp::Absolute:
      return Value(flip_sign(x, true));
    case UnaryOp::Negate:
      return Value(flip_sign(x, false));
    case UnaryOp::Sign:
      // NaN compares false with everything, so without this test it would reach the last arm and
      // give -1.0.
      if (std::isnan(x)) return Value(x);
      return Value(x == 0.0 ? 0.0 : (x > 0.0 ? 1.0 : -1.0));
    case UnaryOp::Ceil:
      return Value(std::ceil(x));
    case UnaryOp::Floor:
      return Value(std::floor(x));
    case UnaryOp::Round:
      // Halves go away from zero: 2.5 gives 3.0 and -2.5 gives -3.0.
      return Value(std::round(x));
    case UnaryOp::Exponential:
      return Value(std::exp(x));
    case UnaryOp::CubeRoot:
      return Value(std::cbrt(x));
    case UnaryOp::SquareRoot:
      // -0.0 and NaN are not below 0.0, so both pass and std::sqrt returns them unchanged.
      if (x < 0.0) return Err{new_failure<NegativeSquareRootCause>(operation, value_ref_to_owned(std::move(value)))};
      return Value(std::sqrt(x));
    case UnaryOp::Logarithm:
      // Zero fails here, unlike for the square root, as its logarithm would be minus infinity. NaN
      // passes and stays NaN.
      if (x <= 0.0)
        return Err{new_failure<NonPositiveLogarithmCause>(operation, value_ref_to_owned(std::move(value)))};
      return Value(std::log(x));
  }
  return Value(x);
}

ValueOrFailure clip_scalar(ValueRef value, ValueRef lower, ValueRef upper, std::string_view operation) {
  Value v = value_ref_to_owned(std::move(value));
  Value lo = value_ref_to_owned(std::move(lower));
  Value hi = value_ref_to_owned(std::move(upper));
  // The first unfit operand, in the order value, lower, upper, is moved into the failure.
  for (Value* operand : {&v, &lo, &hi})
    if (!clippable(operand->kind()))
      return Err{new_failure<NonNumericValueOf<ValueForm>>(operation, std::move(*operand))};
  // Moves both operands out, so each use has to leave the function at once.
  auto incomparable = [&](Value& a, Value& b) {
    return Err{new_failure<IncomparableValuesOf<ValueForm>>(operation, std::move(a), std::move(b))};
  };
  const PartialOrder bounds = value_partial_cmp(lo, hi);
  if (bounds == PartialOrder::Incomparable) return incomparable(lo, hi);
  // Only a strictly greater lower bound fails; equal bounds pass.
  if (bounds == PartialOrder::Greater)
    return Err{new_failure<InvalidClipBoundsOf<ValueForm>>(operation, std::move(lo), std::move(hi))};
  const PartialOrder below = value_partial_cmp(v, lo);
  // The bound comes back with its own kind, not converted to the kind of the value.
  if (below == PartialOrder::Less) return lo;
  if (below == PartialOrder::Incomparable) return incomparable(v, lo);
  const PartialOrder above = value_partial_cmp(v, hi);
  if (above == PartialOrder::Greater) return hi;
  if (above == PartialOrder::Incomparable) return incomparable(v, hi);
  return v;
}

IdentifierOrFailure clip_identifier(IdentifierRef value, IdentifierRef lower, IdentifierRef upper,
                                    std::string_view operation, bool node_index) {
  // Text operands leave here, so the as_int calls below read integers only. An operand is moved
  // only when the function is about to return.
  for (IdentifierRef* operand : {&value, &lower, &upper}) {
    if (operand->is_int()) continue;
    Identifier owned = key_into_owned(std::move(*operand));
    if (node_index) return Err{new_failure<NonNumericValueOf<NodeIndexForm>>(operation, std::move(owned))};
    return Err{new_failure<NonNumericValueOf<AttributeNameForm>>(operation, std::move(owned))};
  }
  const std::int64_t v = value.as_int(), lo = lower.as_int(), hi = upper.as_int();
  // Bounds 3..1 fail whatever the value is, while 3..3 is allowed.
  if (hi < lo) {
    if (node_index)
      return Err{new_failure<InvalidClipBoundsOf<NodeIndexForm>>(operation, Identifier(lo), Identifier(hi))};
    return Err{new_failure<InvalidClipBoundsOf<AttributeNameForm>>(operation, Identifier(lo), Identifier(hi))};
  }
  return Identifier(v < lo ? lo : v > hi ? hi : v);
}

IdentifierOrFailure attribute_cast_to_int(IdentifierRef name, std::string_view operation) {
  if (name.is_int()) return Identifier(name.as_int());
  std::string_view text = name.text();
  // A single sign is stripped. "+-5" then fails on the '-', and a lone "-" fails because no digit
  // is left.
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  // At least one digit and nothing else; the magnitude read as unsigned so the
  // smallest integer parses too.
  std::uint64_t magnitude = 0;
  bool digits = !text.empty();
  // The character test must come first, before the digit is used; then times 10, then plus the
  // digit, where either overflow ends the loop. "42" takes magnitude through 0, 4 and 42.
  for (char c : text) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude)) {
      digits = false;
      break;
    }
  }
  // The negative side reaches one further: "-9223372036854775808" has magnitude 2^63 and fits, the
  // same digits without the sign do not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  // The negation is done unsigned, where 0 - 2^63 wraps to 2^63 and casts to the smallest integer;
  // a signed negation would overflow.
  if (digits && magnitude <= limit)
    return Identifier(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
  return Err{new_failure<InvalidCastOf<AttributeNameForm>>(operation, key_into_owned(std::move(name)),
                                                           DataType(DataTypeKind::Int))};
}

// nullopt means the value may enter. An owned value is made only for the failure.
std::optional<FailureRef> scalar_median_check(const ValueRef& value, std::string_view operation) {
  if (clippable(value.kind())) return std::nullopt;
  return new_failure<InvalidMedianValueCause>(operation, value_ref_to_owned(value));
}

ValueOrFailure median_midpoint(ValueRef lower, std::optional<ValueRef> upper, std::string_view operation) {
  // An odd length has one middle value. An Int is widened so that integer medians are Float either
  // way: 3 alone gives 3.0, as 3 and 4 give 3.5.
  if (!upper) {
    if (lower.kind() == K::Int) return Value(static_cast<double>(lower.as_int()));
    return value_ref_to_owned(std::move(lower));
  }
  const K a = lower.kind(), b = upper->kind();
  if (is_number(a) && is_number(b)) {
    const double x = as_double(lower), y = as_double(*upper);
    constexpr double kHalfMax = 8.988465674311579e307;
    // Up to half the largest double the sum cannot overflow. Beyond it each side is halved first,
    // so 1.5e308 and 1.7e308 give 1.6e308 instead of infinity. Halving first throughout would cost
    // the tiniest values their last bit.
    if (std::fabs(x) <= kHalfMax && std::fabs(y) <= kHalfMax) return Value((x + y) * 0.5);
    return Value(x * 0.5 + y * 0.5);
  }
  if (a == K::DateTime && b == K::DateTime) {
    // 128 bits, because 64 bits of nanoseconds reach only about 292 years either side of the
    // epoch.
    const __int128 from = datetime_epoch_nanos(lower.as_datetime());
    const __int128 diff = datetime_epoch_nanos(upper->as_datetime()) - from;
    // Rounds towards the earlier instant, where plain division would truncate: 3 gives 1, and -3
    // gives -((3 + 1) / 2) = -2.
    const __int128 half = diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
    if (auto mid = datetime_from_epoch_nanos(from + half)) return Value(*mid);
  } else if (a == K::Duration && b == K::Duration) {
    // Here sum / 2 truncates towards zero: a sum of -3 ns gives -1 ns.
    const __int128 sum = duration_total_nanos(lower.as_duration()) + duration_total_nanos(upper->as_duration());
    if (auto mid = duration_from_nanos(sum / 2)) return Value(*mid);
  }
  // Reached by mixed pairs, such as a DateTime with a Duration, and by midpoints that could not be
  // built. Both operands have only been read so far, so they can still be moved into the failure.
  return Err{new_failure<IncomparableValuesOf<ValueForm>>(operation, value_ref_to_owned(std::move(lower)),
                                                          value_ref_to_owned(std::move(*upper)))};
}

}  // namespace rozodudo::query
