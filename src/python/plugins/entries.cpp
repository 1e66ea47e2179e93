/*
 * Translates between a record's plugin list and Python (name, object) pairs, keeping the order in
 * both directions. The way back has two stages: the first checks the argument and takes owned
 * references out of it, the second wraps the objects and refuses a repeated name.
 */
#include "python/plugins/entries.hpp"

#include "python/binding/args.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/errors.hpp"
#include "python/plugins/adapter.hpp"

namespace rozodudo::py {
PyObject* plugin_entries_to_python(const Quorvel& record) {
  const auto& entries = *record.plugins;
  // The slots start out null and each is filled once; if a later entry throws, `list` releases the
  // partly filled list, which Python allows.
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* object = python_plugin_object(*entries[i].plugin);
    if (!object)
      raise_format(PyExc_RuntimeError, "Plugin `%s` is not a python plugin",
                   identifier_to_string(entries[i].name).c_str());
    Ref name = Ref::steal(identifier_to_python(entries[i].name));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    check(PyTuple_Pack(2, name.get(), object)));
  }
  return list.release();
}

PluginPairs plugin_pairs_argument(PyObject* pairs, const char* argument) {
  return extract_argument(argument, [&] {
    // A `str` passes the sequence check below, so it has to be refused first.
    if (PyUnicode_Check(pairs)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(pairs)) raise_builtin_cast_error(pairs, "Sequence");
    // The tuple fixes length and items, so Python code run by the sequence cannot change them
    // during the loop.
    Ref snapshot = Ref::steal(check(PySequence_Tuple(pairs)));
    PluginPairs out;
    out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(snapshot.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.get()); ++i) {
      auto items = tuple_items(PyTuple_GET_ITEM(snapshot.get(), i), 2);
      out.emplace_back(extract_identifier(items[0]), Ref::borrow(items[1]));
    }
    return out;
  });
}

PluginList plugin_list_from_pairs(const PluginPairs& pairs) {
  auto list = std::make_shared<std::vector<PluginEntry>>();
  list->reserve(pairs.size());
  for (const auto& [name, object] : pairs) {
    // Names a, b, a throw at the third pair; the list is still local then, so no partial result
    // escapes.
    for (const PluginEntry& earlier : *list)
      if (earlier.name == name) raise_quorvel_error(QuorvelError(quorvel_error::PluginAlreadyExists{name}));
    list->push_back({name, make_python_plugin(object.get())});
  }
  return list;
}

}  // namespace rozodudo::py
