/*
 * Turns a record into bytes and back, and builds pickling and export on that or on the record
 * itself. The bytes hold the record's state; plugins travel beside them as a separate tuple item.
 * `record_reduce` hands both to `_restore`, which decodes the state and then attaches the plugins.
 * Encoding sizes the state first and writes it second, and both passes read one shared state.
 */
#include "python/quorvel/persistence.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "core/quorvel/persist/byte_form.hpp"
#include "python/binding/args.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/class_ids.hpp"
#include "python/errors.hpp"
#include "python/plugins/entries.hpp"
#include "python/quorvel/record.hpp"
#include "python/schema/pickling.hpp"

namespace rozodudo::py {
namespace {

constexpr const char* kSerializeFailed = "Failed to serialize Quorvel";
constexpr const char* kDeserializeFailed = "Failed to deserialize Quorvel";

// The bytes object is sized first and filled in place, both without the lock:
// nothing else can see it until it is returned.
Ref state_bytes(const Quorvel& record) {
  // This handle keeps the state alive while the interpreter lock is released, whatever happens to
  // the record in the meantime.
  const SharedState state = record.state;
  const std::uint64_t size = without_gil(cells_of(*state), [&] { return state_byte_size(*state); });
  // Python sizes are signed, so a larger count would turn negative in the cast below.
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) raise(PyExc_RuntimeError, kSerializeFailed);
  // A null source leaves the new bytes uninitialized; the write below has to fill exactly `size`
  // of them.
  Ref bytes = Ref::steal(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  without_gil(cells_of(*state), [&] { write_state_bytes(*state, std::span(out, static_cast<std::size_t>(size))); });
  return bytes;
}

// Reads straight from the bytes object, which the caller keeps alive and which
// cannot change.
Quorvel load(std::string_view data) {
  auto loaded = without_gil(stored_elements(data.size()), [&] {
    ByteCursor in(data);
    return state_from_bytes(in);
  });
  // Whatever the decoder reports, the caller sees one fixed message.
  if (!loaded.ok()) raise(PyExc_RuntimeError, kDeserializeFailed);
  return std::move(loaded).value();
}

}  // namespace

PyObject* record_to_bytes(PyObject* self, PyObject*) {
  return guarded([&] { return state_bytes(record_of(self)).release(); });
}

PyObject* record_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"_from_bytes", {"data"}};
    auto [data] = sig.parse(args, nargs, kwnames);
    return record_to_python(load(bytes_argument(data)));
  });
}

PyObject* record_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    const Quorvel& record = record_of(self);
    Ref bytes = state_bytes(record);
    // The state bytes do not include the plugins, so they are pickled as Python objects of their
    // own.
    Ref plugins = Ref::steal(plugin_entries_to_python(record));
    auto* cls = reinterpret_cast<PyObject*>(class_type_object(ClassId::PyQuorvel));
    // Pickle calls the first item of the result with the second as its arguments, so the tuple
    // below must match the parameters of `_restore`: data, then plugins.
    Ref restore = Ref::steal(check(PyObject_GetAttrString(cls, "_restore")));
    Ref arguments = Ref::steal(check(PyTuple_Pack(2, bytes.get(), plugins.get())));
    return check(PyTuple_Pack(2, restore.get(), arguments.get()));
  });
}

PyObject* record_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> sig{"_restore", {"data", "plugins"}};
    auto [data, plugins] = sig.parse(args, nargs, kwnames);
    const std::string_view bytes = bytes_argument(data);
    // Both arguments are converted before the bytes are decoded, so a bad plugin list fails
    // without the cost of a load.
    const PluginPairs pairs = plugin_pairs_argument(plugins, "plugins");
    Quorvel record = load(bytes);
    record.plugins = plugin_list_from_pairs(pairs);
    return record_to_python(std::move(record));
  });
}

// The writer receives a record of its own that shares this one's state; what it
// raises comes back out as that very exception.
PyObject* record_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"export", {"writer"}};
    auto [writer] = sig.parse(args, nargs, kwnames);
    Ref copy = Ref::steal(record_to_python(record_of(self)));
    Ref name = Ref::steal(check(PyUnicode_FromString("write")));
    PyObject* result = PyObject_CallMethodOneArg(writer, name.get(), copy.get());
    // A null result means that the writer raised. The pending exception is taken into a
    // WriterFailure, while a successful result is returned to the caller unchanged.
    if (result == nullptr)
      raise_quorvel_error(QuorvelError(quorvel_error::WriterFailure{take_python_exception()}));
    return result;
  });
}

}  // namespace rozodudo::py
