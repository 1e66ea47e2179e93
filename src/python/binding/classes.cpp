/*
 * Creates the extension's Python types on demand and checks objects against them. The first
 * request for a class id combines its table row with its behaviour into a type specification,
 * creates the type and enters its class attributes; later requests return the pointer kept in
 * `built`. The instance checks and casts go through the same lookup, so a mere check may be what
 * builds a type.
 */
#include "python/binding/classes.hpp"

#include "core/lasting.hpp"
#include "python/binding/args.hpp"
#include "python/binding/ref.hpp"

#include <array>
#include <string>

namespace rozodudo::py {
namespace {

struct BuiltClass {
  PyTypeObject* type = nullptr;
  bool ready = false;
  bool filling = false;
  std::string qualified_name;  // the type keeps pointing at it
  std::string doc;
};
// Indexed by the numeric value of ClassId, so the ids must lie between 0 and kClassCount - 1. The
// array never moves its elements, which keeps the name strings at a fixed address for the types.
Lasting<std::array<BuiltClass, kClassCount>> built;

// The release for classes that supply none. The type is read first because `self` is gone after
// tp_free, and the instance's reference to its heap type is dropped last.
void plain_release(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Accepts a null or an empty `kwargs`, since either means that no keywords were passed.
PyObject* unit_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
      raise_format(PyExc_TypeError, "%s() takes no arguments", _PyType_Name(type));
    return check(type->tp_alloc(type, 0));
  });
}

// Stands in when a row has a signature but its behaviour gives no constructor: the class still
// shows its signature, and calling it raises NotImplementedError.
PyObject* no_constructor_yet(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_NotImplementedError, "%s cannot be constructed in this build",
               _PyType_Name(type));
  return nullptr;
}

// Raises RuntimeError with the pending error as its cause. The new error is fetched and normalized
// too, because a cause can only be set on an exception instance. With nothing pending, the
// RuntimeError goes out alone.
[[noreturn]] void chain_runtime_error(const std::string& text) {
  PyObject *type, *cause, *traceback;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  if (cause) {
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (traceback) PyException_SetTraceback(cause, traceback);
    PyException_SetCause(v2, cause);
    PyErr_Restore(t2, v2, tb2);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  throw PythonError{};
}

PyTypeObject* build_type(const ClassRow& row, BuiltClass& slot) {
  ClassBehaviour b = row.behaviour ? row.behaviour() : ClassBehaviour{};
  slot.qualified_name =
      std::string("rozodudo._rozodudo.") + submodule_name(row.submodule) + "." + row.name;

  std::vector<PyType_Slot> slots = b.slots;
  // Wraps only the behaviour's own slots; the dealloc, doc and constructor slots are added
  // afterwards and stay unwrapped.
  for (PyType_Slot& s : slots) name_slot(s);
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(b.release ? b.release : plain_release)});
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  if (row.signature) {
    // The interpreter splits a docstring of this form into signature and text: a class `A` with
    // signature "(x)" gets "A(x)", the "--" line and an empty description, so its text signature
    // reads "(x)".
    slot.doc = std::string(row.name) + row.signature + "\n--\n\n";
    slots.push_back({Py_tp_doc, const_cast<char*>(slot.doc.c_str())});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(b.constructor ? b.constructor
                                                                       : no_constructor_yet)});
  } else {
    // Without this flag the type would inherit object's constructor, and Python code could create
    // instances whose content was never constructed.
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  for (PyMethodDef* m = b.methods; m && m->ml_name; ++m) name_method(*m);
  if (b.methods) slots.push_back({Py_tp_methods, b.methods});
  if (b.getset) slots.push_back({Py_tp_getset, b.getset});
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{slot.qualified_name.c_str(), static_cast<int>(b.basicsize), 0,
                   static_cast<unsigned int>(flags), slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) chain_runtime_error(std::string("An error occurred while initializing class ") + row.name);
  // Stored before the attributes are filled: entering them may create instances of this same
  // class, and that nested request must find this type instead of building a second one.
  slot.type = reinterpret_cast<PyTypeObject*>(type);

  if (b.fill_class_attributes) {
    slot.filling = true;
    try {
      b.fill_class_attributes(slot.type);
    } catch (const PythonError&) {
      slot.filling = false;
      chain_runtime_error(std::string("An error occurred while initializing class ") + row.name);
    }
    slot.filling = false;
  }
  slot.ready = true;
  return slot.type;
}

}  // namespace

PyTypeObject* class_type_object(ClassId id) {
  // All callers hold the interpreter lock, and building a type runs no code that
  // releases it, so the lock alone makes the first build once-only.
  BuiltClass& slot = (*built)[static_cast<int>(id)];
  if (slot.type) return slot.type;  // also while its own attributes are being entered
  return build_type(class_row(id), slot);
}

// Leaves the size at a bare object header and the release null, so build_type picks plain_release.
ClassBehaviour unit_behaviour() {
  ClassBehaviour b;
  b.constructor = unit_constructor;
  return b;
}

// For callers with no way to return an error: the pending exception is printed with its details
// before the fault, whose text carries only the class name.
PyTypeObject* class_type_or_fault(ClassId id) {
  try {
    return class_type_object(id);
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(nullptr);
    fault(std::string("failed to create type object for `") + class_row(id).name + "`");
  }
}

// Instances of subclasses count as well.
bool is_instance(PyObject* object, ClassId id) {
  return PyObject_TypeCheck(object, class_type_or_fault(id));
}

// The qualified name is a new reference held by `Ref`, so it is released when the raise throws.
void raise_cast_error(PyObject* object, ClassId id) {
  Ref qualname = Ref::steal(check(PyType_GetQualName(Py_TYPE(object))));
  raise_format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", qualname.get(),
               class_row(id).name);
}

PyObject* cast_to_class(PyObject* object, ClassId id) {
  if (!is_instance(object, id)) raise_cast_error(object, id);
  return object;
}

// Raises and catches the cast error at once so that its text can be extended: an int passed for
// parameter `a` of class `B` gives "argument 'a': 'int' object cannot be cast as 'B'", with the
// plain cast error as its cause.
PyObject* extract_class_argument(PyObject* object, ClassId id, const char* parameter) {
  if (is_instance(object, id)) return object;
  try {
    raise_cast_error(object, id);
  } catch (const PythonError&) {
    reword_argument_error(parameter);
    throw;
  }
}

}  // namespace rozodudo::py
