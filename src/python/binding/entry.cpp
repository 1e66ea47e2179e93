/*
 * Sets Python errors for binding code and tracks which method a thread is running, so that a
 * MemoryError can name it. Methods that parse arguments name themselves through
 * name_running_method. Other methods and the listed protocol slots are replaced by trampolines,
 * which leave a name in the thread's record for the frame in `guarded` to take over. The
 * trampoline tables have a fixed size, are filled under the interpreter lock and never give an
 * entry back.
 */
#include "python/binding/entry.hpp"

#include <array>
#include <cstdarg>
#include <cstddef>
#include <tuple>
#include <utility>

namespace rozodudo::py {

// Throws in every case, so it belongs inside a `guarded` frame, which turns the PythonError into
// an error return.
void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

// The format follows the interpreter's rules, not printf's: %U takes a Python string object.
// va_end comes before the throw, which would otherwise skip it.
void raise_format(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw PythonError{};
}

// Returns quietly when no error is pending or when the pending one derives from Exception, and
// leaves that error set.
void pass_interrupts() {
  PyObject* pending = PyErr_Occurred();
  if (pending && !PyErr_GivenExceptionMatches(pending, PyExc_Exception)) throw PythonError{};
}

PyObject* internal_fault_type() {
  // Created under the interpreter lock, which serialises the first calls.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "rozodudo.InternalFault",
      "A broken internal invariant of the extension. Please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

namespace {

// Null means either that the thread has no record or that its current frame has not been named.
const char* running_method() noexcept {
  const ThreadRecord* record = find_thread_record();
  return record != nullptr ? record->running_method : nullptr;
}

// Without a method name this falls back to the interpreter's MemoryError, which has no text.
void set_out_of_memory_in(const char* method) {
  if (method) PyErr_Format(PyExc_MemoryError, "out of memory while running `%s`", method);
  else PyErr_NoMemory();
}

// The thread's record with `method` named to enter its frame; null, with
// MemoryError raised naming it, when the thread has none and none can be made.
ThreadRecord* entering(const char* method) noexcept {
  ThreadRecord* record = make_thread_record();
  if (record != nullptr) record->entering_method = method;
  else set_out_of_memory_in(method);
  return record;
}

}  // namespace

void set_out_of_memory() { set_out_of_memory_in(running_method()); }

void name_running_method(const char* method) {
  ThreadRecord* record = find_thread_record();
  if (record == nullptr) [[unlikely]] {
    // Its frame ran without one: with the lock held, as on entry.
    record = make_thread_record();
    if (record == nullptr) {
      set_out_of_memory_in(method);
      throw PythonError{};
    }
    // The frame notes the thread state only when it has a record at entry, so a record made this
    // late needs it noted here. The frame's destructor looks the record up again and resets the
    // name to null.
    note_own_thread_state();
  }
  record->running_method = method;
}

namespace {

// The entries that read no arguments, each called through its own trampoline,
// which knows the entry by its index.
constexpr std::size_t kNamedMethods = 512;
struct NamedMethod {
  PyCFunction method = nullptr;
  const char* name = nullptr;
};
std::array<NamedMethod, kNamedMethods> named_methods;
std::size_t named_count = 0;

// A PyCFunction receives nothing that tells which table entry it stands for, so the index is baked
// into the function itself. If no record can be made, the method is not run and the MemoryError is
// returned.
template <std::size_t I>
PyObject* call_named(PyObject* self, PyObject* argument) {
  ThreadRecord* record = entering(named_methods[I].name);
  if (record == nullptr) return nullptr;
  PyObject* result = named_methods[I].method(self, argument);
  record->entering_method = nullptr;  // in case the method entered no frame
  return result;
}

template <std::size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> trampolines(std::index_sequence<I...>) {
  return {&call_named<I>...};
}
// One function per index is generated at compile time, so the number of methods that can be named
// is fixed by kNamedMethods.
constexpr auto kTrampolines = trampolines(std::make_index_sequence<kNamedMethods>());

// Ordered by the interpreter's comparison codes, which run from Py_LT as 0 to Py_GE as 5: code 2
// is Py_EQ and picks "__eq__".
constexpr const char* kCompareNames[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};

// The same for protocol slots, one family of trampolines per slot signature; a
// comparison names the operator it was asked for.
template <class R, class... A>
struct NamedSlots {
  // The limit holds for each signature separately, as every instantiation has its own entries,
  // count and trampolines.
  static constexpr std::size_t kCount = 64;
  struct Entry {
    R (*slot)(A...) = nullptr;
    const char* name = nullptr;
  };
  static inline std::array<Entry, kCount> entries;
  static inline std::size_t count = 0;

  template <std::size_t I>
  static R call(A... a) {
    const char* name = entries[I].name;
    // Only the comparison signature has three parameters, the last being the operator code. The
    // test is made at compile time because reading a third element would not compile for the
    // shorter signatures. A code outside the range keeps the registered name.
    if constexpr (sizeof...(A) == 3) {
      const int op = std::get<2>(std::tuple<A...>(a...));
      if (op >= Py_LT && op <= Py_GE) name = kCompareNames[op];
    }
    ThreadRecord* record = entering(name);
    // Gives the error value that suits the slot: null for an object result, -1 for a length, hash
    // or membership test.
    if (record == nullptr) return error_return<R>();
    R result = entries[I].slot(a...);
    record->entering_method = nullptr;
    return result;
  }
  template <std::size_t... I>
  static constexpr std::array<R (*)(A...), kCount> make(std::index_sequence<I...>) {
    return {&call<I>...};
  }
  static constexpr std::array<R (*)(A...), kCount> kTrampolines = make(std::make_index_sequence<kCount>());

  // Returns the trampoline to install for `slot`. Both function and name must match for an entry
  // to be reused: one function serving as __repr__ in two classes takes one entry, but serving as
  // __repr__ and __str__ it takes two.
  static void* wrap(void* slot, const char* name) {
    for (auto t : kTrampolines)
      if (reinterpret_cast<void*>(t) == slot) return slot;  // named already
    for (std::size_t i = 0; i < count; ++i)  // a slot function shared by classes or slots
      if (reinterpret_cast<void*>(entries[i].slot) == slot && entries[i].name == name)
        return reinterpret_cast<void*>(kTrampolines[i]);
    // Checked before the write, which would otherwise run past the end of `entries`.
    if (count == kCount) fault("too many protocol slots to name");
    entries[count] = {reinterpret_cast<R (*)(A...)>(slot), name};
    return reinterpret_cast<void*>(kTrampolines[count++]);
  }
};

}  // namespace

// The alias used for a slot must match the real signature of its function, because `wrap` casts
// the pointer to that type and calls through it. Py_hash_t is the same type as Py_ssize_t, so Size
// and Hash are one instantiation and share its entries. Slots not listed stay as they are and run
// without a name.
void name_slot(PyType_Slot& s) {
  using Unary = NamedSlots<PyObject*, PyObject*>;
  using Binary = NamedSlots<PyObject*, PyObject*, PyObject*>;
  using Compare = NamedSlots<PyObject*, PyObject*, PyObject*, int>;
  using Size = NamedSlots<Py_ssize_t, PyObject*>;
  using Hash = NamedSlots<Py_hash_t, PyObject*>;
  using Contains = NamedSlots<int, PyObject*, PyObject*>;
  switch (s.slot) {
    case Py_tp_repr: s.pfunc = Unary::wrap(s.pfunc, "__repr__"); break;
    case Py_tp_str: s.pfunc = Unary::wrap(s.pfunc, "__str__"); break;
    case Py_tp_iter: s.pfunc = Unary::wrap(s.pfunc, "__iter__"); break;
    case Py_tp_iternext: s.pfunc = Unary::wrap(s.pfunc, "__next__"); break;
    case Py_nb_int: s.pfunc = Unary::wrap(s.pfunc, "__int__"); break;
    case Py_mp_subscript: s.pfunc = Binary::wrap(s.pfunc, "__getitem__"); break;
    case Py_tp_richcompare: s.pfunc = Compare::wrap(s.pfunc, "__eq__"); break;
    // Both length slots use one name, so a function given for both shares a single trampoline.
    case Py_mp_length:
    case Py_sq_length: s.pfunc = Size::wrap(s.pfunc, "__len__"); break;
    case Py_tp_hash: s.pfunc = Hash::wrap(s.pfunc, "__hash__"); break;
    case Py_sq_contains: s.pfunc = Contains::wrap(s.pfunc, "__contains__"); break;
    default: break;
  }
}

// Methods with other calling conventions are left alone, since they are named when their arguments
// are parsed. Skipping entries that already hold a trampoline lets the same table be passed again;
// wrapping one twice would spend a second entry on it.
void name_method(PyMethodDef& m) {
  // Called under the interpreter lock while classes and modules are built.
  if (!(m.ml_flags & (METH_NOARGS | METH_O))) return;
  for (PyCFunction t : kTrampolines)
    if (m.ml_meth == t) return;  // named already
  if (named_count == kNamedMethods) fault("too many methods without arguments to name");
  named_methods[named_count] = {m.ml_meth, m.ml_name};
  m.ml_meth = kTrampolines[named_count++];
}

// Called with a Python error pending. Only an exact MemoryError without arguments is replaced:
// MemoryError("x") has one argument and a subclass has another type, so both are restored
// unchanged.
void name_bare_memory_error() {
  if (!running_method() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const bool bare = type == PyExc_MemoryError && value && PyExceptionInstance_Check(value) &&
                    PyTuple_GET_SIZE(reinterpret_cast<PyBaseExceptionObject*>(value)->args) == 0;
  if (!bare) return PyErr_Restore(type, value, traceback);
  // The old exception is given up along with its traceback, and the new error takes its place.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  set_out_of_memory();
}

void set_internal_fault(const char* text) {
  PyObject* type = internal_fault_type();
  if (!type) return;  // the interpreter's own error stays set
  PyErr_SetString(type, text);
}

}  // namespace rozodudo::py
