#include "python/querying/results.hpp"

#include <pthread.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futex.hpp"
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

// The first half of a pair whose index is an edge held inline is left unmade
// until the pair is handed out, its element's position standing in for it
// (tagged by the low bit, which no object's address has): handing out the
// pair in the tuple handed out last rewrites that tuple's edge index in place
// when nothing else holds it either (the class has no subclasses, weak
// references or cycles), so that `for _, v in view` makes no edge index per
// element.
namespace {
inline bool unmade(PyObject* half) { return (reinterpret_cast<std::uintptr_t>(half) & 1) != 0; }
inline PyObject* unmade_at(std::size_t i) { return reinterpret_cast<PyObject*>((static_cast<std::uintptr_t>(i) << 1) | 1); }
inline void release_half(PyObject* half) {
  if (half && !unmade(half)) Py_DECREF(half);
}
EdgeIndex unmade_edge(const query::MaterializedLane& lane, PyObject* half) {
  const query::FlatIndex index = lane.flat_index(reinterpret_cast<std::uintptr_t>(half) >> 1);
  return EdgeIndex{index.word, index.size};
}
// The object of a half, made when unmade (throws PythonError when that fails).
PyObject* made_half(const query::MaterializedLane& lane, PyObject* half) {
  return unmade(half) ? edge_index_to_python(unmade_edge(lane, half)) : half;
}
// The same where `old` is the edge index the refilled tuple held: rewritten and
// kept (`kept`) when only the tuple holds it.
PyObject* made_half_into(const query::MaterializedLane& lane, PyObject* half, PyObject* old, bool& kept) {
  kept = false;
  if (!unmade(half)) return half;
  if (Py_REFCNT(old) == 1 && Py_IS_TYPE(old, class_type_or_fault(ClassId::PyEdgeIndex))) {
    content_of<EdgeIndex>(old) = unmade_edge(lane, half);
    kept = true;
    return old;
  }
  return edge_index_to_python(unmade_edge(lane, half));
}
}  // namespace

// What makes items, kept from one block to the next: the objects of repeated
// values, and the last parent integer made, handed out again while the next
// element repeats it (a group's pairs share a parent).
struct ItemMaker {
  PyObject* parent = nullptr;
  std::int64_t parent_id = 0;
  RepeatedValues values;
  RepeatedValues texts;  // of flat values, whose integers are in `values`
  SharedFailureMessages failures;  // of the lane's failures that many elements hold

  explicit ItemMaker(std::size_t length) : values(length), texts(length) {}
  ItemMaker(const ItemMaker&) = delete;
  ItemMaker& operator=(const ItemMaker&) = delete;
  ~ItemMaker() { Py_XDECREF(parent); }
};

// The items of every group of one level of a grouped result, shared by the
// views of its groups: a view's first read makes the items of a run of groups
// from its own on, in one pass over the members' lane with the collector
// paused once, so that reading the groups in order makes each group's items
// with the others', not a block, a buffer and a pause per group. Element i
// has two slots: its item and null, or the two halves of its pair; a view
// takes what it hands out. A group whose run stopped at an item that failed to
// convert is left to its view, which goes on as any other view from there.
struct GroupItems {
  // Elements made by one run at most, whole groups after the first.
  static constexpr std::size_t kRun = 4096;
  enum : std::uint8_t { kUntouched = 0, kMade = 1, kLeft = 2 };

  std::shared_ptr<const query::MaterializedGroups> level;
  const query::MaterializedLane* lane = nullptr;  // the members' lane, made by the first run
  // Two slots by element, in pages of kPage elements made as runs reach them:
  // a result whose groups are read only in part makes room for that part.
  static constexpr std::size_t kPage = 4096;
  std::vector<std::unique_ptr<PyObject*[]>> pages;
  std::vector<std::uint32_t> made_to;             // by group: its items [offsets[g], made_to[g]) are made
  std::vector<std::uint8_t> state;                // by group
  std::optional<ItemMaker> maker;
  PyObject* spare = nullptr;  // as a view's: the last pair handed out

  explicit GroupItems(std::shared_ptr<const query::MaterializedGroups> groups)
      : level(std::move(groups)), made_to(level->offsets.begin(), level->offsets.end() - 1),
        state(level->group_count(), kUntouched) {}
  GroupItems(const GroupItems&) = delete;
  GroupItems& operator=(const GroupItems&) = delete;
  // Element i's two slots, of a made element.
  PyObject** slot(std::size_t i) const { return pages[i / kPage].get() + 2 * (i % kPage); }
  // The same, its page made when it is the first of it that is made.
  PyObject** room(std::size_t i) {
    std::unique_ptr<PyObject*[]>& page = pages[i / kPage];
    if (!page) page = std::make_unique<PyObject*[]>(2 * kPage);
    return page.get() + 2 * (i % kPage);
  }
  ~GroupItems() {
    for (std::size_t g = 0; g < state.size(); ++g) {
      if (state[g] == kUntouched) continue;
      for (std::size_t i = level->offsets[g]; i < made_to[g]; ++i) {
        PyObject** at = slot(i);
        release_half(at[0]);
        Py_XDECREF(at[1]);
      }
    }
    Py_XDECREF(spare);
  }
};

namespace {

using query::IndexDomain;
using rozodudo::ValueKind;
using query::ValueRole;

// The forks the process descends by, as the read locks see them. A fork
// copies only the thread that makes it: a read lock another thread held is
// held by nobody in the child, while one the forking thread holds (a finalizer
// inside its read forked) is still its own. Changed in a child only, while its
// one thread makes the fork.
struct Lineage {
  std::uint32_t generation = 1;    // of the process: the forks it descends by, plus one
  std::uint32_t forker_since = 1;  // the generation from which `forker` made every fork
  unsigned long forker = 0;        // the thread that made the last fork
};
Lineage lineage;

void after_fork_in_child() noexcept {
  const unsigned long self = PyThread_get_thread_ident();
  if (self != lineage.forker) lineage.forker_since = lineage.generation;
  lineage.forker = self;
  ++lineage.generation;
}

// One reader of a view at a time. Making an item can run the collector and a
// finalizer, and so let another thread in, or the same one again, in the middle
// of a block. Another thread finds the view busy and waits without the
// interpreter lock, so that the reader can finish; the reader itself coming
// back is refused with RuntimeError. The lock is only ever taken and left with
// the interpreter lock held, which orders it: taking a free one is two plain
// stores, and only a waiter, asleep without the interpreter lock, reads it
// from outside. It holds the generation it was taken in: in a forked child,
// one taken before the fork is held only by the thread that made the forks.
class ReadLock {
 public:
  ReadLock() = default;
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  bool held() const {
    const std::uint32_t taken = held_.load(std::memory_order_relaxed);
    return taken != 0 && (taken == lineage.generation || (taken >= lineage.forker_since && owner_ == lineage.forker));
  }
  // Throws PythonError when the calling thread already holds it, or a signal
  // handler raised while it waited.
  void enter() {
    if (held_.load(std::memory_order_relaxed) != 0) {
      if (held()) wait();
      else waiting_ = 0;  // left by a fork, with the threads that waited for it
    }
    held_.store(lineage.generation, std::memory_order_relaxed);
    owner_ = PyThread_get_thread_ident();
  }
  void leave() noexcept {
    owner_ = 0;
    held_.store(0, std::memory_order_release);
    if (waiting_) futex::wake_all(held_);
  }

 private:
  // Between slices, a Ctrl-C's KeyboardInterrupt, or any signal's handler, can end the wait.
  static constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);

  void wait() {
    if (owner_ == PyThread_get_thread_ident())
      raise_format(PyExc_RuntimeError, "reentrant call inside %s", class_row(ClassId::PyResultView).name);
    ++waiting_;
    // Woken when it is left; another thread may have taken it again by the
    // time this one has the interpreter lock back. The wait is no core work:
    // the reader it waits for may be a thread that forks.
    do {
      const std::uint32_t seen = held_.load(std::memory_order_relaxed);
      waiting_without_gil([&] { futex::sleep_while(held_, seen, kSlice); });
      if (PyErr_CheckSignals() != 0) {
        --waiting_;
        throw PythonError{};
      }
    } while (held());
    --waiting_;
  }

  std::atomic<std::uint32_t> held_{0};  // the generation it was taken in, or 0
  std::uint32_t waiting_ = 0;           // threads asleep on it
  unsigned long owner_ = 0;             // the holder's thread ident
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
  // The next block while it is made, handed over whole: a read that a fork
  // cut short (its thread not copied) leaves the view as its last whole block did.
  std::vector<PyObject*> making;
  ItemMaker maker;

  explicit ViewBuffers(std::size_t length) : maker(length) {}
  ViewBuffers(const ViewBuffers&) = delete;
  ViewBuffers& operator=(const ViewBuffers&) = delete;
  ~ViewBuffers() {
    for (std::size_t i = taken; i < ready.size(); ++i) release_half(ready[i]);
    for (PyObject* half : making) release_half(half);
    Py_XDECREF(spare);
  }
};

// A view is small until first read (a grouped result makes one per group):
// its buffers are made then, and a group's view of shared items makes none
// unless its group was left to it.
struct ResultView {
  // A view of a group reads its slice of the lane its grouped result shares,
  // made when the first view of the result reaches it.
  std::shared_ptr<const query::MaterializedLane> lane;
  std::shared_ptr<const query::GroupedMembers> pending;
  std::shared_ptr<GroupItems> shared;  // of a group's view: its level's items
  std::uint32_t group = 0;
  std::size_t next = 0;  // the next element to convert
  std::size_t end = 0;
  std::unique_ptr<ViewBuffers> buffers;
  ReadLock lock;

  ResultView(query::MaterializedLane l)
      : lane(std::make_shared<const query::MaterializedLane>(std::move(l))), end(lane->size()) {}
  ResultView(std::shared_ptr<const query::GroupedMembers> members, std::size_t begin, std::size_t stop)
      : pending(std::move(members)), next(begin), end(stop) {}
  ResultView(std::shared_ptr<GroupItems> items, std::uint32_t g)
      : pending(items->level->members),
        shared(std::move(items)),
        group(g),
        next(shared->level->offsets[g]),
        end(shared->level->offsets[g + 1]) {}
  // Only ever moved into its object, unread.
  ResultView(ResultView&& other) noexcept
      : lane(std::move(other.lane)),
        pending(std::move(other.pending)),
        shared(std::move(other.shared)),
        group(other.group),
        next(other.next),
        end(other.end),
        buffers(std::move(other.buffers)) {}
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

// `shared`, when given, makes the exceptions of failures that many values hold.
PyObject* flat_value_to_python(const query::MaterializedLane& lane, const query::FlatValue& value,
                               SharedFailureMessages* shared) {
  if (value.side) {
    const query::DynValueOwned& held = lane.side_value(value.word);
    if (shared && held.role() == ValueRole::Failure) return shared->exception(held.as_failure());
    return dyn_value_to_python(held);
  }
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
PyObject* value_at(const query::MaterializedLane& lane, std::size_t i, SharedFailureMessages* shared) {
  using query::ResultValues;
  const ResultValues form = lane.value_form();
  if (form == ResultValues::Flat) return flat_value_to_python(lane, lane.flat_value(i), shared);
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
// from its shape and the element's index, no failure made for it; one that
// many elements hold, through `shared` when given.
PyObject* failure_exception_at(const query::MaterializedLane& lane, std::size_t i, SharedFailureMessages* shared) {
  const query::ResultFailure& kept = lane.kept_failure(i);
  if (shared && !kept.unmade) return shared->exception(kept.failure);
  std::string& text = failure_text_buffer();
  lane.write_failure_text(i, text);
  return failure_exception_with_text(*kept.failure, text);
}

// The item of element `i`, by lane kind; `shared` as above.
PyObject* item_at(const query::MaterializedLane& lane, std::size_t i, SharedFailureMessages* shared = nullptr) {
  using query::LaneKind;
  const bool failed = lane.failed(i);
  switch (lane.kind()) {
    case LaneKind::IndexedUnit:
      return failed ? failure_exception_at(lane, i, shared) : index_at(lane, i);
    case LaneKind::BareValue:
      return failed ? failure_exception_at(lane, i, shared) : value_at(lane, i, shared);
    case LaneKind::BareMask:
      return failed ? failure_exception_at(lane, i, shared) : mask_to_python(lane.mask(i));
    case LaneKind::IndexedValue:
    case LaneKind::IndexedMask:
      break;
  }
  Ref index = Ref::steal(index_at(lane, i));
  PyObject* second = failed ? failure_exception_at(lane, i, shared)
                     : lane.kind() == LaneKind::IndexedValue ? value_at(lane, i, shared)
                                                              : mask_to_python(lane.mask(i));
  return pair(index.release(), second);
}

PyObject* view_iter(PyObject* self) { return Py_NewRef(self); }

// Makes the items of elements [from, end) of `lane` into `out` and answers
// where it stopped: at `end`, or at the first element whose conversion failed
// (`failed`). `out.item(i, o)` and `out.halves(i, first, second)` keep what
// they are given and answer true, or release it and answer false when a
// conversion gave null. A failure at `from` itself leaves its error set for
// the caller to raise; a later one is cleared, left for the read that
// reaches that element.
template <class Out>
std::size_t make_items(ItemMaker& maker, const query::MaterializedLane& lane, std::size_t from, std::size_t end,
                       Out& out, bool& failed) {
  failed = false;
  std::size_t i = from;
  auto stop = [&] {
    failed = true;
    if (i != from) PyErr_Clear();
    return i;
  };
  // Up to the first failed element, one tight loop per column form: `make`
  // puts the element's item, or its two halves, in `out`.
  // Flat indices are made here while they are held inline (entities' keys,
  // positions); the first held aside ends the loop, the rest going the general way.
  const bool flat = lane.kind() != query::LaneKind::BareValue && lane.kind() != query::LaneKind::BareMask &&
                    lane.index_form() == query::ResultIndexes::Flat;
  // Flat values likewise while they are plain scalars or keys held inline.
  const query::ResultValues form = lane.value_form();
  const bool flat_values = form == query::ResultValues::Flat;
  auto plain = [&](std::size_t k) {
    const query::FlatValue v = lane.flat_value(k);
    return !v.side && (v.kind == ValueKind::Int || v.kind == ValueKind::String || v.kind == ValueKind::Float ||
                       v.kind == ValueKind::Bool || v.kind == ValueKind::Null);
  };
  auto run = [&](auto make) {
    for (; i < end && !lane.failed(i) && !(flat && lane.flat_index(i).side) && !(flat_values && !plain(i)); ++i)
      if (!make(i)) return false;
    return true;
  };
  const bool int_ids = lane.index_form() == query::ResultIndexes::Ints;
  const std::int64_t* ids = lane.index_ints();
  auto id = [&](std::size_t k) { return PyLong_FromLongLong(static_cast<long long>(ids[k])); };
  // Integer indices, or integer pairs sharing the parent of a run.
  const bool pairs = lane.index_form() == query::ResultIndexes::IntPairs;
  const std::int64_t* children = lane.index_children();
  auto index = [&](std::size_t k) -> PyObject* {
    if (flat) {
      const query::FlatIndex at = lane.flat_index(k);
      if (at.domain == IndexDomain::Edge && !at.side && lane.kind() != query::LaneKind::IndexedUnit) return unmade_at(k);
      try {
        return flat_index_to_python(lane, lane.flat_index(k));
      } catch (const PythonError&) {
        return nullptr;
      }
    }
    if (!pairs) return id(k);
    if (!maker.parent || maker.parent_id != ids[k]) {
      PyObject* made = id(k);
      if (!made) return nullptr;
      Py_XSETREF(maker.parent, made);
      maker.parent_id = ids[k];
    }
    PyObject* child = PyLong_FromLongLong(static_cast<long long>(children[k]));
    if (!child) return nullptr;
    PyObject* item = PyTuple_New(2);
    if (!item) {
      Py_DECREF(child);
      return nullptr;
    }
    PyTuple_SET_ITEM(item, 0, Py_NewRef(maker.parent));
    PyTuple_SET_ITEM(item, 1, child);
    PyObject_GC_UnTrack(item);  // two integers
    return item;
  };
  // The value of element k of a typed value column (one scalar type), or a
  // plain flat one.
  const bool typed = form != query::ResultValues::Flat && form != query::ResultValues::Empty;
  const std::uint64_t* words = lane.value_words();
  auto make_int = [](std::uint64_t w) { return PyLong_FromLongLong(static_cast<long long>(w)); };
  auto make_float = [](std::uint64_t w) { return PyFloat_FromDouble(std::bit_cast<double>(w)); };
  auto value = [&](std::size_t k) -> PyObject* {
    if (flat_values) {
      const query::FlatValue v = lane.flat_value(k);
      switch (v.kind) {
        case ValueKind::Int:
          return maker.values.get(v.word, make_int);
        case ValueKind::Float:
          return make_float(v.word);
        case ValueKind::String:
          return maker.texts.get_text(lane.text(v.word, v.size));
        case ValueKind::Bool:
          return mask_to_python(v.word != 0);
        default:
          return Py_NewRef(Py_None);
      }
    }
    if (lane.value_null(k)) return Py_NewRef(Py_None);
    switch (form) {
      case query::ResultValues::Int:
        return maker.values.get(words[k], make_int);
      case query::ResultValues::Float:
        return maker.values.get(words[k], make_float);
      case query::ResultValues::Bool:
        return mask_to_python(words[k] != 0);
      default:
        return maker.values.get_text(lane.text(words[k], lane.value_sizes()[k]));
    }
  };
  bool made_all = true;
  switch (lane.kind()) {
    case query::LaneKind::IndexedUnit:
      if (int_ids) made_all = run([&](std::size_t k) { return out.item(k, id(k)); });
      else if (pairs || flat) made_all = run([&](std::size_t k) { return out.item(k, index(k)); });
      break;
    case query::LaneKind::IndexedMask:
      if (int_ids || pairs || flat) {
        made_all = run([&](std::size_t k) {
          PyObject* key = index(k);
          return out.halves(k, key, key ? mask_to_python(lane.mask(k)) : nullptr);
        });
      }
      break;
    case query::LaneKind::BareMask:
      made_all = run([&](std::size_t k) { return out.item(k, mask_to_python(lane.mask(k))); });
      break;
    case query::LaneKind::BareValue:
      if (typed || flat_values) made_all = run([&](std::size_t k) { return out.item(k, value(k)); });
      break;
    case query::LaneKind::IndexedValue: {
      if (!(int_ids || pairs || flat) || !(typed || flat_values)) break;
      made_all = run([&](std::size_t k) {
        PyObject* key = index(k);
        return out.halves(k, key, key ? value(k) : nullptr);
      });
      break;
    }
    default:
      break;
  }
  if (!made_all) return stop();
  if (i == end) return i;
  // Failed elements become exceptions, which the collector tracks: a block
  // of them made in a row would start its collections over the whole heap
  // again and again. Paused, it collects them once, with what comes next.
  CollectorPause pause;
  try {
    for (; i < end; ++i) out.item(i, item_at(lane, i, &maker.failures));
  } catch (const PythonError&) {
    failed = true;
    if (i == from) return i;
    PyErr_Clear();
  }
  pause.end();
  return i;
}

// A view's block: items and halves in `block`, the halves first.
struct BlockOut {
  std::vector<PyObject*>& block;
  std::size_t paired = 0;  // the halves at its front
  bool item(std::size_t, PyObject* o) {
    if (!o) return false;
    block.push_back(o);
    return true;
  }
  bool halves(std::size_t, PyObject* first, PyObject* second) {
    if (!first || !second) {
      release_half(first);
      Py_XDECREF(second);
      return false;
    }
    block.push_back(first);
    block.push_back(second);
    paired += 2;
    return true;
  }
};

// A grouped level's slots: element i's item and null, or its two halves.
struct SlotsOut {
  GroupItems& items;
  bool item(std::size_t i, PyObject* o) {
    if (!o) return false;
    items.room(i)[0] = o;
    return true;
  }
  bool halves(std::size_t i, PyObject* first, PyObject* second) {
    if (!first || !second) {
      release_half(first);
      Py_XDECREF(second);
      return false;
    }
    PyObject** at = items.room(i);
    at[0] = first;
    at[1] = second;
    return true;
  }
};

// Converts the next block. A conversion that fails after some items were made
// leaves its error for the call that reaches that element; one that fails
// first raises now and consumes its element, so the next call goes on after it.
void fill_block(ResultView& view) {
  ViewBuffers& buffers = *view.buffers;
  const std::size_t end = std::min(view.end, view.next + ViewBuffers::kBlock);
  // What a read cut short left (by a fork, or a failed allocation) is made again.
  for (PyObject* half : buffers.making) release_half(half);
  buffers.making.clear();
  buffers.making.reserve(2 * (end - view.next));
  if (!view.lane) {
    // Under the view's read lock: only one thread sets it.
    view.lane = std::shared_ptr<const query::MaterializedLane>(view.pending, &view.pending->lane());
  }
  BlockOut out{buffers.making};
  bool failed = false;
  const std::size_t from = view.next;
  const std::size_t reached = make_items(buffers.maker, *view.lane, from, end, out, failed);
  // Handed over with no Python code between: the block before is all taken.
  buffers.ready.swap(buffers.making);
  buffers.making.clear();
  buffers.taken = 0;
  buffers.halves = out.paired;
  view.next = reached;
  if (failed && view.next == from) {
    ++view.next;
    throw PythonError{};
  }
}

// Makes the items of a run of groups, from element `from` of group g on:
// whole groups while the run is short and their views have not begun.
void make_run(GroupItems& items, std::uint32_t g, std::size_t from) {
  const std::vector<std::uint32_t>& offsets = items.level->offsets;
  if (!items.lane) {
    const query::MaterializedLane& lane = items.level->members->lane();
    items.pages.resize((lane.size() + GroupItems::kPage - 1) / GroupItems::kPage);
    items.maker.emplace(lane.size());
    items.lane = &lane;
  }
  SlotsOut out{items};
  CollectorPause pause;
  std::size_t budget = GroupItems::kRun;
  for (std::uint32_t h = g;;) {
    const std::size_t end = std::min<std::size_t>(offsets[h + 1], from + budget);
    bool failed = false;
    const std::size_t reached = make_items(*items.maker, *items.lane, from, end, out, failed);
    items.made_to[h] = static_cast<std::uint32_t>(reached);
    items.state[h] = failed ? GroupItems::kLeft : GroupItems::kMade;
    if (failed) {
      if (reached == from) PyErr_Clear();  // the view raises it when it reaches it
      break;
    }
    budget -= reached - from;
    if (reached < offsets[h + 1] || budget == 0) break;
    if (++h == items.state.size() || items.state[h] != GroupItems::kUntouched) break;
    from = offsets[h];
  }
  pause.end();
}

// Puts the two halves at `slot` (or at the front of a view's block) in `tuple`.
void fill_pair(PyObject* tuple, PyObject*& first, PyObject*& second) {
  PyTuple_SET_ITEM(tuple, 0, first);
  PyTuple_SET_ITEM(tuple, 1, second);
  first = nullptr;
  second = nullptr;
}

// The next item of a group's view when its level holds it made and handing it
// out runs no Python code: a plain one, or the pair of its halves in the tuple
// handed out last when nothing else holds it any more. Null when none is made
// or the pair needs a new tuple.
inline PyObject* shared_item(ResultView& view) {
  GroupItems& items = *view.shared;
  if (view.next >= items.made_to[view.group]) return nullptr;
  PyObject** slot = items.slot(view.next);
  if (!slot[1]) {
    PyObject* item = std::exchange(slot[0], nullptr);
    ++view.next;
    return item;
  }
  PyObject* item = items.spare;
  if (!item || Py_REFCNT(item) != 1) return nullptr;
  PyObject* old_first = PyTuple_GET_ITEM(item, 0);
  PyObject* old_second = PyTuple_GET_ITEM(item, 1);
  bool kept = false;
  slot[0] = made_half_into(*items.lane, slot[0], old_first, kept);
  fill_pair(item, slot[0], slot[1]);
  ++view.next;
  if (!kept) Py_DECREF(old_first);  // the halves' objects release without running code
  Py_DECREF(old_second);
  return Py_NewRef(item);
}

// A pair's tuple, made with the collector paused. Handed out one at a time,
// pairs would otherwise start collections of the older generations again and
// again while a long read grows; a block's conversion collects the young one
// where it is due.
PyObject* pair_tuple() {
  CollectorPause pause;
  return PyTuple_New(2);
}

// The same in a new tuple, kept as the spare. It is allocated first: null
// when, after it, a read is under way or the next item is not a made pair.
PyObject* shared_pair(ResultView& view, bool reading) {
  Ref tuple = Ref::steal(check(pair_tuple()));
  if (!reading && view.lock.held()) return nullptr;
  GroupItems& items = *view.shared;
  if (view.next >= items.made_to[view.group]) return nullptr;
  PyObject** slot = items.slot(view.next);
  if (!slot[1]) return nullptr;
  slot[0] = made_half(*items.lane, slot[0]);
  PyObject* made = tuple.release();
  fill_pair(made, slot[0], slot[1]);
  ++view.next;
  PyObject_GC_UnTrack(made);  // as a view's pairs
  Py_XSETREF(items.spare, Py_NewRef(made));
  return made;
}

// The next item when handing it out runs no Python code: a plain one, or the
// pair of the next two halves in the tuple handed out last when nothing but
// the view holds it any more. Null when the block is used up or the pair
// needs a new tuple.
inline PyObject* ready_item(ResultView& view) {
  ViewBuffers& buffers = *view.buffers;
  if (buffers.taken == buffers.ready.size()) return nullptr;
  if (buffers.taken >= buffers.halves) return buffers.ready[buffers.taken++];
  PyObject* item = buffers.spare;
  if (!item || Py_REFCNT(item) != 1) return nullptr;
  PyObject* old_first = PyTuple_GET_ITEM(item, 0);
  PyObject* old_second = PyTuple_GET_ITEM(item, 1);
  bool kept = false;
  PyObject*& first = buffers.ready[buffers.taken];
  first = made_half_into(*view.lane, first, old_first, kept);
  PyTuple_SET_ITEM(item, 0, first);
  PyTuple_SET_ITEM(item, 1, buffers.ready[buffers.taken + 1]);
  buffers.taken += 2;
  if (!kept) Py_DECREF(old_first);  // the halves' objects release without running code
  Py_DECREF(old_second);
  return Py_NewRef(item);
}

// The pair of the next two halves in a new tuple, kept as the spare.
PyObject* new_pair(ResultView& view) {
  ViewBuffers& buffers = *view.buffers;
  buffers.ready[buffers.taken] = made_half(*view.lane, buffers.ready[buffers.taken]);
  PyObject* item = pair_tuple();
  if (!item) throw PythonError{};
  PyTuple_SET_ITEM(item, 0, buffers.ready[buffers.taken]);
  PyTuple_SET_ITEM(item, 1, buffers.ready[buffers.taken + 1]);
  buffers.taken += 2;
  PyObject_GC_UnTrack(item);  // integers, numbers, texts, bools or None, or a pair of integers
  Py_XSETREF(buffers.spare, Py_NewRef(item));
  return item;
}

// The same without the read lock: the tuple is allocated before anything is
// taken. Null when, after it, a read is under way or no pair is next.
PyObject* fresh_pair(ResultView& view) {
  Ref item = Ref::steal(check(pair_tuple()));
  ViewBuffers& buffers = *view.buffers;
  if (view.lock.held() || buffers.taken >= buffers.halves) return nullptr;
  buffers.ready[buffers.taken] = made_half(*view.lane, buffers.ready[buffers.taken]);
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
    // Made before anything that could let another thread in: one set of
    // buffers. A group's view of shared items makes its own only when left to it.
    if (!view.buffers && !view.shared) view.buffers = std::make_unique<ViewBuffers>(view.end - view.next);
    view.lock.enter();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() { view_.lock.leave(); }

 private:
  ResultView& view_;
};

// A read that makes items holds the view's read lock: making them may run
// Python code. Handing out a made item runs none, so under the interpreter
// lock nothing can come between; it only looks that no read is under way,
// which it would find half done.
[[gnu::noinline]] PyObject* next_made(ResultView& view) {
  Reading reading(view);
  if (view.shared) {
    GroupItems& items = *view.shared;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (PyObject* item = shared_item(view)) return item;
      if (view.next < items.made_to[view.group])
        if (PyObject* item = shared_pair(view, true)) return item;
      if (view.next >= view.end) return nullptr;  // StopIteration, every time
      if (items.state[view.group] == GroupItems::kLeft || attempt == 1) break;
      make_run(items, view.group, view.next);
    }
    // Left to the view: it goes on with its own blocks from here.
    if (!view.buffers) view.buffers = std::make_unique<ViewBuffers>(view.end - view.next);
  }
  ViewBuffers& buffers = *view.buffers;
  if (PyObject* item = ready_item(view)) return item;
  if (buffers.taken == buffers.ready.size()) {
    if (view.next >= view.end) return nullptr;  // StopIteration, every time
    fill_block(view);
    if (PyObject* item = ready_item(view)) return item;
  }
  return new_pair(view);
}

PyObject* view_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    ResultView& view = content_of<ResultView>(self);
    if (!view.lock.held()) {
      if (view.shared) {
        if (PyObject* item = shared_item(view)) return item;
        if (view.next < view.shared->made_to[view.group])
          if (PyObject* item = shared_pair(view, false)) return item;
      }
      if (ViewBuffers* buffers = view.buffers.get()) {
        if (PyObject* item = ready_item(view)) return item;
        if (buffers->taken < buffers->halves)
          if (PyObject* item = fresh_pair(view)) return item;
      } else if (view.next >= view.end) {
        return nullptr;  // read to its end, or empty and never read
      }
    }
    return next_made(view);
  });
}

PyObject* view_length_hint(PyObject* self, PyObject*) {
  return guarded([&] {
    ResultView& view = content_of<ResultView>(self);
    if (!view.lock.held()) return check(PyLong_FromSize_t(view.remaining()));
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
  static const bool forks_seen = ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)forks_seen;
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

void check_item(const query::MaterializedLane& lane, std::size_t i, SharedFailureMessages& shared) {
  if (!items_surely_convert(lane) && !item_surely_converts(lane, i)) Py_DECREF(item_at(lane, i, &shared));
}

void check_index(const query::DynIndexOwned& index) {
  if (!surely_converts(index)) Py_DECREF(index_to_python(index));
}

PyObject* wrap_lane_slice(const std::shared_ptr<const query::GroupedMembers>& members, std::size_t begin,
                          std::size_t end, query::Arity arity, SharedFailureMessages& shared) {
  if (query::is_multiple(arity)) return new_instance(ClassId::PyResultView, ResultView(members, begin, end));
  if (begin == end) return Py_NewRef(Py_None);
  return item_at(members->lane(), begin, &shared);
}

std::shared_ptr<GroupItems> make_group_items(std::shared_ptr<const query::MaterializedGroups> level) {
  return std::make_shared<GroupItems>(std::move(level));
}

PyObject* wrap_group_view(const std::shared_ptr<GroupItems>& items, std::size_t g) {
  return new_instance(ClassId::PyResultView, ResultView(items, static_cast<std::uint32_t>(g)));
}

PyObject* wrap_query_result(query::MaterializedLane lane) {
  if (query::is_multiple(lane.arity())) return new_instance(ClassId::PyResultView, ResultView(std::move(lane)));
  if (lane.size() == 0) return Py_NewRef(Py_None);
  return item_at(lane, 0);
}

}  // namespace rozodudo::py
