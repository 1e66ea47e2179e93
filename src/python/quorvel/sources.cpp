#include "python/quorvel/sources.hpp"

#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"

namespace rozodudo::py {
namespace {

template <class Entry, class Read>
std::vector<Entry> read_sequence(PyObject* source, const char* not_iterable, Read read) {
  Ref iterator = Ref::steal(PyObject_GetIter(source));
  if (!iterator) {
    PyErr_Clear();
    raise(PyExc_TypeError, not_iterable);
  }
  std::vector<Entry> entries;
  if (Py_ssize_t hint = PyObject_LengthHint(source, 0); hint > 0) entries.reserve(static_cast<size_t>(hint));
  else PyErr_Clear();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) entries.push_back(read(item.get()));
  if (PyErr_Occurred()) throw PythonError{};
  return entries;
}

// The producer method's result, or null when the source has no such attribute.
Ref produced(PyObject* source, const char* method) {
  Ref bound = Ref::steal(PyObject_GetAttrString(source, method));
  if (!bound) {
    PyErr_Clear();  // any lookup failure means "not a producer"
    return {};
  }
  return Ref::steal(check(PyObject_CallNoArgs(bound.get())));
}

NodeEntry read_node(PyObject* item) {
  NodeTuple t = extract_node_tuple(item);
  return {std::move(t.index), std::move(t.attributes)};
}

EdgeEntry read_edge(PyObject* item) {
  EdgeTuple t = extract_edge_tuple(item);
  return {std::move(t.source), std::move(t.target), std::move(t.attributes)};
}

}  // namespace

NodeBatch extract_node_source(PyObject* source) {
  constexpr const char* kText = "Expected a node source";
  if (Ref result = produced(source, "collect_nodes"))
    return make_node_batch(read_sequence<NodeEntry>(result.get(), kText, read_node));
  return make_node_batch(read_sequence<NodeEntry>(source, kText, read_node));
}

EdgeBatch extract_edge_source(PyObject* source) {
  constexpr const char* kText = "Expected an edge source";
  if (Ref result = produced(source, "collect_edges"))
    return make_edge_batch(read_sequence<EdgeEntry>(result.get(), kText, read_edge));
  return make_edge_batch(read_sequence<EdgeEntry>(source, kText, read_edge));
}

}  // namespace rozodudo::py
