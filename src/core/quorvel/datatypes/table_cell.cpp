/*
 * Converts between table cells and record values by visiting the active alternative. Import can
 * fail, for counts out of range and for unsupported cells; export has a cell form for each payload
 * and returns no error.
 */
#include "core/quorvel/datatypes/table_cell.hpp"

#include <utility>

namespace rozodudo {
namespace {

Err<ConversionError> conversion(auto error) { return Err{ConversionError(std::move(error))}; }

// A duration count outside the Duration range has no display text of its own in
// the cell, so the count and its unit stand in for it.
std::string duration_cell_text(const TableCellDuration& cell) {
  static constexpr const char* kSuffixes[] = {"s", "ms", "us", "ns"};
  // The unit's numeric value picks the suffix, so a count of 5 with unit value 1 becomes "5ms".
  return std::to_string(cell.count) + kSuffixes[static_cast<size_t>(cell.unit)];
}

}  // namespace

Result<Value, QuorvelError> value_from_any_value(TableCell cell) {
  // The cell is visited as an rvalue of its base variant, so an owned text can be moved out of it.
  return std::visit(
      [](auto&& payload) -> Result<Value, QuorvelError> {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, MaybeOwnedText>) {
          return Value(std::move(payload).into_owned());
        } else if constexpr (std::is_same_v<T, TableCellDateTime>) {
          if (auto datetime = datetime_from_count(payload.count, payload.unit)) return Value(*datetime);
          // This error carries the bare count without its unit, unlike the duration error, whose
          // text has both.
          return conversion(conversion_error::TimestampOutOfRange{payload.count});
        } else if constexpr (std::is_same_v<T, TableCellDuration>) {
          if (auto duration = duration_from_count(payload.count, payload.unit)) return Value(*duration);
          return conversion(conversion_error::UnsupportedFrameValue{duration_cell_text(payload)});
        } else if constexpr (std::is_same_v<T, TableCellUnsupported>) {
          return conversion(conversion_error::UnsupportedFrameValue{std::move(payload.text)});
        } else {
          // Integers, floats, booleans and null pass through unchanged.
          return Value(payload);
        }
      },
      static_cast<TableCellVariant&&>(cell));
}

TableCell value_to_table_cell(ValueRef value) {
  return std::visit(
      [](auto&& payload) -> TableCell {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, DateTime>) {
          // Anything finer than a millisecond is lost here, so a cell imported in microseconds or
          // nanoseconds may not come back the same.
          return TableCellDateTime{TimeUnit::Millisecond, datetime_to_millis(payload)};
        } else if constexpr (std::is_same_v<T, Duration>) {
          return TableCellDuration{TimeUnit::Millisecond, duration_to_millis(payload)};
        } else {
          // A borrowed text still points into its source, which must outlive the cell.
          return TableCell(std::move(payload));
        }
      },
      static_cast<ValueRefVariant&&>(value));
}

}  // namespace rozodudo
