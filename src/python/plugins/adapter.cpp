#include "python/plugins/adapter.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/quorvel/record.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/errors.hpp"
#include "python/plugins/changes.hpp"
#include "python/quorvel/record.hpp"

namespace rozodudo::py {
namespace {

// Takes the interpreter lock for one hook; nests when the thread holds it already.
class HookLock {
 public:
  HookLock() { drain_deferred_releases(); }

 private:
  GilHeld held_;
};

// Runs `body` under the lock; a Python exception it raises becomes the plugin
// failure that carries it, so the caller of the mutation gets the same object.
template <class Body>
Result<void, QuorvelError> under_lock(Body&& body) {
  HookLock lock;
  try {
    body();
    return {};
  } catch (const PythonError&) {
    return Err{QuorvelError(quorvel_error::PluginFailure{take_python_exception()})};
  }
}

// Hook names as interned strings, made once: [kind][0] pre, [kind][1] post.
PyObject* hook_name(std::size_t kind, bool post) {
  static std::array<std::array<PyObject*, 2>, kChangeKindCount> names{};
  PyObject*& slot = names[kind][post];
  if (!slot) {
    std::string name = std::string(post ? "post_" : "pre_") + std::string(change_hook_stem(kind));
    slot = check(PyUnicode_InternFromString(name.c_str()));
  }
  return slot;
}

// The hook attribute, or nothing when the object has none (AttributeError).
Ref lookup_hook(PyObject* plugin, PyObject* name) {
  if (PyObject* attribute = PyObject_GetAttr(plugin, name)) return Ref::steal(attribute);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
  PyErr_Clear();
  return {};
}

// A hook that mutates its record from inside runs the hooks again at once, on
// the same thread. Each nested level costs a few kilobytes of machine stack, so
// endless nesting must end in RecursionError, also when a program has raised
// the interpreter's recursion limit far beyond what the stack holds.
constexpr int kMaxHookNesting = 256;

Ref call_hook(PyObject* hook, std::initializer_list<PyObject*> arguments) {
  int& hook_nesting = thread_record().hook_nesting;
  if (hook_nesting >= kMaxHookNesting)
    raise(PyExc_RecursionError, "maximum plugin hook nesting depth exceeded");
  if (Py_EnterRecursiveCall(" in a plugin hook")) throw PythonError{};
  ++hook_nesting;
  PyObject* result = PyObject_Vectorcall(hook, arguments.begin(), arguments.size(), nullptr);
  --hook_nesting;
  Py_LeaveRecursiveCall();
  if (!result) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PythonError{};
  }
  return Ref::steal(result);
}

void append_change(PyObject* object, ChangeList& out) {
  std::optional<Change> change = change_from_python(object);
  if (!change) raise(PyExc_TypeError, "Plugin hooks must return a change, a list of changes, or None");
  out.push_back(std::move(*change));
}

// None keeps the change (nothing); a list (or list subclass) or one change replaces it.
std::optional<ChangeList> read_hook_result(PyObject* result) {
  if (result == Py_None) return std::nullopt;
  ChangeList out;
  if (PyType_HasFeature(Py_TYPE(result), Py_TPFLAGS_LIST_SUBCLASS)) {
    const Py_ssize_t length = PyList_GET_SIZE(result);
    for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(result); ++i)
      append_change(PyList_GET_ITEM(result, i), out);
  } else {
    append_change(result, out);
  }
  return out;
}

Result<ChangeList, QuorvelError> run_lifecycle_hook(PyObject* plugin, const char* name,
                                                    const Quorvel& record) {
  ChangeList changes;
  RZ_CHECK(under_lock([&] {
    Ref hook = lookup_hook(plugin, Ref::steal(check(PyUnicode_InternFromString(name))).get());
    if (!hook) return;
    Ref record_object = Ref::steal(record_to_python(record));
    Ref result = call_hook(hook.get(), {record_object.get()});
    if (auto returned = read_hook_result(result.get())) changes = std::move(*returned);
  }));
  return changes;
}

}  // namespace

PythonPlugin::PythonPlugin(PyObject* object) : object_(Py_NewRef(object)) {}

Result<ChangeList, QuorvelError> PythonPlugin::initialize(const Quorvel& record) {
  return run_lifecycle_hook(object(), "initialize", record);
}

Result<ChangeList, QuorvelError> PythonPlugin::finalize(const Quorvel& record) {
  return run_lifecycle_hook(object(), "finalize", record);
}

Result<ChangeList, QuorvelError> PythonPlugin::pre_hook(const Quorvel& record, Change change) {
  std::optional<ChangeList> replaced;
  RZ_CHECK(under_lock([&] {
    Ref hook = lookup_hook(object(), hook_name(change_kind(change), false));
    if (!hook) return;
    // The object gets its own copy: the change stays intact for "keep".
    Ref change_object = Ref::steal(change_to_python(change));
    Ref record_object = Ref::steal(record_to_python(record));
    Ref result = call_hook(hook.get(), {record_object.get(), change_object.get()});
    replaced = read_hook_result(result.get());
  }));
  if (replaced) return std::move(*replaced);
  ChangeList kept;
  kept.push_back(std::move(change));
  return kept;
}

Result<void, QuorvelError> PythonPlugin::post_hook(const Quorvel& before, const Quorvel& after,
                                                   const Change& change) {
  return under_lock([&] {
    Ref hook = lookup_hook(object(), hook_name(change_kind(change), true));
    if (!hook) return;
    Ref change_object = Ref::steal(change_to_python(change));
    Ref before_object = Ref::steal(record_to_python(before));
    Ref after_object = Ref::steal(record_to_python(after));
    Ref result = call_hook(hook.get(), {before_object.get(), after_object.get(), change_object.get()});
    if (result.get() != Py_None) raise(PyExc_TypeError, "Plugin post hooks must return None");
  });
}

std::shared_ptr<Plugin> make_python_plugin(PyObject* object) {
  return std::make_shared<PythonPlugin>(object);
}

PyObject* python_plugin_object(const Plugin& plugin) {
  auto* python = dynamic_cast<const PythonPlugin*>(&plugin);
  return python ? python->object() : nullptr;
}

}  // namespace rozodudo::py
