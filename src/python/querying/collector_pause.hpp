#pragma once
// A run of conversions that makes many tracked objects in a row (exceptions,
// pairs, the dicts of groups) would start collections over the whole heap
// again and again; paused, the collector sees them once, after the run.
#include <Python.h>

#include <utility>

#include "python/binding/ref.hpp"

namespace rozodudo::py {

// The cyclic collector paused for one scope, as it was before after it.
// Objects made meanwhile still count: `end` collects the young generation
// where it is due, so that a collection (and the finalizers it runs) still
// happens inside the read, while the older generations, which a long run of
// new tracked objects would have collected again and again, wait.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

  void end() {
    if (!std::exchange(was_enabled_, false)) return;
    // The items are made: nothing here may fail the read. The counts are read
    // before the collector is on again, so that their own tuples cannot start
    // a collection of the older generations.
    long young = 0;
    long due = 0;
    static PyObject* gc = PyImport_ImportModule("gc");
    if (gc) {
      Ref count = Ref::steal(PyObject_CallMethod(gc, "get_count", nullptr));
      Ref threshold = Ref::steal(PyObject_CallMethod(gc, "get_threshold", nullptr));
      if (count && threshold && PyTuple_Check(count.get()) && PyTuple_Check(threshold.get()) &&
          PyTuple_GET_SIZE(count.get()) > 0 && PyTuple_GET_SIZE(threshold.get()) > 0) {
        young = PyLong_AsLong(PyTuple_GET_ITEM(count.get(), 0));
        due = PyLong_AsLong(PyTuple_GET_ITEM(threshold.get(), 0));
      }
    }
    PyErr_Clear();
    PyGC_Enable();
    if (gc && due > 0 && young > due) Ref::steal(PyObject_CallMethod(gc, "collect", "i", 0));
    PyErr_Clear();
  }

 private:
  bool was_enabled_;
};

}  // namespace rozodudo::py
