#pragma once
// The interpreter lock: releasing it around long core work, taking it back, and
// releasing Python references from threads that do not hold it.
#include <Python.h>

#include <cstddef>
#include <utility>

#include "core/pool.hpp"

namespace rozodudo {
struct GraphState;
}

namespace rozodudo::py {

// Takes the lock back. While the interpreter finalizes, the thread is ended
// there instead, as a thread in a C call is: no frame of ours runs again.
void take_gil_back(PyThreadState* state) noexcept;
// PyGILState_Ensure, ended the same way.
PyGILState_STATE ensure_gil() noexcept;

// Runs `fn` with the interpreter lock released; the lock is taken back before
// return, also when `fn` throws. `fn` must not touch Python objects. For a
// wait that enters no core work.
template <class F>
decltype(auto) waiting_without_gil(F&& fn) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { take_gil_back(state); }
  } released;
  return std::forward<F>(fn)();
}

// As `waiting_without_gil`, for core work on the calling thread: the pool
// stays as it is (a bulk change opens it for its rows), and a fork waits
// until the work is done.
template <class F>
decltype(auto) without_gil_here(F&& fn) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    Released() { begin_pool_work(); }
    ~Released() {
      end_pool_work();
      take_gil_back(state);
    }
  } released;
  return std::forward<F>(fn)();
}

// As `without_gil_here`, for core work over `elements` that may use the pool,
// which first starts the workers they can use (where one that cannot be made
// is no failure).
template <class F>
decltype(auto) without_gil(std::size_t elements, F&& fn) {
  return without_gil_here([&]() -> decltype(auto) {
    open_pool(elements);
    return std::forward<F>(fn)();
  });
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
  GilHeld() noexcept : depth_(pause_pool_work()), state_(ensure_gil()) {}
  ~GilHeld() {
    PyGILState_Release(state_);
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
void drain_deferred_releases() noexcept;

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
