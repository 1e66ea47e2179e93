/*
 * Binds the core Schema to a Python class whose objects hold a shared pointer to a const schema.
 * Readers and validators go through `held`, while every edit goes through `edited`, which copies
 * the schema, applies one core function and wraps the copy with schema_to_python. The constructor,
 * `infer` and `_from_bytes` end in that same wrapper. Arguments are converted before any copy is
 * made, and refusals from the core become Python exceptions. Inference from a record depends on a
 * function pointer that must be registered before `infer` is called.
 */
#include "python/schema/schema.hpp"

#include <optional>

#include "python/binding/args.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/data_type.hpp"
#include "python/conversion/value.hpp"
#include "python/quorvel/edge_index.hpp"
#include "python/schema/attribute_type.hpp"
#include "python/schema/group_schema.hpp"
#include "python/binding/methods.hpp"
#include "python/schema/pickling.hpp"
#include "python/schema/schema_dicts.hpp"
#include "python/schema/schema_error.hpp"
#include "python/schema/text_form.hpp"

namespace rozodudo::py {
namespace {

constexpr ClassId kId = ClassId::PySchema;

// The payload of the Python object. Copying it copies the handle and not the schema, which is
// harmless because the schema behind it is const.
struct SchemaContent {
  SharedSchema schema;
};

// Null until register_record_schema_inference runs; the one piece of mutable state shared by all
// calls here.
RecordSchemaInference record_inference = nullptr;

// The reference stays good as long as `self` holds its handle, which covers a method call on it.
const Schema& held(PyObject* self) { return *schema_handle_of(self); }

// None and omission both mean the ungrouped remainder.
std::optional<GroupIndex> optional_group(PyObject* group_index) {
  // An optional argument that was left out arrives as a null pointer, so that test must come
  // before anything that looks at the object.
  if (!group_index || group_index == Py_None) return std::nullopt;
  return extract_argument("group_index", [&] { return extract_identifier(group_index); });
}

// The core takes a pointer, with null for the ungrouped part. The pointer leads into the caller's
// optional, which therefore has to be a local that outlives the core call.
const GroupIndex* group_ptr(const std::optional<GroupIndex>& group) { return group ? &*group : nullptr; }

Identifier identifier_argument(const char* name, PyObject* object) {
  return extract_argument(name, [&] { return extract_identifier(object); });
}

AttributeMap attributes_argument(PyObject* object) {
  return extract_argument("attributes", [&] { return extract_attributes(object); });
}

// Edits work on a full copy (keeping every map's hash keys); a refused edit drops it.
template <class Edit>
PyObject* edited(PyObject* self, Edit&& edit) {
  // The only deep copy of an edit. The copy is moved into the new object below, and `self` is
  // never written to, so other holders of the old handle see no change.
  Schema copy = held(self);
  edit(copy);
  return schema_to_python(std::move(copy));
}

PyObject* infer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{"infer", {"quorvel"}};
    auto [quorvel] = signature.parse(args, nargs, kwnames);
    // This check has to precede the call below, because the registered function relies on getting
    // a PyQuorvel and does not have to test for it.
    extract_class_argument(quorvel, ClassId::PyQuorvel, "quorvel");
    // A missing registration is a start-up mistake and not a bad argument, so it goes through
    // `ensure` and not through a TypeError.
    ensure(record_inference != nullptr, "schema inference of a record must be registered");
    return schema_to_python(record_inference(quorvel));
  });
}

PyObject* get_groups(PyObject* self, void*) {
  return guarded([&] { return groups_to_dict(held(self).groups); });
}

PyObject* get_ungrouped(PyObject* self, void*) {
  // The parameter is taken by value, so the caller gets a copy of the ungrouped schema that shares
  // nothing with this one.
  return guarded([&] { return group_schema_to_python(held(self).ungrouped); });
}

PyObject* get_schema_type(PyObject* self, void*) {
  return guarded([&] { return schema_type_to_python(held(self).schema_type); });
}

PyObject* group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{"group", {"group_index"}};
    auto [group_index] = signature.parse(args, nargs, kwnames);
    GroupIndex index = identifier_argument("group_index", group_index);
    // The core returns a pointer into the held schema. A refusal raises inside unwrap_schema,
    // before the dereference, and the group is then copied into its own Python object.
    return group_schema_to_python(*unwrap_schema(group_schema(held(self), index)));
  });
}

PyObject* validate_node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // The trailing 2 is the number of required arguments, so `group_index` may be missing and come
    // back as null.
    static const Signature<3> signature{"validate_node", {"node_index", "attributes", "group_index"}, 2};
    auto [node_index, attributes, group_index] = signature.parse(args, nargs, kwnames);
    NodeIndex node = identifier_argument("node_index", node_index);
    AttributeMap map = attributes_argument(attributes);
    std::optional<GroupIndex> group = optional_group(group_index);
    // A null group pointer checks against the ungrouped schema. Success carries no value; a failed
    // check leaves this line as an exception, so reaching the return means the node was accepted.
    unwrap_schema(validate_node(held(self), node, map, group_ptr(group)));
    Py_RETURN_NONE;
  });
}

PyObject* validate_edge_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<3> signature{"validate_edge", {"edge_index", "attributes", "group_index"}, 2};
    auto [edge_index, attributes, group_index] = signature.parse(args, nargs, kwnames);
    // An edge index has its own extractor, which takes the parameter name itself, so it is not
    // wrapped in extract_argument as the others are.
    EdgeIndex edge = extract_edge_index_argument(edge_index, "edge_index");
    AttributeMap map = attributes_argument(attributes);
    std::optional<GroupIndex> group = optional_group(group_index);
    unwrap_schema(validate_edge(held(self), edge, map, group_ptr(group)));
    Py_RETURN_NONE;
  });
}

using AttributeEdit = Result<void, SchemaError> (*)(Schema&, const AttributeName&, DataType, AttributeType,
                                                    const GroupIndex*);
// One row of the edit table. The name goes into the signature and so into argument errors; the
// function does the work on the copy.
struct AttributeEditRow {
  const char* name;
  AttributeEdit edit;
};
// The position of a row is its identity: the method table picks rows by number, so
// `attribute_edit<2>` is update_node_attribute. Reordering rows without changing those numbers
// would bind a Python name to another edit.
constexpr AttributeEditRow kAttributeEdits[] = {
    {"set_node_attribute", set_node_attribute},
    {"set_edge_attribute", set_edge_attribute},
    {"update_node_attribute", update_node_attribute},
    {"update_edge_attribute", update_edge_attribute},
};

// The row is a template argument because a C method pointer has no room for extra data. Each
// instantiation also gets its own static signature, which is built from that row's name.
template <int Row>
PyObject* attribute_edit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    constexpr const AttributeEditRow& row = kAttributeEdits[Row];
    static const Signature<4> signature{
        row.name, {"attribute_name", "data_type", "attribute_type", "group_index"}, 3};
    auto [name, data_type, attribute_type, group_index] = signature.parse(args, nargs, kwnames);
    // The conversions run in signature order and before `edited`, so a bad argument is reported
    // without paying for a copy of the schema.
    AttributeName attribute = identifier_argument("attribute_name", name);
    DataType type = extract_argument("data_type", [&] { return extract_data_type(data_type); });
    AttributeType kind = extract_argument("attribute_type", [&] { return attribute_type_of(attribute_type); });
    std::optional<GroupIndex> group = optional_group(group_index);
    return edited(self, [&](Schema& copy) {
      // `type` can be moved from because `edited` runs this lambda exactly once.
      unwrap_schema(row.edit(copy, attribute, std::move(type), kind, group_ptr(group)));
    });
  });
}

using AttributeRemoval = void (*)(Schema&, const AttributeName&, const GroupIndex*);
// Like the edit rows, but the function returns nothing: a removal has no refusal to report.
struct AttributeRemovalRow {
  const char* name;
  AttributeRemoval remove;
};
// `attribute_removal<0>` and `attribute_removal<1>` in the method table refer to these positions.
constexpr AttributeRemovalRow kAttributeRemovals[] = {
    {"remove_node_attribute", remove_node_attribute},
    {"remove_edge_attribute", remove_edge_attribute},
};

template <int Row>
PyObject* attribute_removal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    constexpr const AttributeRemovalRow& row = kAttributeRemovals[Row];
    static const Signature<2> signature{row.name, {"attribute_name", "group_index"}, 1};
    auto [name, group_index] = signature.parse(args, nargs, kwnames);
    AttributeName attribute = identifier_argument("attribute_name", name);
    std::optional<GroupIndex> group = optional_group(group_index);
    // With no result to unwrap, the caller gets a new object even when the copy ends up equal to
    // the original.
    return edited(self, [&](Schema& copy) { row.remove(copy, attribute, group_ptr(group)); });
  });
}

PyObject* add_group_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"add_group", {"group_index", "group_schema"}};
    auto [group_index, group_schema] = signature.parse(args, nargs, kwnames);
    GroupIndex index = identifier_argument("group_index", group_index);
    // The initialisation copies the schema out of the argument. Moving this local into the new
    // schema later leaves the caller's PyGroupSchema as it was.
    GroupSchema schema = group_schema_of(extract_class_argument(group_schema, ClassId::PyGroupSchema, "group_schema"));
    // The core can refuse the addition; the exception then passes through `edited` and no object
    // is made.
    return edited(self, [&](Schema& copy) { unwrap_schema(add_group(copy, std::move(index), std::move(schema))); });
  });
}

PyObject* remove_group_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{"remove_group", {"group_index"}};
    auto [group_index] = signature.parse(args, nargs, kwnames);
    GroupIndex index = identifier_argument("group_index", group_index);
    return edited(self, [&](Schema& copy) { remove_group(copy, index); });
  });
}

// Serves `freeze` with Provided and `unfreeze` with Inferred. Only the mode differs in the result,
// and the full copy is made even if the mode is already the wanted one.
template <SchemaType Type>
PyObject* with_type(PyObject* self, PyObject*) {
  return guarded([&] { return edited(self, [](Schema& copy) { copy.schema_type = Type; }); });
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_bytes_body("Failed to deserialize Schema", args, nargs, kwnames, read_schema, schema_to_python);
}

PyObject* reduce(PyObject* self, PyObject*) {
  return guarded([&] { return reduce_through_from_bytes(kId, to_stored_bytes(held(self))); });
}

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature<3> signature{"PySchema", {"groups", "ungrouped", "schema_type"}, 2};
    auto [groups, ungrouped, schema_type] = signature.parse_constructor(args, kwargs);
    Schema schema;
    // The group schemas are copied out of the dict, so later changes to the dict do not reach this
    // schema.
    schema.groups = extract_argument("groups", [&] { return extract_group_schemas(groups); });
    schema.ungrouped = group_schema_of(extract_class_argument(ungrouped, ClassId::PyGroupSchema, "ungrouped"));
    // Only a missing argument selects Provided. None is a real object, so it goes on to the class
    // check.
    schema.schema_type =
        schema_type ? schema_type_of(extract_class_argument(schema_type, ClassId::PySchemaType, "schema_type"))
                    : SchemaType::Provided;
    return schema_to_python(std::move(schema));
  });
}

PyObject* repr(PyObject* self) {
  return guarded([&] {
    std::string text = schema_form(held(self));
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    // Ordering operators and other classes get NotImplemented, which lets Python try the other
    // operand and then apply its default.
    if (!is_instance(self, kId) || !is_instance(other, kId) || (op != Py_EQ && op != Py_NE))
      Py_RETURN_NOTIMPLEMENTED;
    const SharedSchema& a = schema_handle_of(self);
    const SharedSchema& b = schema_handle_of(other);
    // Two objects sharing one handle are equal without looking inside; otherwise the schemas are
    // compared by value.
    const bool equal = a == b || *a == *b;
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
  });
}

Py_hash_t hash(PyObject*) { return unhashable("Schema"); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Static methods receive no instance, which is why `infer` and `_from_bytes` carry METH_STATIC and
// ignore their first parameter. The row of nulls ends the table and must stay last.
PyMethodDef methods[] = {
    {"infer", fastcall(infer), kFast | METH_STATIC, "infer(quorvel)\n--\n\n"},
    {"group", fastcall(group), kFast, "group($self, group_index)\n--\n\n"},
    {"validate_node", fastcall(validate_node_method), kFast,
     "validate_node($self, node_index, attributes, group_index=None)\n--\n\n"},
    {"validate_edge", fastcall(validate_edge_method), kFast,
     "validate_edge($self, edge_index, attributes, group_index=None)\n--\n\n"},
    {"set_node_attribute", fastcall(attribute_edit<0>), kFast,
     "set_node_attribute($self, attribute_name, data_type, attribute_type, group_index=None)\n--\n\n"},
    {"set_edge_attribute", fastcall(attribute_edit<1>), kFast,
     "set_edge_attribute($self, attribute_name, data_type, attribute_type, group_index=None)\n--\n\n"},
    {"update_node_attribute", fastcall(attribute_edit<2>), kFast,
     "update_node_attribute($self, attribute_name, data_type, attribute_type, group_index=None)\n--\n\n"},
    {"update_edge_attribute", fastcall(attribute_edit<3>), kFast,
     "update_edge_attribute($self, attribute_name, data_type, attribute_type, group_index=None)\n--\n\n"},
    {"remove_node_attribute", fastcall(attribute_removal<0>), kFast,
     "remove_node_attribute($self, attribute_name, group_index=None)\n--\n\n"},
    {"remove_edge_attribute", fastcall(attribute_removal<1>), kFast,
     "remove_edge_attribute($self, attribute_name, group_index=None)\n--\n\n"},
    {"add_group", fastcall(add_group_method), kFast, "add_group($self, group_index, group_schema)\n--\n\n"},
    {"remove_group", fastcall(remove_group_method), kFast, "remove_group($self, group_index)\n--\n\n"},
    {"freeze", with_type<SchemaType::Provided>, METH_NOARGS, "freeze($self)\n--\n\n"},
    {"unfreeze", with_type<SchemaType::Inferred>, METH_NOARGS, "unfreeze($self)\n--\n\n"},
    {"_from_bytes", fastcall(from_bytes), kFast | METH_STATIC, "_from_bytes(data)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"groups", get_groups, nullptr, "", nullptr},
    {"ungrouped", get_ungrouped, nullptr, "", nullptr},
    {"schema_type", get_schema_type, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassBehaviour schema_behaviour() {
  // The content type has to agree with schema_handle_of and schema_to_python, since both treat the
  // object's payload as a SchemaContent.
  ClassBehaviour b = content_behaviour<SchemaContent>();
  b.constructor = construct;
  b.methods = methods;
  b.getset = getset;
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)},
             {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
             {Py_tp_hash, reinterpret_cast<void*>(hash)}};
  return b;
}

// The result refers to the handle inside the object. Copy the shared pointer to keep the schema
// beyond the object's life; that copy costs no schema copy.
const SharedSchema& schema_handle_of(PyObject* object) {
  return content_of<SchemaContent>(cast_to_class(object, kId)).schema;
}

const SharedSchema& extract_schema_argument(PyObject* object, const char* parameter) {
  return content_of<SchemaContent>(extract_class_argument(object, kId, parameter)).schema;
}

// From here on the schema is const. Callers that move their schema in avoid a second deep copy.
PyObject* schema_to_python(Schema schema) {
  return new_instance(kId, SchemaContent{std::make_shared<const Schema>(std::move(schema))});
}

// A later registration replaces the earlier one.
void register_record_schema_inference(RecordSchemaInference infer) { record_inference = infer; }

}  // namespace rozodudo::py
