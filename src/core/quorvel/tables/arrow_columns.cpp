/*
 * Turns a run of record batches into key columns and typed attribute columns, working a column at
 * a time instead of a row at a time. The two entry points at the end check that the batches agree
 * on their column names, find the column positions in the first batch and give each column its own
 * task. A task walks its column through the batches and writes only its own output and failure
 * slot. The failures are then compared and the error of the earliest cell is returned. An empty
 * optional is not an error: it leaves the input to the row import.
 */
#include "core/quorvel/tables/arrow_columns.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/loops.hpp"
#include "core/quorvel/tables/arrow_import.hpp"
#include "core/serial_below.hpp"

namespace rozodudo {
namespace {

using arrow::ArrayView;
using arrow::ImportedBatch;
using arrow::TypeId;

// The first failing cell of one column: its row and the column's rank within a row.
struct CellError {
  // Counted over all batches, not within the one that holds the cell, so failures of different
  // columns compare directly.
  std::size_t row;
  // The task number in convert_all: index columns first, then attributes in column order.
  std::size_t rank;
  QuorvelError error;
};
using Failure = std::optional<CellError>;

std::size_t total_rows(std::span<const ImportedBatch> batches) {
  std::size_t rows = 0;
  for (const ImportedBatch& batch : batches) rows += static_cast<std::size_t>(batch.num_rows());
  return rows;
}

// Names are compared position by position with the first batch, so a position found there fits
// every batch.
bool same_layout(std::span<const ImportedBatch> batches) {
  for (const ImportedBatch& batch : batches) {
    if (batch.num_columns() != batches[0].num_columns()) return false;
    for (std::size_t i = 0; i < batch.num_columns(); ++i)
      if (batch.column_name(i) != batches[0].column_name(i)) return false;
  }
  return true;
}

// Column `index` of every batch with the row its first cell has in the whole.
template <class Body>
Failure for_each_piece(std::span<const ImportedBatch> batches, std::size_t index, Body&& body) {
  // Batches of 3 and 2 rows give the body offsets 0 and 3. The walk stops at the first failure the
  // body returns.
  std::size_t offset = 0;
  for (const ImportedBatch& batch : batches) {
    if (Failure failure = body(batch.column(index), offset)) return failure;
    offset += static_cast<std::size_t>(batch.num_rows());
  }
  return std::nullopt;
}

bool is_integer(TypeId id) {
  // UInt64 is left out because its upper half does not fit std::int64_t; such a column goes cell
  // by cell.
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32:
      return true;
    default:
      return false;
  }
}

bool is_plain_text(TypeId id) { return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Utf8View; }

// The integer of a non-null row of an integer column.
std::int64_t integer_at(const ArrayView& array, std::int64_t row) {
  // The default stands for Int64, so callers check is_integer first.
  switch (array.type().id) {
    case TypeId::Int8: return array.value_at<std::int8_t>(row);
    case TypeId::Int16: return array.value_at<std::int16_t>(row);
    case TypeId::Int32: return array.value_at<std::int32_t>(row);
    case TypeId::UInt8: return array.value_at<std::uint8_t>(row);
    case TypeId::UInt16: return array.value_at<std::uint16_t>(row);
    case TypeId::UInt32: return array.value_at<std::uint32_t>(row);
    default: return array.value_at<std::int64_t>(row);
  }
}

template <class T>
void copy_integers(const ArrayView& array, std::int64_t* out) {
  for (std::int64_t row = 0; row < array.length(); ++row) out[row] = array.value_at<T>(row);
}

// Every row's integer (null rows too; the caller marks them).
void integers_into(const ArrayView& array, std::int64_t* out) {
  // The type is chosen once per piece, which keeps the switch out of the row loop.
  switch (array.type().id) {
    case TypeId::Int8: return copy_integers<std::int8_t>(array, out);
    case TypeId::Int16: return copy_integers<std::int16_t>(array, out);
    case TypeId::Int32: return copy_integers<std::int32_t>(array, out);
    case TypeId::UInt8: return copy_integers<std::uint8_t>(array, out);
    case TypeId::UInt16: return copy_integers<std::uint16_t>(array, out);
    case TypeId::UInt32: return copy_integers<std::uint32_t>(array, out);
    default: return copy_integers<std::int64_t>(array, out);
  }
}

// The null rows of a piece as Null states (made on the first one).
void mark_nulls(const ArrayView& array, std::size_t offset, std::size_t rows, std::vector<CellState>& states) {
  // States stay empty as long as no row is null.
  if (array.null_count() == 0) return;
  for (std::int64_t row = 0; row < array.length(); ++row) {
    if (!array.is_null(row)) continue;
    // Sized for the whole column, not the piece, with Value for the rows before and after. With 5
    // rows in all and a piece at offset 3, a null in its row 1 makes five states and sets
    // states[4].
    if (states.empty()) states.assign(rows, CellState::Value);
    states[offset + static_cast<std::size_t>(row)] = CellState::Null;
  }
}

// The integer, float, boolean and text branches cannot fail, so they ignore the result of the
// walk; only the cell-by-cell branch at the end reports a failure. Each branch fills a local
// container and moves it into out, which settles the cell type of the column.
Failure convert_attribute(std::span<const ImportedBatch> batches, std::size_t index, std::size_t rank,
                          std::size_t rows, TypedColumn& out) {
  const TypeId id = batches[0].column(index).type().id;
  if (is_integer(id)) {
    // Sized up front because each piece writes at its own offset rather than appending.
    std::vector<std::int64_t> cells(rows);
    for_each_piece(batches, index, [&](const ArrayView& array, std::size_t offset) -> Failure {
      integers_into(array, cells.data() + offset);
      mark_nulls(array, offset, rows, out.states);
      return std::nullopt;
    });
    out.cells = std::move(cells);
    return std::nullopt;
  }
  if (id == TypeId::Float32 || id == TypeId::Float64) {
    std::vector<double> cells(rows);
    for_each_piece(batches, index, [&](const ArrayView& array, std::size_t offset) -> Failure {
      // Null rows are copied too, with whatever the buffer holds; only their state marks them.
      for (std::int64_t row = 0; row < array.length(); ++row)
        cells[offset + static_cast<std::size_t>(row)] =
            id == TypeId::Float64 ? array.value_at<double>(row) : double(array.value_at<float>(row));
      mark_nulls(array, offset, rows, out.states);
      return std::nullopt;
    });
    out.cells = std::move(cells);
    return std::nullopt;
  }
  if (id == TypeId::Boolean) {
    std::vector<std::uint8_t> cells(rows);
    for_each_piece(batches, index, [&](const ArrayView& array, std::size_t offset) -> Failure {
      for (std::int64_t row = 0; row < array.length(); ++row)
        cells[offset + static_cast<std::size_t>(row)] = array.bool_at(row) ? 1 : 0;
      mark_nulls(array, offset, rows, out.states);
      return std::nullopt;
    });
    out.cells = std::move(cells);
    return std::nullopt;
  }
  if (is_plain_text(id)) {
    TextCells cells;
    cells.ends.reserve(rows);
    for_each_piece(batches, index, [&](const ArrayView& array, std::size_t offset) -> Failure {
      // A null row still pushes an empty text: texts are appended, so skipping one would shift the
      // rows after it. The Null state tells it from a text that is really empty.
      for (std::int64_t row = 0; row < array.length(); ++row)
        cells.push(array.is_null(row) ? std::string_view() : array.bytes_at(row));
      mark_nulls(array, offset, rows, out.states);
      return std::nullopt;
    });
    out.cells = std::move(cells);
    return std::nullopt;
  }
  // Everything else cell by cell, as the row import converts it.
  std::vector<Value> cells;
  cells.reserve(rows);
  Failure failure = for_each_piece(batches, index, [&](const ArrayView& array, std::size_t offset) -> Failure {
    for (std::int64_t row = 0; row < array.length(); ++row) {
      // A null becomes a null Value here, so this branch leaves the states empty.
      auto value = array_cell_value(array, row);
      // A failure in row 1 of a piece at offset 3 is reported as row 4. Later rows of the column
      // need no look, since they cannot fail earlier.
      if (!value.ok()) return CellError{offset + static_cast<std::size_t>(row), rank, std::move(value).error()};
      cells.push_back(std::move(value).value());
    }
    return std::nullopt;
  });
  out.cells = std::move(cells);
  return failure;
}

Failure convert_keys(std::span<const ImportedBatch> batches, std::size_t index, std::size_t rank, std::size_t rows,
                     KeyColumn& out) {
  const TypeId id = batches[0].column(index).type().id;
  auto fails_at = [&](const ArrayView& array, std::size_t offset, std::int64_t row) -> Failure {
    auto key = array_cell_identifier(array, row);
    if (key.ok()) return std::nullopt;
    return CellError{offset + static_cast<std::size_t>(row), rank, std::move(key).error()};
  };
  out.integers.reserve(rows);
  return for_each_piece(batches, index, [&](const ArrayView& array, std::size_t offset) -> Failure {
    // Without nulls each row is a valid integer key, so the piece is appended as a block. The old
    // size is where the block starts and has to be read before the resize.
    if (is_integer(id) && array.null_count() == 0) {
      const std::size_t at = out.integers.size();
      out.integers.resize(at + static_cast<std::size_t>(array.length()));
      integers_into(array, out.integers.data() + at);
      return std::nullopt;
    }
    for (std::int64_t row = 0; row < array.length(); ++row) {
      if (is_integer(id) && !array.is_null(row)) {
        out.push_int(integer_at(array, row));
      } else if (is_plain_text(id) && !array.is_null(row)) {
        out.push_text(array.bytes_at(row));
      } else {
        // Null rows and columns of other types arrive here. A null is no identifier and fails with
        // ValueToIdentifier; another type passes if its cell converts to an integer or a text.
        auto key = array_cell_identifier(array, row);
        if (!key.ok()) return fails_at(array, offset, row);
        const Identifier& found = key.value();
        if (found.is_int()) out.push_int(found.as_int());
        else out.push_text(found.as_string());
      }
    }
    return std::nullopt;
  });
}

// The first failure in row order, the lower rank first within a row.
Result<void, QuorvelError> first_failure(std::vector<Failure>& failures) {
  Failure* first = nullptr;
  // Each task stops at its own first failure, so one candidate per column is enough. Row 2 with
  // rank 3 beats row 7 with rank 0, and row 2 with rank 1 beats both.
  for (Failure& failure : failures) {
    if (!failure) continue;
    if (first == nullptr || failure->row < (*first)->row ||
        (failure->row == (*first)->row && failure->rank < (*first)->rank))
      first = &failure;
  }
  if (first == nullptr) return {};
  return Err{std::move((*first)->error)};
}

struct Layout {
  std::vector<std::size_t> keys;        // column positions of the index column(s)
  std::vector<std::size_t> attributes;  // the other columns, in order
};

// The index columns looked up in order (ColumnNotFound for the first missing),
// the rest as attributes; none when an attribute name repeats.
template <std::size_t N>
Result<std::optional<Layout>, QuorvelError> layout_of(const ImportedBatch& batch,
                                                      const std::array<std::string_view, N>& index_columns) {
  Layout layout;
  // Keys follow the order of index_columns, not of the batch: for edges keys[0] is the source even
  // where the target column stands first.
  for (std::string_view name : index_columns) {
    auto found = batch.find_column(name);
    if (!found) return Err{ConversionError(conversion_error::ColumnNotFound{std::string(name)})};
    layout.keys.push_back(*found);
  }
  HashSet<std::string_view> names;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const std::string_view name = batch.column_name(i);
    // Skipped before the repeat check, so a second column with an index name is neither a repeat
    // nor an attribute.
    if (std::find(index_columns.begin(), index_columns.end(), name) != index_columns.end()) continue;
    if (!names.insert(name).second) return std::optional<Layout>();
    layout.attributes.push_back(i);
  }
  return std::optional<Layout>(std::move(layout));
}

// Key columns and attribute columns, each on its own task.
template <std::size_t N>
Result<void, QuorvelError> convert_all(std::span<const ImportedBatch> batches, const Layout& layout,
                                       std::size_t rows, std::array<KeyColumn*, N> keys,
                                       std::vector<TypedColumn>& attributes) {
  // The elements must all exist before the tasks start, because a later resize could move the
  // columns they write to.
  attributes.resize(layout.attributes.size());
  for (std::size_t a = 0; a < layout.attributes.size(); ++a)
    attributes[a].name = AttributeName(batches[0].column_name(layout.attributes[a]));
  // One slot per task lets the tasks record failures without a lock.
  std::vector<Failure> failures(N + attributes.size());
  auto convert = [&](std::size_t task) {
    // With two index columns, tasks 0 and 1 are source and target and task 2 is the first
    // attribute; the same number serves as the rank.
    if (task < N) failures[task] = convert_keys(batches, layout.keys[task], task, rows, *keys[task]);
    else failures[task] = convert_attribute(batches, layout.attributes[task - N], task, rows, attributes[task - N]);
  };
  // The caller keeps the interpreter lock, and the pool's workers take work
  // only in its arena: many rows' tasks run there, isolated.
  serial_below(rows, [&] { loops::parallel_for(std::size_t{0}, failures.size(), convert); });
  return first_failure(failures);
}

}  // namespace

Result<std::optional<NodeColumns>, QuorvelError> node_columns_from_record_batches(
    std::span<const ImportedBatch> batches, std::string_view index_column) {
  NodeColumns out;
  // Has to come before batches[0] is read. No batches give zero rows, not an empty optional, and
  // the index column is not looked up.
  if (batches.empty()) return std::optional<NodeColumns>(std::move(out));
  if (!same_layout(batches)) return std::optional<NodeColumns>();
  const std::optional<Layout> layout = RZ_TRY(layout_of(batches[0], std::array{index_column}));
  if (!layout) return std::optional<NodeColumns>();
  out.rows = total_rows(batches);
  // A failure returns here, so partly filled columns never reach the caller.
  RZ_CHECK(convert_all(batches, *layout, out.rows, std::array{&out.keys}, out.attributes));
  return std::optional<NodeColumns>(std::move(out));
}

Result<std::optional<EdgeColumns>, QuorvelError> edge_columns_from_record_batches(
    std::span<const ImportedBatch> batches, std::string_view source_column, std::string_view target_column) {
  EdgeColumns out;
  if (batches.empty()) return std::optional<EdgeColumns>(std::move(out));
  if (!same_layout(batches)) return std::optional<EdgeColumns>();
  const std::optional<Layout> layout = RZ_TRY(layout_of(batches[0], std::array{source_column, target_column}));
  if (!layout) return std::optional<EdgeColumns>();
  out.rows = total_rows(batches);
  // The sources come first and get rank 0, so their error wins when both ends of a row fail.
  RZ_CHECK(convert_all(batches, *layout, out.rows, std::array{&out.sources, &out.targets}, out.attributes));
  return std::optional<EdgeColumns>(std::move(out));
}

}  // namespace rozodudo
