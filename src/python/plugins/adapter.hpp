#pragma once
// The plugin of a Python object: every hook of the record's change pipeline
// becomes a call of the method of the same name on the object, made under the
// interpreter lock, which the hook takes itself (mutations may run without it).
#include <Python.h>

#include <memory>

#include "core/quorvel/plugin.hpp"
#include "python/binding/gil.hpp"

namespace rozodudo::py {

class PythonPlugin final : public Plugin {
 public:
  // Takes a reference to `object`; the interpreter lock must be held.
  explicit PythonPlugin(PyObject* object);
  PyObject* object() const { return object_.get(); }

  Result<ChangeList, QuorvelError> initialize(const Quorvel& record) override;
  Result<ChangeList, QuorvelError> finalize(const Quorvel& record) override;
  Result<ChangeList, QuorvelError> pre_hook(const Quorvel& record, Change change) override;
  Result<void, QuorvelError> post_hook(const Quorvel& before, const Quorvel& after,
                                       const Change& change) override;

 private:
  DetachedRef object_;
};

std::shared_ptr<Plugin> make_python_plugin(PyObject* object);

// The Python object behind a plugin, borrowed; null for a plugin not from Python.
PyObject* python_plugin_object(const Plugin& plugin);

}  // namespace rozodudo::py
