// Placeholder until Python plugins land: records without plugins pickle fully.
#include "python/plugins/entries.hpp"

#include "python/binding/entry.hpp"

namespace rozodudo::py {

PyObject* plugin_entries_to_python(const Quorvel& record) {
  if (record.plugins && !record.plugins->empty())
    raise_format(PyExc_RuntimeError, "Plugin `%s` is not a python plugin",
                 identifier_to_string(record.plugins->front().name).c_str());
  return check(PyList_New(0));
}

PluginPairs plugin_pairs_argument(PyObject* pairs, const char* argument) {
  if (PyUnicode_Check(pairs) || !PySequence_Check(pairs) || PySequence_Size(pairs) != 0)
    raise_format(PyExc_NotImplementedError, "argument '%s': Python plugins are not built yet", argument);
  return {};
}

PluginList plugin_list_from_pairs(const PluginPairs&) {
  return std::make_shared<const std::vector<PluginEntry>>();
}

}  // namespace rozodudo::py
