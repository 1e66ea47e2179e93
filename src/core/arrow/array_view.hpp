#pragma once
// Read access to a foreign array after validation: every offset, length and
// view it reads was checked when the view was made, so reads do no checks
// beyond the row bound. Reads are switches on the type, never virtual calls.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrow/bits.hpp"
#include "core/arrow/data_type.hpp"
#include "core/fault.hpp"

namespace rozodudo::arrow {

// The type tree of a foreign schema, parsed once and shared by every array of
// that schema. Texts borrow from the foreign schema, which outlives the tree.
struct SchemaNode {
  std::string_view format;
  std::string_view name;
  bool nullable = false;
  DataType type;
  std::vector<SchemaNode> children;
  std::unique_ptr<SchemaNode> dictionary;  // the values' type of a dictionary
};

// What a cell of a column is, independent of any graph type. Columns whose
// type has no reading here give Other; their cells can still be displayed.
enum class CellKind : uint8_t { Null, Bool, Int, UInt, Float, Text, Timestamp, Duration, Other };

struct Cell {
  CellKind kind = CellKind::Null;
  TimeUnit unit = TimeUnit::Second;  // Timestamp, Duration
  bool boolean = false;              // Bool
  int64_t integer = 0;               // Int; the count of Timestamp and Duration
  uint64_t uinteger = 0;             // UInt (64-bit unsigned entries)
  double real = 0;                   // Float
  std::string_view text{};           // Text, borrowed from the array's buffers
};

class ArrayView {
 public:
  const SchemaNode& node() const { return *node_; }
  const DataType& type() const { return node_->type; }
  std::string_view format() const { return node_->format; }
  std::string_view name() const { return node_->name; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  bool is_null(int64_t row) const {
    return all_null_ || (validity_ != nullptr && !get_bit(validity_, offset_ + row));
  }

  // The cell at `row` (below length()); a null row is Null whatever the type.
  // Text stays valid as long as the imported array.
  Cell cell_at(int64_t row) const;

  // The entry as text, for messages about entries that cannot be read.
  std::string display_text(int64_t row) const;

  // Typed reads for callers that switched on type() once; the row must not be null.
  template <class T>
  T value_at(int64_t row) const {
    T value;
    std::memcpy(&value, values_ + (offset_ + row) * int64_t(sizeof(T)), sizeof value);
    return value;
  }
  bool bool_at(int64_t row) const { return get_bit(values_, offset_ + row); }
  // Utf8, LargeUtf8, Utf8View and the binary twins.
  std::string_view bytes_at(int64_t row) const;
  // Bytes of one fixed-width entry (FixedSizeBinary, Decimal, Interval).
  const uint8_t* fixed_at(int64_t row) const {
    return values_ + (offset_ + row) * int64_t(fixed_width_bytes(type()));
  }
  // Dictionary: the position of the row's value in dictionary().
  int64_t dictionary_index(int64_t row) const;
  const ArrayView& dictionary() const { return *dictionary_; }
  // Struct: the field columns, each of this view's length. Lists: the values,
  // which the list's entries address through item_range.
  size_t num_children() const { return children_.size(); }
  const ArrayView& child(size_t i) const { return children_[i]; }
  // Lists and maps: the rows [first, second) of child(0) that make the entry.
  std::pair<int64_t, int64_t> item_range(int64_t row) const;

 private:
  friend class ArrayValidator;

  void check_row(int64_t row) const { ensure(row >= 0 && row < length_, "Row must be within the array."); }
  template <class T>
  std::pair<int64_t, int64_t> offsets_at(int64_t row) const {
    T bounds[2];
    std::memcpy(bounds, values_ + (offset_ + row) * int64_t(sizeof(T)), sizeof bounds);
    return {int64_t(bounds[0]), int64_t(bounds[1])};
  }
  std::string_view view_at(int64_t row) const;

  const SchemaNode* node_ = nullptr;
  int64_t length_ = 0;
  int64_t offset_ = 0;  // index of row 0 in the buffers
  int64_t null_count_ = 0;
  bool all_null_ = false;
  const uint8_t* validity_ = nullptr;  // absent when no row of the view is null
  const uint8_t* values_ = nullptr;    // values, offsets, views or dictionary indices
  const uint8_t* data_ = nullptr;      // bytes of Utf8 and Binary
  std::vector<const uint8_t*> variadic_;  // data buffers of views
  std::vector<ArrayView> children_;
  std::unique_ptr<ArrayView> dictionary_;
};

}  // namespace rozodudo::arrow
