#pragma once
// Positional and keyword arguments of METH_FASTCALL | METH_KEYWORDS methods,
// matched to parameter names as the interpreter matches them for Python functions.
#include <Python.h>

#include <array>
#include <cstddef>

#include "python/binding/entry.hpp"

namespace rozodudo::py {

struct Parameters {
  const char* function;              // as shown in messages, e.g. "add_node"
  const char* const* names;          // parameter names in order
  std::size_t count;
  std::size_t required;              // the first `required` names have no default
};

// Fills `out[i]` with a borrowed reference to the argument of parameter i, or null
// when an optional one is absent. Throws PythonError with a TypeError otherwise.
void parse_arguments(const Parameters& params, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);

// The same for a constructor's (args tuple, kwargs dict) call.
void parse_constructor_arguments(const Parameters& params, PyObject* args, PyObject* kwargs,
                                 PyObject** out);

template <std::size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  std::size_t required = N;

  std::array<PyObject*, N> parse(PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    parse_arguments({function, names.data(), N, required}, args, nargs, kwnames, out.data());
    return out;
  }

  std::array<PyObject*, N> parse_constructor(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    parse_constructor_arguments({function, names.data(), N, required}, args, kwargs, out.data());
    return out;
  }
};

// Rewords a pending TypeError as "argument '{name}': {message}", keeping the
// original as its cause; any other pending error is left as it is.
void reword_argument_error(const char* name);

// Runs `extract` on one argument, rewording the TypeError it raises.
template <class F>
decltype(auto) extract_argument(const char* name, F&& extract) {
  try {
    return extract();
  } catch (const PythonError&) {
    reword_argument_error(name);
    throw;
  }
}

}  // namespace rozodudo::py
