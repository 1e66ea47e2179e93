/*
 * Converts a value to a requested kind, or returns a failure that carries the original value, the
 * target and the operation name. cast_value picks a converter by target, and each converter then
 * switches on the kind it was given; text goes through strict parsers that must use up the whole
 * input. cast_value_kernel applies the same casts to dynamic values and keeps their role, so an
 * index stays an index. Durations made from text or float milliseconds meet in
 * duration_from_parts, which checks the range and normalises the sign.
 */
#include "query/capabilities/casts.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/arrow/data_type.hpp"
#include "core/fault.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {
namespace {

using K = ValueKind;

ValueOrFailure refuse(Value value, ValueKind target, std::string_view operation) {
  // The cast from ValueKind to DataTypeKind goes by number, so the two enumerations must agree on
  // the kinds used as targets. The value is moved into the failure, so the caller cannot use it
  // afterwards.
  return Err{new_failure<InvalidCastOf<ValueForm>>(operation, std::move(value),
                                                   DataType(static_cast<DataTypeKind>(target)))};
}

// A decimal integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> parse_int(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  // A digit must follow the single optional sign, which refuses empty text, "-", "+-5" and " 7".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are refused.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow. For "-5", 0 - 5 wraps to 2^64 - 5,
  // which converts to -5, and a magnitude of 2^63 becomes the smallest Int.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The power of ten of the leading digit of decimal float text that does not
// stand for zero, saturated far beyond the Float range.
std::int64_t decimal_exponent(std::string_view text) {
  // The cap keeps a very long exponent from overflowing: 2^40 times ten plus a digit still fits
  // easily in 64 bits.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::size_t at = 0;
  // Traced for "0.05e3": the zero after the point gives -1, the 5 gives -2, and the exponent 3
  // brings the result to 1, as 50 has its leading digit at ten to the first. In "250" the two
  // digits after the 2 raise it to 2.
  std::int64_t leading = 0;  // the leading digit's power before the exponent
  bool seen = false, point = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    const char c = text[at];
    if (c == '.') {
      point = true;
    } else if (!seen && c == '0') {
      if (point) --leading;
    } else if (!seen) {
      seen = true;
      if (point) --leading;
    } else if (!point) {
      ++leading;
    }
  }
  std::int64_t exponent = 0;
  if (at < text.size()) {
    // Steps over the `e` and looks for a minus in one go; the sign itself is skipped on the next
    // line.
    const bool negative = ++at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    for (; at < text.size(); ++at) exponent = std::min(exponent * 10 + (text[at] - '0'), kFar);
    if (negative) exponent = -exponent;
  }
  return leading + exponent;
}

// A decimal float or the words for infinity and not-a-number, in any case.
std::optional<double> parse_float(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  // from_chars reads a minus of its own, so without this test "--1" would come out as 1.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Shuts out not-a-number with a bracketed payload, which from_chars would take, and hexadecimal
  // notation.
  for (char c : text)
    if (c == '(' || c == 'x' || c == 'X') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range is not a refusal: the text was well formed, so "1e400" goes on to become infinity
  // and "1e-400" zero. from_chars leaves `value` untouched in that case, which is why it is set by
  // hand.
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  // Beyond the range the nearest Float is zero or infinity, by the side it lies on.
  if (ec == std::errc::result_out_of_range)
    value = decimal_exponent(text) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  // The sign is applied last, so it also reaches zero and infinity: "-0" gives negative zero and
  // "-1e400" negative infinity.
  return negative ? -value : value;
}

// A cursor over the text. `separator` uses up blanks even when it then fails, while `digits` skips
// none, so a blank in front of a number makes the parse fail.
struct Reader {
  std::string_view text;
  std::size_t at = 0;
  void blanks() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool separator(char c) {
    blanks();
    if (at == text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // Stops after `max` digits and leaves the rest unread. With a limit of nine the number fits
  // easily; with a huge limit `out` may wrap, so such a result must be ignored.
  bool digits(std::size_t min, std::size_t max, std::uint64_t& out, std::size_t* count = nullptr) {
    std::size_t n = 0;
    out = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && n < max) out = out * 10 + (text[at++] - '0'), ++n;
    if (count) *count = n;
    return n >= min;
  }
};

// Year-month-dayThour:minute:second with an optional fraction; blanks allowed
// before each separator and at the end.
std::optional<DateTime> parse_datetime(std::string_view text) {
  Reader in{text};
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) ++in.at;
  std::uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  // The chain stops at the first part that does not match. Single digits are enough, so
  // "2024-1-5T3:4:5" passes, and "2024 -01" may have its blank while "2024- 01" may not.
  if (!in.digits(1, 9, year) || !in.separator('-') || !in.digits(1, 2, month) || !in.separator('-') ||
      !in.digits(1, 2, day) || !in.separator('T') || !in.digits(1, 2, hour) || !in.separator(':') ||
      !in.digits(1, 2, minute) || !in.separator(':') || !in.digits(1, 2, second))
    return std::nullopt;
  const std::size_t before = in.at;
  if (in.separator('.')) {
    std::size_t count = 0;
    if (!in.digits(1, 9, fraction, &count)) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" is read as 25 with a count of 2, and seven more
    // factors of ten give 250,000,000.
    for (; count < 9; ++count) fraction *= 10;
    std::uint64_t rest = 0;
    in.digits(0, ~std::size_t{0} >> 1, rest);  // digits beyond nanoseconds are cut
  } else {
    in.at = before;
  }
  in.blanks();
  if (in.at != text.size()) return std::nullopt;
  const std::int64_t signed_year = negative ? -static_cast<std::int64_t>(year) : static_cast<std::int64_t>(year);
  // Only the number of digits was checked above, so a month of 99 gets this far and is left to
  // datetime_from_civil to judge.
  return datetime_from_civil(signed_year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                             static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second),
                             static_cast<std::uint32_t>(fraction));
}

// "P0D", or an optional "-", "PT", whole seconds, an optional fraction of one
// to nine digits, "S": the text a cast to String writes.
std::optional<Duration> parse_duration(std::string_view text) {
  if (text == "P0D") return Duration{};
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Four characters is the shortest form, as in "PT5S".
  if (text.size() < 4 || text.substr(0, 2) != "PT" || text.back() != 'S') return std::nullopt;
  // Cuts the two leading letters and the final one: "PT90S" has five characters, so two are kept,
  // "90".
  text = text.substr(2, text.size() - 3);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (whole.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  // The digits are checked first, so from_chars can only fail on overflow and its end pointer
  // needs no test.
  for (char c : whole)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc()) return std::nullopt;
  std::uint32_t nanos = 0;
  if (point != std::string_view::npos) {
    const std::string_view digits = text.substr(point + 1);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    // Missing digits count as zeros, so a fraction of "5" becomes 500,000,000 nanoseconds.
    for (std::size_t i = 0; i < 9; ++i) {
      const char c = i < digits.size() ? digits[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return duration_from_parts(seconds, nanos, negative);
}

// Milliseconds with the sub-millisecond part as a fraction: the exact count
// rounded once to the nearest double (ties to even). Adding a whole part and a
// fraction in doubles would round twice and cancel for negative values.
double millis_of(__int128 nanos) {
  // Integers below 2^53 in size are exact as doubles; 1,500,000 nanoseconds, for instance, gives
  // 1.5 with a single rounding.
  constexpr __int128 kExact = __int128{1} << 53;
  constexpr unsigned kPerMilli = 1'000'000;
  // A count that is exact as a double leaves one rounding: the division.
  if (nanos > -kExact && nanos < kExact) return static_cast<double>(static_cast<std::int64_t>(nanos)) / kPerMilli;
  const bool negative = nanos < 0;
  // The magnitude is taken in unsigned arithmetic, where even the most negative count has a
  // counterpart.
  unsigned __int128 n = negative ? 0 - static_cast<unsigned __int128>(nanos) : static_cast<unsigned __int128>(nanos);
  // Scale so the quotient has at least 55 bits, with a sticky bit for any rest.
  const auto width = [](unsigned __int128 x) {
    const auto high = static_cast<std::uint64_t>(x >> 64);
    return high ? 128 - std::countl_zero(high) : 64 - std::countl_zero(static_cast<std::uint64_t>(x));
  };
  // With at least 75 bits, n is 2^74 or more, and a million is below 2^20, so the quotient exceeds
  // 2^54 and has 55 bits or more. A count of 2^53 has 54 bits and is shifted by 21.
  const int shift = std::max(0, 75 - width(n));
  n <<= shift;
  const unsigned __int128 quotient = n / kPerMilli;
  const bool sticky = n % kPerMilli != 0;
  // At least 2, given those 55 bits, so `drop - 1` below is a valid shift.
  const int drop = width(quotient) - 53;
  const unsigned __int128 below = quotient & ((static_cast<unsigned __int128>(1) << drop) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  auto kept = static_cast<std::uint64_t>(quotient >> drop);
  // Above half rounds up. At exactly half, a remainder from the division means the true value lies
  // higher, and without one the odd `kept` moves to its even neighbour.
  if (below > half || (below == half && (sticky || (kept & 1)))) ++kept;
  // Undoes both scalings: the shift multiplied by 2^shift, and the dropped bits divided by 2^drop.
  // `kept` has at most 53 bits, or equals 2^53 after rounding up, so it converts exactly.
  const double magnitude = std::ldexp(static_cast<double>(kept), drop - shift);
  return negative ? -magnitude : magnitude;
}

std::optional<DateTime> datetime_from_millis(double milliseconds) {
  const auto offset = duration_from_milliseconds(milliseconds);
  if (!offset) return std::nullopt;
  return datetime_from_epoch_nanos(duration_total_nanos(*offset));
}

// `value` comes by reference and is moved only on refusal, when the conversion that read it is
// already finished.
template <class T>
ValueOrFailure or_refuse(std::optional<T> converted, Value& value, ValueKind target, std::string_view operation) {
  if (converted) return Value(*converted);
  return refuse(std::move(value), target, operation);
}

// Takes no operation name because no kind is refused here, Null included.
ValueOrFailure to_string(Value value) {
  switch (value.kind()) {
    case K::String:
      return value;
    case K::DateTime:
      // The 'T' matters: parse_datetime insists on it, so the text can be cast back.
      return Value(std::string(datetime_text(value.as_datetime(), 'T').view()));
    default: {
      std::string text;
      value_display(value, text);
      return Value(std::move(text));
    }
  }
}

ValueOrFailure to_int(Value value, std::string_view operation) {
  switch (value.kind()) {
    case K::String:
      return or_refuse(parse_int(value.as_string()), value, K::Int, operation);
    case K::Int:
      return value;
    case K::Float: {
      const double x = value.as_float();
      // The range test must come first, as converting a double outside the Int range is undefined.
      // A value that does not fit leaves the switch and is refused below.
      if (float_fits_int(x)) return Value(static_cast<std::int64_t>(x));
      break;
    }
    case K::Bool:
      return Value(std::int64_t{value.as_bool()});
    case K::DateTime:
      return Value(datetime_to_millis(value.as_datetime()));
    case K::Duration:
      return Value(duration_to_millis(value.as_duration()));
    case K::Null:
      break;
  }
  return refuse(std::move(value), K::Int, operation);
}

ValueOrFailure to_float(Value value, std::string_view operation) {
  switch (value.kind()) {
    case K::String:
      return or_refuse(parse_float(value.as_string()), value, K::Float, operation);
    case K::Int:
      // Beyond 2^53 an Int may round to a neighbouring double: 9007199254740993 becomes
      // 9007199254740992.
      return Value(static_cast<double>(value.as_int()));
    case K::Float:
      return value;
    case K::Bool:
      return Value(value.as_bool() ? 1.0 : 0.0);
    case K::DateTime:
      // Unlike the cast to Int, this keeps the part below a millisecond as a fraction.
      return Value(millis_of(datetime_epoch_nanos(value.as_datetime())));
    case K::Duration:
      return Value(millis_of(duration_total_nanos(value.as_duration())));
    case K::Null:
      break;
  }
  return refuse(std::move(value), K::Float, operation);
}

ValueOrFailure to_bool(Value value, std::string_view operation) {
  switch (value.kind()) {
    case K::String:
      // Just these two spellings count; "True" and "1" are refused.
      if (value.as_string() == "true") return Value(true);
      if (value.as_string() == "false") return Value(false);
      break;
    case K::Int:
      return Value(value.as_int() != 0);
    case K::Float:
      // Not-a-number compares unequal to zero and so becomes true, while negative zero becomes
      // false.
      return Value(value.as_float() != 0.0);
    case K::Bool:
      return value;
    default:
      break;
  }
  return refuse(std::move(value), K::Bool, operation);
}

ValueOrFailure to_datetime(Value value, std::string_view operation) {
  switch (value.kind()) {
    case K::String:
      return or_refuse(parse_datetime(value.as_string()), value, K::DateTime, operation);
    case K::Int: {
      const std::int64_t count = value.as_int();
      // The smallest Int has no positive counterpart, so it is refused before the count is
      // converted.
      if (count == std::numeric_limits<std::int64_t>::min()) break;
      return or_refuse(datetime_from_count(count, TimeUnit::Millisecond), value, K::DateTime, operation);
    }
    case K::Float:
      return or_refuse(datetime_from_millis(value.as_float()), value, K::DateTime, operation);
    case K::DateTime:
      return value;
    default:
      break;
  }
  return refuse(std::move(value), K::DateTime, operation);
}

ValueOrFailure to_duration(Value value, std::string_view operation) {
  switch (value.kind()) {
    case K::String:
      return or_refuse(parse_duration(value.as_string()), value, K::Duration, operation);
    case K::Int: {
      const std::int64_t count = value.as_int();
      // The same exclusion as for DateTime: no negation of this count would fit in 64 bits.
      if (count == std::numeric_limits<std::int64_t>::min()) break;
      return or_refuse(duration_from_count(count, TimeUnit::Millisecond), value, K::Duration, operation);
    }
    case K::Float:
      return or_refuse(duration_from_milliseconds(value.as_float()), value, K::Duration, operation);
    case K::Duration:
      return value;
    default:
      break;
  }
  return refuse(std::move(value), K::Duration, operation);
}

constexpr std::string_view target_name(ValueKind target) {
  // Indexed by the enumeration's number, so the order of names must follow ValueKind.
  constexpr std::string_view kNames[] = {"String", "Int", "Float", "Bool", "DateTime", "Duration", "Null"};
  return kNames[static_cast<int>(target)];
}

}  // namespace

std::optional<Duration> duration_from_parts(std::uint64_t seconds, std::uint32_t nanoseconds, bool negative) {
  // Rounding can deliver a full 1,000,000,000 nanoseconds, which is carried into the seconds here.
  if (nanoseconds >= kNanosPerSecond) {
    ensure(seconds != ~std::uint64_t{0}, "duration seconds overflow while carrying nanoseconds");
    seconds += nanoseconds / kNanosPerSecond;
    nanoseconds %= kNanosPerSecond;
  }
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(kMaxDuration.seconds);
  // Checked on the magnitude and before the conversion to signed, so the limit is the same on both
  // sides of zero.
  if (seconds > kMaxSeconds || (seconds == kMaxSeconds && nanoseconds > kMaxDuration.nanoseconds)) return std::nullopt;
  const auto s = static_cast<std::int64_t>(seconds);
  if (!negative) return Duration{s, static_cast<std::int32_t>(nanoseconds)};
  // Nanoseconds are stored as a non-negative part, so negative values borrow a second: minus 1.5
  // seconds becomes {-2, 500,000,000}.
  if (nanoseconds != 0) return Duration{-s - 1, static_cast<std::int32_t>(kNanosPerSecond - nanoseconds)};
  return Duration{-s, 0};
}

std::optional<Duration> duration_from_milliseconds(double milliseconds) {
  if (!std::isfinite(milliseconds)) return std::nullopt;
  const double seconds = std::fabs(milliseconds) / 1000.0;
  // Converting a double of 2^64 or more to a 64-bit unsigned integer is undefined, so it is
  // refused first.
  if (seconds >= 0x1p64) return std::nullopt;
  const double whole = std::floor(seconds);
  // Only the fraction is rounded: -1500.0 gives 1.5 seconds, hence whole 1 and 500,000,000
  // nanoseconds, with the sign passed on separately.
  const double nanos = std::nearbyint((seconds - whole) * 1e9);  // ties to even
  return duration_from_parts(static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos),
                             std::signbit(milliseconds));
}

ValueOrFailure cast_value(Value value, ValueKind target, std::string_view operation) {
  switch (target) {
    case K::String:
      return to_string(std::move(value));
    case K::Int:
      return to_int(std::move(value), operation);
    case K::Float:
      return to_float(std::move(value), operation);
    case K::Bool:
      return to_bool(std::move(value), operation);
    case K::DateTime:
      return to_datetime(std::move(value), operation);
    case K::Duration:
      return to_duration(std::move(value), operation);
    case K::Null:
      break;
  }
  // The other targets have returned by now; asking for Null is an error in the calling code and
  // not in the data, so it is no ordinary refusal.
  fault("a cast has no Null target");
}

DynValueOrFailure cast_value_kernel(ValueKind target, DynValue value, std::string_view operation) {
  // Identifiers hold an integer or a string, so attributes and identifier indices can be cast to
  // these two targets and to no other.
  const bool identifiers = target == K::Int || target == K::String;
  auto identifier_cast = [&](const IdentifierRef& id) -> IdentifierOrFailure {
    if (target == K::Int) return attribute_cast_to_int(id, operation);
    if (id.is_int()) return Identifier(std::to_string(id.as_int()));
    return key_into_owned(id);
  };
  switch (value.role()) {
    case ValueRole::Scalar: {
      auto result = cast_value(value_ref_to_owned(value.as_scalar()), target, operation);
      if (!result.ok()) return Err{std::move(result).error()};
      return dyn_scalar(std::move(result).value());
    }
    case ValueRole::Attribute: {
      if (!identifiers) break;
      auto result = identifier_cast(value.as_attribute());
      if (!result.ok()) return Err{std::move(result).error()};
      return dyn_attribute(std::move(result).value());
    }
    case ValueRole::Index: {
      const DynIndexView& index = value.as_index();
      using P = DynIndexView::Payload;
      if (index.domain == IndexDomain::Value) {
        auto result = cast_value(value_ref_to_owned(index.value()), target, operation);
        if (!result.ok()) return Err{std::move(result).error()};
        // The result stays an index in the Value domain, whose payload sits in alternative 3;
        // identifiers use alternative 1, and the number must match the domain.
        return DynValue::index(
            DynIndexView{IndexDomain::Value, P(std::in_place_index<3>, owned_value_ref(std::move(result).value()))});
      }
      // Other domains, and targets an identifier cannot hold, go on to the fault below.
      if (!identifiers || (index.domain != IndexDomain::Node && index.domain != IndexDomain::Attribute)) break;
      auto result = identifier_cast(index.identifier());
      if (!result.ok()) return Err{std::move(result).error()};
      return DynValue::index(
          DynIndexView{index.domain, P(std::in_place_index<1>, owned_identifier_ref(std::move(result).value()))});
    }
    default:
      break;
  }
  // Reached only when a combination without a case above was let through earlier, so the message
  // names both target and role.
  std::string text = "registry admitted ValueCast<";
  text += target_name(target);
  text += "> for dynamic value role ";
  text += dyn_value_role_word(value);
  fault(text);
}

}  // namespace rozodudo::query
