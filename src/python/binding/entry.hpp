#pragma once
// The frame around every call from the interpreter into the extension.
//
// Inside the frame, binding code signals "a Python exception is set" by throwing
// PythonError; a broken invariant of the core arrives as InternalFault, a
// structure built too deep as NestingTooDeep (raised as RecursionError). The frame
// turns each into the C API's error return, so a C++ exception never crosses into
// the interpreter.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "core/fault.hpp"
#include "core/out_of_memory.hpp"
#include "core/thread_record.hpp"
#include "python/binding/gil.hpp"

namespace rozodudo::py {

// Thrown after a Python exception has been set.
struct PythonError {};

// Raises `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// Throws PythonError when `o` is null (a failed C API call), otherwise returns it.
inline PyObject* check(PyObject* o) {
  if (!o) throw PythonError{};
  return o;
}
inline int check(int status) {
  if (status < 0) throw PythonError{};
  return status;
}

// A probe of an object, or a best-effort step, drops its ordinary exception as
// the answer "no". An exception that is not an Exception (KeyboardInterrupt,
// SystemExit) is never such an answer: `pass_interrupts` throws PythonError with
// it still set, and `clear_ordinary_error` clears only the others.
void pass_interrupts();
inline void clear_ordinary_error() {
  pass_interrupts();
  PyErr_Clear();
}

// The exception class of internal faults: derives from BaseException, so a broad
// `except Exception` in user code does not swallow a broken invariant.
PyObject* internal_fault_type();
void set_internal_fault(const char* text);

// The method the innermost frame runs (in the thread's record), named when
// its arguments are read; a refused allocation is raised as MemoryError
// naming it.
void set_out_of_memory();
// Names the method the innermost frame runs. On a thread whose first frame
// could not make its record, it is made here, and a refusal is raised as
// MemoryError naming the method.
void name_running_method(const char* method);
// A method that reads no arguments names itself in the record before its
// frame starts (see `name_methods`), making the record if the thread has
// none; the frame takes the name over.
// Makes a METH_NOARGS or METH_O entry name itself to its frame; the entry is
// changed in place, once.
void name_method(PyMethodDef& method);
// As `name_method`, for a protocol slot (repr, iteration, lookup, comparison,
// hash, length, membership), named by its dunder method.
void name_slot(PyType_Slot& slot);
// The interpreter's own MemoryError for a refused allocation has no text: with
// a method running, it is raised again naming the method.
void name_bare_memory_error();

template <class R>
constexpr R error_return() {
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else return static_cast<R>(-1);
}

// Runs `body` inside the frame; returns its result or the error value of R.
// A thread that the finalizing interpreter ends inside Python code that `body`
// runs leaves by a forced unwind, which passes: the thread's start ends it.
// The thread's first frame makes its record. Where that is refused, the body
// runs without one: the method's naming raises MemoryError naming it, and so
// does its first step that needs the record, or the body needs none.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  using R = decltype(body());
  struct Frame {
    ThreadRecord* record = make_thread_record();
    const char* outer =
        record != nullptr ? std::exchange(record->running_method, std::exchange(record->entering_method, nullptr))
                          : nullptr;
    ~Frame() {
      if (ThreadRecord* r = record != nullptr ? record : find_thread_record()) r->running_method = outer;
    }
  } frame;
  if (frame.record != nullptr) frame.record->own_thread_state = current_thread_state();
  try {
    drain_deferred_releases();
    return body();
  } catch (const PythonError&) {
    name_bare_memory_error();
  } catch (const InternalFault& f) {
    set_internal_fault(f.what());
  } catch (const NestingTooDeep& e) {
    PyErr_SetString(PyExc_RecursionError, e.what());
  } catch (const OutOfMemory& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    set_out_of_memory();
  } catch (const std::exception& e) {
    set_internal_fault(e.what());
  } catch (...) {
    // A forced unwind is no C++ exception: it has no object to bind a
    // reference to (`catch (abi::__forced_unwind&)` binds one to null), and no
    // exception_ptr. It must pass.
    if (!std::current_exception()) throw;
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  return error_return<R>();
}

}  // namespace rozodudo::py
