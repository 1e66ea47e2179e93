/*
 * Reads single rows out of a foreign array: as a Cell, as raw bytes, as a dictionary position or
 * as a range of child rows. cell_at settles nulls first, then switches on the type; numbers come
 * through value_at, texts through bytes_at, and a text dictionary is followed into its own view.
 * Every method that takes a row from a caller checks it against the length, while offsets and
 * views are followed as stored. Texts are returned as pointers into the array's buffers, so no
 * bytes are copied.
 */
#include "core/arrow/array_view.hpp"

namespace rozodudo::arrow {
namespace {

Cell int_cell(int64_t value) { return Cell{.kind = CellKind::Int, .integer = value}; }

bool is_text(TypeId id) { return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Utf8View; }

// The count stays in the column's own unit; the unit travels with it in the cell.
Cell temporal_cell(CellKind kind, TimeUnit unit, int64_t count) {
  return Cell{.kind = kind, .unit = unit, .integer = count};
}

}  // namespace

Cell ArrayView::cell_at(int64_t row) const {
  check_row(row);
  // Must precede the switch: the typed reads ignore validity and would return whatever the null
  // row's slot holds.
  if (is_null(row)) return Cell{};
  switch (type().id) {
    case TypeId::Null:
      return Cell{};
    case TypeId::Boolean:
      return Cell{.kind = CellKind::Bool, .boolean = bool_at(row)};
    case TypeId::Int8:
      return int_cell(value_at<int8_t>(row));
    case TypeId::Int16:
      return int_cell(value_at<int16_t>(row));
    case TypeId::Int32:
      return int_cell(value_at<int32_t>(row));
    case TypeId::Int64:
      return int_cell(value_at<int64_t>(row));
    case TypeId::UInt8:
      return int_cell(value_at<uint8_t>(row));
    case TypeId::UInt16:
      return int_cell(value_at<uint16_t>(row));
    case TypeId::UInt32:
      return int_cell(value_at<uint32_t>(row));
    case TypeId::UInt64:
      // Kept apart from Int because values from 2^63 up do not fit int64_t; the narrower unsigned
      // types do.
      return Cell{.kind = CellKind::UInt, .uinteger = value_at<uint64_t>(row)};
    case TypeId::Float32:
      return Cell{.kind = CellKind::Float, .real = double(value_at<float>(row))};
    case TypeId::Float64:
      return Cell{.kind = CellKind::Float, .real = value_at<double>(row)};
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
      return Cell{.kind = CellKind::Text, .text = bytes_at(row)};
    case TypeId::Timestamp:
      return temporal_cell(CellKind::Timestamp, type().unit, value_at<int64_t>(row));
    case TypeId::Duration:
      return temporal_cell(CellKind::Duration, type().unit, value_at<int64_t>(row));
    // A valid row still reads as Null when the dictionary entry it points to is null.
    case TypeId::Dictionary:
      // Text dictionaries are how Polars sends Categorical and Enum; the
      // others have no reading, like the nested types.
      if (is_text(dictionary_->type().id)) return dictionary_->cell_at(dictionary_index(row));
      return Cell{.kind = CellKind::Other};
    // Binary columns end here too, although bytes_at can read them.
    default:
      return Cell{.kind = CellKind::Other};
  }
}

std::string_view ArrayView::bytes_at(int64_t row) const {
  check_row(row);
  switch (type().id) {
    case TypeId::Utf8:
    case TypeId::Binary: {
      // Takes offsets row and row + 1: with offsets 0, 3, 3, 8, row 1 is empty and row 2 is the 5
      // bytes from 3.
      auto [begin, end] = offsets_at<int32_t>(row);
      return {reinterpret_cast<const char*>(data_) + begin, size_t(end - begin)};
    }
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      auto [begin, end] = offsets_at<int64_t>(row);
      return {reinterpret_cast<const char*>(data_) + begin, size_t(end - begin)};
    }
    case TypeId::Utf8View:
    case TypeId::BinaryView:
      return view_at(row);
    default:
      fault("Array must hold variable-length bytes.");
  }
}

// A view is 16 bytes: the length, then either up to 12 inline bytes or a
// 4-byte prefix, the data buffer's number and the offset in it.
std::string_view ArrayView::view_at(int64_t row) const {
  // A view's row 0 may lie inside the buffer: with offset_ 2, row 3 starts at byte 80.
  const uint8_t* view = values_ + (offset_ + row) * 16;
  int32_t length;
  std::memcpy(&length, view, 4);
  if (length <= 12) return {reinterpret_cast<const char*>(view + 4), size_t(length)};
  int32_t buffer, offset;
  // Bytes 4 to 7, the prefix, are skipped because the data buffer holds the whole text.
  std::memcpy(&buffer, view + 8, 4);
  std::memcpy(&offset, view + 12, 4);
  return {reinterpret_cast<const char*>(variadic_[size_t(buffer)]) + offset, size_t(length)};
}

int64_t ArrayView::dictionary_index(int64_t row) const {
  check_row(row);
  // Switches on the type of the stored indices, not on the type of the dictionary's values.
  switch (type().index) {
    case TypeId::Int8:
      return value_at<int8_t>(row);
    case TypeId::Int16:
      return value_at<int16_t>(row);
    case TypeId::Int32:
      return value_at<int32_t>(row);
    case TypeId::Int64:
      return value_at<int64_t>(row);
    case TypeId::UInt8:
      return value_at<uint8_t>(row);
    case TypeId::UInt16:
      return value_at<uint16_t>(row);
    case TypeId::UInt32:
      return value_at<uint32_t>(row);
    case TypeId::UInt64:
      return int64_t(value_at<uint64_t>(row));
    default:
      fault("Dictionary index type must be an integer.");
  }
}

std::pair<int64_t, int64_t> ArrayView::item_range(int64_t row) const {
  check_row(row);
  switch (type().id) {
    case TypeId::List:
    case TypeId::Map:
      return offsets_at<int32_t>(row);
    case TypeId::LargeList:
      return offsets_at<int64_t>(row);
    case TypeId::FixedSizeList: {
      // No offsets are stored, so position alone gives the range: width 3, offset_ 2 and row 1
      // give [9, 12). A null entry therefore still occupies its width in the child.
      int64_t first = (offset_ + row) * type().width;
      return {first, first + type().width};
    }
    default:
      fault("Array must be a list.");
  }
}

}  // namespace rozodudo::arrow
