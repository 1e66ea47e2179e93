#include "python/conversion/row_columns.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "python/binding/entry.hpp"
#include "python/binding/length_hint.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/value.hpp"
#include "python/errors.hpp"

namespace rozodudo::py {
namespace {

// One attribute column under construction: the cells given, each with its row,
// and no cell for the rows between them, so that a batch of many names a few
// rows each takes room for what it holds. `finish` pads the column out. While
// every row so far has its cell the rows are not written down, and the states
// not until the first Null, so that a full column costs what it did.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(AttributeName name) { column_.name = std::move(name); }

  template <std::size_t Kind, class Cell>
  void put(std::size_t row, Cell&& cell) {
    begin(row);
    if (!typed_) {
      become<Kind>();
      typed_ = true;
    }
    if (column_.cells.index() == Kind) {
      push_cell(std::get<Kind>(column_.cells), std::forward<Cell>(cell));
    } else {
      if (column_.kind() != AttributeChunkKind::Mixed) become_mixed();
      std::get<std::vector<Value>>(column_.cells).push_back(as_value<Kind>(cell));
    }
    push(row, CellState::Value);
  }
  void put_null(std::size_t row) {
    begin(row);
    std::visit([](auto& cells) { push_empty(cells); }, column_.cells);
    push(row, CellState::Null);
  }
  void put_value(std::size_t row, Value value) {
    switch (value.kind()) {
      case ValueKind::String: return put<5>(row, std::string_view(value.text()));
      case ValueKind::Int: return put<0>(row, value.as_int());
      case ValueKind::Float: return put<1>(row, value.as_float());
      case ValueKind::Bool: return put<2>(row, std::uint8_t{value.as_bool()});
      case ValueKind::DateTime: return put<3>(row, value.as_datetime());
      case ValueKind::Duration: return put<4>(row, value.as_duration());
      case ValueKind::Null: return put_null(row);
    }
  }

  std::size_t cell_count() const { return count_; }

  // One cell a row, Absent where none was given.
  TypedColumn finish(std::size_t rows) {
    TypedColumn out;
    out.name = std::move(column_.name);
    if (count_ == rows) {  // rows ascend, so every row has its cell
      out.cells = std::move(column_.cells);
      if (std::any_of(column_.states.begin(), column_.states.end(), [](CellState s) { return s != CellState::Value; }))
        out.states = std::move(column_.states);
      return out;
    }
    std::visit([&](auto& cells) { out.cells = padded(cells, rows); }, column_.cells);
    out.states.assign(rows, CellState::Absent);
    for (std::size_t e = 0; e < count_; ++e) out.states[row_of(e)] = column_.state(e);
    return out;
  }

  // Each cell into its row's map, as the row reader would have put it.
  void add_to(std::vector<AttributeMap>& maps) const {
    for (std::size_t e = 0; e < count_; ++e)
      maps[row_of(e)].insert_or_assign(column_.name, value_ref_to_owned(column_.value(e)));
  }

 private:
  // A later equal name in one row replaces the earlier cell, as a map insert does.
  void begin(std::size_t row) {
    if (count_ == 0 || row_of(count_ - 1) != row) return;
    std::visit([](auto& cells) { pop_cell(cells); }, column_.cells);
    if (!column_.states.empty()) column_.states.pop_back();
    if (!implicit_rows_) rows_.pop_back();
    --count_;
  }
  void push(std::size_t row, CellState state) {
    if (implicit_rows_ && row != count_) {
      rows_.resize(count_);
      for (std::size_t e = 0; e < count_; ++e) rows_[e] = static_cast<std::uint32_t>(e);
      implicit_rows_ = false;
    }
    if (!implicit_rows_) rows_.push_back(static_cast<std::uint32_t>(row));
    if (state != CellState::Value || !column_.states.empty()) {
      if (column_.states.empty()) column_.states.assign(count_, CellState::Value);
      column_.states.push_back(state);
    }
    ++count_;
  }
  std::size_t row_of(std::size_t cell) const { return implicit_rows_ ? cell : rows_[cell]; }

  template <class T>
  std::vector<T> padded(std::vector<T>& cells, std::size_t rows) const {
    std::vector<T> out(rows);
    for (std::size_t e = 0; e < count_; ++e) out[row_of(e)] = std::move(cells[e]);
    return out;
  }
  TextCells padded(const TextCells& cells, std::size_t rows) const {
    TextCells out;
    out.ends.reserve(rows);
    out.bytes.reserve(cells.bytes.size());
    std::size_t e = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      if (e < count_ && row_of(e) == row) out.push(cells.at(e++));
      else out.push({});
    }
    return out;
  }

  template <std::size_t Kind, class Cell>
  static Value as_value(const Cell& cell) {
    if constexpr (Kind == 2) return Value(cell != 0);
    else if constexpr (Kind == 5) return Value(std::string_view(cell));
    else return Value(std::in_place_type<Cell>, cell);
  }

  template <class T, class Cell>
  static void push_cell(std::vector<T>& cells, Cell&& cell) {
    cells.emplace_back(std::forward<Cell>(cell));
  }
  static void push_cell(TextCells& cells, std::string_view text) { cells.push(text); }
  template <class T>
  static void push_empty(std::vector<T>& cells) {
    cells.emplace_back();
  }
  static void push_empty(TextCells& cells) { cells.push({}); }
  template <class T>
  static void pop_cell(std::vector<T>& cells) {
    cells.pop_back();
  }
  static void pop_cell(TextCells& cells) {
    cells.ends.pop_back();
    cells.bytes.resize(cells.ends.empty() ? 0 : cells.ends.back());
  }

  // The first value fixes the kind; the cells before it (Nulls) hold placeholders.
  template <std::size_t Kind>
  void become() {
    auto& cells = column_.cells.emplace<Kind>();
    for (std::size_t i = 0; i < count_; ++i) push_empty(cells);
  }
  void become_mixed() {
    std::vector<Value> values;
    values.reserve(count_ + 1);
    for (std::size_t e = 0; e < count_; ++e) values.push_back(value_ref_to_owned(column_.value(e)));
    column_.cells = std::move(values);
  }

  TypedColumn column_;  // cells and states one a given cell, not a row
  std::size_t count_ = 0;  // cells given
  std::vector<std::uint32_t> rows_;  // the row of each cell, ascending; empty while cell e is row e
  bool implicit_rows_ = true;
  bool typed_ = false;
};

// The attribute columns of one batch.
class AttributeColumns {
 public:
  // Converts one dict into row `row`, as extract_attributes converts it.
  void read(PyObject* dict, std::size_t row) {
    if (!PyType_HasFeature(Py_TYPE(dict), Py_TPFLAGS_DICT_SUBCLASS)) raise_builtin_cast_error(dict, "PyDict");
    const Py_ssize_t length = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, seen = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      // Conversions may run Python code that changes the dict under us.
      Ref key_ref = Ref::borrow(key), value_ref = Ref::borrow(value);
      ColumnBuilder& column = builders_[column_of(key, static_cast<std::size_t>(seen))];
      put(column, value, row);
      ++seen;
      ensure(PyDict_GET_SIZE(dict) == length, "dictionary changed size during iteration");
      ensure(seen <= length, "dictionary keys changed during iteration");
    }
  }

  // Whether columns would be mostly Absent cells (many names, a few rows
  // each): such a batch goes as rows, in room and time for what it holds.
  bool sparse(std::size_t rows) const {
    std::uint64_t cells = 0;
    for (const ColumnBuilder& builder : builders_) cells += builder.cell_count();
    return std::uint64_t{builders_.size()} * rows > 16 * cells + (std::uint64_t{1} << 20);
  }

  std::vector<TypedColumn> finish(std::size_t rows) {
    std::vector<TypedColumn> out;
    out.reserve(builders_.size());
    for (ColumnBuilder& builder : builders_) out.push_back(builder.finish(rows));
    return out;
  }

  std::vector<AttributeMap> finish_rows(std::size_t rows) const {
    std::vector<AttributeMap> maps(rows);
    for (const ColumnBuilder& builder : builders_) builder.add_to(maps);
    return maps;
  }

 private:
  std::size_t column_of(PyObject* key, std::size_t position) {
    // Rows mostly list the same name objects in the same order.
    if (position < hints_.size() && hints_[position].first == key) return hints_[position].second;
    std::size_t column;
    if (auto known = by_object_.find(key); known != by_object_.end()) {
      column = known->second;
    } else {
      AttributeName name = extract_identifier(key);
      auto [at, added] = by_name_.try_emplace(name, builders_.size());
      if (added) builders_.emplace_back(std::move(name));
      column = at->second;
      // Only a str object is sure to convert alike each time; it is held, so its address stays its own.
      if (PyUnicode_CheckExact(key)) {
        held_.push_back(Ref::borrow(key));
        by_object_.emplace(key, column);
      }
    }
    if (PyUnicode_CheckExact(key)) {
      if (position >= hints_.size()) hints_.resize(position + 1, {nullptr, 0});
      hints_[position] = {key, column};
    }
    return column;
  }

  static void put(ColumnBuilder& column, PyObject* value, std::size_t row) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
      const long long v = PyLong_AsLongLong(value);
      if (v == -1 && PyErr_Occurred()) throw PythonError{};
      column.put<0>(row, std::int64_t{v});
    } else if (type == &PyFloat_Type) {
      column.put<1>(row, PyFloat_AS_DOUBLE(value));
    } else if (type == &PyUnicode_Type) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      if (text == nullptr) throw PythonError{};
      column.put<5>(row, std::string_view(text, static_cast<std::size_t>(size)));
    } else if (type == &PyBool_Type) {
      column.put<2>(row, std::uint8_t{value == Py_True});
    } else if (value == Py_None) {
      column.put_null(row);
    } else {
      column.put_value(row, extract_value(value));
    }
  }

  std::vector<ColumnBuilder> builders_;
  HashMap<AttributeName, std::size_t, IdentifierHash, IdentifierEq> by_name_;
  HashMap<PyObject*, std::size_t> by_object_;
  std::vector<Ref> held_;
  std::vector<std::pair<PyObject*, std::size_t>> hints_;
};

// A node index as extract_identifier converts it.
void push_key(KeyColumn& keys, PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    const long long v = PyLong_AsLongLong(object);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    keys.push_int(v);
    return;
  }
  if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) throw PythonError{};
    keys.push_text(std::string_view(text, static_cast<std::size_t>(size)));
    return;
  }
  Identifier key = extract_identifier(object);
  if (key.is_int()) keys.push_int(key.as_int());
  else keys.push_text(key.as_string());
}

// Every item of the iterable through `read(item, row)`; gives the row count.
template <class Read>
std::size_t read_items(PyObject* iterable, const char* not_iterable, Read&& read) {
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) {
    clear_ordinary_error();
    raise(PyExc_TypeError, not_iterable);
  }
  std::size_t rows = 0;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) read(item.get(), rows++);
  if (PyErr_Occurred()) throw PythonError{};
  return rows;
}

}  // namespace

NodeRead read_node_columns(PyObject* iterable, const char* not_iterable) {
  NodeColumns out;
  AttributeColumns attributes;
  out.keys.integers.reserve(reserve_hint(iterable));
  out.rows = read_items(iterable, not_iterable, [&](PyObject* item, std::size_t row) {
    auto items = tuple_items(item, 2);
    push_key(out.keys, items[0]);
    attributes.read(items[1], row);
  });
  if (attributes.sparse(out.rows)) {
    std::vector<AttributeMap> maps = attributes.finish_rows(out.rows);
    std::vector<NodeEntry> entries;
    entries.reserve(out.rows);
    for (std::size_t row = 0; row < out.rows; ++row)
      entries.push_back(NodeEntry{key_into_owned(out.keys.at(row)), std::move(maps[row])});
    return entries;
  }
  out.attributes = attributes.finish(out.rows);
  return out;
}

EdgeRead read_edge_columns(PyObject* iterable, const char* not_iterable) {
  EdgeColumns out;
  AttributeColumns attributes;
  const std::size_t hint = reserve_hint(iterable);
  out.sources.integers.reserve(hint);
  out.targets.integers.reserve(hint);
  out.rows = read_items(iterable, not_iterable, [&](PyObject* item, std::size_t row) {
    auto items = tuple_items(item, 3);
    push_key(out.sources, items[0]);
    push_key(out.targets, items[1]);
    attributes.read(items[2], row);
  });
  if (attributes.sparse(out.rows)) {
    std::vector<AttributeMap> maps = attributes.finish_rows(out.rows);
    std::vector<EdgeEntry> entries;
    entries.reserve(out.rows);
    for (std::size_t row = 0; row < out.rows; ++row)
      entries.push_back(EdgeEntry{key_into_owned(out.sources.at(row)), key_into_owned(out.targets.at(row)),
                                  std::move(maps[row])});
    return entries;
  }
  out.attributes = attributes.finish(out.rows);
  return out;
}

}  // namespace rozodudo::py
