// PyGroupedResult: a dict from each group's key to the group's result, in
// group order, and the key failures as (index, exception) pairs. Built whole
// when `evaluate` returns; a group of many elements is one shared view over
// its slice of the grouped result's lane.
#include "python/binding/ref.hpp"
#include "python/querying/failure.hpp"
#include "python/querying/results.hpp"

namespace rozodudo::py {
namespace {

struct GroupedContent {
  Ref groups;        // dict
  Ref key_failures;  // list, handed out itself
};

GroupedContent& held(PyObject* self) { return content_of<GroupedContent>(self); }

PyObject* key_to_python(const query::MaterializedKeys& keys, std::size_t g) {
  using Form = query::MaterializedKeys::Form;
  switch (keys.form) {
    case Form::Ints:
      return check(PyLong_FromLongLong(static_cast<long long>(keys.ints[g])));
    case Form::Floats:
      return check(PyFloat_FromDouble(keys.floats[g]));
    case Form::Texts: {
      const std::size_t begin = g == 0 ? 0 : keys.text_ends[g - 1];
      return check(PyUnicode_FromStringAndSize(keys.texts.data() + begin,
                                               static_cast<Py_ssize_t>(keys.text_ends[g] - begin)));
    }
    case Form::Truths:
      return Py_NewRef(keys.truths[g] ? Py_True : Py_False);
    case Form::Owned:
      break;
  }
  return index_to_python(keys.owned[g]);
}

Py_ssize_t grouped_length(PyObject* self) {
  return guarded([&] { return PyDict_GET_SIZE(held(self).groups.get()); });
}

int grouped_contains(PyObject* self, PyObject* key) {
  return guarded([&] { return check(PyDict_Contains(held(self).groups.get(), key)); });
}

PyObject* grouped_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    PyObject* found = PyDict_GetItemWithError(held(self).groups.get(), key);
    if (found) return Py_NewRef(found);
    if (PyErr_Occurred()) throw PythonError{};
    // The key as the one argument, a tuple too.
    Ref args = Ref::steal(check(PyTuple_Pack(1, key)));
    PyErr_SetObject(PyExc_KeyError, args.get());
    throw PythonError{};
  });
}

PyObject* grouped_iter(PyObject* self) {
  return guarded([&] { return check(PyObject_GetIter(held(self).groups.get())); });
}

PyObject* grouped_keys(PyObject* self, PyObject*) {
  return guarded([&] { return check(PyDict_Keys(held(self).groups.get())); });
}

PyObject* grouped_key_failures(PyObject* self, void*) {
  return guarded([&] { return Py_NewRef(held(self).key_failures.get()); });
}

PyMethodDef grouped_methods[] = {
    {"keys", reinterpret_cast<PyCFunction>(&grouped_keys), METH_NOARGS, "keys($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef grouped_getset[] = {{"key_failures", grouped_key_failures, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

ClassBehaviour grouped_result_behaviour() {
  ClassBehaviour b = content_behaviour<GroupedContent>();
  b.slots = {{Py_mp_length, reinterpret_cast<void*>(&grouped_length)},
             {Py_sq_length, reinterpret_cast<void*>(&grouped_length)},
             {Py_sq_contains, reinterpret_cast<void*>(&grouped_contains)},
             {Py_mp_subscript, reinterpret_cast<void*>(&grouped_subscript)},
             {Py_tp_iter, reinterpret_cast<void*>(&grouped_iter)}};
  b.methods = grouped_methods;
  b.getset = grouped_getset;
  return b;
}

namespace {

// Groups [begin, end) of one level with key failures [failures_begin,
// failures_end): a group's value is its lane's result, its failure as an
// exception, or the dict of its inner groups.
PyObject* wrap_groups(const query::MaterializedGroups& groups, std::size_t begin, std::size_t end,
                      std::size_t failures_begin, std::size_t failures_end) {
  // Presized: a million groups go in without a resize.
  Ref dict = Ref::steal(check(_PyDict_NewPresized(static_cast<Py_ssize_t>(end - begin))));
  for (std::size_t g = begin; g < end; ++g) {
    Ref key = Ref::steal(key_to_python(groups.keys, g));
    Ref result;
    if (!groups.group_failures.empty() && groups.group_failures[g]) {
      result = Ref::steal(check(failure_to_exception(*groups.group_failures[g])));
    } else if (groups.inner) {
      result = Ref::steal(wrap_groups(*groups.inner, groups.offsets[g], groups.offsets[g + 1],
                                      groups.inner_failure_offsets[g], groups.inner_failure_offsets[g + 1]));
    } else {
      result = Ref::steal(wrap_lane_slice(groups.members, groups.offsets[g], groups.offsets[g + 1], groups.arity));
    }
    check(PyDict_SetItem(dict.get(), key.get(), result.get()));
  }
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict.get())) != end - begin)
    raise(PyExc_ValueError, "distinct group keys collide after python conversion");
  const std::size_t n = failures_end - failures_begin;
  Ref failures = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [owned, failure] = groups.key_failures[failures_begin + i];
    Ref index = Ref::steal(index_to_python(owned));
    Ref exception = Ref::steal(check(failure_to_exception(*failure)));
    PyList_SET_ITEM(failures.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, index.get(), exception.get())));
  }
  return new_instance(ClassId::PyGroupedResult, GroupedContent{std::move(dict), std::move(failures)});
}

}  // namespace

PyObject* wrap_grouped_result(query::MaterializedGroups groups) {
  return wrap_groups(groups, 0, groups.group_count(), 0, groups.key_failures.size());
}

}  // namespace rozodudo::py
