#pragma once
// Method table entries of METH_FASTCALL | METH_KEYWORDS functions.
#include <Python.h>

namespace rozodudo::py {

using FastcallMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;

inline PyCFunction fastcall(FastcallMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

}  // namespace rozodudo::py
