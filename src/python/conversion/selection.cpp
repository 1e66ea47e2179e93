/*
 * Turns a Python argument into node, edge or group indices, or into attribute names. Query objects
 * go to the functions that register_query_selector stores in one file-wide variable; other objects
 * are read as a single index or iterated item by item. Until a selector is registered, no object
 * counts as a query. Iterated input keeps its order and its duplicates.
 */
#include "python/conversion/selection.hpp"

#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"
#include "python/errors.hpp"
#include "python/quorvel/edge_index.hpp"

namespace rozodudo::py {
namespace {

// Starts with null pointers. The other two functions are called only after is_query has answered
// true, so a registered selector must set all three.
QuerySelector query_selector{};

bool is_query(PyObject* object) { return query_selector.is_query && query_selector.is_query(object); }

const char* selection_text(EntityKind kind) {
  switch (kind) {
    case EntityKind::node: return "Expected a selection of nodes";
    case EntityKind::edge: return "Expected a selection of edges";
    case EntityKind::group: return "Expected a selection of groups";
  }
  return "";
}

// Addresses come in place of the indices, so by_address stays false for callers that go on to read
// identifiers or edges; only extract_query_selection passes true.
QuerySelection select_query(PyObject* object, const Quorvel& record, EntityKind kind, bool by_address = false) {
  auto selected = query_selector.select(object, record, kind, by_address);
  if (!selected) raise(PyExc_TypeError, selection_text(kind));
  return std::move(*selected);
}

// A str, or an object that converts to a 64-bit integer, names one index.
bool is_single_literal(PyObject* object) {
  if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS)) return true;
  long v = PyLong_AsLong(object);
  // -1 is also a valid index, so the pending error decides. An int too large for long ends up here
  // too and counts as no literal.
  if (v == -1 && PyErr_Occurred()) {
    clear_ordinary_error();
    return false;
  }
  return true;
}

// Iterates `object`, handing each item to `read`; a non-iterable raises `text`.
template <class Read>
void for_each_item(PyObject* object, const char* text, Read read) {
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) {
    clear_ordinary_error();
    raise(PyExc_TypeError, text);
  }
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) read(item.get());
  // PyIter_Next returns null both at the end and on failure; only the pending error tells them
  // apart.
  if (PyErr_Occurred()) throw PythonError{};
}

std::vector<Identifier> identifier_selection(PyObject* object, const Quorvel& record, EntityKind kind) {
  if (is_query(object)) return select_query(object, record, kind).identifiers;
  if (is_single_literal(object)) return {extract_identifier(object)};
  // Iterating bytes yields ints, so without this check b"ab" would select the indices 97 and 98.
  if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_BYTES_SUBCLASS)) raise(PyExc_TypeError, selection_text(kind));
  std::vector<Identifier> out;
  for_each_item(object, selection_text(kind), [&](PyObject* item) { out.push_back(extract_identifier(item)); });
  return out;
}

Identifier single_selection(PyObject* object, const Quorvel& record, EntityKind kind, const char* text,
                            QuorvelError none_selected) {
  if (is_single_literal(object)) return extract_identifier(object);
  if (is_query(object) && query_selector.is_single(object)) {
    auto selected = select_query(object, record, kind).identifiers;
    // A single query may still match nothing, which raises the caller's none_selected error rather
    // than a TypeError.
    if (selected.empty()) raise_quorvel_error(none_selected);
    return std::move(selected.back());
  }
  raise(PyExc_TypeError, text);
}

}  // namespace

void register_query_selector(QuerySelector selector) { query_selector = selector; }

std::optional<QuerySelection> extract_query_selection(PyObject* object, const Quorvel& record, EntityKind kind) {
  if (!is_query(object)) return std::nullopt;
  return select_query(object, record, kind, true);
}

std::vector<NodeIndex> extract_node_selection(PyObject* object, const Quorvel& record) {
  return identifier_selection(object, record, EntityKind::node);
}

std::vector<GroupIndex> extract_group_selection(PyObject* object, const Quorvel& record) {
  return identifier_selection(object, record, EntityKind::group);
}

std::vector<EdgeIndex> extract_edge_selection(PyObject* object, const Quorvel& record) {
  if (is_query(object)) return select_query(object, record, EntityKind::edge).edges;
  // One edge index object gives a one-item selection; it is tested before the object is iterated.
  if (is_instance(object, ClassId::PyEdgeIndex)) return {edge_index_of(object)};
  std::vector<EdgeIndex> out;
  for_each_item(object, selection_text(EntityKind::edge),
                [&](PyObject* item) { out.push_back(edge_index_of(item)); });
  return out;
}

NodeIndex extract_single_selection(PyObject* object, const Quorvel& record) {
  return single_selection(object, record, EntityKind::node, "Expected a single node selection",
                          QuorvelError(quorvel_error::NoNodeSelected{}));
}

GroupIndex extract_single_group_selection(PyObject* object, const Quorvel& record) {
  return single_selection(object, record, EntityKind::group, "Expected a single group selection",
                          QuorvelError(quorvel_error::NoGroupSelected{}));
}

std::vector<AttributeName> extract_attribute_names(PyObject* object) {
  constexpr const char* kText = "Expected attribute names";
  // A str is iterable by character: "ab" would otherwise pass as the two names "a" and "b".
  if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS))
    raise(PyExc_TypeError, kText);
  std::vector<AttributeName> out;
  for_each_item(object, kText, [&](PyObject* item) { out.push_back(extract_identifier(item)); });
  return out;
}

}  // namespace rozodudo::py
