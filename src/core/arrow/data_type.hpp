#pragma once
// Arrow data types as this layer knows them, and their format texts in the C
// data interface. Formats the layer cannot read still parse, as an id that
// says so, because a foreign stream may carry any type in any column.
#include <cstdint>
#include <string>
#include <string_view>

namespace rozodudo::arrow {

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  FixedSizeBinary,
  Decimal,
  // Polars' own 16-byte integers, little-endian.
  Int128,
  UInt128,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  List,
  LargeList,
  FixedSizeList,
  Map,
  Struct,
  Dictionary,
  // Recognised layouts whose values are never read.
  ListView,
  LargeListView,
  Union,
  RunEndEncoded,
  // A format text this layer does not know.
  Unsupported,
};

struct DataType {
  TypeId id = TypeId::Null;
  // Time32, Time64, Timestamp, Duration.
  TimeUnit unit = TimeUnit::Second;
  // FixedSizeBinary: bytes per value; FixedSizeList: items per value;
  // Decimal: precision; Interval: bytes per value.
  int32_t width = 0;
  // Decimal only.
  int32_t scale = 0;
  int32_t bit_width = 0;
  // Dictionary: the type of the indices (the values' type is the dictionary's).
  TypeId index = TypeId::Null;
  // Timestamp: empty without time zone.
  std::string timezone{};

  bool operator==(const DataType&) const = default;

  static DataType of(TypeId id) { return DataType{.id = id}; }
  static DataType timestamp(TimeUnit unit, std::string timezone = {}) {
    return DataType{.id = TypeId::Timestamp, .unit = unit, .timezone = std::move(timezone)};
  }
  static DataType duration(TimeUnit unit) { return DataType{.id = TypeId::Duration, .unit = unit}; }
};

// The type of a format text; unknown or malformed texts give TypeId::Unsupported.
// A dictionary is not visible in the format alone: the caller wraps the index type.
DataType parse_format(std::string_view format);

// The format text of a type. Unsupported has none and stops the call.
std::string format_of(const DataType& type);

// Bytes per value of the fixed-width types (bit-packed Boolean gives 0).
int fixed_width_bytes(const DataType& type);

}  // namespace rozodudo::arrow
