/*
 * Maps data types between the core's `DataType` and their Python classes, in both directions
 * through one array indexed by kind. Kinds without parameters are bare instances whose class says
 * everything; unions and options carry a `DataType` inside. The constructors read their arguments
 * with `extract_data_type`, and the getters hand parts back through `data_type_into_object`, so
 * nested types pass through the same two functions.
 */
#include "python/conversion/data_type.hpp"

#include <array>

#include "python/binding/args.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"

namespace rozodudo::py {
namespace {

// The class of each data type kind, in DataTypeKind order.
constexpr std::array<ClassId, kDataTypeKindCount> kClassOfKind = {
    ClassId::PyString, ClassId::PyInt,  ClassId::PyFloat, ClassId::PyBool,  ClassId::PyDateTime,
    ClassId::PyDuration, ClassId::PyNull, ClassId::PyAny, ClassId::PyUnion, ClassId::PyOption};

// PyUnion holds Union(left, right) and PyOption holds Option(inner): one flat tree.
struct DataTypeContent {
  DataType type;
};

PyObject* union_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature<2> signature{"PyUnion", {"left", "right"}};
    auto [left, right] = signature.parse_constructor(args, kwargs);
    DataType l = extract_data_type(left);
    DataType r = extract_data_type(right);
    return new_instance(ClassId::PyUnion, DataTypeContent{DataType::union_of(l, r)});
  });
}

PyObject* option_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature<1> signature{"PyOption", {"datatype"}};
    auto [inner] = signature.parse_constructor(args, kwargs);
    return new_instance(ClassId::PyOption, DataTypeContent{DataType::option_of(extract_data_type(inner))});
  });
}

// Checks the class before reading the content; the reference is into `self` and lasts no longer
// than it.
const DataType& held_type(PyObject* self, ClassId id) {
  return content_of<DataTypeContent>(cast_to_class(self, id)).type;
}

// Builds a new Python object on every access, so reading `left` twice gives two distinct objects.
PyObject* union_left(PyObject* self, void*) {
  return guarded([&] { return data_type_into_object(held_type(self, ClassId::PyUnion).left()); });
}
PyObject* union_right(PyObject* self, void*) {
  return guarded([&] { return data_type_into_object(held_type(self, ClassId::PyUnion).right()); });
}
PyObject* option_inner(PyObject* self, void*) {
  return guarded([&] { return data_type_into_object(held_type(self, ClassId::PyOption).inner()); });
}

// The null setter makes an attribute read-only, and the all-null row ends the table.
PyGetSetDef union_getset[] = {
    {"left", union_left, nullptr, nullptr, nullptr},
    {"right", union_right, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef option_getset[] = {
    {"datatype", option_inner, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Tries each kind's class in turn; the matching index is the kind itself, so a PyInt instance
// stops at 1. The result is a value of its own, independent of the Python object.
DataType extract_data_type(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  for (size_t kind = 0; kind < kDataTypeKindCount; ++kind) {
    // Classes are final, so the exact type decides.
    if (type != class_type_object(kClassOfKind[kind])) continue;
    auto k = static_cast<DataTypeKind>(kind);
    if (k == DataTypeKind::Union || k == DataTypeKind::Option)
      return content_of<DataTypeContent>(object).type;
    return DataType(k);
  }
  // Reached when the object is of none of the ten classes, None and Python's own `int` type
  // included.
  raise(PyExc_RuntimeError, ("Failed to convert " + object_text(object) + " into DataType").c_str());
}

PyObject* data_type_into_object(DataTypeRef type) {
  ClassId id = kClassOfKind[static_cast<size_t>(type.kind())];
  // These two need their parts stored in the instance; the other kinds are allocated below without
  // content.
  if (type.is(DataTypeKind::Union) || type.is(DataTypeKind::Option))
    return new_instance(id, DataTypeContent{DataType(type)});
  PyTypeObject* cls = class_type_or_fault(id);
  return check(cls->tp_alloc(cls, 0));
}

ClassBehaviour union_behaviour() {
  ClassBehaviour b = content_behaviour<DataTypeContent>();
  b.constructor = union_constructor;
  b.getset = union_getset;
  return b;
}

ClassBehaviour option_behaviour() {
  ClassBehaviour b = content_behaviour<DataTypeContent>();
  b.constructor = option_constructor;
  b.getset = option_getset;
  return b;
}

}  // namespace rozodudo::py
