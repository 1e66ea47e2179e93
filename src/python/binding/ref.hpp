#pragma once
// Owned references to Python objects. Every object the binding layer creates or
// receives as a new reference is held in a Ref, so error paths never leak.
#include <Python.h>

#include <utility>

#include "python/binding/gil.hpp"

namespace rozodudo::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null after a failed call).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() {
    if (o_) drop_reference(o_);
  }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Hands the reference to the caller (a function returning a new reference).
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace rozodudo::py
