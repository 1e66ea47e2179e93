/*
 * Gives the core edge index its Python face: text, equality, hash and pickling.
 * `edge_index_behaviour` gathers the methods and slots for the class, whose instances hold an
 * EdgeIndex by value. The conversions at the end go both ways, and incoming objects pass a class
 * check before `held` reads their content.
 */
#include "python/quorvel/edge_index.hpp"

#include <string>

#include "python/enumeration.hpp"
#include "python/binding/methods.hpp"
#include "python/schema/pickling.hpp"

namespace rozodudo::py {
namespace {

constexpr ClassId kId = ClassId::PyEdgeIndex;

// Reads the content without naming an error of its own; `richcompare` and the conversions
// establish the class before they call it.
const EdgeIndex& held(PyObject* self) { return content_of<EdgeIndex>(self); }

PyObject* text_object(const std::string& text) {
  // The length is passed explicitly, so the text is not measured up to a terminator.
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* str(PyObject* self) {
  return guarded([&] { return text_object(edge_index_to_string(held(self))); });
}

PyObject* repr(PyObject* self) {
  return guarded([&] { return text_object("EdgeIndex(" + edge_index_to_string(held(self)) + ")"); });
}

// Only another edge index compares; integers and everything else do not.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if (!is_instance(self, kId) || !is_instance(other, kId) || (op != Py_EQ && op != Py_NE))
      Py_RETURN_NOTIMPLEMENTED;
    // Comparing with the operator covers both cases: for `!=` on equal indices, `true == false`
    // gives False.
    const bool equal = held(self) == held(other);
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
  });
}

// The stored form is exactly the hashed words: tag (8 bytes), then offset (4 bytes).
Py_hash_t hash(PyObject* self) {
  // The string must outlive the call below, which reads its 12 bytes through a bare pointer. Equal
  // indices have equal bytes and so equal hashes, as Python requires beside `==`.
  std::string bytes = to_stored_bytes(held(self));
  return hash_le_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_bytes_body("Failed to deserialize EdgeIndex", args, nargs, kwnames, read_edge_index,
                         edge_index_to_python);
}

PyObject* reduce(PyObject* self, PyObject*) {
  // Pickling stores the same bytes that `_from_bytes` reads, so the two forms must change
  // together.
  return guarded([&] { return reduce_through_from_bytes(kId, to_stored_bytes(held(self))); });
}

PyMethodDef methods[] = {
    {"_from_bytes", fastcall(from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_from_bytes(data)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassBehaviour edge_index_behaviour() {
  ClassBehaviour b = content_behaviour<EdgeIndex>();
  b.methods = methods;
  b.slots = {{Py_tp_str, reinterpret_cast<void*>(str)},
             {Py_tp_repr, reinterpret_cast<void*>(repr)},
             {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
             {Py_tp_hash, reinterpret_cast<void*>(hash)}};
  return b;
}

PyObject* edge_index_to_python(const EdgeIndex& index) { return new_instance(kId, index); }

EdgeIndex edge_index_of(PyObject* object) { return held(cast_to_class(object, kId)); }

// Returns a copy, so the result does not depend on the Python object staying alive.
EdgeIndex extract_edge_index_argument(PyObject* object, const char* parameter) {
  return held(extract_class_argument(object, kId, parameter));
}

}  // namespace rozodudo::py
