#pragma once
// Python classes built from specifications. A class is one row of the class table
// (name, submodule, constructor signature) plus its behaviour (instance layout,
// protocol slots, methods); its type object is built once, on first request.
#include <Python.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "python/binding/entry.hpp"
#include "python/class_ids.hpp"

namespace rozodudo::py {

struct ClassBehaviour {
  Py_ssize_t basicsize = sizeof(PyObject);
  destructor release = nullptr;  // null: the instance holds nothing to release
  newfunc constructor = nullptr;  // required when the class row has a signature
  std::vector<PyType_Slot> slots;  // protocol slots (repr, hash, richcompare, ...)
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  // Enters the class attributes (the variants of an enumeration) once the type exists.
  void (*fill_class_attributes)(PyTypeObject* type) = nullptr;
};

struct ClassRow {
  ClassId id;
  const char* name;
  Submodule submodule;
  const char* signature;  // constructor text signature; null for no constructor
  ClassBehaviour (*behaviour)();
};

const ClassRow& class_row(ClassId id);

// A class whose instances hold nothing (the class itself is the value); its
// constructor takes no arguments.
ClassBehaviour unit_behaviour();

// The type object of a class, built on first request. Throws PythonError.
PyTypeObject* class_type_object(ClassId id);

// An instance: the interpreter's header, then the content.
template <class C>
struct Instance {
  PyObject_HEAD
  C content;
};

template <class C>
C& content_of(PyObject* self) {
  return reinterpret_cast<Instance<C>*>(self)->content;
}

template <class C>
void release_instance(PyObject* self) {
  guarded([&] {
    content_of<C>(self).~C();
    return 0;
  });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The layout and release of a class whose instances hold a C.
template <class C>
ClassBehaviour content_behaviour() {
  ClassBehaviour b;
  b.basicsize = sizeof(Instance<C>);
  b.release = &release_instance<C>;
  return b;
}

// The type object where the caller cannot return its creation error: the error is
// reported as unraisable and the call stops with an internal fault.
PyTypeObject* class_type_or_fault(ClassId id);

// Allocates an instance of the class and moves `content` into it. Throws PythonError.
template <class C>
PyObject* new_instance(ClassId id, C content) {
  PyTypeObject* type = class_type_or_fault(id);
  allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* self = alloc(type, 0);
  if (!self) throw PythonError{};
  new (&content_of<C>(self)) C(std::move(content));
  return self;
}

// Instance checks of the class table: a TypeError reading
// "'{type}' object cannot be cast as '{class}'" on a mismatch.
bool is_instance(PyObject* object, ClassId id);
[[noreturn]] void raise_cast_error(PyObject* object, ClassId id);
// The object itself, or the cast TypeError; `parameter` rewords it for an argument.
PyObject* cast_to_class(PyObject* object, ClassId id);
PyObject* extract_class_argument(PyObject* object, ClassId id, const char* parameter);

}  // namespace rozodudo::py
