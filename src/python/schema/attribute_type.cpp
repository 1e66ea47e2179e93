/*
 * Converts attribute types and schema types between their core enumerations and Python instances,
 * and adds the static infer method to the attribute type class. Attribute type numbers pass
 * through unchanged, while schema type numbers are flipped on the way in and on the way out.
 */
#include "python/schema/attribute_type.hpp"

#include "python/binding/args.hpp"
#include "python/binding/methods.hpp"
#include "python/conversion/data_type.hpp"
#include "python/enumeration.hpp"

namespace rozodudo::py {
namespace {

// The Python numbering of PySchemaType is the core's with the low bit flipped.
std::uint8_t flip_schema_type(std::uint8_t value) { return value ^ 1; }

PyObject* infer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{"infer", {"data_type"}};
    auto [data_type] = signature.parse(args, nargs, kwnames);
    DataType type = extract_argument("data_type", [&] { return extract_data_type(data_type); });
    return attribute_type_to_python(infer_attribute_type(type));
  });
}

PyMethodDef attribute_type_methods[] = {
    {"infer", fastcall(infer),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "infer(data_type)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassBehaviour attribute_type_behaviour() {
  ClassBehaviour b = enumeration_behaviour(ClassId::PyAttributeType);
  b.methods = attribute_type_methods;
  return b;
}

// The plain cast holds only while both sides number the attribute types alike.
AttributeType attribute_type_of(PyObject* object) {
  return static_cast<AttributeType>(enum_value(object, ClassId::PyAttributeType));
}

// The flip undoes itself, so one function serves both directions: Python 0 becomes core 1, and
// schema_type_to_python turns core 1 back into 0.
SchemaType schema_type_of(PyObject* object) {
  return static_cast<SchemaType>(flip_schema_type(enum_value(object, ClassId::PySchemaType)));
}

PyObject* attribute_type_to_python(AttributeType type) {
  return new_enum_instance(ClassId::PyAttributeType, static_cast<std::uint8_t>(type));
}

PyObject* schema_type_to_python(SchemaType type) {
  return new_enum_instance(ClassId::PySchemaType, flip_schema_type(static_cast<std::uint8_t>(type)));
}

}  // namespace rozodudo::py
