#include "python/querying/results.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash/mix.hpp"
#include "core/quorvel/datatypes/datetime.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"
#include "python/enumeration.hpp"
#include "python/querying/collector_pause.hpp"
#include "python/querying/failure.hpp"
#include "python/querying/repeated_values.hpp"
#include "python/quorvel/edge_index.hpp"

namespace rozodudo::py {
namespace {

using query::IndexDomain;
using rozodudo::ValueKind;
using query::ValueRole;

// One reader of a view at a time. Making an item can run the collector and a
// finalizer, and so let another thread in, or the same one again, in the middle
// of a block. Another thread finds the view busy and waits without the
// interpreter lock, so that the reader can finish; the reader itself coming
// back is refused with RuntimeError. The lock is only ever taken and left with
// the interpreter lock held, which orders it: taking a free one is two plain
// stores, and only a waiter, asleep without the interpreter lock, reads it
// from outside.
class ReadLock {
 public:
  ReadLock() = default;
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  bool held() const { return held_.load(std::memory_order_relaxed) != 0; }
  // Throws PythonError when the calling thread already holds it.
  void enter() {
    if (held()) wait();
    held_.store(1, std::memory_order_relaxed);
    owner_ = PyThread_get_thread_ident();
  }
  void leave() noexcept {
    owner_ = 0;
    held_.store(0, std::memory_order_release);
    if (waiting_) held_.notify_all();
  }

 private:
  void wait() {
    if (owner_ == PyThread_get_thread_ident())
      raise_format(PyExc_RuntimeError, "reentrant call inside %s", class_row(ClassId::PyResultView).name);
    ++waiting_;
    // Woken when it is left; another thread may have taken it again by the
    // time this one has the interpreter lock back. The wait is no core work:
    // the reader it waits for may be a thread that forks.
    do {
      waiting_without_gil([&] { held_.wait(1, std::memory_order_acquire); });
    } while (held());
    --waiting_;
  }

  std::atomic<std::uint32_t> held_{0};
  unsigned long owner_ = 0;    // the holder's thread ident
  std::uint32_t waiting_ = 0;  // threads asleep on it
};

// Items are made a block at a time (a tight loop over the typed columns) and
// handed out one by one; what iteration never reached is released with the view.
// Pairs of typed columns are made as their two halves and put in a tuple when
// handed out: the tuple the consumer let go of (dict(), unpacking loops) is
// filled again instead of a new one, as the builtin zip does.
struct ViewBuffers {
  static constexpr std::size_t kBlock = 256;

  std::vector<PyObject*> ready;
  std::size_t taken = 0;
  std::size_t halves = 0;  // the entries at the front of `ready` that go in twos into a pair
  PyObject* spare = nullptr;  // the last pair handed out, refilled once only the view holds it
  // The last parent integer made, handed out again while the next element
  // repeats it: a group's pairs share a parent.
  PyObject* parent = nullptr;
  std::int64_t parent_id = 0;
  RepeatedValues values;
  ReadLock lock;

  explicit ViewBuffers(std::size_t length) : values(length) {}
  ViewBuffers(const ViewBuffers&) = delete;
  ViewBuffers& operator=(const ViewBuffers&) = delete;
  ~ViewBuffers() {
    for (std::size_t i = taken; i < ready.size(); ++i) Py_DECREF(ready[i]);
    Py_XDECREF(spare);
    Py_XDECREF(parent);
  }
};

// A view is small until first read (a grouped result makes one per group):
// its buffers, and the lock every read takes, are made then.
struct ResultView {
  // A view of a group reads its slice of the lane its grouped result shares,
  // made when the first view of the result reaches it.
  std::shared_ptr<const query::MaterializedLane> lane;
  std::shared_ptr<const query::GroupedMembers> pending;
  std::size_t next = 0;  // the next element to convert
  std::size_t end = 0;
  std::unique_ptr<ViewBuffers> buffers;

  ResultView(query::MaterializedLane l)
      : lane(std::make_shared<const query::MaterializedLane>(std::move(l))), end(lane->size()) {}
  ResultView(std::shared_ptr<const query::GroupedMembers> members, std::size_t begin, std::size_t stop)
      : pending(std::move(members)), next(begin), end(stop) {}
  ResultView(ResultView&&) noexcept = default;
  ResultView& operator=(ResultView&&) = delete;
  std::size_t remaining() const {
    if (!buffers) return end - next;
    const ViewBuffers& b = *buffers;
    const std::size_t halves_left = b.taken < b.halves ? (b.halves - b.taken) / 2 : 0;
    return end - next + (b.ready.size() - b.taken) - halves_left;
  }
};

struct FailureKindContent {
  query::FailureKind kind;
};

// True when `o` can never reach a cycle: not collected, or a tuple the
// collector already let go of.
bool outside_cycles(PyObject* o) { return !PyObject_IS_GC(o) || (PyTuple_CheckExact(o) && !PyObject_GC_IsTracked(o)); }

// A tuple of values that cannot reach a cycle leaves the collector at once:
// millions of pair keys would otherwise be walked by every collection, and a
// dict holding them would be tracked again after each full one.
PyObject* untrack_if_plain(PyObject* tuple) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
    if (!outside_cycles(PyTuple_GET_ITEM(tuple, i))) return tuple;
  PyObject_GC_UnTrack(tuple);
  return tuple;
}

PyObject* pair(PyObject* first, PyObject* second) {
  Ref a = Ref::steal(first);
  Ref b = Ref::steal(second);
  return untrack_if_plain(check(PyTuple_Pack(2, a.get(), b.get())));
}

PyObject* mask_to_python(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* text_to_python(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* flat_index_to_python(const query::MaterializedLane& lane, const query::FlatIndex& index) {
  if (index.side) return index_to_python(lane.side_index(index.word));
  switch (index.domain) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      if (index.text) return text_to_python(lane.text(index.word, index.size));
      return check(PyLong_FromLongLong(static_cast<long long>(index.word)));
    case IndexDomain::Edge:
      return edge_index_to_python(EdgeIndex{index.word, index.size});
    case IndexDomain::Positional:
      return check(PyLong_FromUnsignedLongLong(index.word));
    default:
      return index_to_python(lane.owned(index));
  }
}

PyObject* flat_value_to_python(const query::MaterializedLane& lane, const query::FlatValue& value) {
  if (value.side) return dyn_value_to_python(lane.side_value(value.word));
  switch (value.kind) {
    case ValueKind::Int:
      return check(PyLong_FromLongLong(static_cast<long long>(value.word)));
    case ValueKind::Float:
      return check(PyFloat_FromDouble(std::bit_cast<double>(value.word)));
    case ValueKind::String:
      return text_to_python(lane.text(value.word, value.size));
    case ValueKind::Bool:
      return mask_to_python(value.word != 0);
    default:
      return dyn_value_to_python(lane.owned(value));
  }
}

// The index of element `i`: integer identifiers straight from their column.
PyObject* index_at(const query::MaterializedLane& lane, std::size_t i) {
  if (lane.index_form() == query::ResultIndexes::Ints)
    return check(PyLong_FromLongLong(static_cast<long long>(lane.index_ints()[i])));
  if (lane.index_form() == query::ResultIndexes::IntPairs) {
    Ref parent = Ref::steal(check(PyLong_FromLongLong(static_cast<long long>(lane.index_ints()[i]))));
    PyObject* child = check(PyLong_FromLongLong(static_cast<long long>(lane.index_children()[i])));
    return pair(parent.release(), child);
  }
  return flat_index_to_python(lane, lane.flat_index(i));
}

// The value of element `i` (that did not fail): typed columns read directly.
PyObject* value_at(const query::MaterializedLane& lane, std::size_t i) {
  using query::ResultValues;
  const ResultValues form = lane.value_form();
  if (form == ResultValues::Flat) return flat_value_to_python(lane, lane.flat_value(i));
  if (lane.value_null(i)) return Py_NewRef(Py_None);
  const std::uint64_t word = lane.value_words()[i];
  switch (form) {
    case ResultValues::Int:
      return check(PyLong_FromLongLong(static_cast<long long>(word)));
    case ResultValues::Float:
      return check(PyFloat_FromDouble(std::bit_cast<double>(word)));
    case ResultValues::Bool:
      return mask_to_python(word != 0);
    case ResultValues::String:
      return text_to_python(lane.text(word, lane.value_sizes()[i]));
    default:
      return Py_NewRef(Py_None);
  }
}

// The exception of failed element `i`; one the lane kept unmade is made
// from its shape and the element's index, no failure made for it.
PyObject* failure_exception_at(const query::MaterializedLane& lane, std::size_t i) {
  std::string& text = failure_text_buffer();
  lane.write_failure_text(i, text);
  return failure_exception_with_text(*lane.kept_failure(i).failure, text);
}

// The item of element `i`, by lane kind.
PyObject* item_at(const query::MaterializedLane& lane, std::size_t i) {
  using query::LaneKind;
  const bool failed = lane.failed(i);
  switch (lane.kind()) {
    case LaneKind::IndexedUnit:
      return failed ? failure_exception_at(lane, i) : index_at(lane, i);
    case LaneKind::BareValue:
      return failed ? failure_exception_at(lane, i) : value_at(lane, i);
    case LaneKind::BareMask:
      return failed ? failure_exception_at(lane, i) : mask_to_python(lane.mask(i));
    case LaneKind::IndexedValue:
    case LaneKind::IndexedMask:
      break;
  }
  Ref index = Ref::steal(index_at(lane, i));
  PyObject* second = failed ? failure_exception_at(lane, i)
                     : lane.kind() == LaneKind::IndexedValue ? value_at(lane, i)
                                                              : mask_to_python(lane.mask(i));
  return pair(index.release(), second);
}

PyObject* view_iter(PyObject* self) { return Py_NewRef(self); }

// Converts the next block. A conversion that fails after some items were made
// leaves its error for the call that reaches that element; one that fails
// first raises now and consumes its element, so the next call goes on after it.
void fill_block(ResultView& view) {
  ViewBuffers& buffers = *view.buffers;
  buffers.ready.clear();
  buffers.ready.reserve(2 * ViewBuffers::kBlock);
  buffers.taken = 0;
  buffers.halves = 0;
  if (!view.lane) {
    // Under the view's read lock: only one thread sets it.
    view.lane = std::shared_ptr<const query::MaterializedLane>(view.pending, &view.pending->lane());
  }
  const std::size_t end = std::min(view.end, view.next + ViewBuffers::kBlock);
  const query::MaterializedLane& lane = *view.lane;
  // Up to the first failed element, one tight loop per column form: `make`
  // puts the element's item, or its two halves, in `ready` and answers false,
  // having put nothing, when a conversion failed.
  auto run = [&](auto make) {
    for (; view.next < end && !lane.failed(view.next); ++view.next) {
      if (!make(view.next)) {
        if (buffers.ready.empty()) {
          ++view.next;
          throw PythonError{};
        }
        PyErr_Clear();
        return false;
      }
    }
    return true;
  };
  auto push = [&](PyObject* item) {
    if (!item) return false;
    buffers.ready.push_back(item);
    return true;
  };
  auto push_halves = [&](PyObject* first, PyObject* second) {
    if (!first || !second) {
      Py_XDECREF(first);
      Py_XDECREF(second);
      return false;
    }
    buffers.ready.push_back(first);
    buffers.ready.push_back(second);
    return true;
  };
  const bool int_ids = lane.index_form() == query::ResultIndexes::Ints;
  const std::int64_t* ids = lane.index_ints();
  auto id = [&](std::size_t i) { return PyLong_FromLongLong(static_cast<long long>(ids[i])); };
  // Integer indices, or integer pairs sharing the parent of a run.
  const bool pairs = lane.index_form() == query::ResultIndexes::IntPairs;
  const std::int64_t* children = lane.index_children();
  auto index = [&](std::size_t i) -> PyObject* {
    if (!pairs) return id(i);
    if (!buffers.parent || buffers.parent_id != ids[i]) {
      PyObject* made = id(i);
      if (!made) return nullptr;
      Py_XSETREF(buffers.parent, made);
      buffers.parent_id = ids[i];
    }
    PyObject* child = PyLong_FromLongLong(static_cast<long long>(children[i]));
    if (!child) return nullptr;
    PyObject* item = PyTuple_New(2);
    if (!item) {
      Py_DECREF(child);
      return nullptr;
    }
    PyTuple_SET_ITEM(item, 0, Py_NewRef(buffers.parent));
    PyTuple_SET_ITEM(item, 1, child);
    PyObject_GC_UnTrack(item);  // two integers
    return item;
  };
  // The value of element i of a typed value column (one scalar type).
  const query::ResultValues form = lane.value_form();
  const bool typed = form != query::ResultValues::Flat && form != query::ResultValues::Empty;
  const std::uint64_t* words = lane.value_words();
  auto make_int = [](std::uint64_t w) { return PyLong_FromLongLong(static_cast<long long>(w)); };
  auto make_float = [](std::uint64_t w) { return PyFloat_FromDouble(std::bit_cast<double>(w)); };
  auto value = [&](std::size_t i) -> PyObject* {
    if (lane.value_null(i)) return Py_NewRef(Py_None);
    switch (form) {
      case query::ResultValues::Int:
        return buffers.values.get(words[i], make_int);
      case query::ResultValues::Float:
        return buffers.values.get(words[i], make_float);
      case query::ResultValues::Bool:
        return mask_to_python(words[i] != 0);
      default:
        return buffers.values.get_text(lane.text(words[i], lane.value_sizes()[i]));
    }
  };
  bool made_all = true;
  switch (lane.kind()) {
    case query::LaneKind::IndexedUnit:
      if (int_ids) made_all = run([&](std::size_t i) { return push(id(i)); });
      else if (pairs) made_all = run([&](std::size_t i) { return push(index(i)); });
      break;
    case query::LaneKind::IndexedMask:
      if (int_ids || pairs) {
        made_all = run([&](std::size_t i) {
          PyObject* key = index(i);
          return push_halves(key, key ? mask_to_python(lane.mask(i)) : nullptr);
        });
        buffers.halves = buffers.ready.size();
      }
      break;
    case query::LaneKind::BareMask:
      made_all = run([&](std::size_t i) { return push(mask_to_python(lane.mask(i))); });
      break;
    case query::LaneKind::BareValue:
      if (typed) made_all = run([&](std::size_t i) { return push(value(i)); });
      break;
    case query::LaneKind::IndexedValue: {
      if (!(int_ids || pairs) || !typed) break;
      made_all = run([&](std::size_t i) {
        PyObject* key = index(i);
        return push_halves(key, key ? value(i) : nullptr);
      });
      buffers.halves = buffers.ready.size();
      break;
    }
    default:
      break;
  }
  if (!made_all || view.next == end) return;
  // Failed elements become exceptions, which the collector tracks: a block
  // of them made in a row would start its collections over the whole heap
  // again and again. Paused, it collects them once, with what comes next.
  CollectorPause pause;
  try {
    for (; view.next < end; ++view.next) buffers.ready.push_back(item_at(lane, view.next));
  } catch (const PythonError&) {
    if (buffers.ready.empty()) {
      ++view.next;
      throw;
    }
    PyErr_Clear();
  }
  pause.end();
}

// The next item when handing it out runs no Python code: a plain one, or the
// pair of the next two halves in the tuple handed out last when nothing but
// the view holds it any more. Null when the block is used up or the pair
// needs a new tuple.
inline PyObject* ready_item(ViewBuffers& buffers) {
  if (buffers.taken == buffers.ready.size()) return nullptr;
  if (buffers.taken >= buffers.halves) return buffers.ready[buffers.taken++];
  PyObject* item = buffers.spare;
  if (!item || Py_REFCNT(item) != 1) return nullptr;
  PyObject* old_first = PyTuple_GET_ITEM(item, 0);
  PyObject* old_second = PyTuple_GET_ITEM(item, 1);
  PyTuple_SET_ITEM(item, 0, buffers.ready[buffers.taken]);
  PyTuple_SET_ITEM(item, 1, buffers.ready[buffers.taken + 1]);
  buffers.taken += 2;
  Py_DECREF(old_first);  // the halves' objects release without running code
  Py_DECREF(old_second);
  return Py_NewRef(item);
}

// The pair of the next two halves in a new tuple, kept as the spare.
PyObject* new_pair(ViewBuffers& buffers) {
  PyObject* item = PyTuple_New(2);
  if (!item) throw PythonError{};
  PyTuple_SET_ITEM(item, 0, buffers.ready[buffers.taken]);
  PyTuple_SET_ITEM(item, 1, buffers.ready[buffers.taken + 1]);
  buffers.taken += 2;
  PyObject_GC_UnTrack(item);  // integers, numbers, texts, bools or None, or a pair of integers
  Py_XSETREF(buffers.spare, Py_NewRef(item));
  return item;
}

// The same without the read lock: the tuple is allocated before anything is
// taken, as that may run the collector, and so other reads, which find the
// view as it was. Null when, after it, a read is under way or no pair is next.
PyObject* fresh_pair(ViewBuffers& buffers) {
  Ref item = Ref::steal(check(PyTuple_New(2)));
  if (buffers.lock.held() || buffers.taken >= buffers.halves) return nullptr;
  PyObject* made = item.release();
  PyTuple_SET_ITEM(made, 0, buffers.ready[buffers.taken]);
  PyTuple_SET_ITEM(made, 1, buffers.ready[buffers.taken + 1]);
  buffers.taken += 2;
  PyObject_GC_UnTrack(made);
  Py_XSETREF(buffers.spare, Py_NewRef(made));
  return made;
}

// A view's read lock, held for one call.
class Reading {
 public:
  explicit Reading(ResultView& view) : view_(view) {
    // Made before anything that could let another thread in: one set of buffers.
    if (!view.buffers) view.buffers = std::make_unique<ViewBuffers>(view.end - view.next);
    view.buffers->lock.enter();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() { view_.buffers->lock.leave(); }

 private:
  ResultView& view_;
};

// A read that makes a block holds the view's read lock: making items may run
// Python code. Handing out a made item runs none, so under the interpreter
// lock nothing can come between; it only looks that no read is under way,
// which it would find half done.
[[gnu::noinline]] PyObject* next_made(ResultView& view) {
  Reading reading(view);
  ViewBuffers& buffers = *view.buffers;
  if (PyObject* item = ready_item(buffers)) return item;
  if (buffers.taken == buffers.ready.size()) {
    if (view.next >= view.end) return nullptr;  // StopIteration, every time
    fill_block(view);
    if (PyObject* item = ready_item(buffers)) return item;
  }
  return new_pair(buffers);
}

PyObject* view_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    ResultView& view = content_of<ResultView>(self);
    if (ViewBuffers* buffers = view.buffers.get(); buffers && !buffers->lock.held()) {
      if (PyObject* item = ready_item(*buffers)) return item;
      if (buffers->taken < buffers->halves)
        if (PyObject* item = fresh_pair(*buffers)) return item;
    } else if (!buffers && view.next >= view.end) {
      return nullptr;  // empty and never read
    }
    return next_made(view);
  });
}

PyObject* view_length_hint(PyObject* self, PyObject*) {
  return guarded([&] {
    ResultView& view = content_of<ResultView>(self);
    if (!view.buffers || !view.buffers->lock.held()) return check(PyLong_FromSize_t(view.remaining()));
    Reading reading(view);
    return check(PyLong_FromSize_t(view.remaining()));
  });
}

PyMethodDef view_methods[] = {
    {"__length_hint__", reinterpret_cast<PyCFunction>(&view_length_hint), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyObject* kind_repr(PyObject* self) {
  return guarded([&] {
    std::string text = "FailureKind.";
    text += content_of<FailureKindContent>(self).kind.name;
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* kind_name(PyObject* self, void*) {
  return guarded([&] {
    std::string_view name = content_of<FailureKindContent>(self).kind.name;
    return check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  });
}

PyObject* kind_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if ((op != Py_EQ && op != Py_NE) || !is_instance(other, ClassId::PyFailureKind)) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = content_of<FailureKindContent>(self).kind == content_of<FailureKindContent>(other).kind;
    return mask_to_python(equal == (op == Py_EQ));
  });
}

Py_hash_t kind_hash(PyObject* self) {
  const std::uint64_t word = content_of<FailureKindContent>(self).kind.identifier.lo;
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
  return hash_le_bytes(bytes, sizeof(bytes));
}

PyGetSetDef kind_getset[] = {{"name", kind_name, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

ClassBehaviour result_view_behaviour() {
  ClassBehaviour b = content_behaviour<ResultView>();
  b.slots = {{Py_tp_iter, reinterpret_cast<void*>(&view_iter)}, {Py_tp_iternext, reinterpret_cast<void*>(&view_next)}};
  b.methods = view_methods;
  return b;
}

ClassBehaviour failure_kind_behaviour() {
  ClassBehaviour b = content_behaviour<FailureKindContent>();
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(&kind_repr)},
             {Py_tp_richcompare, reinterpret_cast<void*>(&kind_richcompare)},
             {Py_tp_hash, reinterpret_cast<void*>(&kind_hash)}};
  b.getset = kind_getset;
  return b;
}

PyObject* failure_kind_to_python(const query::FailureKind& kind) {
  return new_instance(ClassId::PyFailureKind, FailureKindContent{kind});
}

query::FailureKind extract_failure_kind(PyObject* object) {
  if (!is_instance(object, ClassId::PyFailureKind)) raise_cast_error(object, ClassId::PyFailureKind);
  return content_of<FailureKindContent>(object).kind;
}

PyObject* index_to_python(const query::DynIndexOwned& index) {
  switch (index.domain) {
    case IndexDomain::Positional:
      return check(PyLong_FromUnsignedLongLong(index.position()));
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      return identifier_to_python(index.identifier());
    case IndexDomain::Edge:
      return edge_index_to_python(index.edge());
    case IndexDomain::Value:
      return value_to_python(index.value());
    case IndexDomain::Bool:
      return mask_to_python(index.boolean_value());
    case IndexDomain::EndpointRole:
      return new_enum_instance(ClassId::PyEdgeEndpointRole, static_cast<std::uint8_t>(index.endpoint_role()));
    case IndexDomain::FailureKind:
      return failure_kind_to_python(index.kind());
    case IndexDomain::Expanded: {
      const auto& p = index.pair();
      Ref parent = Ref::steal(index_to_python(p.parent));
      PyObject* child = p.child ? index_to_python(*p.child) : Py_NewRef(Py_None);
      return pair(parent.release(), child);
    }
  }
  fault("a result index of an unknown domain");
}

PyObject* dyn_value_to_python(const query::DynValueOwned& value) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return value_to_python(value.as_scalar());
    case ValueRole::Attribute:
      return identifier_to_python(value.as_attribute());
    case ValueRole::Index:
      return index_to_python(value.as_index());
    case ValueRole::EntityReference: {
      const auto& ref = value.as_entity();
      if (const auto* edge = std::get_if<EdgeIndex>(&ref.index)) return edge_index_to_python(*edge);
      return identifier_to_python(std::get<Identifier>(ref.index));
    }
    case ValueRole::Failure:
      return failure_to_exception(*value.as_failure());
    case ValueRole::FailureKind:
      return failure_kind_to_python(value.as_failure_kind());
  }
  fault("a result value of an unknown role");
}

namespace {

constexpr std::int64_t kFirstPythonDay = days_from_civil(1, 1, 1);
constexpr std::int64_t kLastPythonDay = days_from_civil(9999, 12, 31);
// Inside this many seconds either way a duration's whole days stay within timedelta's.
constexpr std::int64_t kPythonDurationSeconds = 999'999'999 * kSecondsPerDay;

// A cheap look at whether a value surely converts: only date-times and
// durations can lie past the interpreter's types. False means "make it to see".
bool surely_converts(const Value& value) {
  switch (value.kind()) {
    case ValueKind::DateTime: {
      const std::int64_t days = value.as_datetime().days;
      return days >= kFirstPythonDay && days <= kLastPythonDay;
    }
    case ValueKind::Duration: {
      const std::int64_t seconds = value.as_duration().seconds;
      return seconds > -kPythonDurationSeconds && seconds < kPythonDurationSeconds;
    }
    default:
      return true;
  }
}

bool surely_converts(const query::DynIndexOwned& index) {
  switch (index.domain) {
    case IndexDomain::Value:
      return surely_converts(index.value());
    case IndexDomain::Expanded: {
      const auto& p = index.pair();
      return surely_converts(p.parent) && (!p.child || surely_converts(*p.child));
    }
    default:
      return true;
  }
}

bool surely_converts(const query::DynValueOwned& value) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return surely_converts(value.as_scalar());
    case ValueRole::Index:
      return surely_converts(value.as_index());
    default:
      return true;
  }
}

// Of element i of a lane with flat indices or values (typed columns always convert).
bool item_surely_converts(const query::MaterializedLane& lane, std::size_t i) {
  using query::LaneKind;
  const LaneKind kind = lane.kind();
  const bool indexed = kind == LaneKind::IndexedValue || kind == LaneKind::IndexedMask || kind == LaneKind::IndexedUnit;
  if (indexed && lane.index_form() == query::ResultIndexes::Flat) {
    // Values, pairs and the like sit in the side list; the inline domains always convert.
    const query::FlatIndex index = lane.flat_index(i);
    if (index.side && !surely_converts(lane.side_index(index.word))) return false;
  }
  const bool valued = kind == LaneKind::IndexedValue || kind == LaneKind::BareValue;
  if (!valued || lane.failed(i) || lane.value_form() != query::ResultValues::Flat) return true;
  const query::FlatValue value = lane.flat_value(i);
  if (value.side) return surely_converts(lane.side_value(value.word));
  if (value.kind != ValueKind::DateTime && value.kind != ValueKind::Duration) return true;
  return surely_converts(lane.owned(value));
}

}  // namespace

bool items_surely_convert(const query::MaterializedLane& lane) {
  return lane.index_form() != query::ResultIndexes::Flat && lane.value_form() != query::ResultValues::Flat;
}

void check_item(const query::MaterializedLane& lane, std::size_t i) {
  if (!items_surely_convert(lane) && !item_surely_converts(lane, i)) Py_DECREF(item_at(lane, i));
}

void check_index(const query::DynIndexOwned& index) {
  if (!surely_converts(index)) Py_DECREF(index_to_python(index));
}

PyObject* wrap_lane_slice(const std::shared_ptr<const query::GroupedMembers>& members, std::size_t begin,
                          std::size_t end, query::Arity arity) {
  if (query::is_multiple(arity)) return new_instance(ClassId::PyResultView, ResultView(members, begin, end));
  if (begin == end) return Py_NewRef(Py_None);
  return item_at(members->lane(), begin);
}

PyObject* wrap_query_result(query::MaterializedLane lane) {
  if (query::is_multiple(lane.arity())) return new_instance(ClassId::PyResultView, ResultView(std::move(lane)));
  if (lane.size() == 0) return Py_NewRef(Py_None);
  return item_at(lane, 0);
}

}  // namespace rozodudo::py
