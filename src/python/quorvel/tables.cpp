#include "python/quorvel/tables.hpp"

#include <vector>

#include "core/quorvel/tables/arrow.hpp"
#include "core/quorvel/tables/polars.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"
#include "python/errors.hpp"
#include "python/quorvel/record_batch.hpp"

namespace rozodudo::py {
namespace {

template <class Table, class Convert>
PyObject* pair_to_python(TablePair<Table>& pair, Convert& convert) {
  Ref nodes = Ref::steal(convert(pair.nodes));
  Ref edges = Ref::steal(convert(pair.edges));
  Ref dict = Ref::steal(check(PyDict_New()));
  check(PyDict_SetItemString(dict.get(), "nodes", nodes.get()));
  check(PyDict_SetItemString(dict.get(), "edges", edges.get()));
  return dict.release();
}

template <class Table, class Convert>
PyObject* tables_to_python(RecordTables<Table>& tables, Convert convert) {
  Ref groups = Ref::steal(check(PyDict_New()));
  for (auto& [index, pair] : tables.groups) {
    Ref value = Ref::steal(pair_to_python(pair, convert));
    Ref key = Ref::steal(identifier_to_python(index));
    check(PyDict_SetItem(groups.get(), key.get(), value.get()));
  }
  Ref ungrouped = Ref::steal(pair_to_python(tables.ungrouped, convert));
  Ref result = Ref::steal(check(PyDict_New()));
  check(PyDict_SetItemString(result.get(), "ungrouped", ungrouped.get()));
  check(PyDict_SetItemString(result.get(), "groups", groups.get()));
  return result.release();
}

// A frame handed to Polars through the stream of one PyRecordBatch per chunk.
class PolarsFrames {
 public:
  PolarsFrames() {
    Ref polars = Ref::steal(check(PyImport_ImportModule("polars")));
    data_frame_ = Ref::steal(check(PyObject_GetAttrString(polars.get(), "DataFrame")));
    concat_ = Ref::steal(check(PyObject_GetAttrString(polars.get(), "concat")));
  }

  PyObject* operator()(DataFrame& frame) const {
    std::vector<Ref> parts;
    for (arrow::RecordBatch& chunk : frame.chunks) {
      Ref batch = Ref::steal(record_batch_to_python(std::move(chunk)));
      parts.push_back(Ref::steal(check(PyObject_CallOneArg(data_frame_.get(), batch.get()))));
    }
    if (parts.size() == 1) return parts[0].release();
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(parts.size()))));
    for (size_t i = 0; i < parts.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), parts[i].release());
    return check(PyObject_CallOneArg(concat_.get(), list.get()));
  }

 private:
  Ref data_frame_;
  Ref concat_;
};

// A long export is one loop of columns, each nesting its own: it goes to the
// pool whole, so that its caller, which would only wait, keeps no thread past
// the pool's width busy. A short one stays loop by loop, where the trip of a
// whole call would cost more than it saves (a frame of 40,000 nodes took 1.2
// times as long on fifteen CPUs).
constexpr std::size_t kWholeExportFrom = std::size_t{1} << 19;

bool whole_export(std::size_t cells) { return cells >= kWholeExportFrom; }

}  // namespace

PyObject* record_to_arrow(const Quorvel& record) {
  const GraphState& state = *record.state;
  const std::size_t cells = cells_of(state);
  ArrowTables tables = unwrap(without_gil_whole_if(cells, [&] { return whole_export(cells); },
                                                   [&] { return record_to_arrow_tables(state); }));
  return tables_to_python(tables, [](arrow::RecordBatch& batch) { return record_batch_to_python(std::move(batch)); });
}

PyObject* record_to_polars(const Quorvel& record) {
  const GraphState& state = *record.state;
  const std::size_t cells = cells_of(state);
  PolarsTables tables = unwrap(without_gil_whole_if(cells, [&] { return whole_export(cells); },
                                                    [&] { return record_to_polars_tables(state); }));
  return tables_to_python(tables, PolarsFrames());
}

}  // namespace rozodudo::py
