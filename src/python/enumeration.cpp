/*
 * Implements the Python enumeration classes from one table, in which a variant's position in its
 * row is the byte its instances hold. enumeration_behaviour hands out a set of slots shared by the
 * classes, plus a per-class function that creates the variant attributes on the type. The shared
 * repr and comparison slots find their row again through the object's type, while int() and the
 * hash need only the byte.
 */
#include "python/enumeration.hpp"

#include <array>
#include <string>

#include "core/hash/siphash.hpp"
#include "python/binding/ref.hpp"

namespace rozodudo::py {
namespace {

struct EnumRow {
  ClassId id;
  // The list refers to an array it does not own. That array lasts because the rows are built in
  // place in a namespace-scope table; a row built inside a function would lose it on return.
  std::initializer_list<const char*> variants;
};

// The order of names is part of the interface: for PyOnConflict, Raise is 0, KeepSelf 1 and
// KeepOther 2. Reordering a row changes int(), the hash and the meaning of bytes passed to
// new_enum_instance.
const EnumRow kEnumRows[] = {
    {ClassId::PyEdgeDirection, {"Incoming", "Outgoing", "Both"}},
    {ClassId::PyOnConflict, {"Raise", "KeepSelf", "KeepOther"}},
    {ClassId::PyAttributeType, {"Categorical", "Continuous", "Temporal", "Unstructured"}},
    {ClassId::PySchemaType, {"Provided", "Inferred"}},
    {ClassId::PyCastTarget, {"Bool", "DateTime", "Duration", "Float", "Int", "String"}},
    {ClassId::PyEdgeEndpointRole, {"Source", "Target"}},
    {ClassId::PyValueTarget,
     {"Value", "ValueIndex", "AttributeName", "AttributeNameIndex", "NodeIndex", "GroupIndex",
      "PositionalIndex", "BoolIndex", "Mask", "FailureKind", "FailureKindIndex"}},
};

const EnumRow& enum_row(ClassId id) {
  for (const EnumRow& row : kEnumRows)
    if (row.id == id) return row;
  fault("enumeration row missing");
}

// Matches subclasses too, and answers null for a type outside the table.
const EnumRow* row_of_type(PyTypeObject* type) {
  for (const EnumRow& row : kEnumRows)
    if (PyType_IsSubtype(type, class_type_object(row.id))) return &row;
  return nullptr;
}

std::uint8_t value_of(PyObject* self) { return content_of<EnumValue>(self).value; }

PyObject* enum_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const EnumRow& row = *row_of_type(Py_TYPE(self));
    std::string text = class_row(row.id).name;
    text += '.';
    text += row.variants.begin()[value_of(self)];
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(value_of(self)); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    const EnumRow* row = row_of_type(Py_TYPE(self));
    // Ordering operators are left unsupported, so Python raises TypeError for them unless the
    // other operand handles them.
    if (!row || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    long long theirs;
    if (PyObject_TypeCheck(other, class_type_object(row->id))) {
      theirs = value_of(other);
    } else {
      // Anything that does not convert to a 64-bit integer, a str for instance, raises here. That
      // is cleared and answered with NotImplemented, so == comes out False instead of failing.
      theirs = PyLong_AsLongLong(other);
      if (theirs == -1 && PyErr_Occurred()) {
        clear_ordinary_error();
        Py_RETURN_NOTIMPLEMENTED;
      }
    }
    bool equal = theirs == value_of(self);
    // For 2 != 1, equal is false and op == Py_EQ is false; the two match, so the answer is True.
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
  });
}

Py_hash_t enum_hash(PyObject* self) {
  std::uint64_t v = value_of(self);
  unsigned char bytes[8];
  // Spelling the bytes out lowest first makes the hash independent of the machine's byte order:
  // variant 2 becomes 02 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  return hash_le_bytes(bytes, 8);
}

// Counts from 0 in row order, which ties each name to its byte. The type keeps its own reference
// to the member, and the local one is dropped on each turn.
template <ClassId Id>
void fill_variants(PyTypeObject* type) {
  const EnumRow& row = enum_row(Id);
  std::uint8_t value = 0;
  for (const char* name : row.variants) {
    Ref member = Ref::steal(new_instance(Id, EnumValue{value++}));
    check(PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, member.get()));
  }
}

// The class id is a template argument because the attribute hook is a plain function pointer that
// receives only the type.
template <ClassId Id>
ClassBehaviour behaviour_for() {
  ClassBehaviour b = content_behaviour<EnumValue>();
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
             {Py_tp_str, reinterpret_cast<void*>(enum_repr)},
             {Py_nb_int, reinterpret_cast<void*>(enum_int)},
             {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
             {Py_tp_hash, reinterpret_cast<void*>(enum_hash)}};
  b.fill_class_attributes = &fill_variants<Id>;
  return b;
}

}  // namespace

Py_hash_t hash_le_bytes(const unsigned char* bytes, std::size_t length) {
  auto h = static_cast<Py_hash_t>(siphash13(SipKeys{0, 0}, bytes, length));
  // CPython reserves -1 as the error return of a hash slot, so a real hash must not produce it.
  return (h == -1 || h == -2) ? -2 : h;
}

ClassBehaviour enumeration_behaviour(ClassId id) {
  switch (id) {
// A new enumeration class needs a case here as well as a row in kEnumRows; without the row,
// enum_row faults when the attributes are filled.
#define RZ_ENUM_CASE(name) \
  case ClassId::name:      \
    return behaviour_for<ClassId::name>();
    RZ_ENUM_CASE(PyEdgeDirection)
    RZ_ENUM_CASE(PyOnConflict)
    RZ_ENUM_CASE(PyAttributeType)
    RZ_ENUM_CASE(PySchemaType)
    RZ_ENUM_CASE(PyCastTarget)
    RZ_ENUM_CASE(PyEdgeEndpointRole)
    RZ_ENUM_CASE(PyValueTarget)
#undef RZ_ENUM_CASE
    default:
      fault("not an enumeration class");
  }
}

// The value must be a valid position in the class's row, since enum_repr uses it as an index.
PyObject* new_enum_instance(ClassId id, std::uint8_t value) {
  return new_instance(id, EnumValue{value});
}

std::uint8_t enum_value(PyObject* object, ClassId id) {
  return value_of(cast_to_class(object, id));
}

}  // namespace rozodudo::py
