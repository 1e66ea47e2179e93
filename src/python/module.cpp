// The extension's entry point: the top-level module and its six submodules.
#include "python/module.hpp"

#include <execinfo.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>

#include "absl/synchronization/mutex.h"

#include "core/pool.hpp"
#include "python/binding/classes.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/querying/exception.hpp"
#include "python/querying/functions.hpp"

namespace rozodudo::py {

void add_module_entry(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::steal(check(PyList_New(0)));
    check(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) raise(PyExc_TypeError, "`__all__` must be a list");
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    fault("could not append to `__all__`");
  }
  check(PyObject_SetAttr(module, name, value));
}

void add_module_entry(PyObject* module, const char* name, PyObject* value) {
  Ref text = Ref::steal(check(PyUnicode_FromString(name)));
  add_module_entry(module, text.get(), value);
}

void register_class(PyObject* module, ClassId id) {
  add_module_entry(module, class_row(id).name,
                   reinterpret_cast<PyObject*>(class_type_object(id)));
}

void register_function(PyObject* module, PyMethodDef* definition) {
  name_method(*definition);
  Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
  Ref function = Ref::steal(check(PyCFunction_NewEx(definition, module, module_name.get())));
  add_module_entry(module, definition->ml_name, function.get());
}

void register_constant(PyObject* module, const char* name, std::uint64_t value) {
  Ref number = Ref::steal(check(PyLong_FromUnsignedLongLong(value)));
  add_module_entry(module, name, number.get());
}

namespace {

using Initialiser = void (*)(PyObject* module);

// One module definition with its once-only slot.
struct ModuleDefinition {
  PyModuleDef def;
  Initialiser initialiser;
  std::atomic<std::int64_t> interpreter_id{-1};
  PyObject* module = nullptr;
};

void register_classes(PyObject* module, std::initializer_list<ClassId> ids) {
  for (ClassId id : ids) register_class(module, id);
}

void init_quorvel_submodule(PyObject* m) {
  using enum ClassId;
  register_classes(m, {PyEdgeDirection, PyEdgeIndex, PyEdgeView, PyQuorvel, PyGroupView,
                       PyNodeView, PyOnConflict, PyRecordBatch});
}

void init_datatype_submodule(PyObject* m) {
  using enum ClassId;
  register_classes(m, {PyAny, PyBool, PyDateTime, PyDuration, PyFloat, PyInt, PyNull, PyOption,
                       PyString, PyUnion});
}

void init_schema_submodule(PyObject* m) {
  using enum ClassId;
  register_classes(m, {PyAttributeDataType, PyAttributeType, PyGroupSchema, PySchema,
                       PySchemaType});
}

void init_querying_submodule(PyObject* m) {
  using E = QueryException;
  for (E e : {E::ArgumentMissingError, E::DivisionByZeroError, E::DuplicateExpandedChildIndexError,
              E::DuplicateIndexError, E::EmptySplitDelimiterError,
              E::EvaluationCacheQuorvelMismatchError, E::ExternalError, E::QuorvelError,
              E::IncomparableIndicesError, E::IncomparableValuesAtError,
              E::IncomparableValuesError, E::IntegerOverflowError, E::InvalidCastError,
              E::InvalidClipBoundsError, E::InvalidMedianValueError,
              E::InvalidPaddingCharacterError, E::InvalidPartitionBucketArityError,
              E::InvalidRegexPatternError, E::InvalidStandardDeviationValueError,
              E::InvalidStringSliceError, E::InvalidTransitionError, E::InvalidVarianceValueError,
              E::MissingAttributeError, E::MissingGroupAggregateError, E::MissingGroupBucketError,
              E::MissingTraversedAttributeError, E::ModuloByZeroError, E::NegativeSquareRootError,
              E::NoChildIndexError, E::NonIntegerValueError, E::NonNumericValueError,
              E::NonPositiveLogarithmError, E::NonStringValueError})
    register_exception_class(m, e);
  {
    using enum ClassId;
    register_classes(m, {PyArgument, PyCastTarget, PyEdgeEndpointRole, PyExpression,
                         PyFailureKind, PyGroupedResult, PyResultView, PySeries, PyValueTarget});
  }
  for (E e : {E::QueryError, E::RaisedFailuresError, E::ResultConsumedError,
              E::StringLengthOverflowError, E::StringPaddingOverflowError,
              E::UncoveredIndicesError, E::UnresolvedBucketFailuresError,
              E::UnresolvedGroupKeyFailuresError, E::UnresolvedIndexError,
              E::UnsupportedValueRoleError})
    register_exception_class(m, e);
  for (PyMethodDef* f : root_expression_functions()) register_function(m, f);
}

void init_overview_submodule(PyObject* m) {
  using enum ClassId;
  register_classes(m, {PyAttributeOverview, PyEdgeGroupOverview, PyGroupOverview,
                       PyNodeGroupOverview, PyOverview});
  register_constant(m, "PY_DEFAULT_TRUNCATE_DETAILS", 80);
}

void init_plugins_submodule(PyObject* m) {
  using enum ClassId;
  register_classes(
      m, {PyAddEdges, PyAddEdgesInGroup, PyAddEdgesToGroup, PyAddGroup, PyAddNodes,
          PyAddNodesInGroup, PyAddNodesToGroup, PyClear, PyEdgeBatch, PyEdgeBatchIterator,
          PyFreezeSchema, PyNodeBatch, PyNodeBatchIterator, PyRemoveEdgeAttributes, PyRemoveEdges,
          PyRemoveEdgesFromGroup, PyRemoveGroups, PyRemoveNodeAttributes, PyRemoveNodes,
          PyRemoveNodesFromGroup, PyReplaceEdgeAttributes, PyReplaceNodeAttributes,
          PySetEdgeAttributes, PySetNodeAttributes, PySetSchema, PyUnfreezeSchema});
}

void init_top_module(PyObject* m);

#define RZ_MODULE_DEF(name) {PyModuleDef_HEAD_INIT, name, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}

ModuleDefinition top_definition{RZ_MODULE_DEF("_rozodudo"), init_top_module};
ModuleDefinition submodule_definitions[] = {
    {RZ_MODULE_DEF("quorvel"), init_quorvel_submodule},
    {RZ_MODULE_DEF("datatype"), init_datatype_submodule},
    {RZ_MODULE_DEF("schema"), init_schema_submodule},
    {RZ_MODULE_DEF("querying"), init_querying_submodule},
    {RZ_MODULE_DEF("overview"), init_overview_submodule},
    {RZ_MODULE_DEF("plugins"), init_plugins_submodule},
};

// A new reference to the definition's module, created and filled on first use.
PyObject* obtain_module(ModuleDefinition& d) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) throw PythonError{};
  std::int64_t expected = -1;
  if (!d.interpreter_id.compare_exchange_strong(expected, id) && expected != id)
    raise(PyExc_ImportError, "rozodudo does not support sub-interpreters");
  if (d.module) return Py_NewRef(d.module);
  // Imports of one module are serialised by the import system under the
  // interpreter lock, so the slot needs no lock of its own.
  Ref module = Ref::steal(check(PyModule_Create2(&d.def, 1013)));
  d.initialiser(module.get());
  d.module = Py_NewRef(module.get());
  return module.release();
}

void init_top_module(PyObject* top) {
  for (ModuleDefinition& d : submodule_definitions) {
    Ref submodule = Ref::steal(obtain_module(d));
    Ref name = Ref::steal(check(PyModule_GetNameObject(submodule.get())));
    add_module_entry(top, name.get(), submodule.get());
  }
  // register_submodules: make `import rozodudo._rozodudo.quorvel` and pickling work.
  Ref sys = Ref::steal(check(PyImport_ImportModule("sys")));
  Ref modules = Ref::steal(check(PyObject_GetAttrString(sys.get(), "modules")));
  Ref top_name = Ref::steal(check(PyModule_GetNameObject(top)));
  if (!PyUnicode_Check(top_name.get())) raise(PyExc_TypeError, "module name must be a str");
  for (Submodule s : kSubmodules) {
    Ref submodule = Ref::steal(check(PyObject_GetAttrString(top, submodule_name(s))));
    Ref key = Ref::steal(check(PyUnicode_FromFormat("%U.%s", top_name.get(), submodule_name(s))));
    check(PyObject_SetItem(modules.get(), key.get(), submodule.get()));
  }
  // The fault class stays out of the public names (only the submodules are);
  // the package hands it on as `rozodudo.InternalFault`, where callers catch it.
  check(PyObject_SetAttrString(top, "__internal_fault__", check(internal_fault_type())));
}

// The interpreter runs the `atexit` functions after it has joined the
// non-daemon threads, the last registered first; then it drops them all, the
// first registered first, and only then frees the other threads' states. The
// gate closes as the last of them is dropped: every exit function runs while a
// thread coming back from a call may still take the lock, so one may wait for
// such a thread, and a thread held at the gate is one the interpreter would end
// anyway. The threads still inside a call then are daemon threads.
void close_gate_as_dropped(PyObject*) {
  close_exit_gate();
  waiting_without_gil(wait_until_none_past_gate);
}

PyObject* never_called(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef holder_definition{"_exit_gate_holder", never_called, METH_NOARGS, nullptr};

// Registered at import, so run before every exit function registered earlier,
// it registers one more that alone holds the gate's closing: added while the
// interpreter runs them, that one is never called, and is dropped after all
// that were. Should that fail, dropping it closes the gate at once.
PyObject* close_gate_at_exit(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    Ref closing = Ref::steal(PyCapsule_New(&holder_definition, nullptr, close_gate_as_dropped));
    Ref holder = closing ? Ref::steal(PyCFunction_NewEx(&holder_definition, closing.get(), nullptr)) : Ref{};
    Ref atexit = holder ? Ref::steal(PyImport_ImportModule("atexit")) : Ref{};
    Ref registered = atexit ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", holder.get())) : Ref{};
    if (!registered) {
      PyErr_Clear();
      if (!closing) close_gate_as_dropped(nullptr);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef close_gate_definition{"_close_exit_gate", close_gate_at_exit, METH_NOARGS, nullptr};

void close_gate_at_exit_of_interpreter() {
  watch_exit_gate_over_forks();
  Ref function = Ref::steal(check(PyCFunction_NewEx(&close_gate_definition, nullptr, nullptr)));
  Ref atexit = Ref::steal(check(PyImport_ImportModule("atexit")));
  Ref registered = Ref::steal(check(PyObject_CallMethod(atexit.get(), "register", "O", function.get())));
}

// The first exception to cross a frame of the C library, such as the regex
// library's once-calls (std::call_once is its pthread_once), makes it load
// the unwinder's library, which it then keeps for the process and all its
// threads; with no memory left that load fails and the process aborts. So it
// is loaded here: backtrace loads the same and tells where it could not, and
// one exception then crosses such a frame while there is room.
void load_unwinder() {
  void* frame = nullptr;
  if (::backtrace(&frame, 1) < 1) throw std::bad_alloc();
  std::once_flag once;
  try {
    std::call_once(once, [] { throw 0; });
  } catch (int) {
  }
}

// A regex engine built on Abseil locks its mutexes; where Abseil is built
// with its debug checks (Debian's is), the first lock of each mutex records
// it in a process-wide graph for deadlock detection, whose growth maps memory
// and aborts the process when the map is refused. A check for debugging
// only, off in release builds of Abseil: it is switched off here.
void quiet_mutex_checks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace
}  // namespace rozodudo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rozodudo() {
  using namespace rozodudo::py;
  return guarded([]() -> PyObject* {
    load_unwinder();
    quiet_mutex_checks();
    rozodudo::hold_pool_closed();
    Ref module = Ref::steal(obtain_module(top_definition));
    close_gate_at_exit_of_interpreter();
    return module.release();
  });
}
