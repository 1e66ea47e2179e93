#pragma once
// The record's tables for Python: {"ungrouped": {"nodes": t, "edges": t},
// "groups": {group index: {"nodes": t, "edges": t}}}, each table a PyRecordBatch
// (to_arrow) or a Polars DataFrame (to_polars). The tables are built with the
// interpreter lock released; a record error is raised as its exception.
#include <Python.h>

#include "core/quorvel/record.hpp"

namespace rozodudo::py {

// Both throw PythonError.
PyObject* record_to_arrow(const Quorvel& record);
PyObject* record_to_polars(const Quorvel& record);

}  // namespace rozodudo::py
