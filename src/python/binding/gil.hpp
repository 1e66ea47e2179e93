#pragma once
// The interpreter lock: releasing it around long core work, and releasing Python
// references from threads that do not hold it.
#include <Python.h>

#include <utility>

#include "core/pool.hpp"

namespace rozodudo::py {

// Runs `fn` with the interpreter lock released; the lock is taken back before return,
// also when `fn` throws. `fn` must not touch Python objects. For work that stays
// on this thread: it leaves the worker pool closed.
template <class F>
decltype(auto) without_gil_here(F&& fn) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } guard{PyEval_SaveThread()};
  return std::forward<F>(fn)();
}

// As `without_gil_here`, for core work that may use the worker pool, which
// starts its threads first (where one that cannot be made is no failure).
template <class F>
decltype(auto) without_gil(F&& fn) {
  return without_gil_here([&]() -> decltype(auto) {
    open_pool();
    return std::forward<F>(fn)();
  });
}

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
