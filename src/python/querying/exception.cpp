/*
 * Creates the query exception classes on demand and keeps each in a process-wide cell indexed by
 * its enum value. Lookup by failure kind and registration in the module both go through the same
 * creating function, so raised and exported classes are the same objects.
 */
#include "python/querying/exception.hpp"

#include <array>
#include <string>

#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/module.hpp"

namespace rozodudo::py {
namespace {

enum class Base { exception, runtime_error, query_error };

struct ExceptionRow {
  const char* name;
  Base base;
  const char* doc;
};

constexpr const char* kQueryErrorDoc = "Base class for every quorvels query diagnostic.";
constexpr const char* kResultConsumedDoc =
    "The result view was already iterated; call `evaluate()` again or collect it into a list.";

// Expanded from the same macro list as the enum, which keeps row and enum value aligned. The base
// and doc given here are defaults that `row_of` replaces for two classes.
constexpr std::array<ExceptionRow, kQueryExceptionCount> kRows = {{
#define RZ_EXC_ROW(name) {#name, Base::query_error, nullptr},
    RZ_QUERY_EXCEPTIONS(RZ_EXC_ROW)
#undef RZ_EXC_ROW
}};

ExceptionRow row_of(QueryException e) {
  ExceptionRow row = kRows[static_cast<int>(e)];
  if (e == QueryException::QueryError) row = {row.name, Base::exception, kQueryErrorDoc};
  if (e == QueryException::ResultConsumedError)
    row = {row.name, Base::runtime_error, kResultConsumedDoc};
  return row;
}

// Each filled cell keeps its reference for good, so callers get a borrowed pointer.
std::array<PyObject*, kQueryExceptionCount> cells{};

}  // namespace

PyObject* query_exception_type(QueryException e) {
  // Created under the interpreter lock; creation runs no Python code that could
  // release it, so the lock makes it once-only.
  PyObject*& cell = cells[static_cast<int>(e)];
  if (cell) return cell;
  ExceptionRow row = row_of(e);
  // The recursion goes one level deep at most, since QueryError itself derives from Exception.
  PyObject* base = row.base == Base::exception       ? PyExc_Exception
                   : row.base == Base::runtime_error ? PyExc_RuntimeError
                                                     : query_exception_type(QueryException::QueryError);
  std::string dotted = std::string("rozodudo.") + row.name;
  PyObject* type = PyErr_NewExceptionWithDoc(dotted.c_str(), row.doc, base, nullptr);
  if (!type) {
    PyErr_Clear();
    fault("Failed to initialize new exception type.");
  }
  cell = type;
  return cell;
}

PyObject* query_exception_for_kind(std::string_view kind) {
  // "QuorvelError" already ends in "Error"; its class does not repeat it.
  std::string wanted(kind);
  // "DivisionByZero" becomes "DivisionByZeroError", the form the rows use.
  if (wanted != "QuorvelError") wanted += "Error";
  for (int i = 0; i < kQueryExceptionCount; ++i) {
    auto e = static_cast<QueryException>(i);
    // Neither class stands for a failure kind, so "ResultConsumed" falls through to QueryError.
    if (e != QueryException::QueryError && e != QueryException::ResultConsumedError &&
        wanted == kRows[i].name)
      return query_exception_type(e);
  }
  return query_exception_type(QueryException::QueryError);
}

void register_exception_class(PyObject* module, QueryException e) {
  PyObject* type = query_exception_type(e);
  // Python keeps only the part after the dot as `__name__`, so the entry is added without the
  // "rozodudo." prefix.
  Ref name = Ref::steal(check(PyObject_GetAttrString(type, "__name__")));
  add_module_entry(module, name.get(), type);
}

}  // namespace rozodudo::py
