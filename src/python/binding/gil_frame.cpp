// Taking the interpreter lock back, and dropping a last reference, from frames
// the unwinder cannot pass.
//
// While the interpreter finalizes, a thread other than the finalizing one that
// asks for the lock is ended where it waits, by a forced unwind. Through a C
// caller that unwind leaves quietly; through ours it would meet destructors and
// frames that may not throw, and end the process. This file is built without
// unwind tables (see CMakeLists.txt): the unwind finds no record of the frames
// below, and the thread ends as if every caller were C, none of ours resumed.
// Elsewhere the unwind may pass our frames (see `guarded` and `Ref`), but not a
// destructor: one that frees an object runs its finalizers from here.
#include "python/binding/gil.hpp"

namespace rozodudo::py {

void take_gil_back(PyThreadState* state) noexcept {
  PyEval_RestoreThread(state);
  asm volatile("" ::: "memory");  // no tail call: this frame must stay on the stack
}

PyGILState_STATE ensure_gil() noexcept {
  const PyGILState_STATE state = PyGILState_Ensure();
  asm volatile("" ::: "memory");
  return state;
}

void release_last_reference(PyObject* object) noexcept {
  Py_DECREF(object);
  asm volatile("" ::: "memory");
}

}  // namespace rozodudo::py
