/*
 * Lets Python build, measure, iterate and search shared lists of nodes or edges. One set of
 * templates serves both kinds, and a side struct supplies the classes, the source conversion and
 * the index items. Iterating a batch creates a separate iterator object with its own handle on the
 * list and its own position, so it outlives the batch object and several iterators advance
 * independently. Records reach Python as tuples of index items followed by one payload, either the
 * attributes or a single value.
 */
#include "python/plugins/batches.hpp"

#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/borrow.hpp"
#include "python/binding/methods.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/quorvel/sources.hpp"

namespace rozodudo::py {
namespace {

// What differs between the node and the edge side: classes, the source
// conversion, and the leading index items of one record's tuple.
struct NodeSide {
  using Batch = NodeBatch;
  using Entry = NodeEntry;
  static constexpr ClassId kBatch = ClassId::PyNodeBatch;
  static constexpr ClassId kIterator = ClassId::PyNodeBatchIterator;
  static constexpr const char* kName = "PyNodeBatch";
  static constexpr const char* kParameter = "nodes";
  static Batch extract(PyObject* source) { return extract_node_source(source); }
  // Must equal the number of slots that keys fills, as record_tuple sizes the tuple from it and
  // puts the payload at this position. A node gives (index, payload), an edge (source, target,
  // payload).
  static constexpr Py_ssize_t kKeys = 1;
  static void keys(const Entry& e, PyObject* tuple) {
    PyTuple_SET_ITEM(tuple, 0, identifier_to_python(e.index));
  }
};

struct EdgeSide {
  using Batch = EdgeBatch;
  using Entry = EdgeEntry;
  static constexpr ClassId kBatch = ClassId::PyEdgeBatch;
  static constexpr ClassId kIterator = ClassId::PyEdgeBatchIterator;
  static constexpr const char* kName = "PyEdgeBatch";
  static constexpr const char* kParameter = "edges";
  static Batch extract(PyObject* source) { return extract_edge_source(source); }
  static constexpr Py_ssize_t kKeys = 2;
  // PyTuple_SET_ITEM steals each new object. If converting the target throws, the source already
  // stored is freed along with the tuple, which record_tuple owns.
  static void keys(const Entry& e, PyObject* tuple) {
    PyTuple_SET_ITEM(tuple, 0, identifier_to_python(e.source));
    PyTuple_SET_ITEM(tuple, 1, identifier_to_python(e.target));
  }
};

template <class Side>
struct BatchContent {
  typename Side::Batch batch;
};

// The state of one iteration. The flag stays behind when the content is moved: the new object
// starts with a fresh flag and keeps only the list handle and the position.
template <class Side>
struct IteratorContent {
  typename Side::Batch batch;
  std::size_t position = 0;
  BorrowFlag flag;

  IteratorContent(typename Side::Batch b) : batch(std::move(b)) {}
  IteratorContent(IteratorContent&& other) noexcept
      : batch(std::move(other.batch)), position(other.position) {}
};

// (keys..., last): the record's index items, then `last` (stolen).
template <class Side>
PyObject* record_tuple(const typename Side::Entry& entry, PyObject* last) {
  // Ownership is taken before anything can fail, so last is released even if the tuple cannot be
  // created or a key conversion throws.
  Ref owned_last = Ref::steal(last);
  Ref tuple = Ref::steal(check(PyTuple_New(Side::kKeys + 1)));
  // Unfilled items are null, which the tuple's release tolerates.
  Side::keys(entry, tuple.get());
  PyTuple_SET_ITEM(tuple.get(), Side::kKeys, owned_last.release());
  return tuple.release();
}

template <class Side>
const typename Side::Batch& held(PyObject* self) {
  return content_of<BatchContent<Side>>(cast_to_class(self, Side::kBatch)).batch;
}

// The class of the new object comes from Side::kBatch and not from the type Python passes in.
template <class Side>
PyObject* new_batch(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature<1> sig{Side::kName, {Side::kParameter}};
    auto [source] = sig.parse_constructor(args, kwargs);
    auto batch = extract_argument(Side::kParameter, [&] { return Side::extract(source); });
    return new_instance(Side::kBatch, BatchContent<Side>{std::move(batch)});
  });
}

// Filling the sequence length slot also gives batches a truth value: an empty batch counts as
// false.
template <class Side>
Py_ssize_t batch_length(PyObject* self) {
  return guarded([&] { return static_cast<Py_ssize_t>(held<Side>(self)->size()); });
}

// Copies the batch handle into the iterator content, not the entries.
template <class Side>
PyObject* batch_iter(PyObject* self) {
  return guarded([&] { return new_instance(Side::kIterator, IteratorContent<Side>(held<Side>(self))); });
}

template <class Side>
PyObject* is_empty(PyObject* self, PyObject*) {
  return guarded([&] { return Py_NewRef(held<Side>(self)->empty() ? Py_True : Py_False); });
}

// Returns one tuple per record that has the attribute, in batch order, and skips the others: a
// batch of three nodes of which two have the name gives two tuples.
template <class Side>
PyObject* attribute_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"attribute_values", {"attribute_name"}};
    auto [name_object] = sig.parse(args, nargs, kwnames);
    const auto& batch = held<Side>(self);
    AttributeName name = extract_argument("attribute_name", [&] { return extract_identifier(name_object); });
    // The kept records first, so the list is made at its final size.
    std::vector<std::pair<const typename Side::Entry*, const Value*>> kept;
    // The pointers lead into the batch's own entries. They stay valid through the second loop
    // because the list is immutable and self holds it for the whole call.
    for (const auto& entry : *batch)
      if (auto found = entry.attributes.find(name); found != entry.attributes.end())
        kept.emplace_back(&entry, &found->second);
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(kept.size()))));
    for (std::size_t i = 0; i < kept.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      record_tuple<Side>(*kept[i].first, value_to_python(*kept[i].second)));
    return list.release();
  });
}

template <class Side>
IteratorContent<Side>& iterator_of(PyObject* self) {
  return content_of<IteratorContent<Side>>(cast_to_class(self, Side::kIterator));
}

// Python requires an iterator to return itself from iter(), which lets a for loop continue one
// that has already been partly consumed.
template <class Side>
PyObject* iterator_self(PyObject* self) {
  return guarded([&] {
    BorrowFlag::Shared borrow(iterator_of<Side>(self).flag);
    return Py_NewRef(self);
  });
}

template <class Side>
PyObject* iterator_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto& it = iterator_of<Side>(self);
    // Held until the tuple is finished, so the borrow covers both the step of the position and the
    // read of the entry.
    BorrowFlag::Exclusive borrow(it.flag);
    if (it.position >= it.batch->size()) return nullptr;  // no error set: the end
    // The position moves on before the tuple is built. If building it throws, the next call
    // continues with the following record and does not retry this one.
    const auto& entry = (*it.batch)[it.position++];
    return record_tuple<Side>(entry, attributes_to_py_dict(entry.attributes));
  });
}

template <class Side>
ClassBehaviour batch_behaviour() {
  // Static because Python's method objects keep pointers to these rows. Each side gets a table of
  // its own, since the local belongs to the template instantiation.
  static PyMethodDef methods[] = {
      {"is_empty", is_empty<Side>, METH_NOARGS, "is_empty($self)\n--\n\n"},
      {"attribute_values", fastcall(attribute_values<Side>), kFastcallKeywords,
       "attribute_values($self, attribute_name)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  ClassBehaviour b = content_behaviour<BatchContent<Side>>();
  b.constructor = new_batch<Side>;
  b.methods = methods;
  b.slots = {{Py_sq_length, reinterpret_cast<void*>(batch_length<Side>)},
             {Py_tp_iter, reinterpret_cast<void*>(batch_iter<Side>)}};
  return b;
}

// Sets no constructor; iterator objects are made by batch_iter.
template <class Side>
ClassBehaviour iterator_behaviour() {
  ClassBehaviour b = content_behaviour<IteratorContent<Side>>();
  b.slots = {{Py_tp_iter, reinterpret_cast<void*>(iterator_self<Side>)},
             {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<Side>)}};
  return b;
}

}  // namespace

ClassBehaviour node_batch_behaviour() { return batch_behaviour<NodeSide>(); }
ClassBehaviour edge_batch_behaviour() { return batch_behaviour<EdgeSide>(); }
ClassBehaviour node_batch_iterator_behaviour() { return iterator_behaviour<NodeSide>(); }
ClassBehaviour edge_batch_iterator_behaviour() { return iterator_behaviour<EdgeSide>(); }

// Together with node_batch_of this carries a batch across the border: the handle is moved into the
// new object here and copied out of it there.
PyObject* node_batch_to_python(NodeBatch batch) {
  return new_instance(ClassId::PyNodeBatch, BatchContent<NodeSide>{std::move(batch)});
}
PyObject* edge_batch_to_python(EdgeBatch batch) {
  return new_instance(ClassId::PyEdgeBatch, BatchContent<EdgeSide>{std::move(batch)});
}
// The reference belongs to the batch object, so a caller that needs the list for longer must copy
// the handle while the object is alive.
const NodeBatch& node_batch_of(PyObject* object) { return held<NodeSide>(object); }
const EdgeBatch& edge_batch_of(PyObject* object) { return held<EdgeSide>(object); }

}  // namespace rozodudo::py
