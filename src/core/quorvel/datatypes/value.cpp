/*
 * Compares, converts and prints record values, with templates serving the owned and the borrowed
 * form alike. Three comparisons coexist: equality, a partial order that can answer Incomparable,
 * and a total order that ranks the kinds first. In all three, integers and floats are compared
 * with each other as numbers. Display and debug text share one routine, whose floats are written
 * positionally by float_text.
 */
#include "core/quorvel/datatypes/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace rozodudo {
namespace {

// Saturating: values at or above 2^63 give the largest integer.
int64_t saturating_to_int64(double d) {
  // NaN fails both range tests below, and casting it to an integer would be undefined.
  if (std::isnan(d)) return 0;
  // INT64_MAX has no exact double, so the upper test includes 2^63; -2^63 is exact and may reach
  // the cast.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool int_float_eq(int64_t i, double f) {
  const double d = static_cast<double>(i);
  // The conversion back detects rounding: 2^53 + 1 becomes the double 2^53, which returns as 2^53,
  // so it does not equal Float 2^53.
  return d == f && saturating_to_int64(d) == i;
}

template <class T>
PartialOrder order_of(T a, T b) {
  return a < b ? PartialOrder::Less : b < a ? PartialOrder::Greater : PartialOrder::Equal;
}

// Exact comparison of an integer with a float that is not NaN.
PartialOrder int_float_cmp(int64_t i, double f) {
  // Rounding never reverses order, so a float strictly below or above d is also below or above i.
  // Only a tie needs the integer comparison, done in 128 bits because f may be 2^63, one more than
  // int64_t holds.
  const double d = static_cast<double>(i);
  if (f < d) return PartialOrder::Greater;
  if (f > d) return PartialOrder::Less;
  // f equals d: integral and within [-2^63, 2^63], so it converts exactly.
  return order_of<__int128>(i, static_cast<__int128>(f));
}

// Equal and Incomparable read the same from both sides and pass through.
PartialOrder reverse(PartialOrder order) {
  switch (order) {
    case PartialOrder::Less: return PartialOrder::Greater;
    case PartialOrder::Greater: return PartialOrder::Less;
    default: return order;
  }
}

std::weak_ordering to_weak(PartialOrder order) {
  switch (order) {
    case PartialOrder::Less: return std::weak_ordering::less;
    case PartialOrder::Greater: return std::weak_ordering::greater;
    // Incomparable would also end up here as equivalent, so callers must deal with NaN beforehand.
    default: return std::weak_ordering::equivalent;
  }
}

// IEEE 754 total order of two doubles as one signed key.
int64_t float_total_key(double f) {
  const int64_t bits = std::bit_cast<int64_t>(f);
  // For a negative double the mask is 63 one bits, which flips everything but the sign and makes
  // larger magnitudes sort lower. Thus -0.0 becomes -1, just below the key 0 of 0.0; positive
  // doubles keep their bits.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Int against Float in the total order: exact values, -0.0 just below 0, negative
// NaNs below and positive NaNs above every number. Comparing the integer's rounded
// double instead would make Int 2^53 ~ Float 2^53 ~ Int 2^53 + 1 while
// 2^53 < 2^53 + 1, which is not a strict weak order.
std::weak_ordering int_float_total(int64_t i, double f) {
  if (std::isnan(f)) return std::signbit(f) ? std::weak_ordering::greater : std::weak_ordering::less;
  // int_float_cmp would call 0 and -0.0 equal, but the float keys put -0.0 below 0.0, so Int 0 has
  // to be above it too.
  if (f == 0.0 && std::signbit(f)) return i >= 0 ? std::weak_ordering::greater : std::weak_ordering::less;
  return to_weak(int_float_cmp(i, f));
}

// Int and Float share a rank so that they are ordered by number; any other two different kinds are
// ordered by rank alone, so Null sorts before false.
int total_rank(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return 0;
    case ValueKind::Bool: return 1;
    case ValueKind::Int:
    case ValueKind::Float: return 2;
    case ValueKind::String: return 3;
    case ValueKind::DateTime: return 4;
    case ValueKind::Duration: return 5;
  }
  return 6;
}

template <class A, class B>
bool eq_impl(const A& a, const B& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  // The mixed number pairs must come before the kind test, which would make Int 1 and Float 1.0
  // unequal.
  if (ka == ValueKind::Int && kb == ValueKind::Float) return int_float_eq(a.as_int(), b.as_float());
  if (ka == ValueKind::Float && kb == ValueKind::Int) return int_float_eq(b.as_int(), a.as_float());
  if (ka != kb) return false;
  switch (ka) {
    case ValueKind::String: return a.text() == b.text();
    case ValueKind::Int: return a.as_int() == b.as_int();
    case ValueKind::Float: {
      const double x = a.as_float(), y = b.as_float();
      // NaN equals NaN here, unlike with the built-in ==, so a value always equals itself. 0.0 and
      // -0.0 are equal too, although the total order separates them.
      return std::isnan(x) ? std::isnan(y) : x == y;
    }
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::DateTime: return a.as_datetime() == b.as_datetime();
    case ValueKind::Duration: return a.as_duration() == b.as_duration();
    case ValueKind::Null: return true;
  }
  return false;
}

template <class V>
PartialOrder same_kind_cmp(const V& a, const V& b) {
  switch (a.kind()) {
    case ValueKind::String: {
      const int c = a.text().compare(b.text());
      return c < 0 ? PartialOrder::Less : c > 0 ? PartialOrder::Greater : PartialOrder::Equal;
    }
    case ValueKind::Int: return order_of(a.as_int(), b.as_int());
    case ValueKind::Float: {
      const double x = a.as_float(), y = b.as_float();
      // Two NaNs are Equal, in line with eq_impl; a single NaN has no order against a number.
      if (std::isnan(x) || std::isnan(y)) {
        return std::isnan(x) && std::isnan(y) ? PartialOrder::Equal : PartialOrder::Incomparable;
      }
      return order_of(x, y);
    }
    case ValueKind::Bool: return order_of(a.as_bool(), b.as_bool());
    case ValueKind::DateTime: return order_of(a.as_datetime(), b.as_datetime());
    case ValueKind::Duration: return order_of(a.as_duration(), b.as_duration());
    case ValueKind::Null: return PartialOrder::Equal;
  }
  return PartialOrder::Incomparable;
}

template <class V>
PartialOrder partial_cmp_impl(const V& a, const V& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::Int && kb == ValueKind::Float) {
    return std::isnan(b.as_float()) ? PartialOrder::Incomparable
                                    : int_float_cmp(a.as_int(), b.as_float());
  }
  if (ka == ValueKind::Float && kb == ValueKind::Int) {
    return std::isnan(a.as_float()) ? PartialOrder::Incomparable
                                    : reverse(int_float_cmp(b.as_int(), a.as_float()));
  }
  // Only Int and Float compare across kinds; a String against a Bool has no partial order.
  if (ka != kb) return PartialOrder::Incomparable;
  return same_kind_cmp(a, b);
}

template <class V>
std::weak_ordering total_cmp_impl(const V& a, const V& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (const int ra = total_rank(ka), rb = total_rank(kb); ra != rb) return ra <=> rb;
  if (ka == ValueKind::Int && kb == ValueKind::Float) return int_float_total(a.as_int(), b.as_float());
  // Comparing 0 with an ordering reverses it, which undoes the swapped arguments.
  if (ka == ValueKind::Float && kb == ValueKind::Int) return 0 <=> int_float_total(b.as_int(), a.as_float());
  // Floats must not reach same_kind_cmp: to_weak would make a lone NaN equivalent to both 1.0 and
  // 2.0, and sorting would lose its strict weak order.
  if (ka == ValueKind::Float) return float_total_key(a.as_float()) <=> float_total_key(b.as_float());
  return to_weak(same_kind_cmp(a, b));
}

template <class V>
void display_impl(const V& value, std::string& out) {
  switch (value.kind()) {
    case ValueKind::String:
      // The text is not escaped here; value_debug does that itself.
      out.push_back('"');
      out.append(value.text());
      out.push_back('"');
      return;
    case ValueKind::Int: {
      char buffer[24];
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.as_int()).ptr);
      return;
    }
    case ValueKind::Float: float_display(value.as_float(), out); return;
    case ValueKind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case ValueKind::DateTime: datetime_display(value.as_datetime(), out); return;
    case ValueKind::Duration: duration_display(value.as_duration(), out); return;
    case ValueKind::Null: out += "Null"; return;
  }
}

}  // namespace

// A string is only viewed, so `value` must outlive the result unchanged; other payloads are
// copied.
ValueRef value_view(const Value& value) {
  return std::visit(
      [](const auto& payload) -> ValueRef {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return ValueRef(MaybeOwnedText::borrowed(payload));
        } else {
          return ValueRef(payload);
        }
      },
      static_cast<const ValueVariant&>(value));
}

// Visiting an rvalue lets an owned text move into the result, while a borrowed one is copied.
Value value_ref_to_owned(ValueRef value) {
  return std::visit(
      [](auto&& payload) -> Value {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, MaybeOwnedText>) {
          return Value(std::move(payload).into_owned());
        } else {
          return Value(payload);
        }
      },
      static_cast<ValueRefVariant&&>(value));
}

bool value_eq(const Value& a, const Value& b) { return eq_impl(a, b); }
bool value_eq(const ValueRef& a, const ValueRef& b) { return eq_impl(a, b); }
bool value_eq(const Value& a, const ValueRef& b) { return eq_impl(a, b); }
bool value_eq(const ValueRef& a, const Value& b) { return eq_impl(a, b); }

PartialOrder value_partial_cmp(const Value& a, const Value& b) { return partial_cmp_impl(a, b); }
PartialOrder value_partial_cmp(const ValueRef& a, const ValueRef& b) {
  return partial_cmp_impl(a, b);
}

std::weak_ordering value_total_cmp(const Value& a, const Value& b) { return total_cmp_impl(a, b); }
std::weak_ordering value_total_cmp(const ValueRef& a, const ValueRef& b) {
  return total_cmp_impl(a, b);
}

void value_display(const Value& value, std::string& out) { display_impl(value, out); }
void value_display(const ValueRef& value, std::string& out) { display_impl(value, out); }

std::string value_to_string(const Value& value) {
  std::string out;
  display_impl(value, out);
  return out;
}

std::string value_to_string(const ValueRef& value) {
  std::string out;
  display_impl(value, out);
  return out;
}

std::string value_debug(const Value& value) {
  // Indexed by the variant index, so the names must keep the order of the alternatives.
  static constexpr const char* kNames[] = {"String", "Int",      "Float", "Bool",
                                           "DateTime", "Duration", "Null"};
  std::string out = kNames[value.index()];
  // Null has no payload and is printed without parentheses.
  if (value.is_null()) return out;
  out.push_back('(');
  if (value.kind() == ValueKind::String) {
    append_debug_quoted(value.text(), out);
  } else {
    display_impl(value, out);
  }
  out.push_back(')');
  return out;
}

// Writes no terminator and returns the end of the text. There is no exponent notation, so the
// caller's buffer must hold long results: 1e308 takes 309 characters.
char* float_text(char* out, double value, bool whole_suffix) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, out);
  // The sign bit, unlike a test for below zero, also catches -0.0, printed as "-0". NaN has
  // already returned, so it never shows a sign.
  if (std::signbit(value)) *out++ = '-';
  if (std::isinf(value)) return std::copy_n("inf", 3, out);
  // Shortest round-trip digits, then placed positionally: d.ddde±x.
  char buffer[32];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
  const char* e = buffer;
  while (*e != 'e') ++e;
  // The shortest round-trip form of a double has at most 17 significant digits.
  char digits[20];
  int count = 0;
  for (const char* p = buffer; p != e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // from_chars rejects a leading plus, so it is skipped; a minus is left for it to parse.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  // 0.00125 has digits 125 and point -2, which gives "0.", two zeros and "125".
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy_n(digits, count, out);
  }
  // 1500 has digits 15 and point 4, so two zeros follow; zero itself has one digit and point 1,
  // giving "0".
  if (point >= count) {
    out = std::copy_n(digits, count, out);
    out = std::fill_n(out, point - count, '0');
    if (whole_suffix) {
      *out++ = '.';
      *out++ = '0';
    }
    return out;
  }
  // The point falls inside the digits: 12.5 has digits 125 and point 2.
  out = std::copy_n(digits, point, out);
  *out++ = '.';
  return std::copy_n(digits + point, count - point, out);
}

void float_display(double value, std::string& out) {
  // Without the suffix, Float 3.0 is displayed as 3, the same as Int 3.
  char buffer[kFloatTextRoom];
  out.append(buffer, float_text(buffer, value, false));
}

}  // namespace rozodudo
