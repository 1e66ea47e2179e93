#include "python/binding/entry.hpp"

#include <cstdarg>

namespace rozodudo::py {

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

void raise_format(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw PythonError{};
}

void pass_interrupts() {
  PyObject* pending = PyErr_Occurred();
  if (pending && !PyErr_GivenExceptionMatches(pending, PyExc_Exception)) throw PythonError{};
}

PyObject* internal_fault_type() {
  // Created under the interpreter lock, which serialises the first calls.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "rozodudo.InternalFault",
      "A broken internal invariant of the extension. Please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

void set_out_of_memory() noexcept {
  if (running_method) PyErr_Format(PyExc_MemoryError, "out of memory while running `%s`", running_method);
  else PyErr_NoMemory();
}

void set_internal_fault(const char* text) noexcept {
  PyObject* type = internal_fault_type();
  if (!type) return;  // the interpreter's own error stays set
  PyErr_SetString(type, text);
}

}  // namespace rozodudo::py
