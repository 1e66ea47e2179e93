#pragma once
// The plugin list of a record as Python (name, plugin) pairs and back: what the
// `plugin_entries` property shows and what pickling carries beside the bytes.
#include <Python.h>

#include <utility>
#include <vector>

#include "core/quorvel/record.hpp"
#include "python/binding/ref.hpp"

namespace rozodudo::py {

// A new list of (name, plugin object) tuples in registration order. RuntimeError
// "Plugin `{}` is not a python plugin" for a plugin that did not come from Python.
PyObject* plugin_entries_to_python(const Quorvel& record);

// Owned, so the pairs outlive the argument (which another thread may change
// while the caller reads bytes without the lock). Drop them with the lock held.
using PluginPairs = std::vector<std::pair<PluginName, Ref>>;

// Checks `pairs` (a sequence that is not a `str` of 2-tuples of an identifier and
// any object), raising the argument error naming `argument` otherwise.
PluginPairs plugin_pairs_argument(PyObject* pairs, const char* argument);

// Wraps each object as a Python plugin, in order, without calling any hook;
// a repeated name raises PluginAlreadyExists.
PluginList plugin_list_from_pairs(const PluginPairs& pairs);

}  // namespace rozodudo::py
