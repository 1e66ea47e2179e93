/*
 * Translates between the format texts of the Arrow C data interface and DataType, and gives the
 * byte size of one value. One table serves both directions: parse_format matches a text against it
 * before trying the forms that carry parameters, while format_of writes the parametrised forms
 * itself and searches the same rows for the rest. Parsing answers bad input with
 * TypeId::Unsupported, but format_of treats a type without a text as a fault.
 */
#include "core/arrow/data_type.hpp"

#include <charconv>

#include "core/fault.hpp"

namespace rozodudo::arrow {
namespace {

// Unit and width default to the same values as in DataType, so DataType::of(TypeId::Int32) finds
// its row again in format_of.
struct FormatRow {
  std::string_view format;
  TypeId id;
  TimeUnit unit = TimeUnit::Second;
  int32_t width = 0;
};

// Formats that stand alone; parametrised ones are parsed below.
constexpr FormatRow kFormats[] = {
    {"n", TypeId::Null},
    {"b", TypeId::Boolean},
    {"c", TypeId::Int8},
    {"s", TypeId::Int16},
    {"i", TypeId::Int32},
    {"l", TypeId::Int64},
    {"C", TypeId::UInt8},
    {"S", TypeId::UInt16},
    {"I", TypeId::UInt32},
    {"L", TypeId::UInt64},
    {"e", TypeId::Float16},
    {"f", TypeId::Float32},
    {"g", TypeId::Float64},
    {"u", TypeId::Utf8},
    {"U", TypeId::LargeUtf8},
    {"vu", TypeId::Utf8View},
    {"z", TypeId::Binary},
    {"Z", TypeId::LargeBinary},
    {"vz", TypeId::BinaryView},
    {"_pli128", TypeId::Int128},
    {"_plu128", TypeId::UInt128},
    {"tdD", TypeId::Date32},
    {"tdm", TypeId::Date64},
    {"tts", TypeId::Time32, TimeUnit::Second},
    {"ttm", TypeId::Time32, TimeUnit::Millisecond},
    {"ttu", TypeId::Time64, TimeUnit::Microsecond},
    {"ttn", TypeId::Time64, TimeUnit::Nanosecond},
    {"tDs", TypeId::Duration, TimeUnit::Second},
    {"tDm", TypeId::Duration, TimeUnit::Millisecond},
    {"tDu", TypeId::Duration, TimeUnit::Microsecond},
    {"tDn", TypeId::Duration, TimeUnit::Nanosecond},
    {"tiM", TypeId::Interval, TimeUnit::Second, 4},
    {"tiD", TypeId::Interval, TimeUnit::Second, 8},
    {"tin", TypeId::Interval, TimeUnit::Second, 16},
    {"+l", TypeId::List},
    {"+L", TypeId::LargeList},
    {"+vl", TypeId::ListView},
    {"+vL", TypeId::LargeListView},
    {"+m", TypeId::Map},
    {"+s", TypeId::Struct},
    {"+r", TypeId::RunEndEncoded},
};

// Indexed by TimeUnit, so the order must follow that enum: format_of picks a letter by unit, and
// unit_of_char turns a position back into a unit.
constexpr char kUnitChars[] = {'s', 'm', 'u', 'n'};

bool unit_of_char(char c, TimeUnit& unit) {
  for (int i = 0; i < 4; ++i) {
    if (kUnitChars[i] == c) {
      unit = TimeUnit(i);
      return true;
    }
  }
  return false;
}

// A non-negative decimal that fills `text` exactly.
bool parse_count(std::string_view text, int32_t& out) {
  if (text.empty()) return false;
  // from_chars reports a value beyond int32_t through ec and stops at the first non-digit, so
  // "12x" fails on the end pointer although 12 was read.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

DataType unsupported() { return DataType::of(TypeId::Unsupported); }

// "d:P,S" or "d:P,S,W".
DataType parse_decimal(std::string_view rest) {
  // Precision, scale and bit width in text order. The width starts at 128 because the two-part
  // form leaves it out: "10,2" gives {10, 2, 128}.
  int32_t parts[3] = {0, 0, 128};
  int n = 0;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    // Tested before the write, since a fourth part would land past the end of `parts`.
    if (n == 3) return unsupported();
    // The scale may be negative but parse_count refuses negative results, so the sign is cut off
    // here and put back afterwards: "5,-2" yields scale -2.
    bool negative_scale = n == 1 && !part.empty() && part.front() == '-';
    if (!parse_count(negative_scale ? part.substr(1) : part, parts[n])) return unsupported();
    if (negative_scale) parts[n] = -parts[n];
    ++n;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (n < 2) return unsupported();
  int32_t bits = parts[2];
  if (bits != 32 && bits != 64 && bits != 128 && bits != 256) return unsupported();
  return DataType{.id = TypeId::Decimal, .width = parts[0], .scale = parts[1], .bit_width = bits};
}

}  // namespace

DataType parse_format(std::string_view format) {
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return DataType{.id = row.id, .unit = row.unit, .width = row.width};
  }
  // "ts" unit ":" time zone, the zone possibly empty.
  if (format.size() >= 4 && format.starts_with("ts") && format[3] == ':') {
    TimeUnit unit;
    if (!unit_of_char(format[2], unit)) return unsupported();
    return DataType::timestamp(unit, std::string(format.substr(4)));
  }
  int32_t width;
  if (format.starts_with("w:")) {
    if (!parse_count(format.substr(2), width)) return unsupported();
    return DataType{.id = TypeId::FixedSizeBinary, .width = width};
  }
  if (format.starts_with("+w:")) {
    if (!parse_count(format.substr(3), width)) return unsupported();
    return DataType{.id = TypeId::FixedSizeList, .width = width};
  }
  if (format.starts_with("d:")) return parse_decimal(format.substr(2));
  // Dense and sparse unions share one id and the text after the colon is dropped, so the format
  // cannot be rebuilt from the DataType.
  if (format.starts_with("+ud:") || format.starts_with("+us:")) return DataType::of(TypeId::Union);
  return unsupported();
}

std::string format_of(const DataType& type) {
  switch (type.id) {
    case TypeId::Timestamp:
      return std::string("ts") + kUnitChars[int(type.unit)] + ':' + type.timezone;
    case TypeId::FixedSizeBinary:
      return "w:" + std::to_string(type.width);
    case TypeId::FixedSizeList:
      return "+w:" + std::to_string(type.width);
    case TypeId::Decimal:
      // The bit width is written even when it is 128, so "d:10,2" comes back as "d:10,2,128".
      return "d:" + std::to_string(type.width) + ',' + std::to_string(type.scale) + ',' +
             std::to_string(type.bit_width);
    case TypeId::Dictionary:
      // In the C data interface a dictionary-encoded column carries the format of its indices; the
      // value type belongs to the separate dictionary schema.
      return format_of(DataType::of(type.index));
    case TypeId::Union:
    case TypeId::Unsupported:
      fault("Arrow type must have a format.");
    default:
      break;
  }
  for (const FormatRow& row : kFormats) {
    // All three fields must agree because one id can own several rows: Interval widths 4, 8 and 16
    // tell "tiM", "tiD" and "tin" apart. A Time32 in nanoseconds matches no row and ends in the
    // fault below.
    if (row.id == type.id && row.unit == type.unit && row.width == type.width) {
      return std::string(row.format);
    }
  }
  fault("Arrow type must have a format.");
}

int fixed_width_bytes(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return 8;
    case TypeId::FixedSizeBinary:
    case TypeId::Interval:
      return type.width;
    case TypeId::Decimal:
      return type.bit_width / 8;
    case TypeId::Int128:
    case TypeId::UInt128:
      return 16;
    default:
      // Zero means no fixed byte size is known here. That includes Dictionary, whose index width
      // is not looked up.
      return 0;
  }
}

}  // namespace rozodudo::arrow
