#pragma once
// Dictionaries, tuples and lists between Python and the record's maps and lists.
#include <Python.h>

#include <span>
#include <string>
#include <utility>

#include "core/quorvel/datatypes/attribute_map.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"

namespace rozodudo::py {

// The binding layer's cast TypeError naming a built-in class ("PyDict", "PyTuple").
[[noreturn]] void raise_builtin_cast_error(PyObject* object, const char* class_name);

// Reads a dict into `Map` (keys through extract_identifier, values through
// `read_value`), in the dict's own order; a later equal key replaces an earlier.
template <class Map, class ReadValue>
Map extract_identifier_map(PyObject* dict, ReadValue&& read_value) {
  if (!PyType_HasFeature(Py_TYPE(dict), Py_TPFLAGS_DICT_SUBCLASS))
    raise_builtin_cast_error(dict, "PyDict");
  const Py_ssize_t length = PyDict_GET_SIZE(dict);
  Map map;
  map.reserve(static_cast<size_t>(length));
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Conversions may run Python code that changes the dict under us.
    Ref key_ref = Ref::borrow(key), value_ref = Ref::borrow(value);
    auto id = extract_identifier(key);
    auto converted = read_value(value);
    map.insert_or_assign(std::move(id), std::move(converted));
    ++seen;
    ensure(PyDict_GET_SIZE(dict) == length, "dictionary changed size during iteration");
    ensure(seen <= length, "dictionary keys changed during iteration");
  }
  return map;
}

AttributeMap extract_attributes(PyObject* dict);
PyObject* attributes_to_py_dict(const AttributeMap& attributes);

// Requires a tuple of exactly `length` items; returns its items (borrowed).
std::span<PyObject* const> tuple_items(PyObject* tuple, Py_ssize_t length);

struct NodeTuple {
  NodeIndex index;
  AttributeMap attributes;
};
struct EdgeTuple {
  NodeIndex source;
  NodeIndex target;
  AttributeMap attributes;
};
NodeTuple extract_node_tuple(PyObject* tuple);
EdgeTuple extract_edge_tuple(PyObject* tuple);

// A new list with one int or str per identifier, in order.
template <class Ids>
PyObject* identifiers_to_py_list(const Ids& ids) {
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(std::size(ids)))));
  Py_ssize_t i = 0;
  for (const auto& id : ids) PyList_SET_ITEM(list.get(), i++, identifier_to_python(id));
  return list.release();
}

}  // namespace rozodudo::py
