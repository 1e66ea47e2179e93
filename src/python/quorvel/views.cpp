/*
 * Builds the Python view objects for a single node, edge or group and answers their read methods.
 * The three functions at the end look an index up in the record's state, raise the matching
 * not-found error when it is absent, and otherwise store the record, the index and the address
 * found in a new instance. Each method then casts self back to that content and reads the state at
 * the stored address, with no second lookup of the entity itself. Results leave as new Python
 * objects, through shared helpers for lists of edges and of groups.
 */
#include "python/quorvel/views.hpp"

#include "core/hash_table.hpp"

#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "python/binding/args.hpp"
#include "python/binding/methods.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/selection.hpp"
#include "python/enumeration.hpp"
#include "python/errors.hpp"
#include "python/quorvel/edge_index.hpp"

namespace rozodudo::py {
namespace {

// A view holds its record's snapshot, which never changes, so the entity's
// address is found once when the view is made.
struct NodeViewContent {
  // The address below has meaning only against this record's state, so the two must stay together:
  // pairing it with another record would read some other entity.
  Quorvel record;
  // Kept beside the address so that index(), the repr and the error for an absent attribute need
  // no way back from address to index.
  NodeIndex index;
  NodeAddress address;
};
struct EdgeViewContent {
  Quorvel record;
  EdgeIndex index;
  EdgeAddress address;
};
struct GroupViewContent {
  Quorvel record;
  GroupIndex index;
  GroupAddress address;
};

template <class C>
auto address_of(const C& v) {
  return v.address;
}

// The cast checks the class before the object's storage is read as C. The compiler does not check
// that C and id belong together, so the three wrappers below fix each pair in one place and
// methods go through them.
template <class C>
const C& view(PyObject* self, ClassId id) {
  return content_of<C>(cast_to_class(self, id));
}
const NodeViewContent& node_of(PyObject* self) { return view<NodeViewContent>(self, ClassId::PyNodeView); }
const EdgeViewContent& edge_of(PyObject* self) { return view<EdgeViewContent>(self, ClassId::PyEdgeView); }
const GroupViewContent& group_of(PyObject* self) { return view<GroupViewContent>(self, ClassId::PyGroupView); }

// Takes a container or range whose std::size equals the number of addresses it yields, because the
// list is allocated at that length and filled by position. PyList_SET_ITEM takes over the
// reference of each new index object and does no bounds check. If a conversion throws halfway, the
// list is dropped with its remaining slots still null, which Python lists allow.
template <class Addresses>
PyObject* edge_list(const GraphState& s, const Addresses& addresses) {
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(std::size(addresses)))));
  Py_ssize_t i = 0;
  for (EdgeAddress a : addresses) PyList_SET_ITEM(list.get(), i++, edge_index_to_python(listed_edge_index_at(s, a)));
  return list.release();
}

// The cursor is taken by value because next() advances it, and it ends the loop with null. No
// length is known beforehand, so the list grows from empty. Unlike PyList_SET_ITEM, PyList_Append
// adds its own reference, so item must still release the one it holds.
template <class GroupsCursorT>
PyObject* group_list(GroupsCursorT groups) {
  Ref list = Ref::steal(check(PyList_New(0)));
  while (const GroupIndex* g = groups.next()) {
    Ref item = Ref::steal(identifier_to_python(*g));
    check(PyList_Append(list.get(), item.get()));
  }
  return list.release();
}

// A null object means the argument was left out and gives the fallback, which differs by method:
// edges, neighbors and degree use Both, edges_to uses Outgoing. An explicit None is not null and
// goes to enum_value like other objects. The cast relies on the Python enumeration and
// EdgeDirection sharing their numbers.
EdgeDirection direction_argument(PyObject* object, EdgeDirection fallback) {
  if (!object) return fallback;
  return static_cast<EdgeDirection>(
      extract_argument("direction", [&] { return enum_value(object, ClassId::PyEdgeDirection); }));
}

AttributeName attribute_name_argument(PyObject* object) {
  return extract_argument("attribute_name", [&] { return extract_identifier(object); });
}

// The prefix brings its own opening parenthesis and only the closing one is added here:
// "NodeView(" with the index text 7 gives NodeView(7).
std::string view_repr(const char* prefix, const std::string& index) {
  return std::string(prefix) + index + ")";
}

// The length is passed explicitly, so a zero byte inside the text does not cut it short. The bytes
// must be UTF-8 for Python to accept them.
PyObject* text(const std::string& s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

using Args = PyObject* const*;
// The bodies below use self, args, nargs and kwnames by these names. The two shapes must agree
// with the flags in the method tables: this one is wrapped by fastcall and listed with kArgs, the
// next is listed with METH_NOARGS.
#define RZ_METHOD(name) PyObject* name(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames)
#define RZ_NOARGS(name) PyObject* name(PyObject* self, PyObject*)

// ---- PyNodeView ----

RZ_NOARGS(node_index) {
  return guarded([&] { return identifier_to_python(node_of(self).index); });
}

// An absent attribute raises instead of returning None. The name is moved into the error only
// after the lookup has used it.
RZ_METHOD(node_attribute) {
  return guarded([&] {
    static const Signature<1> sig{"attribute", {"attribute_name"}};
    auto [name_object] = sig.parse(args, nargs, kwnames);
    const NodeViewContent& v = node_of(self);
    AttributeName name = attribute_name_argument(name_object);
    auto value = node_attribute_by_name(*v.record.state, address_of(v), name);
    if (!value)
      raise_quorvel_error(QuorvelError(quorvel_error::NodeAttributeNotFound{v.index, std::move(name)}));
    return value_to_python(*value);
  });
}

RZ_NOARGS(node_attributes) {
  return guarded([&] {
    const NodeViewContent& v = node_of(self);
    return attributes_to_py_dict(node_attributes_of(*v.record.state, address_of(v)));
  });
}

RZ_NOARGS(node_groups) {
  return guarded([&] {
    const NodeViewContent& v = node_of(self);
    return group_list(node_groups_cursor(*v.record.state, address_of(v)));
  });
}

// The trailing 0 in the signature is the number of required arguments, so edges() without a
// direction is valid and means both directions.
RZ_METHOD(node_edges) {
  return guarded([&] {
    static const Signature<1> sig{"edges", {"direction"}, 0};
    auto [direction] = sig.parse(args, nargs, kwnames);
    const NodeViewContent& v = node_of(self);
    EdgeDirection d = direction_argument(direction, EdgeDirection::Both);
    const GraphState& s = *v.record.state;
    return edge_list(s, node_edge_addresses(s, address_of(v), static_cast<uint8_t>(d)));
  });
}

RZ_METHOD(node_neighbors) {
  return guarded([&] {
    static const Signature<1> sig{"neighbors", {"direction"}, 0};
    auto [direction] = sig.parse(args, nargs, kwnames);
    const NodeViewContent& v = node_of(self);
    EdgeDirection d = direction_argument(direction, EdgeDirection::Both);
    const GraphState& s = *v.record.state;
    const NeighborList neighbors = distinct_neighbor_addresses(s, address_of(v), d);
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(neighbors.size()))));
    // Neighbor addresses are turned into indices in groups of up to 16, with one fixed array
    // reused for each group. For 40 neighbors, base runs 0, 16, 32 and count is 16, 16, 8. With no
    // neighbors the loop is skipped and the empty list is returned.
    constexpr std::size_t kKeys = 16;
    IdentifierRef keys[kKeys];
    for (std::size_t base = 0; base < neighbors.size(); base += kKeys) {
      const std::size_t count = std::min(kKeys, neighbors.size() - base);
      node_indices_at(s, std::span(neighbors).subspan(base, count), std::span(keys, count));
      // Each group must be converted before the next one overwrites keys. The slot is base + i, so
      // the last of 40 neighbors (base 32, i 7) lands at 39 and no slot stays null.
      for (std::size_t i = 0; i < count; ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(base + i), identifier_to_python(keys[i]));
    }
    return list.release();
  });
}

RZ_METHOD(node_degree_method) {
  return guarded([&] {
    static const Signature<1> sig{"degree", {"direction"}, 0};
    auto [direction] = sig.parse(args, nargs, kwnames);
    const NodeViewContent& v = node_of(self);
    EdgeDirection d = direction_argument(direction, EdgeDirection::Both);
    return check(PyLong_FromUnsignedLongLong(
        node_degree(*v.record.state, address_of(v), static_cast<uint8_t>(d))));
  });
}

// Lists the edges between this node and one target by walking this node's own edges and comparing
// the far end of each. The cost therefore follows this node's edge count, not the target's.
RZ_METHOD(node_edges_to) {
  return guarded([&] {
    static const Signature<2> sig{"edges_to", {"target", "direction"}, 1};
    auto [target_object, direction] = sig.parse(args, nargs, kwnames);
    const NodeViewContent& v = node_of(self);
    // The target is resolved against the view's own record, the same snapshot its address is
    // looked up in below. It is read before the direction, so a bad target is reported first when
    // both are wrong.
    NodeIndex target_index = extract_single_selection(target_object, v.record);
    EdgeDirection d = direction_argument(direction, EdgeDirection::Outgoing);
    const GraphState& s = *v.record.state;
    auto target = lookup_node(s, target_index);
    // An unknown target is an error, while a known target without matching edges gives an empty
    // list.
    if (!target) raise_quorvel_error(QuorvelError(quorvel_error::NodeNotFound{std::move(target_index)}));
    const NodeAddress self_address = address_of(v);
    // Matches are gathered first because edge_list needs their number before it allocates.
    std::vector<EdgeAddress> kept;
    for (EdgeAddress e : node_edge_addresses(s, self_address, static_cast<uint8_t>(d))) {
      EdgeEndpoints ends = edge_endpoints_at(s, e);
      // Picks the end that is not this node. Seen from node 1, edge 1->2 gives 2 and edge 3->1
      // gives 3. A loop 1->1 gives 1, so it is kept when the target is the node itself.
      NodeAddress other = ends.source_address == self_address ? ends.target_address : ends.source_address;
      if (other == *target) kept.push_back(e);
    }
    return edge_list(s, kept);
  });
}

PyObject* node_repr(PyObject* self) {
  return guarded([&] { return text(view_repr("NodeView(", identifier_to_string(node_of(self).index))); });
}

// ---- PyEdgeView ----

RZ_NOARGS(edge_index_method) {
  return guarded([&] { return edge_index_to_python(edge_of(self).index); });
}

RZ_NOARGS(edge_source) {
  return guarded([&] {
    const EdgeViewContent& v = edge_of(self);
    return identifier_to_python(edge_source_index(*v.record.state, address_of(v)));
  });
}

RZ_NOARGS(edge_target) {
  return guarded([&] {
    const EdgeViewContent& v = edge_of(self);
    return identifier_to_python(edge_target_index(*v.record.state, address_of(v)));
  });
}

RZ_METHOD(edge_attribute) {
  return guarded([&] {
    static const Signature<1> sig{"attribute", {"attribute_name"}};
    auto [name_object] = sig.parse(args, nargs, kwnames);
    const EdgeViewContent& v = edge_of(self);
    AttributeName name = attribute_name_argument(name_object);
    auto value = edge_attribute_by_name(*v.record.state, address_of(v), name);
    if (!value)
      raise_quorvel_error(QuorvelError(quorvel_error::EdgeAttributeNotFound{v.index, std::move(name)}));
    return value_to_python(*value);
  });
}

RZ_NOARGS(edge_attributes) {
  return guarded([&] {
    const EdgeViewContent& v = edge_of(self);
    return attributes_to_py_dict(edge_attributes_of(*v.record.state, address_of(v)));
  });
}

RZ_NOARGS(edge_groups) {
  return guarded([&] {
    const EdgeViewContent& v = edge_of(self);
    return group_list(edge_groups_cursor(*v.record.state, address_of(v)));
  });
}

PyObject* edge_repr(PyObject* self) {
  return guarded([&] { return text(view_repr("EdgeView(", edge_index_to_string(edge_of(self).index))); });
}

// ---- PyGroupView ----

RZ_NOARGS(group_index_method) {
  return guarded([&] { return identifier_to_python(group_of(self).index); });
}

// Members are stored as node addresses, so each is mapped back to its index. The indices are
// collected as owned values first and become Python objects in one call at the end.
RZ_NOARGS(group_nodes) {
  return guarded([&] {
    const GroupViewContent& v = group_of(self);
    const GraphState& s = *v.record.state;
    GroupMembersCursor members = group_members_cursor(s, address_of(v));
    std::vector<NodeIndex> keys;
    for (auto slot_address : node_member_addresses(*members.record()))
      keys.push_back(key_into_owned(node_index_at(s, slot_address)));
    return identifiers_to_py_list(keys);
  });
}

// Goes through the same edge_list as the edges of a node, so both give edge indices in the same
// form.
RZ_NOARGS(group_edges) {
  return guarded([&] {
    const GroupViewContent& v = group_of(self);
    const GraphState& s = *v.record.state;
    GroupMembersCursor members = group_members_cursor(s, address_of(v));
    return edge_list(s, edge_member_addresses(*members.record()));
  });
}

// Asks the state for the number directly, without building the member list that nodes() returns.
RZ_NOARGS(group_node_count) {
  return guarded([&] {
    const GroupViewContent& v = group_of(self);
    return check(PyLong_FromUnsignedLongLong(group_node_member_count(*v.record.state, address_of(v))));
  });
}

RZ_NOARGS(group_edge_count) {
  return guarded([&] {
    const GroupViewContent& v = group_of(self);
    return check(PyLong_FromUnsignedLongLong(group_edge_member_count(*v.record.state, address_of(v))));
  });
}

PyObject* group_repr(PyObject* self) {
  return guarded([&] { return text(view_repr("GroupView(", identifier_to_string(group_of(self).index))); });
}

#undef RZ_METHOD
#undef RZ_NOARGS

constexpr int kArgs = kFastcallKeywords;

// Python keeps pointers to these entries, so the tables need static storage and end with an
// all-null entry. The "name($self)\n--\n\n" form of the doc text is what Python parses into the
// method's text signature.
PyMethodDef node_methods[] = {
    {"index", node_index, METH_NOARGS, "index($self)\n--\n\n"},
    {"attribute", fastcall(node_attribute), kArgs, "attribute($self, attribute_name)\n--\n\n"},
    {"attributes", node_attributes, METH_NOARGS, "attributes($self)\n--\n\n"},
    {"groups", node_groups, METH_NOARGS, "groups($self)\n--\n\n"},
    {"edges", fastcall(node_edges), kArgs, "edges($self, direction=...)\n--\n\n"},
    {"neighbors", fastcall(node_neighbors), kArgs, "neighbors($self, direction=...)\n--\n\n"},
    {"degree", fastcall(node_degree_method), kArgs, "degree($self, direction=...)\n--\n\n"},
    {"edges_to", fastcall(node_edges_to), kArgs, "edges_to($self, target, direction=...)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef edge_methods[] = {
    {"index", edge_index_method, METH_NOARGS, "index($self)\n--\n\n"},
    {"source", edge_source, METH_NOARGS, "source($self)\n--\n\n"},
    {"target", edge_target, METH_NOARGS, "target($self)\n--\n\n"},
    {"attribute", fastcall(edge_attribute), kArgs, "attribute($self, attribute_name)\n--\n\n"},
    {"attributes", edge_attributes, METH_NOARGS, "attributes($self)\n--\n\n"},
    {"groups", edge_groups, METH_NOARGS, "groups($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef group_methods[] = {
    {"index", group_index_method, METH_NOARGS, "index($self)\n--\n\n"},
    {"nodes", group_nodes, METH_NOARGS, "nodes($self)\n--\n\n"},
    {"edges", group_edges, METH_NOARGS, "edges($self)\n--\n\n"},
    {"node_count", group_node_count, METH_NOARGS, "node_count($self)\n--\n\n"},
    {"edge_count", group_edge_count, METH_NOARGS, "edge_count($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// C must be the content type that the given methods and repr cast self to. The slots are assigned,
// not appended, so repr is the only slot listed here.
template <class C>
ClassBehaviour view_behaviour(PyMethodDef* methods, reprfunc repr) {
  ClassBehaviour b = content_behaviour<C>();
  b.methods = methods;
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};
  return b;
}

}  // namespace

ClassBehaviour node_view_behaviour() { return view_behaviour<NodeViewContent>(node_methods, node_repr); }
ClassBehaviour edge_view_behaviour() { return view_behaviour<EdgeViewContent>(edge_methods, edge_repr); }
ClassBehaviour group_view_behaviour() { return view_behaviour<GroupViewContent>(group_methods, group_repr); }

// The index is taken by value and moved either into the error or into the view, in both cases
// after the lookup. The error call must not return, since the address is dereferenced right after
// it. The view gets its own copy of the record, so it does not depend on the caller's.
PyObject* node_view(const Quorvel& record, NodeIndex index) {
  auto address = lookup_node(*record.state, index);
  if (!address) raise_quorvel_error(QuorvelError(quorvel_error::NodeNotFound{std::move(index)}));
  return new_instance(ClassId::PyNodeView, NodeViewContent{record, std::move(index), *address});
}

PyObject* edge_view(const Quorvel& record, EdgeIndex index) {
  auto address = edge_address(*record.state, index);
  if (!address) raise_quorvel_error(QuorvelError(quorvel_error::EdgeNotFound{index}));
  return new_instance(ClassId::PyEdgeView, EdgeViewContent{record, index, *address});
}

// Groups are found through the state's group directory, not through the node or edge lookups.
PyObject* group_view(const Quorvel& record, GroupIndex index) {
  auto address = find_group(record.state->groups, index);
  if (!address) raise_quorvel_error(QuorvelError(quorvel_error::GroupNotFound{std::move(index)}));
  return new_instance(ClassId::PyGroupView, GroupViewContent{record, std::move(index), *address});
}

}  // namespace rozodudo::py
