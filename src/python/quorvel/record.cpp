// PyQuorvel: construction, identity, mutation and reading methods. Every method
// reads the receiver's record and returns a new record; nothing is changed.
#include "python/quorvel/record.hpp"

#include "core/hash_table.hpp"

#include "core/quorvel/bulk_add.hpp"
#include "core/quorvel/bulk_membership.hpp"
#include "core/quorvel/bulk_remove.hpp"
#include "core/quorvel/whole_record/compaction.hpp"
#include "core/quorvel/whole_record/equality.hpp"
#include "core/quorvel/whole_record/merge.hpp"
#include "core/quorvel/schema/schema_inference.hpp"
#include "core/quorvel/whole_record/set_operations.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "python/binding/args.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/methods.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/selection.hpp"
#include "python/enumeration.hpp"
#include "python/errors.hpp"
#include "python/overview/record_methods.hpp"
#include "python/plugins/record_methods.hpp"
#include "python/quorvel/edge_index.hpp"
#include "python/quorvel/ron.hpp"
#include "python/quorvel/persistence.hpp"
#include "python/quorvel/sources.hpp"
#include "python/quorvel/tables.hpp"
#include "python/quorvel/views.hpp"
#include "python/querying/expression.hpp"
#include "python/schema/schema.hpp"

namespace rozodudo::py {
namespace {

// The value stored inside a PyQuorvel object. `record_of` lends a reference to it, and
// `record_to_python` moves a record into a fresh one.
struct RecordContent {
  Quorvel record;
};

// The common end of the methods that are expressed as changes. `unwrap` turns a failed result into
// an exception, so a Python object is made just for a record that took the whole list.
PyObject* apply(const Quorvel& record, ChangeList changes) {
  return record_to_python(unwrap(apply_changes(record, std::move(changes))));
}

PyObject* apply(const Quorvel& record, Change change) {
  ChangeList list;
  list.push_back(std::move(change));
  return apply(record, std::move(list));
}

// A bulk add of a source. A record without plugins takes it as typed columns
// where it can, written with the interpreter lock released; otherwise its rows
// go through the change that plugins see.
template <class Change, class Columns, class ReadColumns, class ReadRows, class AddColumns>
PyObject* bulk_add(const Quorvel& r, PyObject* source, ReadColumns read_columns, ReadRows read_rows,
                   AddColumns add_columns) {
  // Plugins decide the route. Without them the source may stay in columns; with them it is read as
  // rows from the start, because a change carries a row batch.
  if (r.plugins->empty()) {
    // The reader answers with a variant: columns when the source allows it, otherwise the rows it
    // read instead. Either way the source is converted once, and errors are reported against
    // `source`.
    auto read = extract_argument("source", [&] { return read_columns(source); });
    if (auto* columns = std::get_if<Columns>(&read))
      // the bulk add opens the pool itself when the rows are many
      return record_to_python(unwrap(without_gil_here([&] { return add_columns(r, *columns); })));
    // Index 1 of the variant is the row batch. It is taken by position, so the order of the
    // alternatives in what the column readers return matters here.
    return apply(r, Change{std::get<1>(std::move(read))});
  }
  return apply(r, Change{extract_argument("source", [&] { return read_rows(source); })});
}

// The wrapper ties a conversion failure to the parameter's name, so the caller learns which
// argument was wrong.
AttributeMap attributes_argument(PyObject* object) {
  return extract_argument("attributes", [&] { return extract_attributes(object); });
}

Identifier identifier_argument(PyObject* object, const char* name) {
  return extract_argument(name, [&] { return extract_identifier(object); });
}

// The missing indices in the order given, repeats included.
void check_nodes_exist(const GraphState& state, const std::vector<NodeIndex>& indices) {
  // The whole list is walked before anything is raised, so one error names the full set. With node
  // 1 present and node 9 absent, `[1, 9, 9]` raises with `[9, 9]`.
  std::vector<NodeIndex> missing;
  for (const NodeIndex& i : indices)
    if (!lookup_node(state, i)) missing.push_back(i);
  if (!missing.empty()) raise_quorvel_error(QuorvelError(quorvel_error::NodesNotFound{std::move(missing)}));
}

// Same contract as for nodes: repeats stay in the error, and an empty list passes.
void check_edges_exist(const GraphState& state, const std::vector<EdgeIndex>& indices) {
  std::vector<EdgeIndex> missing;
  for (const EdgeIndex& i : indices)
    if (!edge_address(state, i)) missing.push_back(i);
  if (!missing.empty()) raise_quorvel_error(QuorvelError(quorvel_error::EdgesNotFound{std::move(missing)}));
}

// Groups are looked up in the state's group directory. A selection of existing groups returns
// quietly, whether or not they have members.
void check_groups_exist(const GraphState& state, const std::vector<GroupIndex>& indices) {
  std::vector<GroupIndex> missing;
  for (const GroupIndex& i : indices)
    if (!find_group(state.groups, i)) missing.push_back(i);
  if (!missing.empty()) raise_quorvel_error(QuorvelError(quorvel_error::GroupsNotFound{std::move(missing)}));
}

// A node (kNodes) or edge selection, converted only: a method with a later argument
// converts that one too before `check_selection_exists` looks at the state.
template <bool kNodes>
auto selection_argument(PyObject* selection, const Quorvel& r) {
  // The two branches return different vector types, which works because `if constexpr` discards
  // the other one before the return type is deduced.
  if constexpr (kNodes) return extract_node_selection(selection, r);
  else return extract_edge_selection(selection, r);
}

template <class Indices>
void check_selection_exists(const GraphState& state, const Indices& indices) {
  // The vector's element type picks the check, so shared templates need no kind flag here.
  // Whatever is not a vector of edge indices is treated as nodes.
  if constexpr (std::is_same_v<Indices, std::vector<EdgeIndex>>) check_edges_exist(state, indices);
  else check_nodes_exist(state, indices);
}

template <class Indices>
Indices distinct(Indices indices) {
  // Changes are built from lists without repeats. Callers check existence before they call this,
  // because the not-found errors are meant to show repeats as given.
  if constexpr (std::is_same_v<Indices, std::vector<EdgeIndex>>) return dedup_edge_indices(std::move(indices));
  else return dedup_node_indices(std::move(indices));
}

// Converts and checks in one step, which suits methods whose selection is their last argument.
// Where another argument follows, the two steps have to be kept apart so that conversion errors
// come first.
std::vector<NodeIndex> existing_nodes(PyObject* selection, const Quorvel& r) {
  auto indices = extract_node_selection(selection, r);
  check_nodes_exist(*r.state, indices);
  return indices;
}
std::vector<EdgeIndex> existing_edges(PyObject* selection, const Quorvel& r) {
  auto indices = extract_edge_selection(selection, r);
  check_edges_exist(*r.state, indices);
  return indices;
}
std::vector<GroupIndex> existing_groups(PyObject* selection, const Quorvel& r) {
  auto indices = extract_group_selection(selection, r);
  check_groups_exist(*r.state, indices);
  return indices;
}

// ---- method bodies, one per row of the method table ----

using Args = PyObject* const*;

// Gives method bodies one signature: positional arguments and keyword values in one array, with
// the keyword names in `kwnames`. That is the METH_FASTCALL | METH_KEYWORDS convention, and rows
// for such bodies go through `fastcall`.
#define RZ_METHOD(name) PyObject* name(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames)
// The second parameter is unnamed because METH_NOARGS passes null there.
#define RZ_NOARGS(name) PyObject* name(PyObject* self, PyObject*)

RZ_METHOD(with_schema) {
  return guarded([&] {
    static const Signature<1> sig{"with_schema", {"schema"}};
    auto [schema] = sig.parse(args, nargs, kwnames);
    const SharedSchema& given = extract_schema_argument(schema, "schema");
    // The qualified name is needed: inside this body a plain `with_schema` would mean the method
    // itself. The schema is copied into a new shared holder, so the record gets one separate from
    // the Python object's.
    return record_to_python(rozodudo::with_schema(Shared<Schema>::make(*given)));
  });
}

RZ_METHOD(add_nodes) {
  return guarded([&] {
    static const Signature<1> sig{"add_nodes", {"source"}};
    auto [source] = sig.parse(args, nargs, kwnames);
    // The two readers are alternatives: the column reader is tried on a record without plugins,
    // the row reader serves the others. `bulk_add` decides which one runs.
    return bulk_add<change::AddNodes, NodeColumns>(record_of(self), source, extract_node_columns,
                                                   extract_node_source, add_node_columns);
  });
}

RZ_METHOD(add_node) {
  return guarded([&] {
    static const Signature<2> sig{"add_node", {"node_index", "attributes"}};
    auto [node_index, attributes] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // Attributes are converted before the index although they come second in the signature. When
    // both are bad, the attribute error is the one raised, and changing the order would change
    // that.
    AttributeMap attrs = attributes_argument(attributes);
    NodeIndex index = extract_single_selection(node_index, r);
    // A single node becomes a batch of one, so it takes the same AddNodes change as a row source
    // does.
    return apply(r, change::AddNodes{make_node_batch({{std::move(index), std::move(attrs)}})});
  });
}

RZ_METHOD(add_nodes_in_group) {
  return guarded([&] {
    static const Signature<2> sig{"add_nodes_in_group", {"source", "group_index"}};
    auto [source, group_index] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // The source is converted first and the group after it, so a bad source hides a bad group.
    NodeBatch batch = extract_argument("source", [&] { return extract_node_source(source); });
    GroupIndex group = extract_single_group_selection(group_index, r);
    return apply(r, change::AddNodesInGroup{std::move(batch), std::move(group)});
  });
}

RZ_METHOD(add_node_in_group) {
  return guarded([&] {
    static const Signature<3> sig{"add_node_in_group", {"node_index", "attributes", "group_index"}};
    auto [node_index, attributes, group_index] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // Conversion runs attributes, node, group. The order decides which error is raised when
    // several arguments are bad.
    AttributeMap attrs = attributes_argument(attributes);
    NodeIndex index = extract_single_selection(node_index, r);
    GroupIndex group = extract_single_group_selection(group_index, r);
    return apply(r, change::AddNodesInGroup{make_node_batch({{std::move(index), std::move(attrs)}}),
                                            std::move(group)});
  });
}

RZ_METHOD(add_edges) {
  return guarded([&] {
    static const Signature<1> sig{"add_edges", {"source"}};
    auto [source] = sig.parse(args, nargs, kwnames);
    return bulk_add<change::AddEdges, EdgeColumns>(record_of(self), source, extract_edge_columns,
                                                   extract_edge_source, add_edge_columns);
  });
}

// A single edge's arguments, converted only; `check_endpoints_exist` runs once
// the method's later arguments are converted too.
EdgeEntry single_edge(PyObject* source, PyObject* target, PyObject* attributes, const Quorvel& r) {
  // Attributes come first, then source, then target, whatever the order in the signature. The
  // caller has to run the endpoint check itself.
  AttributeMap attrs = attributes_argument(attributes);
  NodeIndex s = extract_single_selection(source, r);
  NodeIndex t = extract_single_selection(target, r);
  return {std::move(s), std::move(t), std::move(attrs)};
}

void check_endpoints_exist(const GraphState& state, const EdgeEntry& edge) {
  // Two calls instead of one list, so a missing source is reported alone. If source 7 and target 8
  // are both absent, the error names 7; the target is looked up once the source is known to exist.
  check_nodes_exist(state, {edge.source});
  check_nodes_exist(state, {edge.target});
}

RZ_METHOD(add_edge) {
  return guarded([&] {
    static const Signature<3> sig{"add_edge", {"source_node_index", "target_node_index", "attributes"}};
    auto [source, target, attributes] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    EdgeEntry edge = single_edge(source, target, attributes, r);
    // The endpoints are checked before the change is built, so a missing node is reported as
    // NodesNotFound before `apply` is reached.
    check_endpoints_exist(*r.state, edge);
    return apply(r, change::AddEdges{make_edge_batch({std::move(edge)})});
  });
}

RZ_METHOD(add_edges_in_group) {
  return guarded([&] {
    static const Signature<2> sig{"add_edges_in_group", {"source", "group_index"}};
    auto [source, group_index] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    EdgeBatch batch = extract_argument("source", [&] { return extract_edge_source(source); });
    GroupIndex group = extract_single_group_selection(group_index, r);
    return apply(r, change::AddEdgesInGroup{std::move(batch), std::move(group)});
  });
}

RZ_METHOD(add_edge_in_group) {
  return guarded([&] {
    static const Signature<4> sig{"add_edge_in_group",
                                  {"source_node_index", "target_node_index", "attributes", "group_index"}};
    auto [source, target, attributes, group_index] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    EdgeEntry edge = single_edge(source, target, attributes, r);
    // The group is converted ahead of the endpoint check. A group of the wrong type is therefore
    // reported even when a node is missing too.
    GroupIndex group = extract_single_group_selection(group_index, r);
    check_endpoints_exist(*r.state, edge);
    return apply(r, change::AddEdgesInGroup{make_edge_batch({std::move(edge)}), std::move(group)});
  });
}

// A query over the record's own entities, on a record without plugins, goes by
// address; any other selection is read into indices as before. `by_index`
// removes what the indices name.
template <bool kNodes, class ByIndex>
PyObject* remove_selected(const Quorvel& r, PyObject* selection, bool keep, ByIndex by_index) {
  // Addresses bypass the change list, so this route is closed to records with plugins, which work
  // through changes.
  if (r.plugins->empty()) {
    if (auto query = extract_query_selection(selection, r, kNodes ? EntityKind::node : EntityKind::edge)) {
      // With addresses at hand there is no existence check, since they come from evaluating the
      // query on this record. `keep` tells the core function whether they name what goes or what
      // stays.
      if (query->addresses) {
        const std::vector<std::uint32_t>& addresses = *query->addresses;
        return record_to_python(kNodes ? remove_node_addresses(r, addresses, keep)
                                       : remove_edge_addresses(r, addresses, keep));
      }
      // The query gave indices without addresses, so they have to be checked against the state
      // like indices from a plain list.
      if constexpr (kNodes) {
        check_nodes_exist(*r.state, query->identifiers);
        return by_index(std::move(query->identifiers));
      } else {
        check_edges_exist(*r.state, query->edges);
        return by_index(std::move(query->edges));
      }
    }
  }
  // Reached with plugins present or when the selection is no query. `by_index` can rely on
  // existing entities on each route that leads to it, but repeats may still be among them.
  if constexpr (kNodes) return by_index(existing_nodes(selection, r));
  else return by_index(existing_edges(selection, r));
}

RZ_METHOD(remove_nodes) {
  return guarded([&] {
    static const Signature<1> sig{"remove_nodes", {"node_indices"}};
    auto [selection] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // The callback runs when the selection ended up as indices. Its list is already checked, so
    // just the repeats are left to remove.
    return remove_selected<true>(r, selection, false, [&](std::vector<NodeIndex> indices) {
      return apply(r, change::RemoveNodes{dedup_node_indices(std::move(indices))});
    });
  });
}

RZ_METHOD(remove_edges) {
  return guarded([&] {
    static const Signature<1> sig{"remove_edges", {"edge_indices"}};
    auto [selection] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // Same division of work as in `remove_nodes`: addresses are handled inside the helper, and
    // this callback turns checked indices into a change.
    return remove_selected<false>(r, selection, false, [&](std::vector<EdgeIndex> indices) {
      return apply(r, change::RemoveEdges{dedup_edge_indices(std::move(indices))});
    });
  });
}

RZ_METHOD(remove_groups) {
  return guarded([&] {
    static const Signature<1> sig{"remove_groups", {"group_indices"}};
    auto [selection] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // Groups have no address route, so this goes through a change with or without plugins.
    // Existence is checked first, then repeats are dropped.
    return apply(r, change::RemoveGroups{dedup_group_indices(existing_groups(selection, r))});
  });
}

// The addresses of nodes known to exist, for a keep by address.
std::vector<std::uint32_t> kept_node_addresses(const GraphState& state, const std::vector<NodeIndex>& kept) {
  // The batch lookup takes pointers, so no index is copied. They point into `kept`, which must
  // stay unchanged until the lookup is done.
  std::vector<const NodeIndex*> keys(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) keys[i] = &kept[i];
  std::vector<std::optional<NodeAddress>> found(kept.size());
  lookup_nodes(state, keys, found);
  std::vector<std::uint32_t> out(kept.size());
  // `found` runs parallel to `keys`, and its entries are read without a test. An index that is not
  // in the state would dereference an empty optional, hence the rule that callers check first.
  for (std::size_t i = 0; i < kept.size(); ++i) out[i] = found[i]->value;
  return out;
}

// Every key of the walk that `keep` rejects, in walk order.
template <class Key, class Addresses, class KeyAt, class Keep>
std::vector<Key> complement(const Addresses& addresses, KeyAt key_at, Keep keep) {
  std::vector<Key> out;
  // The walk covers the addresses it is given, and a key is built for each one in order to ask
  // `keep`. The cost follows the size of the record, not of the selection.
  for (auto address : addresses) {
    Key key = key_at(address);
    if (!keep(key)) out.push_back(std::move(key));
  }
  return out;
}

RZ_METHOD(keep_nodes) {
  return guarded([&] {
    static const Signature<1> sig{"keep_nodes", {"node_indices"}};
    auto [selection] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    return remove_selected<true>(r, selection, true, [&](std::vector<NodeIndex> kept) {
      // Without plugins the kept nodes are resolved to addresses and the core does the inversion.
      // The lookups may rely on existence because `remove_selected` checked it before calling
      // back.
      if (r.plugins->empty()) return record_to_python(remove_node_addresses(r, kept_node_addresses(*r.state, kept), true));
      // There is no change for keeping, so the rest is worked out and removed by name. With nodes
      // 1, 2 and 3 and `[2]` kept, the change lists 1 and 3. Repeats in the selection collapse in
      // the set.
      HashSet<NodeIndex, IdentifierHash, IdentifierEq> set(kept.begin(), kept.end());
      const GraphState& s = *r.state;
      auto removed = complement<NodeIndex>(
          node_addresses(s), [&](NodeAddress a) { return key_into_owned(node_index_at(s, a)); },
          [&](const NodeIndex& k) { return set.contains(k); });
      return apply(r, change::RemoveNodes{dedup_node_indices(std::move(removed))});
    });
  });
}

RZ_METHOD(keep_edges) {
  return guarded([&] {
    static const Signature<1> sig{"keep_edges", {"edge_indices"}};
    auto [selection] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    return remove_selected<false>(r, selection, true, [&](std::vector<EdgeIndex> sorted) {
      if (r.plugins->empty()) {
        std::vector<std::uint32_t> addresses;
        addresses.reserve(sorted.size());
        // The lookup is dereferenced directly, relying on the check made before this callback
        // runs.
        for (const EdgeIndex& index : sorted) addresses.push_back(edge_address_of(*r.state, index)->value);
        return record_to_python(remove_edge_addresses(r, addresses, true));
      }
      // The list arrives in the caller's order despite its name. `binary_search` below gives wrong
      // answers on unsorted input, so kept edges would land among the removed ones without this
      // sort.
      std::sort(sorted.begin(), sorted.end());
      const GraphState& s = *r.state;
      auto removed = complement<EdgeIndex>(
          edge_addresses(s), [&](EdgeAddress a) { return edge_index_at(s, a); },
          [&](const EdgeIndex& k) { return std::binary_search(sorted.begin(), sorted.end(), k); });
      return apply(r, change::RemoveEdges{dedup_edge_indices(std::move(removed))});
    });
  });
}

RZ_METHOD(keep_groups) {
  return guarded([&] {
    static const Signature<1> sig{"keep_groups", {"group_indices"}};
    auto [selection] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    auto kept = existing_groups(selection, r);
    // The set makes the membership test cheap for the walk over the record's groups. An empty
    // selection is legal: the set stays empty and the change names the full list of groups.
    HashSet<GroupIndex, IdentifierHash, IdentifierEq> set(kept.begin(), kept.end());
    const GraphState& s = *r.state;
    auto removed = complement<GroupIndex>(
        group_addresses(s), [&](GroupAddress a) { return group_record(s, a); },
        [&](const GroupIndex& k) { return set.contains(k); });
    return apply(r, change::RemoveGroups{dedup_group_indices(std::move(removed))});
  });
}

const Quorvel& other_record(PyObject* other) {
  // The result is a reference into the other Python object, valid for the call because the
  // caller's arguments keep that object alive.
  return record_of(extract_class_argument(other, ClassId::PyQuorvel, "other"));
}

RZ_METHOD(intersect) {
  return guarded([&] {
    static const Signature<1> sig{"intersect", {"other"}};
    auto [other] = sig.parse(args, nargs, kwnames);
    // The namespace is spelled out because the method has the same name as the core function.
    // Neither operand is altered; the result goes into a new object.
    return record_to_python(unwrap(rozodudo::intersect(record_of(self), other_record(other))));
  });
}

RZ_METHOD(difference) {
  return guarded([&] {
    static const Signature<1> sig{"difference", {"other"}};
    auto [other] = sig.parse(args, nargs, kwnames);
    // The receiver is the left operand and `other` the right one, and the order matters for a
    // difference.
    return record_to_python(unwrap(rozodudo::difference(record_of(self), other_record(other))));
  });
}

RZ_METHOD(merge) {
  return guarded([&] {
    // The trailing 1 is the number of required arguments. When `on_conflict` is omitted its
    // pointer is null and the policy stays at Raise.
    static const Signature<2> sig{"merge", {"other", "on_conflict"}, 1};
    auto [other, on_conflict] = sig.parse(args, nargs, kwnames);
    // `other` is converted before the policy, so a wrong record type is reported ahead of a bad
    // `on_conflict`.
    const Quorvel& theirs = other_record(other);
    OnConflict policy = OnConflict::Raise;
    if (on_conflict)
      policy = static_cast<OnConflict>(
          extract_argument("on_conflict", [&] { return enum_value(on_conflict, ClassId::PyOnConflict); }));
    return record_to_python(unwrap(rozodudo::merge(record_of(self), theirs, policy)));
  });
}

// The six attribute methods share one shape: a selection, then a map or names.
template <class Change, bool kNodes>
PyObject* attribute_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames,
                           const Signature<2>& sig) {
  auto [selection, payload] = sig.parse(args, nargs, kwnames);
  const Quorvel& r = record_of(self);
  // Two of the six changes carry attribute names and the others an attribute map. This flag picks
  // both the conversion and its place in the order.
  constexpr bool kNames = std::is_same_v<Change, change::RemoveNodeAttributes> ||
                          std::is_same_v<Change, change::RemoveEdgeAttributes>;
  auto convert_payload = [&] {
    if constexpr (kNames) return dedup_attribute_names(extract_attribute_names(payload));
    else return attributes_argument(payload);
  };
  // An attribute map is converted before the selection, names after it; the
  // selected entities are checked only once both are converted.
  decltype(convert_payload()) converted;
  if constexpr (!kNames) converted = convert_payload();
  auto indices = selection_argument<kNodes>(selection, r);
  if constexpr (kNames) converted = convert_payload();
  // The check sees the list with its repeats, and `distinct` runs afterwards. Swapping them would
  // shorten what a not-found error reports.
  check_selection_exists(*r.state, indices);
  return apply(r, Change{distinct(std::move(indices)), std::move(converted)});
}

// The method's name is also turned into the text used by the signature, so the two cannot drift
// apart. Each expansion has a static Signature of its own, built on the first call.
#define RZ_ATTRIBUTE_METHOD(name, ChangeType, nodes, selection_name, payload_name)            \
  RZ_METHOD(name) {                                                                        \
    return guarded([&] {                                                                   \
      static const Signature<2> sig{#name, {selection_name, payload_name}};                \
      return attribute_method<change::ChangeType, nodes>(self, args, nargs, kwnames, sig); \
    });                                                                                    \
  }
// The flag must fit the change: true passes node indices to it, false edge indices.
RZ_ATTRIBUTE_METHOD(set_node_attributes, SetNodeAttributes, true, "node_indices", "attributes")
RZ_ATTRIBUTE_METHOD(replace_node_attributes, ReplaceNodeAttributes, true, "node_indices", "attributes")
RZ_ATTRIBUTE_METHOD(remove_node_attributes, RemoveNodeAttributes, true, "node_indices", "attribute_names")
RZ_ATTRIBUTE_METHOD(set_edge_attributes, SetEdgeAttributes, false, "edge_indices", "attributes")
RZ_ATTRIBUTE_METHOD(replace_edge_attributes, ReplaceEdgeAttributes, false, "edge_indices", "attributes")
RZ_ATTRIBUTE_METHOD(remove_edge_attributes, RemoveEdgeAttributes, false, "edge_indices", "attribute_names")
#undef RZ_ATTRIBUTE_METHOD

RZ_METHOD(add_group) {
  return guarded([&] {
    static const Signature<1> sig{"add_group", {"group_index"}};
    auto [group_index] = sig.parse(args, nargs, kwnames);
    const Quorvel& r = record_of(self);
    // The group is converted without a lookup in the directory. A group that is already there is a
    // matter for the change, not for this method.
    return apply(r, change::AddGroup{extract_single_group_selection(group_index, r)});
  });
}

// The selected entities' addresses in the record's state, in the order given;
// the missing ones are refused as check_selection_exists refuses them.
std::vector<NodeAddress> existing_addresses(const GraphState& state, const std::vector<NodeIndex>& indices) {
  // A result shorter than the input means that some node was not found. The second pass then runs
  // over the full list, so that the error names the other missing nodes as well.
  std::vector<NodeAddress> addresses = node_address_prefix(state, indices);
  if (addresses.size() < indices.size()) check_nodes_exist(state, indices);
  return addresses;
}

// The loop stops at the first gap because the addresses are useless from there on. For four edges
// with the second and fourth missing it holds one address, and the check then walks all four and
// reports both. When nothing is missing, the lookups are done once.
std::vector<EdgeAddress> existing_addresses(const GraphState& state, const std::vector<EdgeIndex>& indices) {
  std::vector<EdgeAddress> addresses;
  addresses.reserve(indices.size());
  for (const EdgeIndex& index : indices) {
    auto address = edge_address(state, index);
    if (!address) break;
    addresses.push_back(*address);
  }
  if (addresses.size() < indices.size()) check_edges_exist(state, indices);
  return addresses;
}

// A selection converted for a record without plugins: a query over the
// record's own entities hands over their addresses as they are; any other
// selection gives indices, resolved once the later arguments are converted.
template <bool kNodes>
struct ConvertedSelection {
  using Address = std::conditional_t<kNodes, NodeAddress, EdgeAddress>;
  // When this is set it wins, and `indices` is not looked at by `resolve`. An engaged but empty
  // vector is a valid selection of nothing, which is different from no addresses.
  std::optional<std::vector<std::uint32_t>> addresses;
  std::conditional_t<kNodes, std::vector<NodeIndex>, std::vector<EdgeIndex>> indices;

  std::vector<Address> resolve(const GraphState& state) const {
    // Existence is checked here and not at conversion time, which lets the caller convert its
    // group argument in between.
    if (!addresses) return existing_addresses(state, indices);
    std::vector<Address> out;
    out.reserve(addresses->size());
    // The raw numbers are wrapped in the address type of the entity kind, with order and repeats
    // kept.
    for (std::uint32_t a : *addresses) out.push_back(Address{a});
    return out;
  }
};

template <bool kNodes>
ConvertedSelection<kNodes> convert_selection(PyObject* selection, const Quorvel& r) {
  ConvertedSelection<kNodes> out;
  // A query is tried first. Whatever it gives is moved over, and if it has no addresses the
  // indices are checked later in `resolve`, like those of a list.
  if (auto query = extract_query_selection(selection, r, kNodes ? EntityKind::node : EntityKind::edge)) {
    out.addresses = std::move(query->addresses);
    if constexpr (kNodes) out.indices = std::move(query->identifiers);
    else out.indices = std::move(query->edges);
    return out;
  }
  out.indices = selection_argument<kNodes>(selection, r);
  return out;
}

// A list or tuple of plain str and int keys, looked up with their texts
// borrowed, so no key is copied. A list is read from a snapshot of its items
// when converting the group may run code that could change it. Anything else,
// a text without UTF-8 or an int past 64 bits, gives none: the general
// conversion then takes it, with its errors.
struct BorrowedNodeKeys {
  // Owns the objects that the text keys point into. The keys are views of the strings' UTF-8 data,
  // so they must not be used after this reference is gone.
  Ref items;
  std::vector<IdentifierRef> keys;
};

// The exact checks shut out subclasses. `True` is an example: bool derives from int, so it is left
// to the general conversion.
bool is_plain_key(PyObject* object) { return PyUnicode_CheckExact(object) || PyLong_CheckExact(object); }

std::optional<BorrowedNodeKeys> borrowed_node_keys(PyObject* selection, PyObject* group_index) {
  if (!PyList_CheckExact(selection) && !PyTuple_CheckExact(selection)) return std::nullopt;
  // A tuple cannot change its items, so it is borrowed as it is. A list is copied into a tuple
  // unless the group is a plain key too.
  const bool snapshot = PyList_CheckExact(selection) && !is_plain_key(group_index);
  BorrowedNodeKeys out{snapshot ? Ref::steal(check(PySequence_Tuple(selection))) : Ref::borrow(selection), {}};
  // The fast macros read the item array directly, which is valid because the object is exactly a
  // list or a tuple at this point.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(out.items.get());
  PyObject** items = PySequence_Fast_ITEMS(out.items.get());
  out.keys.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (PyUnicode_CheckExact(item)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      // A string with a lone surrogate has no UTF-8 form and ends up here. Leaving the loop makes
      // `keys` shorter than `n`, which the test after the loop takes as a refusal.
      if (text == nullptr) break;
      out.keys.push_back(IdentifierRef::borrowed_text(std::string_view(text, static_cast<std::size_t>(size))));
    } else if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      // -1 is a legal key as well as the error value, so it counts as a failure just when an
      // exception is pending. Overflow is signalled by the flag, without an exception.
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) break;
      out.keys.push_back(IdentifierRef(std::int64_t{v}));
    } else {
      break;
    }
  }
  // The count is the success signal: a `break` above leaves fewer keys than items. An empty list
  // passes with no keys.
  if (out.keys.size() == static_cast<std::size_t>(n)) return out;
  // A failed UTF-8 conversion leaves an exception set. It has to go before the general conversion
  // starts, since that one reports errors of its own.
  PyErr_Clear();
  return std::nullopt;
}

// The nodes of the keys, in order; a missing one is refused as the general
// conversion of the same items refuses it.
std::vector<NodeAddress> existing_addresses(const Quorvel& r, const BorrowedNodeKeys& borrowed) {
  const GraphState& state = *r.state;
  std::vector<std::optional<NodeAddress>> found(borrowed.keys.size());
  // One batch lookup fills `found` in key order, with an empty entry for a missing node.
  lookup_nodes(state, borrowed.keys, found);
  std::vector<NodeAddress> addresses;
  addresses.reserve(found.size());
  for (const auto& address : found) {
    // At the first gap the held items are converted the general way and given to the index
    // overload, which raises with the full list of missing nodes. It costs a second lookup, but
    // just when the call is about to fail.
    if (!address) return existing_addresses(state, extract_node_selection(borrowed.items.get(), r));
    addresses.push_back(*address);
  }
  return addresses;
}

// Membership methods: a selection and one group; removals also need the group.
// A record without plugins writes by the addresses its check resolved; one with
// plugins builds the change they see.
template <class Change, bool kNodes, bool kGroupMustExist>
PyObject* membership_method(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames,
                            const Signature<2>& sig) {
  auto [selection, group_index] = sig.parse(args, nargs, kwnames);
  const Quorvel& r = record_of(self);
  if (r.plugins->empty()) {
    std::optional<BorrowedNodeKeys> borrowed;
    // Borrowed keys exist for nodes alone. For edges the optional stays empty, so `converted` is
    // filled in below and can be dereferenced.
    if constexpr (kNodes) borrowed = borrowed_node_keys(selection, group_index);
    std::optional<ConvertedSelection<kNodes>> converted;
    if (!borrowed) converted = convert_selection<kNodes>(selection, r);
    // The selection is converted before the group, but its entities are looked up after it. A
    // badly typed group is thus reported ahead of missing entities.
    GroupIndex group = extract_single_group_selection(group_index, r);
    std::vector<typename ConvertedSelection<kNodes>::Address> addresses;
    if constexpr (kNodes) addresses = borrowed ? existing_addresses(r, *borrowed) : converted->resolve(*r.state);
    else addresses = converted->resolve(*r.state);
    // Removal needs an existing group, while adding leaves this check out. It comes after the
    // entities are resolved, so missing entities are reported before a missing group.
    if constexpr (kGroupMustExist) check_groups_exist(*r.state, {group});
    // Together with `kNodes` this selects one of four core functions at compile time, and the
    // other three calls are discarded.
    constexpr bool kAdding = std::is_same_v<Change, change::AddNodesToGroup> ||
                             std::is_same_v<Change, change::AddEdgesToGroup>;
    if constexpr (kNodes && kAdding) return record_to_python(unwrap(add_node_addresses_to_group(r, group, addresses)));
    else if constexpr (kNodes) return record_to_python(unwrap(remove_node_addresses_from_group(r, group, addresses)));
    else if constexpr (kAdding) return record_to_python(unwrap(add_edge_addresses_to_group(r, group, addresses)));
    else return record_to_python(unwrap(remove_edge_addresses_from_group(r, group, addresses)));
  }
  // The plugin route repeats the order used above: selection, group, entity check, group check.
  // Keep both in step, or the error for the same bad call would depend on whether plugins are
  // attached.
  auto indices = selection_argument<kNodes>(selection, r);
  GroupIndex group = extract_single_group_selection(group_index, r);
  check_selection_exists(*r.state, indices);
  if constexpr (kGroupMustExist) check_groups_exist(*r.state, {group});
  // The group comes first in these changes, and the indices are stripped of repeats after the
  // check has seen them.
  return apply(r, Change{std::move(group), distinct(std::move(indices))});
}

// As with the attribute methods, the Python name comes from the macro argument. `must_exist` is
// true for the two removals and false for the two additions.
#define RZ_MEMBERSHIP_METHOD(name, ChangeType, nodes, must_exist, selection_name)                          \
  RZ_METHOD(name) {                                                                                     \
    return guarded([&] {                                                                                \
      static const Signature<2> sig{#name, {selection_name, "group_index"}};                            \
      return membership_method<change::ChangeType, nodes, must_exist>(self, args, nargs, kwnames, sig); \
    });                                                                                                 \
  }
RZ_MEMBERSHIP_METHOD(add_nodes_to_group, AddNodesToGroup, true, false, "node_indices")
RZ_MEMBERSHIP_METHOD(remove_nodes_from_group, RemoveNodesFromGroup, true, true, "node_indices")
RZ_MEMBERSHIP_METHOD(add_edges_to_group, AddEdgesToGroup, false, false, "edge_indices")
RZ_MEMBERSHIP_METHOD(remove_edges_from_group, RemoveEdgesFromGroup, false, true, "edge_indices")
#undef RZ_MEMBERSHIP_METHOD

RZ_METHOD(set_schema) {
  return guarded([&] {
    static const Signature<1> sig{"set_schema", {"schema"}};
    auto [schema] = sig.parse(args, nargs, kwnames);
    const SharedSchema& given = extract_schema_argument(schema, "schema");
    // The change receives a copy of the schema in a holder of its own, so it does not share the
    // one inside the Python schema object.
    return apply(record_of(self), change::SetSchema{Shared<Schema>::make(*given)});
  });
}

// Serves the changes that carry no data: freezing and unfreezing the schema, and clearing. The
// method table names the change as the template argument, so a new one needs just a row there.
template <class Change>
RZ_NOARGS(unit_change) {
  return guarded([&] { return apply(record_of(self), Change{}); });
}

RZ_NOARGS(compact_record) {
  // Compaction calls the core directly and builds no change, unlike its neighbours that go through
  // `apply`.
  return guarded([&] { return record_to_python(rozodudo::compact(record_of(self))); });
}

RZ_NOARGS(node_count) {
  // The number is read from the state without walking the nodes, unlike `node_indices`, which
  // counts what is present.
  return guarded([&] { return check(PyLong_FromUnsignedLongLong(record_of(self).state->node_count)); });
}
RZ_NOARGS(edge_count) {
  return guarded([&] { return check(PyLong_FromUnsignedLongLong(record_of(self).state->edge_count)); });
}
RZ_NOARGS(group_count) {
  return guarded([&] { return check(PyLong_FromUnsignedLongLong(record_of(self).state->groups.group_count)); });
}

// Returns a new reference, as a method result must, even though True and False are shared objects.
PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

RZ_METHOD(contains_node) {
  return guarded([&] {
    static const Signature<1> sig{"contains_node", {"node_index"}};
    auto [node_index] = sig.parse(args, nargs, kwnames);
    // The argument is converted as a plain identifier, not as a selection, so a query is not
    // evaluated here. An absent node gives False instead of an error.
    return py_bool(lookup_node(*record_of(self).state, identifier_argument(node_index, "node_index")).has_value());
  });
}

RZ_METHOD(contains_edge) {
  return guarded([&] {
    static const Signature<1> sig{"contains_edge", {"edge_index"}};
    auto [edge_index] = sig.parse(args, nargs, kwnames);
    return py_bool(rozodudo::contains_edge(record_of(self), extract_edge_index_argument(edge_index, "edge_index")));
  });
}

RZ_METHOD(contains_group) {
  return guarded([&] {
    static const Signature<1> sig{"contains_group", {"group_index"}};
    auto [group_index] = sig.parse(args, nargs, kwnames);
    // The same plain conversion as for nodes, with the lookup made in the group directory.
    const GroupIndex key = identifier_argument(group_index, "group_index");
    return py_bool(find_group(record_of(self).state->groups, key).has_value());
  });
}

RZ_NOARGS(node_indices) {
  return guarded([&] {
    const GraphState& s = *record_of(self).state;
    // The keys are copied into owned values while the interpreter lock is released, so this part
    // must not touch Python objects. The list is built after the lock is back.
    auto keys = without_gil_here([&] {
      std::vector<NodeIndex> out;
      out.reserve(present_extent(s.node_keys).count);  // never the stored count, which a loaded state does not vouch for
      for (NodeAddress a : node_addresses(s)) out.push_back(key_into_owned(node_index_at(s, a)));
      return out;
    });
    return identifiers_to_py_list(keys);
  });
}

RZ_NOARGS(edge_indices) {
  return guarded([&] {
    const GraphState& s = *record_of(self).state;
    auto indices = without_gil_here([&] {
      std::vector<EdgeIndex> out;
      // Reserves by the entries present, for the same reason as in `node_indices`.
      out.reserve(present_extent(s.edge_endpoints).count);
      for (EdgeAddress a : edge_addresses(s)) out.push_back(edge_index_at(s, a));
      return out;
    });
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(indices.size()))));
    // PyList_SET_ITEM takes over the new reference, so nothing is released here. If creating an
    // item throws, the Ref frees the partly filled list, whose remaining slots are still null.
    for (size_t i = 0; i < indices.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), edge_index_to_python(indices[i]));
    return list.release();
  });
}

RZ_NOARGS(group_indices) {
  return guarded([&] {
    const GraphState& s = *record_of(self).state;
    // Copies the group keys in address order without the lock, as the other two listings do; the
    // Python list follows once it is held again.
    auto keys = without_gil_here([&] {
      std::vector<GroupIndex> out;
      for (GroupAddress a : group_addresses(s)) out.push_back(group_record(s, a));
      return out;
    });
    return identifiers_to_py_list(keys);
  });
}

RZ_METHOD(node) {
  return guarded([&] {
    static const Signature<1> sig{"node", {"node_index"}};
    auto [node_index] = sig.parse(args, nargs, kwnames);
    // A single identifier is expected here, converted under the parameter's name before the view
    // is built.
    return node_view(record_of(self), identifier_argument(node_index, "node_index"));
  });
}

RZ_METHOD(edge) {
  return guarded([&] {
    static const Signature<1> sig{"edge", {"edge_index"}};
    auto [edge_index] = sig.parse(args, nargs, kwnames);
    return edge_view(record_of(self), extract_edge_index_argument(edge_index, "edge_index"));
  });
}

RZ_METHOD(group) {
  return guarded([&] {
    static const Signature<1> sig{"group", {"group_index"}};
    auto [group_index] = sig.parse(args, nargs, kwnames);
    return group_view(record_of(self), identifier_argument(group_index, "group_index"));
  });
}

RZ_METHOD(query) {
  return guarded([&] {
    static const Signature<1> sig{"query", {"expression"}};
    auto [expression] = sig.parse(args, nargs, kwnames);
    return make_series(expression, record_of(self));
  });
}

// One body for `nodes`, `edges` and `groups`: the entity kind is fixed by the table row, and the
// series starts from this record.
template <query::EntityKind Kind>
RZ_NOARGS(root_series) {
  return guarded([&] { return make_root_series(Kind, record_of(self)); });
}

RZ_NOARGS(to_arrow) {
  return guarded([&] { return record_to_arrow(record_of(self)); });
}

RZ_NOARGS(to_polars) {
  return guarded([&] { return record_to_polars(record_of(self)); });
}

RZ_NOARGS(copy_record) {
  // The copy is a new Python object around the same shared state. That is enough, because methods
  // return new records instead of altering this one.
  return guarded([&] { return record_to_python(record_of(self)); });
}

RZ_METHOD(deepcopy_record) {
  return guarded([&] {
    // The trailing 0 makes `memo` optional, so its pointer may be null. `copy.deepcopy` passes a
    // dict, and None is accepted too.
    static const Signature<1> sig{"__deepcopy__", {"memo"}, 0};
    auto [memo] = sig.parse(args, nargs, kwnames);
    // The memo is never read (records share their state), but it must be one.
    if (memo != nullptr && memo != Py_None && !PyDict_Check(memo))
      extract_argument("memo", [&] { raise_builtin_cast_error(memo, "PyDict"); });
    return record_to_python(record_of(self));
  });
}

PyObject* schema_getter(PyObject* self, void*) {
  return guarded([&] { return schema_to_python(*record_of(self).state->schema); });
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    // Ordering operators and foreign types get NotImplemented, which lets Python try the other
    // operand. For `==` and `!=` it then falls back to identity.
    if ((op != Py_EQ && op != Py_NE) || !is_instance(other, ClassId::PyQuorvel)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = records_equal(record_of(self), record_of(other));
    // For `!=` the second comparison is false, so equal records give `true == false`, which is
    // False.
    return py_bool(equal == (op == Py_EQ));
  });
}

// PySchema.infer(record) reads the record's state through this.
Schema infer_schema_of(PyObject* record) { return infer(*record_of(record).state); }

Py_hash_t unhashable(PyObject*) {
  PyErr_SetString(PyExc_TypeError, "unhashable type: 'Quorvel'");
  // -1 is the slot's error value and counts as one together with the exception set above. Records
  // compare by content, so an identity hash would let equal records hash differently.
  return -1;
}

PyObject* new_record_object(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature<0> sig{"PyQuorvel", {}};
    // The signature has no parameters, so parsing serves to refuse whatever was passed. The result
    // is a fresh empty-handed call to `new_record`.
    sig.parse_constructor(args, kwargs);
    return record_to_python(new_record());
  });
}

#undef RZ_METHOD
#undef RZ_NOARGS

// Rows wrapped in `fastcall` need these flags; rows with METH_NOARGS list their function directly.
// Mixing the two would make Python call a body with the wrong signature.
constexpr int kArgs = kFastcallKeywords;

// The text in each row is a signature followed by `--` and a blank line, the form from which
// Python derives `__text_signature__`. The null row ends the table, and the array must live as
// long as the class does.
PyMethodDef methods[] = {
    {"with_schema", fastcall(with_schema), kArgs | METH_STATIC, "with_schema(schema)\n--\n\n"},
    {"add_plugin", fastcall(record_add_plugin), kArgs, "add_plugin($self, name, plugin)\n--\n\n"},
    {"remove_plugin", fastcall(record_remove_plugin), kArgs, "remove_plugin($self, name)\n--\n\n"},
    {"from_ron", fastcall(record_from_ron), kArgs | METH_STATIC, "from_ron(path)\n--\n\n"},
    {"add_nodes", fastcall(add_nodes), kArgs, "add_nodes($self, source)\n--\n\n"},
    {"add_node", fastcall(add_node), kArgs, "add_node($self, node_index, attributes)\n--\n\n"},
    {"add_nodes_in_group", fastcall(add_nodes_in_group), kArgs, "add_nodes_in_group($self, source, group_index)\n--\n\n"},
    {"add_node_in_group", fastcall(add_node_in_group), kArgs,
     "add_node_in_group($self, node_index, attributes, group_index)\n--\n\n"},
    {"add_edges", fastcall(add_edges), kArgs, "add_edges($self, source)\n--\n\n"},
    {"add_edge", fastcall(add_edge), kArgs, "add_edge($self, source_node_index, target_node_index, attributes)\n--\n\n"},
    {"add_edges_in_group", fastcall(add_edges_in_group), kArgs, "add_edges_in_group($self, source, group_index)\n--\n\n"},
    {"add_edge_in_group", fastcall(add_edge_in_group), kArgs,
     "add_edge_in_group($self, source_node_index, target_node_index, attributes, group_index)\n--\n\n"},
    {"remove_nodes", fastcall(remove_nodes), kArgs, "remove_nodes($self, node_indices)\n--\n\n"},
    {"remove_edges", fastcall(remove_edges), kArgs, "remove_edges($self, edge_indices)\n--\n\n"},
    {"keep_nodes", fastcall(keep_nodes), kArgs, "keep_nodes($self, node_indices)\n--\n\n"},
    {"keep_edges", fastcall(keep_edges), kArgs, "keep_edges($self, edge_indices)\n--\n\n"},
    {"keep_groups", fastcall(keep_groups), kArgs, "keep_groups($self, group_indices)\n--\n\n"},
    {"intersect", fastcall(intersect), kArgs, "intersect($self, other)\n--\n\n"},
    {"difference", fastcall(difference), kArgs, "difference($self, other)\n--\n\n"},
    {"merge", fastcall(merge), kArgs, "merge($self, other, on_conflict=...)\n--\n\n"},
    {"set_node_attributes", fastcall(set_node_attributes), kArgs, "set_node_attributes($self, node_indices, attributes)\n--\n\n"},
    {"replace_node_attributes", fastcall(replace_node_attributes), kArgs,
     "replace_node_attributes($self, node_indices, attributes)\n--\n\n"},
    {"remove_node_attributes", fastcall(remove_node_attributes), kArgs,
     "remove_node_attributes($self, node_indices, attribute_names)\n--\n\n"},
    {"set_edge_attributes", fastcall(set_edge_attributes), kArgs, "set_edge_attributes($self, edge_indices, attributes)\n--\n\n"},
    {"replace_edge_attributes", fastcall(replace_edge_attributes), kArgs,
     "replace_edge_attributes($self, edge_indices, attributes)\n--\n\n"},
    {"remove_edge_attributes", fastcall(remove_edge_attributes), kArgs,
     "remove_edge_attributes($self, edge_indices, attribute_names)\n--\n\n"},
    {"add_group", fastcall(add_group), kArgs, "add_group($self, group_index)\n--\n\n"},
    {"remove_groups", fastcall(remove_groups), kArgs, "remove_groups($self, group_indices)\n--\n\n"},
    {"add_nodes_to_group", fastcall(add_nodes_to_group), kArgs, "add_nodes_to_group($self, node_indices, group_index)\n--\n\n"},
    {"remove_nodes_from_group", fastcall(remove_nodes_from_group), kArgs,
     "remove_nodes_from_group($self, node_indices, group_index)\n--\n\n"},
    {"add_edges_to_group", fastcall(add_edges_to_group), kArgs, "add_edges_to_group($self, edge_indices, group_index)\n--\n\n"},
    {"remove_edges_from_group", fastcall(remove_edges_from_group), kArgs,
     "remove_edges_from_group($self, edge_indices, group_index)\n--\n\n"},
    {"set_schema", fastcall(set_schema), kArgs, "set_schema($self, schema)\n--\n\n"},
    {"freeze_schema", unit_change<change::FreezeSchema>, METH_NOARGS, "freeze_schema($self)\n--\n\n"},
    {"unfreeze_schema", unit_change<change::UnfreezeSchema>, METH_NOARGS, "unfreeze_schema($self)\n--\n\n"},
    {"clear", unit_change<change::Clear>, METH_NOARGS, "clear($self)\n--\n\n"},
    {"compact", compact_record, METH_NOARGS, "compact($self)\n--\n\n"},
    {"node_count", node_count, METH_NOARGS, "node_count($self)\n--\n\n"},
    {"edge_count", edge_count, METH_NOARGS, "edge_count($self)\n--\n\n"},
    {"group_count", group_count, METH_NOARGS, "group_count($self)\n--\n\n"},
    {"contains_node", fastcall(contains_node), kArgs, "contains_node($self, node_index)\n--\n\n"},
    {"contains_edge", fastcall(contains_edge), kArgs, "contains_edge($self, edge_index)\n--\n\n"},
    {"contains_group", fastcall(contains_group), kArgs, "contains_group($self, group_index)\n--\n\n"},
    {"node_indices", node_indices, METH_NOARGS, "node_indices($self)\n--\n\n"},
    {"edge_indices", edge_indices, METH_NOARGS, "edge_indices($self)\n--\n\n"},
    {"group_indices", group_indices, METH_NOARGS, "group_indices($self)\n--\n\n"},
    {"nodes", root_series<query::EntityKind::Node>, METH_NOARGS, "nodes($self)\n--\n\n"},
    {"edges", root_series<query::EntityKind::Edge>, METH_NOARGS, "edges($self)\n--\n\n"},
    {"groups", root_series<query::EntityKind::Group>, METH_NOARGS, "groups($self)\n--\n\n"},
    {"query", fastcall(query), kArgs, "query($self, expression)\n--\n\n"},
    {"node", fastcall(node), kArgs, "node($self, node_index)\n--\n\n"},
    {"edge", fastcall(edge), kArgs, "edge($self, edge_index)\n--\n\n"},
    {"group", fastcall(group), kArgs, "group($self, group_index)\n--\n\n"},
    {"overview", fastcall(record_overview), kArgs, "overview($self, truncate_details=None)\n--\n\n"},
    {"group_overview", fastcall(record_group_overview), kArgs,
     "group_overview($self, group_index, truncate_details=None)\n--\n\n"},
    {"to_polars", to_polars, METH_NOARGS, "to_polars($self)\n--\n\n"},
    {"to_arrow", to_arrow, METH_NOARGS, "to_arrow($self)\n--\n\n"},
    {"to_ron", fastcall(record_to_ron), kArgs, "to_ron($self, path)\n--\n\n"},
    {"__copy__", copy_record, METH_NOARGS, "__copy__($self)\n--\n\n"},
    {"__deepcopy__", fastcall(deepcopy_record), kArgs, "__deepcopy__($self, memo=None)\n--\n\n"},
    {"_to_bytes", record_to_bytes, METH_NOARGS, "_to_bytes($self)\n--\n\n"},
    {"_from_bytes", fastcall(record_from_bytes), kArgs | METH_STATIC, "_from_bytes(data)\n--\n\n"},
    {"__reduce__", record_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"_restore", fastcall(record_restore), kArgs | METH_STATIC, "_restore(data, plugins)\n--\n\n"},
    {"export", fastcall(record_export), kArgs, "export($self, writer)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The second function in a row is the setter. It is null here, so assigning to one of these
// attributes raises AttributeError.
PyGetSetDef getset[] = {
    {"plugins", record_plugins, nullptr, nullptr, nullptr},
    {"plugin_entries", record_plugin_entries, nullptr, nullptr, nullptr},
    {"schema", schema_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The cast refuses objects that are not a PyQuorvel before their content is read. The reference
// points into the object, so it must not outlive it; code that needs the record for longer takes a
// copy.
const Quorvel& record_of(PyObject* object) {
  return content_of<RecordContent>(cast_to_class(object, ClassId::PyQuorvel)).record;
}

// Taken by value, so callers can move in a result they have just made or pass a lent record and
// get a copy of the handle.
PyObject* record_to_python(Quorvel record) {
  return new_instance(ClassId::PyQuorvel, RecordContent{std::move(record)});
}

ClassBehaviour record_behaviour() {
  ClassBehaviour b = content_behaviour<RecordContent>();
  b.constructor = new_record_object;
  b.methods = methods;
  b.getset = getset;
  b.slots = {{Py_tp_hash, reinterpret_cast<void*>(unhashable)},
             {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
             {Py_tp_repr, reinterpret_cast<void*>(record_repr)}};
  // `infer_schema_of` is local to this namespace, so it is handed over as a function pointer.
  // Building the behaviour is what makes schema inference from a record available, so it has to
  // happen before the first such call.
  register_record_schema_inference(infer_schema_of);
  return b;
}

}  // namespace rozodudo::py
