/*
 * Turns a Python path object into an owned byte string that outlives it.
 */
#include "python/conversion/path.hpp"

#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"

namespace rozodudo::py {

std::string extract_os_path(PyObject* object) {
  Ref path = Ref::steal(check(PyOS_FSPath(object)));
  if (PyUnicode_Check(path.get())) path = Ref::steal(check(PyUnicode_EncodeFSDefault(path.get())));
  char* bytes;
  Py_ssize_t size;
  // Asking for the size lets bytes with embedded nulls through instead of raising ValueError.
  if (PyBytes_AsStringAndSize(path.get(), &bytes, &size) < 0) throw PythonError{};
  return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace rozodudo::py
