/*
 * Binds one core GroupSchema, held by value, to a Python class that scripts can build, read,
 * compare, print, pickle and use to check attributes. Apart from hashing, the entry points run
 * inside `guarded`: they convert any Python arguments to core values first and call the core after
 * that, and a SchemaError leaves through unwrap_schema as a Python exception. The constructor and
 * `_from_bytes` both end in group_schema_to_python, and the methods read the held value through
 * group_schema_of. None of them changes it.
 */
#include "python/schema/group_schema.hpp"

#include "python/binding/args.hpp"
#include "python/binding/methods.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/value.hpp"
#include "python/quorvel/edge_index.hpp"
#include "python/schema/pickling.hpp"
#include "python/schema/schema_dicts.hpp"
#include "python/schema/schema_error.hpp"
#include "python/schema/text_form.hpp"

namespace rozodudo::py {
namespace {

constexpr ClassId kId = ClassId::PyGroupSchema;

// Entries read back from bytes skipped the pair check, so it runs again here.
void admit_entries(const AttributeSchema& schema) {
  // The first refused pair raises and ends the loop, so one bad entry keeps the whole schema from
  // being built.
  for (const auto& [name, entry] : schema)
    unwrap_schema(check_attribute_type(entry.data_type, entry.attribute_type));
}

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature<2> signature{"PyGroupSchema", {"nodes", "edges"}};
    auto [nodes, edges] = signature.parse_constructor(args, kwargs);
    GroupSchema schema;
    // Both dicts are converted before either is checked, so a value of the wrong class in `edges`
    // is reported ahead of a refused pair in `nodes`.
    schema.nodes = extract_argument("nodes", [&] { return extract_attribute_schemas(nodes); });
    schema.edges = extract_argument("edges", [&] { return extract_attribute_schemas(edges); });
    admit_entries(schema.nodes);
    admit_entries(schema.edges);
    return group_schema_to_python(std::move(schema));
  });
}

PyObject* get_nodes(PyObject* self, void*) {
  return guarded([&] { return attribute_schema_to_dict(group_schema_of(self).nodes); });
}

PyObject* get_edges(PyObject* self, void*) {
  return guarded([&] { return attribute_schema_to_dict(group_schema_of(self).edges); });
}

PyObject* validate_node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"validate_node", {"node_index", "attributes"}};
    auto [index, attributes] = signature.parse(args, nargs, kwnames);
    NodeIndex node = extract_argument("node_index", [&] { return extract_identifier(index); });
    AttributeMap map = extract_argument("attributes", [&] { return extract_attributes(attributes); });
    unwrap_schema(validate_node(group_schema_of(self), node, map));
    Py_RETURN_NONE;
  });
}

PyObject* validate_edge_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"validate_edge", {"edge_index", "attributes"}};
    auto [index, attributes] = signature.parse(args, nargs, kwnames);
    EdgeIndex edge = extract_edge_index_argument(index, "edge_index");
    AttributeMap map = extract_argument("attributes", [&] { return extract_attributes(attributes); });
    unwrap_schema(validate_edge(group_schema_of(self), edge, map));
    Py_RETURN_NONE;
  });
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_bytes_body("Failed to deserialize GroupSchema", args, nargs, kwnames, read_group_schema,
                         group_schema_to_python);
}

PyObject* reduce(PyObject* self, PyObject*) {
  return guarded([&] { return reduce_through_from_bytes(kId, to_stored_bytes(group_schema_of(self))); });
}

PyObject* repr(PyObject* self) {
  return guarded([&] {
    std::string text = group_schema_form(group_schema_of(self));
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    // NotImplemented hands the decision back to Python: `==` with another class falls back to
    // identity, and `<` ends in Python's own TypeError.
    if (!is_instance(self, kId) || !is_instance(other, kId) || (op != Py_EQ && op != Py_NE))
      Py_RETURN_NOTIMPLEMENTED;
    const bool equal = group_schema_of(self) == group_schema_of(other);
    // One test serves both operators: for two different schemas under `!=`, equal is false and `op
    // == Py_EQ` is false, so the sides match and the result is True.
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
  });
}

Py_hash_t hash(PyObject*) { return unhashable("GroupSchema"); }

PyMethodDef methods[] = {
    {"validate_node", fastcall(validate_node_method), METH_FASTCALL | METH_KEYWORDS,
     "validate_node($self, node_index, attributes)\n--\n\n"},
    {"validate_edge", fastcall(validate_edge_method), METH_FASTCALL | METH_KEYWORDS,
     "validate_edge($self, edge_index, attributes)\n--\n\n"},
    {"_from_bytes", fastcall(from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_from_bytes(data)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only, and as each getter builds a new dict, changing
// that dict leaves the schema alone.
PyGetSetDef getset[] = {
    {"nodes", get_nodes, nullptr, "", nullptr},
    {"edges", get_edges, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassBehaviour group_schema_behaviour() {
  // The content type named here must be the one that group_schema_of reads and new_instance
  // stores.
  ClassBehaviour b = content_behaviour<GroupSchema>();
  b.constructor = construct;
  b.methods = methods;
  b.getset = getset;
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)},
             {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
             {Py_tp_hash, reinterpret_cast<void*>(hash)}};
  return b;
}

// The reference points into the Python object, so it must not be used after that object is gone;
// copy the schema to keep it.
const GroupSchema& group_schema_of(PyObject* object) {
  return content_of<GroupSchema>(cast_to_class(object, kId));
}

PyObject* group_schema_to_python(GroupSchema schema) { return new_instance(kId, std::move(schema)); }

Py_hash_t unhashable(const char* name) {
  // A hash slot reports failure by returning -1 with an exception set, so both lines are needed
  // together.
  PyErr_Format(PyExc_TypeError, "unhashable type: '%s'", name);
  return -1;
}

}  // namespace rozodudo::py
