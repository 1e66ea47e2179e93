#pragma once
// Pickling of the small value classes: `__reduce__` returns the class's static
// `_from_bytes` and a 1-tuple with the byte form; `_from_bytes(data)` reads the
// form back. A reader failure of any kind is RuntimeError "Failed to deserialize {name}".
#include <Python.h>

#include <string>
#include <string_view>

#include "python/binding/args.hpp"
#include "python/binding/classes.hpp"
#include "python/conversion/stored_form.hpp"

namespace rozodudo::py {

// The bytes of the `data` argument of `_from_bytes`: bytes or a subclass; otherwise
// TypeError "argument 'data': '{type}' object cannot be cast as 'PyBytes'".
std::string_view bytes_argument(PyObject* data);

// (cls._from_bytes, (bytes,)), `_from_bytes` looked up on the class object.
PyObject* reduce_through_from_bytes(ClassId id, const std::string& bytes);

// The body of a static `_from_bytes(data)` method: `read` takes one record from
// the start of the bytes (what follows is ignored) and `wrap` makes the object.
template <class Read, class Wrap>
PyObject* from_bytes_body(const char* failure, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          Read read, Wrap wrap) {
  return guarded([&]() -> PyObject* {
    static const Signature<1> signature{"_from_bytes", {"data"}};
    auto [data] = signature.parse(args, nargs, kwnames);
    ByteReader reader(bytes_argument(data));
    auto record = read(reader);
    if (!record.ok()) raise(PyExc_RuntimeError, failure);
    return wrap(std::move(record).value());
  });
}

}  // namespace rozodudo::py
