#pragma once
// The attribute value of the record, its borrowed view, comparisons and text form.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/quorvel/datatypes/datetime.hpp"
#include "core/quorvel/datatypes/text.hpp"

namespace rozodudo {

// Variant numbers of a value; also the serialised variant index.
enum class ValueKind : uint8_t {
  String = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  DateTime = 4,
  Duration = 5,
  Null = 6,
};

struct NullValue {
  friend bool operator==(NullValue, NullValue) { return true; }
};

// Accessors shared by Value and ValueRef.
template <class Derived>
struct ValueAccess {
  ValueKind kind() const { return static_cast<ValueKind>(self().index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  int64_t as_int() const { return std::get<int64_t>(self()); }
  double as_float() const { return std::get<double>(self()); }
  bool as_bool() const { return std::get<bool>(self()); }
  DateTime as_datetime() const { return std::get<DateTime>(self()); }
  Duration as_duration() const { return std::get<Duration>(self()); }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

using ValueVariant = std::variant<std::string, int64_t, double, bool, DateTime, Duration, NullValue>;

// String, Int, Float, Bool, DateTime, Duration, Null, in this variant order.
// Equality, order and text form are the value_* functions below, never the
// variant's own operators (Int 1 equals Float 1.0, NaN equals NaN).
struct Value : ValueVariant, ValueAccess<Value> {
  using ValueVariant::ValueVariant;
  Value() : ValueVariant(NullValue{}) {}
  Value(const char* text) : ValueVariant(std::string(text)) {}
  Value(std::string_view text) : ValueVariant(std::string(text)) {}
  Value(const Value& other) : ValueVariant(copied_apart<ValueVariant>(other)) {}
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;

  std::string_view text() const { return std::get<std::string>(*this); }
  std::string& as_string() { return std::get<std::string>(*this); }

  friend bool operator==(const Value&, const Value&) = delete;
};

using ValueRefVariant =
    std::variant<MaybeOwnedText, int64_t, double, bool, DateTime, Duration, NullValue>;

// A value whose text may be borrowed (from a string chunk or a stored Value).
struct ValueRef : ValueRefVariant, ValueAccess<ValueRef> {
  using ValueRefVariant::ValueRefVariant;
  ValueRef() : ValueRefVariant(NullValue{}) {}
  static ValueRef borrowed_text(std::string_view text) {
    return ValueRef(MaybeOwnedText::borrowed(text));
  }

  std::string_view text() const { return std::get<MaybeOwnedText>(*this).view(); }

  friend bool operator==(const ValueRef&, const ValueRef&) = delete;
};

// A view of `value` that borrows its text.
ValueRef value_view(const Value& value);
// Copies borrowed text, moves owned text, copies every other payload.
Value value_ref_to_owned(ValueRef value);

// Answer of the partial order; the byte values are part of the interface.
enum class PartialOrder : uint8_t { Less = 255, Equal = 0, Greater = 1, Incomparable = 254 };

// Same variant compares payloads (NaN equals NaN, -0.0 equals 0.0); Int and Float
// are equal when the float is that integer.
bool value_eq(const Value& a, const Value& b);
bool value_eq(const ValueRef& a, const ValueRef& b);
bool value_eq(const Value& a, const ValueRef& b);
bool value_eq(const ValueRef& a, const Value& b);

// Int and Float compared by their exact values; NaN equals NaN and has no order
// against numbers; different kinds (other than Int/Float) are incomparable.
PartialOrder value_partial_cmp(const Value& a, const Value& b);
PartialOrder value_partial_cmp(const ValueRef& a, const ValueRef& b);

// Orders every pair: Null, Bool, Int and Float (numerically), String, DateTime,
// Duration. A strict weak order, so it can drive any sort.
std::weak_ordering value_total_cmp(const Value& a, const Value& b);
std::weak_ordering value_total_cmp(const ValueRef& a, const ValueRef& b);

// Same size and every name of `a` in `b` with an equal value.
template <class Map>
bool attribute_maps_eq(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end() || !value_eq(value, it->second)) return false;
  }
  return true;
}

// Text form: texts between double quotes, floats in shortest positional digits,
// "NaN", "inf", "Null", date-times and durations in their own forms.
void value_display(const Value& value, std::string& out);
void value_display(const ValueRef& value, std::string& out);
std::string value_to_string(const Value& value);
std::string value_to_string(const ValueRef& value);
// Variant name and payload: Int(1), String("a"), Null.
std::string value_debug(const Value& value);

// Shortest round-trip digits without exponent: 1, -0, 0.1, 1e21 as 1000...0.
void float_display(double value, std::string& out);
// The same at `out`, which has room for kFloatTextRoom bytes (5e-324 written out,
// with sign and ".0"); `whole_suffix` puts ".0" after a whole number. Returns the end.
inline constexpr std::size_t kFloatTextRoom = 400;
char* float_text(char* out, double value, bool whole_suffix);

}  // namespace rozodudo
