/*
 * Implements the Python class that pairs a data type with an attribute type. A pair given in full
 * to the constructor is checked, while one read from bytes or handed over by C++ code is stored as
 * it is. The getters convert the halves back to Python objects, and pickling writes the pair to
 * bytes that the static _from_bytes reads again.
 */
#include "python/schema/attribute_data_type.hpp"

#include "python/binding/args.hpp"
#include "python/binding/methods.hpp"
#include "python/conversion/data_type.hpp"
#include "python/schema/attribute_type.hpp"
#include "python/schema/pickling.hpp"
#include "python/schema/schema_error.hpp"

namespace rozodudo::py {
namespace {

constexpr ClassId kId = ClassId::PyAttributeDataType;

// Only data_type is required, and None for attribute_type counts as left out. A pair that
// attribute_data_type_new refuses is raised by unwrap_schema, so no object is made.
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature<2> signature{"PyAttributeDataType", {"data_type", "attribute_type"}, 1};
    auto [data_type, attribute_type] = signature.parse_constructor(args, kwargs);
    DataType type = extract_argument("data_type", [&] { return extract_data_type(data_type); });
    // Without an attribute type the inferred one always suits the data type.
    if (!attribute_type || attribute_type == Py_None)
      return attribute_data_type_to_python(inferred_attribute_data_type(std::move(type)));
    AttributeType kind = extract_argument("attribute_type", [&] { return attribute_type_of(attribute_type); });
    return attribute_data_type_to_python(unwrap_schema(attribute_data_type_new(std::move(type), kind)));
  });
}

PyObject* get_data_type(PyObject* self, void*) {
  return guarded([&] { return data_type_into_object(attribute_data_type_of(self).data_type); });
}

PyObject* get_attribute_type(PyObject* self, void*) {
  return guarded([&] { return attribute_type_to_python(attribute_data_type_of(self).attribute_type); });
}

// Stores what it reads without the pair check: a byte form holds whatever pair
// it was written from.
PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_bytes_body("Failed to deserialize AttributeDataType", args, nargs, kwnames,
                         read_attribute_data_type, attribute_data_type_to_python);
}

// The bytes written here must stay readable by read_attribute_data_type, which from_bytes uses;
// change both together.
PyObject* reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    return reduce_through_from_bytes(kId, to_stored_bytes(attribute_data_type_of(self)));
  });
}

PyMethodDef methods[] = {
    {"_from_bytes", fastcall(from_bytes),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_bytes(data)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only from Python.
PyGetSetDef getset[] = {
    {"data_type", get_data_type, nullptr, "", nullptr},
    {"attribute_type", get_attribute_type, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassBehaviour attribute_data_type_behaviour() {
  ClassBehaviour b = content_behaviour<AttributeDataType>();
  b.constructor = construct;
  b.methods = methods;
  b.getset = getset;
  return b;
}

// The reference points into the Python object, so the caller must keep that object alive while
// using it.
const AttributeDataType& attribute_data_type_of(PyObject* object) {
  return content_of<AttributeDataType>(cast_to_class(object, kId));
}

// Does no check of the pair; callers must pass one they accept as it stands.
PyObject* attribute_data_type_to_python(AttributeDataType entry) { return new_instance(kId, std::move(entry)); }

}  // namespace rozodudo::py
