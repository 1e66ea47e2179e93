/*
 * Renders a cell as its kind followed by its value, and a column as one such text per row, so a
 * signed 5 and an unsigned 5 compare as different.
 */
#pragma once
// Cells as short texts, so that tests compare whole columns at a glance.
#include <charconv>
#include <string>
#include <vector>

#include "core/arrow/array_view.hpp"

namespace rozodudo::arrow::testing {

// The enumerator's number picks the name, so the table must keep the order of TimeUnit.
inline std::string unit_text(TimeUnit unit) {
  constexpr const char* kUnits[] = {"s", "ms", "us", "ns"};
  return kUnits[int(unit)];
}

inline std::string cell_text(const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Null:
      return "null";
    case CellKind::Bool:
      return cell.boolean ? "true" : "false";
    case CellKind::Int:
      return "int " + std::to_string(cell.integer);
    case CellKind::UInt:
      return "uint " + std::to_string(cell.uinteger);
    case CellKind::Float: {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same number;
      // it adds no terminator, hence the end pointer.
      auto end = std::to_chars(buffer, buffer + sizeof buffer, cell.real).ptr;
      return "float " + std::string(buffer, end);
    }
    case CellKind::Text:
      return "text " + std::string(cell.text);
    case CellKind::Timestamp:
      return "ts " + unit_text(cell.unit) + " " + std::to_string(cell.integer);
    case CellKind::Duration:
      return "dur " + unit_text(cell.unit) + " " + std::to_string(cell.integer);
    case CellKind::Other:
      return "other";
  }
  return "?";
}

inline std::vector<std::string> column_texts(const ArrayView& view) {
  std::vector<std::string> out;
  for (int64_t row = 0; row < view.length(); ++row) out.push_back(cell_text(view.cell_at(row)));
  return out;
}

}  // namespace rozodudo::arrow::testing
