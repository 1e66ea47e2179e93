#include "python/quorvel/sources.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "core/arrow/stream.hpp"
#include "core/quorvel/tables/arrow_columns.hpp"
#include "core/quorvel/tables/arrow_import.hpp"
#include "core/quorvel/tables/polars.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/length_hint.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/row_columns.hpp"
#include "python/errors.hpp"
#include "python/quorvel/arrow_capsules.hpp"

namespace rozodudo::py {
namespace {

template <class Entry, class Read>
std::vector<Entry> read_sequence(PyObject* source, const char* not_iterable, Read read) {
  Ref iterator = Ref::steal(PyObject_GetIter(source));
  if (!iterator) {
    clear_ordinary_error();
    raise(PyExc_TypeError, not_iterable);
  }
  std::vector<Entry> entries;
  entries.reserve(reserve_hint(source));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) entries.push_back(read(item.get()));
  if (PyErr_Occurred()) throw PythonError{};
  return entries;
}

// The producer method's result, or null when the source has no such attribute.
Ref produced(PyObject* source, const char* method) {
  Ref bound = Ref::steal(PyObject_GetAttrString(source, method));
  if (!bound) {
    clear_ordinary_error();  // any other lookup failure means "not a producer"
    return {};
  }
  return Ref::steal(check(PyObject_CallNoArgs(bound.get())));
}

NodeEntry read_node(PyObject* item) {
  NodeTuple t = extract_node_tuple(item);
  return {std::move(t.index), std::move(t.attributes)};
}

EdgeEntry read_edge(PyObject* item) {
  EdgeTuple t = extract_edge_tuple(item);
  return {std::move(t.source), std::move(t.target), std::move(t.attributes)};
}

// A table (a frame or a stream object) and its index column names: the tuple
// (table, name) for nodes, (table, source name, target name) for edges.
template <size_t Names>
struct NamedTable {
  PyObject* table;
  std::array<std::string_view, Names> names;
};

// None unless `source` is a tuple of the table and `Names` strings. A name that
// is not valid text fails the test too.
template <size_t Names>
std::optional<NamedTable<Names>> named_table(PyObject* source) {
  if (!PyTuple_Check(source) || PyTuple_GET_SIZE(source) != Py_ssize_t(Names + 1)) return std::nullopt;
  NamedTable<Names> out{PyTuple_GET_ITEM(source, 0), {}};
  for (size_t i = 0; i < Names; ++i) {
    PyObject* name = PyTuple_GET_ITEM(source, Py_ssize_t(i + 1));
    if (!PyUnicode_Check(name)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.names[i] = std::string_view(text, size_t(size));
  }
  return out;
}

// Whether `object` is a Polars DataFrame. Polars is not imported for this: an
// object of its class can only exist once something imported it.
bool is_polars_frame(PyObject* object) {
  Ref polars = Ref::steal(PyImport_GetModule(Ref::steal(check(PyUnicode_FromString("polars"))).get()));
  if (!polars) {
    PyErr_Clear();
    return false;
  }
  Ref frame_type = Ref::steal(PyObject_GetAttrString(polars.get(), "DataFrame"));
  const int is_frame = frame_type ? PyObject_IsInstance(object, frame_type.get()) : -1;
  if (is_frame < 0) clear_ordinary_error();
  return is_frame == 1;
}

// The frame behind a Polars DataFrame, read through its Arrow stream; none when
// that fails anywhere (the error is dropped and the next form is tried).
std::optional<ImportedDataFrame> polars_frame(PyObject* object) {
  if (!is_polars_frame(object)) return std::nullopt;
  try {
    Ref method = Ref::steal(check(PyObject_GetAttrString(object, "__arrow_c_stream__")));
    Ref capsule;
    auto frame = import_dataframe(exported_stream(method.get(), capsule));
    if (frame.ok()) return std::move(frame).value();
  } catch (const PythonError&) {
    clear_ordinary_error();
  }
  return std::nullopt;
}

// The batches of a stream object; none when it offers no `__arrow_c_stream__`.
std::optional<std::vector<arrow::ImportedBatch>> stream_batches(PyObject* object) {
  Ref method = Ref::steal(PyObject_GetAttrString(object, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return std::nullopt;
  }
  Ref capsule;
  auto batches = arrow::import_stream(exported_stream(method.get(), capsule));
  if (!batches.ok()) raise(PyExc_TypeError, batches.error().message.c_str());
  return std::move(batches).value();
}

// The four forms in their order: producer, Polars DataFrame, Arrow stream,
// sequence of tuples. `Kind` supplies the entry type and the per-form readers.
template <class Kind>
auto extract_source(PyObject* source) {
  using Entry = typename Kind::Entry;
  if (Ref result = produced(source, Kind::kProducer))
    return Kind::wrap(read_sequence<Entry>(result.get(), Kind::kNotASource, Kind::read));
  if (auto table = named_table<Kind::kNames>(source)) {
    if (auto frame = polars_frame(table->table)) return Kind::wrap(unwrap(Kind::from_frame(*frame, table->names)));
    if (auto batches = stream_batches(table->table))
      return Kind::wrap(unwrap(Kind::from_batches(*batches, table->names)));
  }
  return Kind::wrap(read_sequence<Entry>(source, Kind::kNotASource, Kind::read));
}

// The same forms as typed columns; a table the column form does not take
// (Kind's column reader gives none) is read as rows.
template <class Kind>
typename Kind::Source read_column_sequence(PyObject* sequence) {
  auto read = Kind::read_columns(sequence, Kind::kNotASource);
  if (auto* rows = std::get_if<1>(&read)) return Kind::wrap(std::move(*rows));
  return std::get<0>(std::move(read));
}

template <class Kind>
typename Kind::Source extract_columns(PyObject* source) {
  if (Ref result = produced(source, Kind::kProducer)) return read_column_sequence<Kind>(result.get());
  if (auto table = named_table<Kind::kNames>(source)) {
    if (auto frame = polars_frame(table->table)) {
      if (auto columns = unwrap(Kind::columns_from_frame(*frame, table->names))) return std::move(*columns);
      return Kind::wrap(unwrap(Kind::from_frame(*frame, table->names)));
    }
    if (auto batches = stream_batches(table->table)) {
      if (auto columns = unwrap(Kind::columns_from_batches(*batches, table->names))) return std::move(*columns);
      return Kind::wrap(unwrap(Kind::from_batches(*batches, table->names)));
    }
  }
  return read_column_sequence<Kind>(source);
}

struct NodeKind {
  using Entry = NodeEntry;
  using Source = NodeSource;
  static constexpr auto read_columns = read_node_columns;
  static auto columns_from_frame(const ImportedDataFrame& frame, std::array<std::string_view, 1> names) {
    unwrap(require_frame_columns(frame, {names[0]}));
    return node_columns_from_record_batches(frame.chunks, names[0]);
  }
  static auto columns_from_batches(const std::vector<arrow::ImportedBatch>& batches,
                                   std::array<std::string_view, 1> names) {
    return node_columns_from_record_batches(batches, names[0]);
  }
  static constexpr const char* kProducer = "collect_nodes";
  static constexpr const char* kNotASource = "Expected a node source";
  static constexpr size_t kNames = 1;
  static constexpr auto read = read_node;
  static NodeBatch wrap(std::vector<NodeEntry> entries) { return make_node_batch(std::move(entries)); }
  static auto from_frame(const ImportedDataFrame& frame, std::array<std::string_view, 1> names) {
    return node_records_from_dataframe(frame, names[0]);
  }
  static auto from_batches(const std::vector<arrow::ImportedBatch>& batches, std::array<std::string_view, 1> names) {
    return node_records_from_record_batches(batches, names[0]);
  }
};

struct EdgeKind {
  using Entry = EdgeEntry;
  using Source = EdgeSource;
  static constexpr auto read_columns = read_edge_columns;
  static auto columns_from_frame(const ImportedDataFrame& frame, std::array<std::string_view, 2> names) {
    unwrap(require_frame_columns(frame, {names[0], names[1]}));
    return edge_columns_from_record_batches(frame.chunks, names[0], names[1]);
  }
  static auto columns_from_batches(const std::vector<arrow::ImportedBatch>& batches,
                                   std::array<std::string_view, 2> names) {
    return edge_columns_from_record_batches(batches, names[0], names[1]);
  }
  static constexpr const char* kProducer = "collect_edges";
  static constexpr const char* kNotASource = "Expected an edge source";
  static constexpr size_t kNames = 2;
  static constexpr auto read = read_edge;
  static EdgeBatch wrap(std::vector<EdgeEntry> entries) { return make_edge_batch(std::move(entries)); }
  static auto from_frame(const ImportedDataFrame& frame, std::array<std::string_view, 2> names) {
    return edge_records_from_dataframe(frame, names[0], names[1]);
  }
  static auto from_batches(const std::vector<arrow::ImportedBatch>& batches, std::array<std::string_view, 2> names) {
    return edge_records_from_record_batches(batches, names[0], names[1]);
  }
};

}  // namespace

NodeBatch extract_node_source(PyObject* source) { return extract_source<NodeKind>(source); }

EdgeBatch extract_edge_source(PyObject* source) { return extract_source<EdgeKind>(source); }

NodeSource extract_node_columns(PyObject* source) { return extract_columns<NodeKind>(source); }

EdgeSource extract_edge_columns(PyObject* source) { return extract_columns<EdgeKind>(source); }

}  // namespace rozodudo::py
