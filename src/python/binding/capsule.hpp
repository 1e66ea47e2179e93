#pragma once
// Capsules that own a C++ object: the capsule's destructor deletes it, so the
// object lives exactly as long as the capsule.
#include <Python.h>

#include <memory>

#include "python/binding/entry.hpp"

namespace rozodudo::py {

template <class T>
struct CapsuleOwner {
  // Named capsules carry their name as a static string.
  static void destroy(PyObject* capsule) {
    const char* name = PyCapsule_GetName(capsule);
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  }
};

// A new capsule named `name` (a string that outlives the capsule) owning `object`.
// Throws PythonError; the object is released on failure.
template <class T>
PyObject* owning_capsule(std::unique_ptr<T> object, const char* name) {
  PyObject* capsule = PyCapsule_New(object.get(), name, &CapsuleOwner<T>::destroy);
  if (!capsule) throw PythonError{};
  object.release();
  return capsule;
}

// The pointer inside a capsule of that name; a ValueError names what was expected.
template <class T>
T* capsule_pointer(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name))
    raise_format(PyExc_ValueError, "expected a PyCapsule named '%s'", name);
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

}  // namespace rozodudo::py
