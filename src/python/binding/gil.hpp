#pragma once
// The interpreter lock: releasing it around long core work, taking it back, and
// releasing Python references from threads that do not hold it.
#include <Python.h>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/pool.hpp"
#include "core/thread_record.hpp"

namespace rozodudo {
struct GraphState;
}

namespace rozodudo::py {

// Takes the lock back. Once the program's end has closed the exit gate, the
// thread stays there for good instead (the finalizing thread alone goes on);
// while the interpreter finalizes without it, the thread is ended there, as a
// thread in a C call is: no frame of ours runs again.
void take_gil_back(PyThreadState* state) noexcept;
// PyGILState_Ensure, held or ended the same way when it must take the lock.
PyGILState_STATE ensure_gil() noexcept;

// Run by the interpreter's exit once its last exit function has run, while it
// is whole, before it frees the other threads' states: closes the gate that
// every taking of the lock above passes first, so that no thread of ours reads
// its state once that is freed. The calling thread, the finalizing one, passes
// from then on.
void close_exit_gate() noexcept;
// Then, with the lock released: waits until no thread is between the gate and
// the lock.
void wait_until_none_past_gate() noexcept;
// At import, before any thread passes the gate: a forked child starts with
// none past it.
void watch_exit_gate_over_forks() noexcept;

// A thread that the finalizing interpreter ends inside Python code run under
// our frames leaves by a forced unwind through them, without the lock: their
// destructors then make no call into the interpreter, whose own record of the
// thread may be gone already. Whether the thread holds the lock is read as
// whether the lock's holder is the thread's own state, noted in its record on
// every entry.

inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Called with the lock held: on entry from the interpreter, and once taken.
inline void note_own_thread_state() noexcept {
  if (ThreadRecord* record = find_thread_record()) record->own_thread_state = current_thread_state();
}

inline bool holds_gil() noexcept {
  PyThreadState* current = current_thread_state();
  if (!current) return false;
  const ThreadRecord* record = find_thread_record();
  if (record != nullptr && record->own_thread_state != nullptr) return current == record->own_thread_state;
  return PyGILState_Check();  // a thread that never entered: not one being ended
}

// Set once such an unwind is found under way (a hook's lock lost): the frames
// that released the lock around core work do not take it back.
inline bool thread_ending() noexcept {
  const ThreadRecord* record = find_thread_record();
  return record != nullptr && record->thread_ending;
}

// Drops the last reference to `object`, which may run its finalizers, from a
// frame a forced unwind does not pass (gil_frame.cpp).
void release_last_reference(PyObject* object) noexcept;

// Drops one reference from a destructor, also during such an unwind, when the
// reference is left to the process's end.
inline void drop_reference(PyObject* object) noexcept {
  if (!holds_gil()) return;
  if (Py_REFCNT(object) == 1) release_last_reference(object);
  else Py_DECREF(object);
}

// Runs `fn` with the interpreter lock released; the lock is taken back before
// return, also when `fn` throws. `fn` must not touch Python objects. For a
// wait that enters no core work.
template <class F>
decltype(auto) waiting_without_gil(F&& fn) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() {
      if (!thread_ending()) take_gil_back(state);
    }
  } released;
  return std::forward<F>(fn)();
}

// As `waiting_without_gil`, for core work on the calling thread, outside the
// pool's arena: a bulk change enters it itself for many rows, and a small one
// then calls nothing of the worker library. A fork waits until the work is
// done.
template <class F>
decltype(auto) without_gil_here(F&& fn) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    Released() { begin_pool_work(); }
    ~Released() {
      end_pool_work();
      if (!thread_ending()) take_gil_back(state);
    }
  } released;
  return std::forward<F>(fn)();
}

// As `without_gil_here`, for core work over `elements` that may use the pool:
// the pool first starts the workers they can use (where one that cannot be
// made is no failure), and the work runs in its arena, handed whole when
// `whole()`, asked there first, says so, else loop by loop
// (`in_pool_whole_if`). Work too small to use a worker stays on the calling
// thread, with no call into the worker library.
template <class Whole, class F>
decltype(auto) without_gil_whole_if(std::size_t elements, Whole&& whole, F&& fn) {
  return without_gil_here([&]() -> decltype(auto) {
    open_pool(elements);
    if (elements < kSharedFrom) {
      loops::StayOnThisThread here;
      return std::forward<F>(fn)();
    }
    return in_pool_whole_if(std::forward<Whole>(whole), std::forward<F>(fn));
  });
}

template <class F>
decltype(auto) without_gil(std::size_t elements, F&& fn) {
  return without_gil_whole_if(elements, std::false_type{}, std::forward<F>(fn));
}

// As `without_gil`, for work that is one loop nesting the rest, handed whole
// (`in_pool_whole`).
template <class F>
decltype(auto) without_gil_whole(std::size_t elements, F&& fn) {
  return without_gil_whole_if(elements, std::true_type{}, std::forward<F>(fn));
}

// The elements a query over the record works over: its nodes, edges and groups.
std::size_t elements_of(const GraphState& state);
// The elements a walk over the whole record (stored forms, exports, the
// overview) works over: every entity and every attribute column's cells.
std::size_t cells_of(const GraphState& state);
// The elements a stored form of `bytes` holds, about: a call that reads it
// works over those.
inline std::size_t stored_elements(std::size_t bytes) { return bytes / 16; }

// Holds the interpreter lock on any thread, taking it when the thread does not
// hold it already; core work under way on the thread is paused meanwhile, so
// that a fork from the thread that has the lock need not wait for it.
class GilHeld {
 public:
  GilHeld() noexcept : depth_(pause_pool_work()), state_(ensure_gil()) { note_own_thread_state(); }
  ~GilHeld() {
    if (holds_gil()) PyGILState_Release(state_);
    else if (ThreadRecord* record = find_thread_record()) record->thread_ending = true;  // see `thread_ending`
    resume_pool_work(depth_);
  }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  int depth_;
  PyGILState_STATE state_;
};

// Drops one reference: at once when this thread holds the lock, otherwise queued
// until some thread next enters the extension.
void release_reference(PyObject* object) noexcept;

// Releases the queued references; called with the lock held on every entry.
// Not noexcept: a finalizer it runs may end the thread by a forced unwind.
void drain_deferred_releases();

// An owned reference that may be dropped on any thread (held by core-side objects
// such as a Python plugin in a record's plugin list).
class DetachedRef {
 public:
  DetachedRef() = default;
  explicit DetachedRef(PyObject* new_reference) : o_(new_reference) {}
  DetachedRef(const DetachedRef&) = delete;
  DetachedRef& operator=(const DetachedRef&) = delete;
  DetachedRef(DetachedRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  DetachedRef& operator=(DetachedRef&& other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~DetachedRef() {
    if (o_) release_reference(o_);
  }
  PyObject* get() const { return o_; }

 private:
  PyObject* o_ = nullptr;
};

}  // namespace rozodudo::py
