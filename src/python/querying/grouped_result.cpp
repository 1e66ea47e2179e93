// PyGroupedResult: a dict from each group's key to the group's result, in
// group order, and the key failures as (index, exception) pairs. The keys
// alone (`keys()`, `len`) are read from the grouped result's columns; the dict
// is made when a key is first looked up or the keys iterated. A group of many
// elements is one shared view over its slice of the grouped result's lane.
// Whatever could fail to convert is converted, or checked, when the result is
// made: a lookup never raises what the evaluation should have.
#include <bit>
#include <memory>
#include <optional>

#include "python/binding/ref.hpp"
#include "python/querying/collector_pause.hpp"
#include "python/querying/failure.hpp"
#include "python/querying/repeated_values.hpp"
#include "python/querying/results.hpp"

namespace rozodudo::py {
namespace {

// The key objects of a level below the top, shared by the results of all its
// groups: an inner key repeats from one outer group to the next (the kinds of
// each node's edges), and one object for each spares making and hashing it again.
struct LevelKeys {
  explicit LevelKeys(const query::MaterializedGroups& level) : repeated(level.group_count()) {}
  RepeatedValues repeated;
  // The failures that many of the level's groups or key failures hold, in
  // whichever outer group they lie.
  SharedFailureMessages failures;
  std::shared_ptr<LevelKeys> inner;  // the next level's, made by the first dict that needs it
  std::shared_ptr<GroupItems> items;  // this level's, shared by its groups' views alike

  const std::shared_ptr<LevelKeys>& inner_of(const query::MaterializedGroups& level) {
    if (!inner) inner = std::make_shared<LevelKeys>(*level.inner);
    return inner;
  }
};

// A level of this many groups or more is made with the collector paused.
constexpr std::size_t kPausedFrom = 256;

struct GroupedContent {
  std::shared_ptr<const query::MaterializedGroups> groups;
  std::size_t begin = 0;  // this level's groups [begin, end) of `groups`
  std::size_t end = 0;
  std::size_t failures_begin = 0;  // this level's key failures [failures_begin, failures_end)
  std::size_t failures_end = 0;
  std::shared_ptr<LevelKeys> level_keys;  // none at the top, where the keys are distinct
  std::shared_ptr<GroupItems> items;      // of a level of members in groups of many: their items
  Ref key_failures;  // list, handed out itself, once read
  Ref keys;          // list of the key objects in group order, once read, until the dict holds them
  Ref dict;          // the key objects to the groups' results, once needed
};

GroupedContent& held(PyObject* self) { return content_of<GroupedContent>(self); }

// The shared failures' messages of c's level: its own below the top, where
// the top level's dict and key failures, each made once, have `local`.
SharedFailureMessages& shared_failures(GroupedContent& c, SharedFailureMessages& local) {
  return c.level_keys ? c.level_keys->failures : local;
}

// Key g; one made before for the same key is handed out again where `repeated` holds it.
PyObject* key_to_python(const query::MaterializedKeys& keys, std::size_t g, RepeatedValues* repeated) {
  using Form = query::MaterializedKeys::Form;
  switch (keys.form) {
    case Form::Ints: {
      auto make = [](std::uint64_t word) { return PyLong_FromLongLong(static_cast<long long>(word)); };
      const auto word = static_cast<std::uint64_t>(keys.ints[g]);
      return check(repeated ? repeated->get(word, make) : make(word));
    }
    case Form::Floats: {
      auto make = [](std::uint64_t word) { return PyFloat_FromDouble(std::bit_cast<double>(word)); };
      const auto word = std::bit_cast<std::uint64_t>(keys.floats[g]);
      return check(repeated ? repeated->get(word, make) : make(word));
    }
    case Form::Texts: {
      const std::size_t begin = g == 0 ? 0 : keys.text_ends[g - 1];
      const std::string_view text(keys.texts.data() + begin, keys.text_ends[g] - begin);
      return check(repeated ? repeated->get_text(text)
                            : PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case Form::Truths:
      return Py_NewRef(keys.truths[g] ? Py_True : Py_False);
    case Form::Owned:
      break;
  }
  return index_to_python(keys.owned[g]);
}

// The list of the key objects, before the dict holds them.
Ref key_objects(GroupedContent& c) {
  if (c.keys) return c.keys;
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(c.end - c.begin))));
  RepeatedValues* repeated = c.level_keys ? &c.level_keys->repeated : nullptr;
  for (std::size_t g = c.begin; g < c.end; ++g)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(g - c.begin), key_to_python(c.groups->keys, g, repeated));
  // Never handed out, and a key holds nothing that could lead back to it: the
  // collector need not follow it (a nested result holds one per outer group).
  PyObject_GC_UnTrack(list.get());
  // Making the list may run the collector and so another thread's lookup: the
  // first list made stays, so that every key object is one.
  if (!c.keys && !c.dict) c.keys = std::move(list);
  return c.dict ? Ref::steal(check(PyDict_Keys(c.dict.get()))) : c.keys;
}

bool may_collide(const query::MaterializedGroups& groups);
PyObject* wrap_groups(const std::shared_ptr<const query::MaterializedGroups>& groups, std::size_t begin,
                      std::size_t end, std::size_t failures_begin, std::size_t failures_end, bool evaluating,
                      std::shared_ptr<LevelKeys> level_keys);

// The dict of the groups: each one's result is its lane's result, its failure
// as an exception, or the dict of its inner groups.
PyObject* groups_dict(GroupedContent& c) {
  if (c.dict) return c.dict.get();
  const query::MaterializedGroups& groups = *c.groups;
  std::optional<CollectorPause> pause;
  if (c.end - c.begin >= kPausedFrom) pause.emplace();
  // Held here: another thread's lookup, let in by the collector, may finish the dict first.
  const Ref keys = key_objects(c);
  if (c.dict) return c.dict.get();
  // Made at once, this dict is made while evaluating, and so are the inner groups.
  const bool evaluating = may_collide(groups);
  std::shared_ptr<LevelKeys> inner_keys;
  if (groups.inner)
    inner_keys = c.level_keys ? c.level_keys->inner_of(groups) : std::make_shared<LevelKeys>(*groups.inner);
  // Presized: a million groups go in without a resize.
  Ref dict = Ref::steal(check(_PyDict_NewPresized(static_cast<Py_ssize_t>(c.end - c.begin))));
  SharedFailureMessages local;
  SharedFailureMessages& failures = shared_failures(c, local);
  for (std::size_t g = c.begin; g < c.end; ++g) {
    Ref result;
    if (!groups.group_failures.empty() && groups.group_failures[g]) {
      result = Ref::steal(failures.exception(groups.group_failures[g]));
    } else if (groups.inner) {
      result = Ref::steal(wrap_groups(groups.inner, groups.offsets[g], groups.offsets[g + 1],
                                      groups.inner_failure_offsets[g], groups.inner_failure_offsets[g + 1],
                                      evaluating, inner_keys));
    } else if (c.items) {
      result = Ref::steal(wrap_group_view(c.items, g));
    } else {
      result = Ref::steal(
          wrap_lane_slice(groups.members, groups.offsets[g], groups.offsets[g + 1], groups.arity, failures));
    }
    check(PyDict_SetItem(dict.get(), PyList_GET_ITEM(keys.get(), static_cast<Py_ssize_t>(g - c.begin)),
                         result.get()));
  }
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict.get())) != c.end - c.begin)
    raise(PyExc_ValueError, "distinct group keys collide after python conversion");
  // As with the keys: the first dict made stays, so that each group has one
  // view; a later one was never seen and goes. The dict holds the keys in
  // their order from now on.
  if (!c.dict) {
    c.dict = std::move(dict);
    c.keys = {};
  }
  if (pause) pause->end();
  return c.dict.get();
}

Py_ssize_t grouped_length(PyObject* self) {
  return guarded([&] { return static_cast<Py_ssize_t>(held(self).end - held(self).begin); });
}

int grouped_contains(PyObject* self, PyObject* key) {
  return guarded([&] { return check(PyDict_Contains(groups_dict(held(self)), key)); });
}

PyObject* grouped_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    PyObject* found = PyDict_GetItemWithError(groups_dict(held(self)), key);
    if (found) return Py_NewRef(found);
    if (PyErr_Occurred()) throw PythonError{};
    // The key as the one argument, a tuple too.
    Ref args = Ref::steal(check(PyTuple_Pack(1, key)));
    PyErr_SetObject(PyExc_KeyError, args.get());
    throw PythonError{};
  });
}

PyObject* grouped_iter(PyObject* self) {
  return guarded([&] { return check(PyObject_GetIter(groups_dict(held(self)))); });
}

PyObject* grouped_keys(PyObject* self, PyObject*) {
  return guarded([&] {
    GroupedContent& c = held(self);
    if (c.dict) return check(PyDict_Keys(c.dict.get()));
    const Ref keys = key_objects(c);
    return check(PyList_GetSlice(keys.get(), 0, PyList_GET_SIZE(keys.get())));
  });
}

// The (index, exception) pairs, made on first read: a result whose key
// failures are never read makes none of their exceptions.
PyObject* key_failure_list(GroupedContent& c) {
  if (c.key_failures) return c.key_failures.get();
  const std::size_t n = c.failures_end - c.failures_begin;
  std::optional<CollectorPause> pause;
  if (n >= kPausedFrom) pause.emplace();
  Ref failures = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(n))));
  SharedFailureMessages local;
  SharedFailureMessages& shared = shared_failures(c, local);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t f = c.failures_begin + i;
    Ref index = Ref::steal(index_to_python(c.groups->key_failure_index(f)));
    const query::KeyFailure& failure = c.groups->key_failures[f];
    Ref exception;
    if (!failure.unmade_in) {
      exception = Ref::steal(shared.exception(failure.failure));
    } else {
      std::string& text = failure_text_buffer();
      c.groups->write_key_failure_text(f, text);
      exception = Ref::steal(failure_exception_with_text(*failure.failure, text));
    }
    PyList_SET_ITEM(failures.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, index.get(), exception.get())));
  }
  // As with the keys: the first list made stays.
  if (!c.key_failures) c.key_failures = std::move(failures);
  if (pause) pause->end();
  return c.key_failures.get();
}

PyObject* grouped_key_failures(PyObject* self, void*) {
  return guarded([&] { return Py_NewRef(key_failure_list(held(self))); });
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

// Entities' indices (integers, texts, edge indices) always convert; other
// indices are resolved to be checked.
void check_key_failure_index(const query::MaterializedGroups& groups, std::size_t f) {
  if (!query::is_entity_domain(groups.key_failures[f].index.domain())) check_index(groups.key_failure_index(f));
}

bool may_collide(const query::MaterializedGroups& groups) {
  using Form = query::MaterializedKeys::Form;
  return groups.keys.form == Form::Floats || groups.keys.form == Form::Owned ||
         (groups.inner && may_collide(*groups.inner));
}

// What making the dict of groups [begin, end) would convert beyond their keys
// (ints, texts or truths here): each single item, and within inner groups the
// same and their key failures' indices. Views convert their elements as read.
void check_groups(const query::MaterializedGroups& groups, std::size_t begin, std::size_t end,
                  SharedFailureMessages& failures) {
  const bool single = !groups.inner && groups.members && !query::is_multiple(groups.arity);
  if ((!groups.inner && !single) || begin == end) return;
  const query::MaterializedLane* lane = single ? &groups.members->lane() : nullptr;
  if (single && items_surely_convert(*lane)) return;
  for (std::size_t g = begin; g < end; ++g) {
    if (!groups.group_failures.empty() && groups.group_failures[g]) continue;
    if (single) {
      if (groups.offsets[g] < groups.offsets[g + 1]) check_item(*lane, groups.offsets[g], failures);
      continue;
    }
    check_groups(*groups.inner, groups.offsets[g], groups.offsets[g + 1], failures);
    for (std::uint32_t f = groups.inner_failure_offsets[g]; f < groups.inner_failure_offsets[g + 1]; ++f)
      check_key_failure_index(*groups.inner, f);
  }
}

// Groups [begin, end) of one level with key failures [failures_begin, failures_end),
// made while `evaluating` or on a first lookup in the groups around them.
PyObject* wrap_groups(const std::shared_ptr<const query::MaterializedGroups>& groups, std::size_t begin,
                      std::size_t end, std::size_t failures_begin, std::size_t failures_end, bool evaluating,
                      std::shared_ptr<LevelKeys> level_keys) {
  GroupedContent content{groups, begin, end};
  content.level_keys = std::move(level_keys);
  // One set of items for the level, whichever outer group its groups lie in.
  if (groups->members && query::is_multiple(groups->arity)) {
    if (!content.level_keys) content.items = make_group_items(groups);
    else if (!(content.items = content.level_keys->items)) content.items = content.level_keys->items = make_group_items(groups);
  }
  // Keys that may meet as one Python key (1 and 1.0, 0.0 and -0.0), here or
  // in inner groups, make the dict at once: a collision fails the evaluation.
  // Otherwise the keys surely convert, and the rest is checked while
  // evaluating, in the dict's order, before the key failures.
  if (may_collide(*groups)) {
    groups_dict(content);
  } else if (evaluating) {
    SharedFailureMessages failures;
    check_groups(*groups, begin, end, failures);
  }
  // The key failures' list waits for its first read; their indices are
  // checked now, so that reading it raises nothing the evaluation should have.
  content.failures_begin = failures_begin;
  content.failures_end = failures_end;
  if (evaluating)
    for (std::size_t f = failures_begin; f < failures_end; ++f) check_key_failure_index(*groups, f);
  return new_instance(ClassId::PyGroupedResult, std::move(content));
}

}  // namespace

PyObject* wrap_grouped_result(query::MaterializedGroups groups) {
  auto shared = std::make_shared<const query::MaterializedGroups>(std::move(groups));
  return wrap_groups(shared, 0, shared->group_count(), 0, shared->key_failures.size(), true, nullptr);
}

}  // namespace rozodudo::py
