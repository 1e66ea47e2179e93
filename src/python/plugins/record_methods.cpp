/*
 * Serves the plugin methods and listings of a record object, each body running inside `guarded`.
 * Adding and removing read the record through a const reference and hand back the record that the
 * core operation returns, so callers must use the return value. The listings build fresh Python
 * lists from the record's entries.
 */
#include "python/plugins/record_methods.hpp"

#include "core/quorvel/record.hpp"
#include "python/binding/args.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"
#include "python/errors.hpp"
#include "python/plugins/adapter.hpp"
#include "python/plugins/entries.hpp"
#include "python/quorvel/record.hpp"

namespace rozodudo::py {

PyObject* record_add_plugin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Built on the first call and reused by later ones.
    static const Signature<2> sig{"add_plugin", {"name", "plugin"}};
    auto [name, plugin] = sig.parse(args, nargs, kwnames);
    const Quorvel& record = record_of(self);
    // Converted in its own statement, so a bad name raises before the plugin object is wrapped.
    PluginName key = extract_argument("name", [&] { return extract_identifier(name); });
    return record_to_python(unwrap(add_plugin(record, std::move(key), make_python_plugin(plugin))));
  });
}

PyObject* record_remove_plugin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"remove_plugin", {"name"}};
    auto [name] = sig.parse(args, nargs, kwnames);
    const Quorvel& record = record_of(self);
    PluginName key = extract_argument("name", [&] { return extract_identifier(name); });
    return record_to_python(unwrap(remove_plugin(record, key)));
  });
}

PyObject* record_plugins(PyObject* self, void*) {
  return guarded([&] {
    const auto& entries = *record_of(self).plugins;
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
    // PyList_SET_ITEM takes over the new name reference, so nothing is released here.
    for (std::size_t i = 0; i < entries.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), identifier_to_python(entries[i].name));
    return list.release();
  });
}

PyObject* record_plugin_entries(PyObject* self, void*) {
  return guarded([&] { return plugin_entries_to_python(record_of(self)); });
}

}  // namespace rozodudo::py
