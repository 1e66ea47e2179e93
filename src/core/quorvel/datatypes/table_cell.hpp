#pragma once
// One value on its way between a table column (Arrow or DataFrame) and a Value.
#include <cstdint>
#include <string>
#include <variant>

#include "core/quorvel/datatypes/datetime.hpp"
#include "core/quorvel/datatypes/text.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {

enum class TableCellKind : uint8_t { Text, Int, Float, Bool, DateTime, Duration, Null, Unsupported };

// A date-time as a count of units since 1970-01-01 00:00:00, without time zone.
struct TableCellDateTime {
  TimeUnit unit;
  int64_t count;
  friend bool operator==(const TableCellDateTime&, const TableCellDateTime&) = default;
};
struct TableCellDuration {
  TimeUnit unit;
  int64_t count;
  friend bool operator==(const TableCellDuration&, const TableCellDuration&) = default;
};
// A cell of a type without a Value counterpart, as its display text.
struct TableCellUnsupported {
  std::string text;
  friend bool operator==(const TableCellUnsupported&, const TableCellUnsupported&) = default;
};

using TableCellVariant = std::variant<MaybeOwnedText, int64_t, double, bool, TableCellDateTime,
                                      TableCellDuration, NullValue, TableCellUnsupported>;

struct TableCell : TableCellVariant {
  using TableCellVariant::TableCellVariant;
  TableCell() : TableCellVariant(NullValue{}) {}
  TableCellKind kind() const { return static_cast<TableCellKind>(index()); }
};

// Text is copied (owned text moved), date-times and durations split by floor
// division. A date-time count outside the range fails with TimestampOutOfRange,
// an unsupported cell with UnsupportedFrameValue, both carrying the cell.
Result<Value, QuorvelError> value_from_any_value(TableCell cell);
// The Arrow import reads its cells into the same form, so one conversion serves.
inline Result<Value, QuorvelError> value_from_arrow_cell(TableCell cell) {
  return value_from_any_value(std::move(cell));
}

// Export form: borrowed text stays borrowed, date-times and durations in
// milliseconds (the floor of a date-time, a duration truncated toward zero).
TableCell value_to_table_cell(ValueRef value);
inline TableCell value_to_any_value(ValueRef value) { return value_to_table_cell(std::move(value)); }

}  // namespace rozodudo
