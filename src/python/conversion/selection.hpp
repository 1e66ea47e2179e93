#pragma once
// Selections: the argument of record methods that names several nodes, edges or
// groups (literal indices, or a query evaluated against the record), a single
// index, and lists of attribute names.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/quorvel/record.hpp"

namespace rozodudo::py {

enum class EntityKind { node, edge, group };

std::vector<NodeIndex> extract_node_selection(PyObject* object, const Quorvel& record);
std::vector<EdgeIndex> extract_edge_selection(PyObject* object, const Quorvel& record);
std::vector<GroupIndex> extract_group_selection(PyObject* object, const Quorvel& record);
NodeIndex extract_single_selection(PyObject* object, const Quorvel& record);
GroupIndex extract_single_group_selection(PyObject* object, const Quorvel& record);
std::vector<AttributeName> extract_attribute_names(PyObject* object);

// How a query object (expression, series or argument) selects entities; set by
// the query layer. The result: the indices, or none when the query yields no
// indices of that kind. Throws PythonError.
struct QuerySelection {
  std::vector<Identifier> identifiers;  // nodes and groups
  std::vector<EdgeIndex> edges;
  // In place of the indices, when asked for and the query named entities of the
  // record's own state: their addresses there.
  std::optional<std::vector<std::uint32_t>> addresses;
};
struct QuerySelector {
  // Whether `object` is a query object this selector reads.
  bool (*is_query)(PyObject* object);
  // Whether it yields at most one element (single or definite arity).
  bool (*is_single)(PyObject* object);
  std::optional<QuerySelection> (*select)(PyObject* object, const Quorvel& record, EntityKind kind,
                                          bool by_address);
};
void register_query_selector(QuerySelector selector);

// A query object's selection, evaluated once, by address where it can be (see
// QuerySelection); none when `object` is no query object, so that the caller
// reads it as the other selections. TypeError as the selections raise it.
std::optional<QuerySelection> extract_query_selection(PyObject* object, const Quorvel& record, EntityKind kind);

}  // namespace rozodudo::py
