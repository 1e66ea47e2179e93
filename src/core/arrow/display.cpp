// Display texts of imported entries, used where an entry cannot be read as a
// cell and a message must show it: numbers as written, dates and times in
// ISO form, bytes in hex, nested values spelled out.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/arrow/array_view.hpp"

namespace rozodudo::arrow {
namespace {

// to_chars ignores the locale and gives floating-point values the shortest text that reads back
// unchanged. 64 bytes hold the longest such text of the types passed here, so the error code is
// not examined.
template <class T>
void append_number(std::string& out, T value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Rebuilds a half-precision value from 5 exponent and 10 mantissa bits. 0x3C00 has exponent 15 and
// mantissa 0, so the result is 1024 * 2^(15-25) = 1.
float half_to_float(uint16_t half) {
  int exponent = (half >> 10) & 0x1F;
  int mantissa = half & 0x3FF;
  float magnitude;
  if (exponent == 0) {
    // Subnormals lack the implicit leading bit 0x400 that normal values get below.
    magnitude = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    magnitude = mantissa != 0 ? NAN : INFINITY;
  } else {
    magnitude = std::ldexp(float(mantissa | 0x400), exponent - 25);
  }
  return (half & 0x8000) != 0 ? -magnitude : magnitude;
}

// Rounds toward negative infinity where plain division truncates, so instants before 1970 fall
// into the preceding second or day: floor_div(-1, 1000) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t units_per_second(TimeUnit unit) {
  constexpr int64_t kScale[] = {1, 1000, 1000000, 1000000000};
  return kScale[int(unit)];
}

// The number of zeros in the matching kScale entry; both tables are indexed by TimeUnit and must
// follow its order.
int fraction_digits(TimeUnit unit) {
  constexpr int kDigits[] = {0, 3, 6, 9};
  return kDigits[int(unit)];
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void append_date(std::string& out, int64_t days) {
  // Moves day zero to 0000-03-01, so that computed years begin in March and a leap day comes last
  // in its year.
  int64_t z = days + 719468;
  // The calendar repeats every 146097 days (400 years). For 1970-01-01, z is 719468, era 4 and doe
  // 135080.
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; the same example gives yoe 369 and doy 306.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March: doy 306 gives mp 10, day 1, month 1. January and February belong to
  // the next calendar year, hence 369 + 1600 + 1 = 1970.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", (long long)year, (long long)month, (long long)day);
  out += buffer;
}

// Time of day from whole seconds and a sub-second count; the fraction shows only when present.
void append_time(std::string& out, int64_t seconds_of_day, int64_t fraction, TimeUnit unit) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", (long long)(seconds_of_day / 3600),
                (long long)(seconds_of_day / 60 % 60), (long long)(seconds_of_day % 60));
  out += buffer;
  if (fraction != 0) {
    // Zero padding to the unit's digits keeps the place value: 5 milliseconds print as ".005".
    std::snprintf(buffer, sizeof buffer, ".%0*lld", fraction_digits(unit), (long long)fraction);
    out += buffer;
  }
}

void append_time_of_day(std::string& out, int64_t count, TimeUnit unit) {
  int64_t scale = units_per_second(unit);
  append_time(out, floor_div(count, scale), count - floor_div(count, scale) * scale, unit);
}

// Flooring both divisions keeps the leftover parts non-negative: -1 ms is second -1 and day -1,
// shown as 1969-12-31 23:59:59.999. The type's time zone is not applied.
void append_timestamp(std::string& out, int64_t count, TimeUnit unit) {
  int64_t scale = units_per_second(unit);
  int64_t seconds = floor_div(count, scale);
  int64_t days = floor_div(seconds, 86400);
  append_date(out, days);
  out += ' ';
  append_time(out, seconds - days * 86400, count - seconds * scale, unit);
}

void append_hex(std::string& out, std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Reading through unsigned char keeps bytes above 0x7F from becoming negative table indices.
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
}

// An integer of 4 to 32 bytes, two's complement unless `is_signed` is false,
// scaled down by 10^scale.
void append_decimal(std::string& out, const uint8_t* bytes, int width, int scale, bool is_signed = true) {
  std::array<uint64_t, 4> limbs{};
  std::memcpy(limbs.data(), bytes, size_t(width));
  // The bytes are little-endian, so the sign bit sits in the last one.
  bool negative = is_signed && (bytes[width - 1] & 0x80) != 0;
  if (negative) {
    // The sign must fill all 32 bytes before the negation; zero upper bytes would otherwise flip
    // to ones and give a huge magnitude.
    for (int i = width; i < 32; ++i) reinterpret_cast<uint8_t*>(limbs.data())[i] = 0xFF;
    bool carry = true;  // magnitude = ~value + 1
    for (uint64_t& limb : limbs) {
      limb = ~limb + (carry ? 1 : 0);
      carry = carry && limb == 0;
    }
  }
  std::string digits;
  auto is_zero = [&] { return limbs[0] == 0 && limbs[1] == 0 && limbs[2] == 0 && limbs[3] == 0; };
  do {
    unsigned __int128 remainder = 0;
    // Long division by 10 from the top limb down. The remainder stays below 10, so each partial
    // quotient fits 64 bits; the do loop still yields one digit for zero.
    for (int i = 3; i >= 0; --i) {
      unsigned __int128 current = (remainder << 64) | limbs[size_t(i)];
      limbs[size_t(i)] = uint64_t(current / 10);
      remainder = current % 10;
    }
    digits += char('0' + int(remainder));
  } while (!is_zero());
  // A negative scale adds trailing zeros (5 at scale -2 is 500). A positive one pads until a digit
  // stands before the point (5 at scale 3 is 0.005).
  if (scale < 0) digits.insert(0, size_t(-scale), '0');  // digits are reversed
  while (scale > 0 && int(digits.size()) <= scale) digits += '0';
  if (negative) out += '-';
  for (int i = int(digits.size()) - 1; i >= 0; --i) {
    out += digits[size_t(i)];
    // Index i holds the digit of 10^i, so the point follows index `scale`: 12345 at scale 2 prints
    // 123.45.
    if (scale > 0 && i == scale) out += '.';
  }
}

// Recurses through dictionaries, lists and structs. `nested` puts quotes around strings inside
// containers, so that commas in a value can be told from separators; a top-level string stays
// bare.
void append_display(const ArrayView& v, int64_t row, std::string& out, bool nested) {
  if (v.is_null(row)) {
    out += "null";
    return;
  }
  const DataType& type = v.type();
  switch (type.id) {
    case TypeId::Null:
      out += "null";
      return;
    case TypeId::Boolean:
      out += v.bool_at(row) ? "true" : "false";
      return;
    case TypeId::Int8:
      return append_number(out, v.value_at<int8_t>(row));
    case TypeId::Int16:
      return append_number(out, v.value_at<int16_t>(row));
    case TypeId::Int32:
      return append_number(out, v.value_at<int32_t>(row));
    case TypeId::Int64:
      return append_number(out, v.value_at<int64_t>(row));
    case TypeId::UInt8:
      return append_number(out, v.value_at<uint8_t>(row));
    case TypeId::UInt16:
      return append_number(out, v.value_at<uint16_t>(row));
    case TypeId::UInt32:
      return append_number(out, v.value_at<uint32_t>(row));
    case TypeId::UInt64:
      return append_number(out, v.value_at<uint64_t>(row));
    case TypeId::Float16:
      return append_number(out, half_to_float(v.value_at<uint16_t>(row)));
    case TypeId::Float32:
      return append_number(out, v.value_at<float>(row));
    case TypeId::Float64:
      return append_number(out, v.value_at<double>(row));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
      if (nested) out += '"';
      out += v.bytes_at(row);
      if (nested) out += '"';
      return;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
      return append_hex(out, v.bytes_at(row));
    case TypeId::FixedSizeBinary:
      return append_hex(out, {reinterpret_cast<const char*>(v.fixed_at(row)), size_t(type.width)});
    case TypeId::Decimal:
      return append_decimal(out, v.fixed_at(row), type.bit_width / 8, type.scale);
    case TypeId::Int128:
    case TypeId::UInt128:
      return append_decimal(out, v.fixed_at(row), 16, 0, type.id == TypeId::Int128);
    case TypeId::Date32:
      return append_date(out, v.value_at<int32_t>(row));
    case TypeId::Date64:
      return append_date(out, floor_div(v.value_at<int64_t>(row), 86400000));
    case TypeId::Time32:
      return append_time_of_day(out, v.value_at<int32_t>(row), type.unit);
    case TypeId::Time64:
      return append_time_of_day(out, v.value_at<int64_t>(row), type.unit);
    case TypeId::Timestamp:
      return append_timestamp(out, v.value_at<int64_t>(row), type.unit);
    case TypeId::Duration: {
      constexpr const char* kSuffix[] = {"s", "ms", "us", "ns"};
      append_number(out, v.value_at<int64_t>(row));
      out += kSuffix[int(type.unit)];
      return;
    }
    case TypeId::Dictionary:
      // The dictionary's own entry may be null, which the recursive call checks; `nested` passes
      // through because the encoding adds no level to the text.
      return append_display(v.dictionary(), v.dictionary_index(row), out, nested);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map: {
      auto [first, last] = v.item_range(row);
      out += '[';
      for (int64_t item = first; item < last; ++item) {
        if (item > first) out += ", ";
        // `item` indexes the child array, not this one, whereas struct children below are read at
        // the parent's `row`.
        append_display(v.child(0), item, out, true);
      }
      out += ']';
      return;
    }
    case TypeId::Struct:
      out += '{';
      for (size_t i = 0; i < v.num_children(); ++i) {
        if (i > 0) out += ", ";
        out += v.child(i).name();
        out += ": ";
        append_display(v.child(i), row, out, true);
      }
      out += '}';
      return;
    // Reached by Interval, the view lists, Union, RunEndEncoded and Unsupported; naming the format
    // still gives the message something to show.
    default:
      out += "<Arrow type ";
      out += v.format();
      out += '>';
      return;
  }
}

}  // namespace

std::string ArrayView::display_text(int64_t row) const {
  check_row(row);
  std::string out;
  append_display(*this, row, out, false);
  return out;
}

}  // namespace rozodudo::arrow
