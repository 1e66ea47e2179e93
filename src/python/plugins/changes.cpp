/*
 * Maps every kind of record change to a Python class with a constructor and read-only properties,
 * without writing each class by hand. A compile-time list of possible fields is matched against
 * the members of each change record, and the matches yield the parameter names, the argument
 * reading and the getters in one common order. Overloads of read_field and field_to_python, picked
 * by member type, convert the values. Changes pass to Python through change_to_python and come
 * back through change_from_python, which also removes repeated indices and names.
 */
#include "python/plugins/changes.hpp"

#include <array>
#include <tuple>

#include "python/binding/args.hpp"
#include "python/binding/length_hint.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/plugins/batches.hpp"
#include "python/quorvel/edge_index.hpp"
#include "python/schema/schema.hpp"

namespace rozodudo::py {
namespace {

// The class of each change kind, in the kinds' order.
constexpr std::array<ClassId, kChangeKindCount> kChangeClasses = {
    ClassId::PyAddNodes,           ClassId::PyAddNodesInGroup,       ClassId::PyAddEdges,
    ClassId::PyAddEdgesInGroup,    ClassId::PyRemoveNodes,           ClassId::PyRemoveEdges,
    ClassId::PySetNodeAttributes,  ClassId::PyReplaceNodeAttributes, ClassId::PyRemoveNodeAttributes,
    ClassId::PySetEdgeAttributes,  ClassId::PyReplaceEdgeAttributes, ClassId::PyRemoveEdgeAttributes,
    ClassId::PyAddGroup,           ClassId::PyRemoveGroups,          ClassId::PyAddNodesToGroup,
    ClassId::PyRemoveNodesFromGroup, ClassId::PyAddEdgesToGroup,     ClassId::PyRemoveEdgesFromGroup,
    ClassId::PySetSchema,          ClassId::PyFreezeSchema,          ClassId::PyUnfreezeSchema,
    ClassId::PyClear,
};

// The position of a class in kChangeClasses, so PyAddEdges gives 2 and PyClear gives 21. A class
// that is not a change gives kChangeKindCount, which is out of range as a position.
constexpr std::size_t kind_of(ClassId id) {
  for (std::size_t k = 0; k < kChangeKindCount; ++k)
    if (kChangeClasses[k] == id) return k;
  return kChangeKindCount;
}

// All change classes store this same content; which alternative is inside is settled by the class
// of the object.
struct ChangeContent {
  Change change;
};

// The fields a change class may have, in the order of every constructor's
// parameters; a kind has the fields its record has.
#define RZ_CHANGE_FIELD(Type, member)                                  \
  struct Type {                                                       \
    static constexpr const char* name = #member;                      \
    template <class C>                                                \
    static constexpr bool in = requires(C& c) { c.member; };          \
    template <class C>                                                \
    static auto& of(C& c) { return c.member; }                        \
  };
// Each line makes an empty tag type, and a record has the field when it has a member of exactly
// that name. Renaming a member in a record therefore drops the parameter and the property without
// a compile error, unless the name here changes too.
RZ_CHANGE_FIELD(BatchField, batch)
RZ_CHANGE_FIELD(NodeIndicesField, node_indices)
RZ_CHANGE_FIELD(EdgeIndicesField, edge_indices)
RZ_CHANGE_FIELD(GroupIndicesField, group_indices)
RZ_CHANGE_FIELD(AttributesField, attributes)
RZ_CHANGE_FIELD(AttributeNamesField, attribute_names)
RZ_CHANGE_FIELD(GroupIndexField, group_index)
RZ_CHANGE_FIELD(SchemaField, schema)
#undef RZ_CHANGE_FIELD

using AllFields = std::tuple<BatchField, NodeIndicesField, EdgeIndicesField, GroupIndicesField,
                             AttributesField, AttributeNamesField, GroupIndexField, SchemaField>;

// The test is made at compile time because fn would not compile for a field that C lacks:
// Field::of names the member directly.
template <class C, class Field, class Fn>
void call_if_field(Fn& fn) {
  if constexpr (Field::template in<C>) fn.template operator()<Field>();
}

// Calls fn.template operator()<Field>() for each field of C, in parameter order.
template <class C, class Fn>
void for_each_field(Fn&& fn) {
  // The tuple's values are empty and serve only to carry the field types. A comma fold runs from
  // left to right, which is what fixes the parameter order.
  std::apply([&](auto... field) { (call_if_field<C, decltype(field)>(fn), ...); }, AllFields{});
}

template <class C>
constexpr std::size_t field_count() {
  // Adds one for each field present. The 0 at the end makes the sum valid for a record with none
  // of them.
  return std::apply([](auto... field) { return (std::size_t{decltype(field)::template in<C>} + ... + 0); },
                    AllFields{});
}

template <class C>
constexpr auto field_names() {
  // Walks AllFields in the same order as for_each_field, so name i belongs to the i-th field
  // visited there.
  std::array<const char*, field_count<C>()> names{};
  std::size_t i = 0;
  std::apply([&](auto... field) {
    ((decltype(field)::template in<C> ? void(names[i++] = decltype(field)::name) : void()), ...);
  }, AllFields{});
  return names;
}

// ---- Python arguments into fields ----

// A sequence other than a str, read item by item.
template <class Read>
auto sequence_items(PyObject* object, Read read) {
  std::vector<decltype(read(object))> out;
  // Tested first because a str is itself a sequence and would pass the next check, so that "ab"
  // would be read as the two items "a" and "b".
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  // Being iterable is not enough: sets, dicts and generators are refused here.
  if (!PySequence_Check(object)) raise_builtin_cast_error(object, "Sequence");
  // Only sets the capacity. The loop runs until the iterator ends, so an inexact hint does not
  // change the result.
  out.reserve(reserve_hint(object));
  Ref iterator = Ref::steal(check(PyObject_GetIter(object)));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) out.push_back(read(item.get()));
  // PyIter_Next returns null both at the end and on an error, and only a pending exception tells
  // them apart.
  if (PyErr_Occurred()) throw PythonError{};
  return out;
}

// The overloads are chosen by the member's type, so a change field of a new type needs one here
// and a matching field_to_python.
void read_field(PyObject* o, NodeBatch& out) { out = node_batch_of(o); }
void read_field(PyObject* o, EdgeBatch& out) { out = edge_batch_of(o); }
void read_field(PyObject* o, Identifier& out) { out = extract_identifier(o); }
void read_field(PyObject* o, std::vector<Identifier>& out) {
  out = sequence_items(o, [](PyObject* item) { return extract_identifier(item); });
}
void read_field(PyObject* o, std::vector<EdgeIndex>& out) {
  out = sequence_items(o, [](PyObject* item) { return edge_index_of(item); });
}
void read_field(PyObject* o, AttributeMap& out) { out = extract_attributes(o); }
// A PySchema holds its own kind of shared handle; the change holds a copy.
void read_field(PyObject* o, Shared<Schema>& out) { out = Shared<Schema>::make(*schema_handle_of(o)); }

// ---- fields into Python objects ----

PyObject* field_to_python(const NodeBatch& b) { return node_batch_to_python(b); }
PyObject* field_to_python(const EdgeBatch& b) { return edge_batch_to_python(b); }
PyObject* field_to_python(const Identifier& id) { return identifier_to_python(id); }
PyObject* field_to_python(const std::vector<Identifier>& ids) { return identifiers_to_py_list(ids); }
PyObject* field_to_python(const std::vector<EdgeIndex>& indices) {
  // Each slot is null until its edge index is stored, so a conversion that throws leaves a list
  // that can still be released.
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(indices.size()))));
  for (std::size_t i = 0; i < indices.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), edge_index_to_python(indices[i]));
  return list.release();
}
PyObject* field_to_python(const AttributeMap& attributes) { return attributes_to_py_dict(attributes); }
PyObject* field_to_python(const Shared<Schema>& schema) { return schema_to_python(*schema); }

template <class C, class Field>
PyObject* get_field(PyObject* self, void*) {
  return guarded([&] {
    // self needs no cast check, as Python's getset descriptor has already compared it with its
    // class. The std::get relies on the object's class and the alternative inside agreeing, which
    // construct and change_to_python both ensure.
    auto& change = std::get<C>(content_of<ChangeContent>(self).change);
    return field_to_python(Field::of(change));
  });
}

// Finds the record type by position, so kChangeClasses and the alternatives of Change must be
// reordered together. PyAddEdges stands third in the array and therefore maps to alternative 2.
template <ClassId Id>
using KindOf = std::variant_alternative_t<kind_of(Id), Change>;

template <ClassId Id>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  using C = KindOf<Id>;
  return guarded([&] {
    static const Signature<field_count<C>()> sig{class_row(Id).name, field_names<C>()};
    auto given = sig.parse_constructor(args, kwargs);
    C change{};
    std::size_t i = 0;
    // The signature and this walk use the same field order, so given[i] is the argument for the
    // i-th field. A record with node_indices and group_index, for example, reads them in that
    // order. A conversion that throws ends the call before any object is made.
    for_each_field<C>([&]<class Field>() {
      PyObject* argument = given[i++];
      extract_argument(Field::name, [&] { read_field(argument, Field::of(change)); });
    });
    // Lists are stored as given: a change built from the indices 1, 2, 1 shows all three in its
    // property, and the repeat goes only in change_from_python.
    return new_instance(Id, ChangeContent{Change{std::move(change)}});
  });
}

// Index and name lists keep their first occurrences, as the record methods build them.
void drop_repeats(Change& change) {
  // Each line applies only to records that have the member, so one visitor covers all kinds. With
  // the indices 1, 2, 1 the result is 1, 2. Batches are left as they are.
  std::visit([](auto& c) {
    if constexpr (requires { c.node_indices; }) c.node_indices = dedup_node_indices(std::move(c.node_indices));
    if constexpr (requires { c.edge_indices; }) c.edge_indices = dedup_edge_indices(std::move(c.edge_indices));
    if constexpr (requires { c.group_indices; }) c.group_indices = dedup_group_indices(std::move(c.group_indices));
    if constexpr (requires { c.attribute_names; })
      c.attribute_names = dedup_attribute_names(std::move(c.attribute_names));
  }, change);
}

}  // namespace

template <ClassId Id>
ClassBehaviour change_behaviour() {
  using C = KindOf<Id>;
  // One row more than there are fields: the extra row stays all null and ends the table, and is
  // the only row for a kind without fields. The array is static because Python's descriptors keep
  // pointing into it.
  static std::array<PyGetSetDef, field_count<C>() + 1> getset = [] {
    std::array<PyGetSetDef, field_count<C>() + 1> defs{};
    std::size_t i = 0;
    for_each_field<C>([&]<class Field>() {
      defs[i++] = {Field::name, get_field<C, Field>, nullptr, nullptr, nullptr};
    });
    return defs;
  }();
  ClassBehaviour b = content_behaviour<ChangeContent>();
  b.constructor = construct<Id>;
  b.getset = getset.data();
  return b;
}

// The template's body is visible only in this source file, so other files can link just the
// instantiations listed here. A class added to kChangeClasses needs an entry here as well.
#define RZ_CHANGE_CLASS(name) template ClassBehaviour change_behaviour<ClassId::name>();
RZ_CHANGE_CLASS(PyAddNodes) RZ_CHANGE_CLASS(PyAddNodesInGroup) RZ_CHANGE_CLASS(PyAddEdges)
RZ_CHANGE_CLASS(PyAddEdgesInGroup) RZ_CHANGE_CLASS(PyRemoveNodes) RZ_CHANGE_CLASS(PyRemoveEdges)
RZ_CHANGE_CLASS(PySetNodeAttributes) RZ_CHANGE_CLASS(PyReplaceNodeAttributes)
RZ_CHANGE_CLASS(PyRemoveNodeAttributes) RZ_CHANGE_CLASS(PySetEdgeAttributes)
RZ_CHANGE_CLASS(PyReplaceEdgeAttributes) RZ_CHANGE_CLASS(PyRemoveEdgeAttributes)
RZ_CHANGE_CLASS(PyAddGroup) RZ_CHANGE_CLASS(PyRemoveGroups) RZ_CHANGE_CLASS(PyAddNodesToGroup)
RZ_CHANGE_CLASS(PyRemoveNodesFromGroup) RZ_CHANGE_CLASS(PyAddEdgesToGroup)
RZ_CHANGE_CLASS(PyRemoveEdgesFromGroup) RZ_CHANGE_CLASS(PySetSchema) RZ_CHANGE_CLASS(PyFreezeSchema)
RZ_CHANGE_CLASS(PyUnfreezeSchema) RZ_CHANGE_CLASS(PyClear)
#undef RZ_CHANGE_CLASS

PyObject* change_to_python(Change change) {
  // The index and the move are arguments of one call and may be evaluated in either order. That
  // does no harm, since a moved-from variant keeps its index.
  return new_instance(kChangeClasses[change.index()], ChangeContent{std::move(change)});
}

// An object of another class gives an empty result with no Python error set, and the caller
// decides what to raise; append_change makes it a TypeError.
std::optional<Change> change_from_python(PyObject* object) {
  for (ClassId id : kChangeClasses) {
    if (!is_instance(object, id)) continue;
    // Works on a copy, so removing repeats does not alter the Python object, which a plugin may
    // keep or return again.
    Change change = content_of<ChangeContent>(object).change;
    drop_repeats(change);
    return change;
  }
  return std::nullopt;
}

}  // namespace rozodudo::py
