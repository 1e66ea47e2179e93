#pragma once
// How much to reserve for the items of a Python source. A length it reports is
// only a hint (a `__len__` may say anything): the real size of an exact list,
// tuple or dict is trusted, any other is capped, and the vector grows past
// the cap as items arrive.
#include <Python.h>

#include <algorithm>
#include <cstddef>

#include "python/binding/entry.hpp"

namespace rozodudo::py {

inline std::size_t reserve_hint(PyObject* source) {
  if (PyList_CheckExact(source)) return static_cast<std::size_t>(PyList_GET_SIZE(source));
  if (PyTuple_CheckExact(source)) return static_cast<std::size_t>(PyTuple_GET_SIZE(source));
  if (PyDict_CheckExact(source)) return static_cast<std::size_t>(PyDict_GET_SIZE(source));
  constexpr Py_ssize_t kCap = Py_ssize_t{1} << 16;
  const Py_ssize_t hint = PyObject_LengthHint(source, 0);
  if (hint < 0) {
    clear_ordinary_error();
    return 0;
  }
  return static_cast<std::size_t>(std::min(hint, kCap));
}

}  // namespace rozodudo::py
