#pragma once
// Nodes and edges as whole typed columns: the form a bulk add takes when no
// plugin needs its rows one by one. Imports and Python sequences convert into
// it in one pass; the column writer (state/column_insert) writes it leaf by
// leaf. `rows_of` turns it back into the row records the change path takes,
// which is how a record with plugins, and the tests, see the same batch.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/quorvel/changes/batch.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/state/attribute_chunk.hpp"

namespace rozodudo {

// Texts end to end: row i is [ends[i - 1], ends[i]) of `bytes`.
struct TextCells {
  std::vector<std::uint64_t> ends;
  std::string bytes;

  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t row) const {
    const std::uint64_t start = row == 0 ? 0 : ends[row - 1];
    return {bytes.data() + start, ends[row] - start};
  }
  void push(std::string_view text) {
    bytes.append(text);
    ends.push_back(bytes.size());
  }
};

// One node key a row: integers, texts, or both.
struct KeyColumn {
  std::vector<std::int64_t> integers;  // one a row; 0 at a text row
  // One a row once any row is text (an integer row holds an empty text); empty before.
  TextCells texts;
  std::vector<std::uint8_t> text_rows;

  std::size_t size() const { return integers.size(); }
  bool is_text(std::size_t row) const { return !text_rows.empty() && text_rows[row] != 0; }
  IdentifierRef at(std::size_t row) const {
    if (is_text(row)) return IdentifierRef::borrowed_text(texts.at(row));
    return IdentifierRef(integers[row]);
  }
  void push_int(std::int64_t key) {
    integers.push_back(key);
    if (text_rows.empty()) return;
    text_rows.push_back(0);
    texts.push({});
  }
  void push_text(std::string_view key) {
    if (text_rows.empty()) {
      text_rows.assign(integers.size(), 0);
      texts.ends.assign(integers.size(), 0);
    }
    integers.push_back(0);
    text_rows.push_back(1);
    texts.push(key);
  }
};

// Whether a row of an attribute column holds a value, Null, or nothing (a
// Python row may leave an attribute out).
enum class CellState : std::uint8_t { Value = 0, Null = 1, Absent = 2 };

// The cells of a column, one a row, by AttributeChunkKind; a row that is Null or
// Absent holds a placeholder. Bools one byte each.
using ColumnCells = std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<std::uint8_t>,
                                 std::vector<DateTime>, std::vector<Duration>, TextCells, std::vector<Value>>;

struct TypedColumn {
  AttributeName name;
  ColumnCells cells;
  // One a row; empty while every row holds a value.
  std::vector<CellState> states;

  AttributeChunkKind kind() const { return static_cast<AttributeChunkKind>(cells.index()); }
  CellState state(std::size_t row) const { return states.empty() ? CellState::Value : states[row]; }
  // The row's value; Null for a Null row. Texts borrow the column.
  ValueRef value(std::size_t row) const;
};

struct NodeColumns {
  std::size_t rows = 0;
  KeyColumn keys;
  std::vector<TypedColumn> attributes;  // distinct names
};

struct EdgeColumns {
  std::size_t rows = 0;
  KeyColumn sources;
  KeyColumn targets;
  std::vector<TypedColumn> attributes;  // distinct names
};

// A row's attributes as the row path holds them: every column the row has a
// cell in (Null included).
AttributeMap row_attributes(std::span<const TypedColumn> columns, std::size_t row);

// The same batch as row records, in row order.
std::vector<NodeEntry> rows_of(const NodeColumns& columns);
std::vector<EdgeEntry> rows_of(const EdgeColumns& columns);

}  // namespace rozodudo
