/*
 * Supplies the two ends of pickling: bytes_argument checks and exposes the incoming bytes, and
 * reduce_through_from_bytes builds the pair that Python calls to rebuild the object.
 */
#include "python/schema/pickling.hpp"

#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"

namespace rozodudo::py {

std::string_view bytes_argument(PyObject* data) {
  return extract_argument("data", [&] {
    if (!PyBytes_Check(data)) raise_builtin_cast_error(data, "PyBytes");
    // The view borrows the bytes object's buffer, so it is valid only while `data` lives.
    return std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  });
}

PyObject* reduce_through_from_bytes(ClassId id, const std::string& bytes) {
  auto* cls = reinterpret_cast<PyObject*>(class_type_object(id));
  Ref from_bytes = Ref::steal(check(PyObject_GetAttrString(cls, "_from_bytes")));
  Ref data = Ref::steal(check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
  Ref arguments = Ref::steal(check(PyTuple_Pack(1, data.get())));
  return check(PyTuple_Pack(2, from_bytes.get(), arguments.get()));
}

}  // namespace rozodudo::py
