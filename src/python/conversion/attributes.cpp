/*
 * Converts attribute dicts and the tuples that describe nodes and edges between Python objects and
 * core values. Input is checked for its container type first, then each part goes through the
 * identifier or value conversion, and a failure leaves by exception with the Refs dropping what
 * was built.
 */
#include "python/conversion/attributes.hpp"

namespace rozodudo::py {

void raise_builtin_cast_error(PyObject* object, const char* class_name) {
  Ref qualname = Ref::steal(check(PyType_GetQualName(Py_TYPE(object))));
  raise_format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", qualname.get(), class_name);
}

AttributeMap extract_attributes(PyObject* dict) {
  return extract_identifier_map<AttributeMap>(dict, [](PyObject* v) { return extract_value(v); });
}

PyObject* attributes_to_py_dict(const AttributeMap& attributes) {
  Ref dict = Ref::steal(check(PyDict_New()));
  for (const auto& [name, value] : attributes) {
    Ref key = Ref::steal(identifier_to_python(name));
    Ref item = Ref::steal(value_to_python(value));
    // PyDict_SetItem adds references of its own, so `key` and `item` still drop theirs after each
    // round.
    check(PyDict_SetItem(dict.get(), key.get(), item.get()));
  }
  return dict.release();
}

// Accepts subclasses of tuple too. The span points into the tuple itself and is valid only while
// the caller keeps that alive.
std::span<PyObject* const> tuple_items(PyObject* tuple, Py_ssize_t length) {
  if (!PyType_HasFeature(Py_TYPE(tuple), Py_TPFLAGS_TUPLE_SUBCLASS))
    raise_builtin_cast_error(tuple, "PyTuple");
  const Py_ssize_t actual = PyTuple_GET_SIZE(tuple);
  if (actual != length)
    raise_format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                 length, actual);
  return {&PyTuple_GET_ITEM(tuple, 0), static_cast<size_t>(length)};
}

NodeTuple extract_node_tuple(PyObject* tuple) {
  auto items = tuple_items(tuple, 2);
  NodeIndex index = extract_identifier(items[0]);
  return {std::move(index), extract_attributes(items[1])};
}

EdgeTuple extract_edge_tuple(PyObject* tuple) {
  auto items = tuple_items(tuple, 3);
  NodeIndex source = extract_identifier(items[0]);
  NodeIndex target = extract_identifier(items[1]);
  return {std::move(source), std::move(target), extract_attributes(items[2])};
}

}  // namespace rozodudo::py
