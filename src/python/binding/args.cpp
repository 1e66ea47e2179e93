/*
 * Matches the arguments of a call to parameter slots, for both the fastcall layout and the
 * constructor's tuple and dict. Both parsers first name the running method, then check the
 * positional count, fill the slots by position, add the keywords and look for missing required
 * ones. The order matters, since each step relies on what the earlier ones left in `out`. Failures
 * leave as PythonError with a Python exception set.
 */
#include "python/binding/args.hpp"

#include <cstring>

namespace rozodudo::py {
namespace {

// Returns -1 for an unknown name. A keyword that has no UTF-8 form, such as one with a lone
// surrogate, throws with the interpreter's error set.
Py_ssize_t find_parameter(const Parameters& params, PyObject* keyword) {
  const char* name = PyUnicode_AsUTF8(keyword);
  if (!name) throw PythonError{};
  for (std::size_t i = 0; i < params.count; ++i)
    if (std::strcmp(params.names[i], name) == 0) return static_cast<Py_ssize_t>(i);
  return -1;
}

// Rejects only a surplus: with two parameters and three values it raises "takes at most 2
// positional arguments (3 given)". Without it the filling loops, which stop at `count`, would
// silently drop the third value.
void check_positional_count(const Parameters& params, Py_ssize_t nargs) {
  const auto count = static_cast<Py_ssize_t>(params.count);
  if (nargs > count) {
    if (count == 0)
      raise_format(PyExc_TypeError, "%s() takes no arguments (%zd given)", params.function, nargs);
    raise_format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                 params.function, count, count == 1 ? "" : "s", nargs);
  }
}

// Needs `out` already filled by position, with null in the free slots: a slot that is not null
// means the argument came twice, as in f(1, a=2) where `a` is the first parameter.
void place_keyword(const Parameters& params, PyObject* keyword, PyObject* value, PyObject** out) {
  Py_ssize_t index = find_parameter(params, keyword);
  if (index < 0)
    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.function,
                 keyword);
  if (out[index])
    raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                 params.names[index]);
  out[index] = value;
}

// Runs after the keywords are placed, because a required parameter may arrive by keyword. The
// reported position counts from 1.
void check_required(const Parameters& params, PyObject** out) {
  for (std::size_t i = 0; i < params.required; ++i)
    if (!out[i])
      raise_format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                   params.function, params.names[i], i + 1);
}

}  // namespace

void parse_arguments(const Parameters& params, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  name_running_method(params.function);
  check_positional_count(params, nargs);
  for (std::size_t i = 0; i < params.count; ++i)
    out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Keyword values follow the positional ones in `args`: with nargs 2, the first name in `kwnames`
  // belongs to args[2].
  for (Py_ssize_t k = 0; k < nkw; ++k)
    place_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  check_required(params, out);
}

void parse_constructor_arguments(const Parameters& params, PyObject* args, PyObject* kwargs,
                                 PyObject** out) {
  name_running_method(params.function);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  check_positional_count(params, nargs);
  for (std::size_t i = 0; i < params.count; ++i)
    out[i] = static_cast<Py_ssize_t>(i) < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(params, key, value, out);
  }
  check_required(params, out);
}

// Fetching the error takes over its three references, so each path below must either restore them
// or give them up. If building the new text or exception fails, the original error is put back in
// place of the newer one.
void reword_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  if (!text) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyObject* reworded = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  PyObject* error = reworded ? PyObject_CallOneArg(PyExc_TypeError, reworded) : nullptr;
  Py_XDECREF(reworded);
  if (!error) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Fetching split the traceback from the exception, so it is attached again to show up with the
  // cause.
  if (traceback) PyException_SetTraceback(value, traceback);
  PyException_SetCause(error, value);  // steals `value`
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
}

}  // namespace rozodudo::py
