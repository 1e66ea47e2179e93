#pragma once
// The core's parallel loops. On a thread marked to stay on itself (a bulk
// change that no worker shares, see `serial_below`, or work in a slot of the
// pool that cannot queue tasks) they run there in order and never call the
// worker library, whose set-up of an arena or a thread, once an allocation in
// it is refused, is left half set up for the next call to trip on. On a thread
// of the user's that calls with the pool open (`HandOver`), a loop the library
// would split goes to one of the pool's hands, which runs it in the pool's
// arena while the caller waits, and one it would not split runs in order on
// the caller: a call that splits no loop makes no trip; a loop over pieces
// (`parallel_pieces`) a caller shares with its hand.
// Elsewhere (the pool's own threads) they hand the work to the library, in
// forms whose refused allocations it survives.
//
// Every parallel loop of the core, the queries and the overview goes
// through here, so that none reaches the library from a thread of the user's.
// The forms mirror the library's own.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "core/thread_record.hpp"

namespace rozodudo {

// Runs `run(job)` on one of the pool's hands, in its arena, and waits until it
// has run; false, with nothing run, when no hand can be had (core/pool.cpp).
// With `beside`, the caller runs `beside(job)` meanwhile, which leaves no part
// of the job undone, and the job is done when both have returned: where the
// hand had not yet begun it by then, it never does. `whole` says that the job
// is a whole call, long, which the caller only waits for.
bool run_on_hand(void (*run)(void*), void* job, void (*beside)(void*) = nullptr, bool whole = false) noexcept;
int pool_workers() noexcept;

namespace loops {

// Where the calling thread's loops run: in the library (a thread of the pool,
// or a program that holds no pool), in order on the thread, or split loops on
// a hand.
enum class Place : unsigned char { Library, Here, Hand };

inline Place place() noexcept {
  const ThreadRecord* record = find_thread_record();
  if (record == nullptr) return Place::Library;
  if (record->stay_here) return Place::Here;
  return record->hand_over ? Place::Hand : Place::Library;
}

// Whether the calling thread's loops run on it, in order.
inline bool on_this_thread() noexcept { return place() == Place::Here; }
// Whether the calling thread calls the worker library itself.
inline bool in_library() noexcept { return place() == Place::Library; }
// Whether the calling thread is a caller taking pieces of its shared loop
// beside its hand (`parallel_pieces`): its loops stay on it, but a step run
// once on the pool (`OnceFlag::call_on_pool`), which the others wait for, goes
// to a hand of its own.
inline bool beside_hand() noexcept {
  const ThreadRecord* record = find_thread_record();
  return record != nullptr && record->beside_hand;
}

// Sets one of the calling thread's marks while in scope; nests. Throws
// std::bad_alloc on a thread without its record that cannot make one.
template <bool ThreadRecord::*Mark>
class MarkedThread {
 public:
  MarkedThread() : record_(thread_record()), was_(std::exchange(record_.*Mark, true)) {}
  ~MarkedThread() { record_.*Mark = was_; }
  MarkedThread(const MarkedThread&) = delete;
  MarkedThread& operator=(const MarkedThread&) = delete;

 private:
  ThreadRecord& record_;
  bool was_;
};

// Keeps the calling thread's loops on it while in scope; wins over `HandOver`.
using StayOnThisThread = MarkedThread<&ThreadRecord::stay_here>;
// While in scope, the calling thread (one outside the pool's arena, with
// workers there) hands each loop the library would split to a hand.
using HandOver = MarkedThread<&ThreadRecord::hand_over>;

namespace detail {

// A caller's work as a hand runs it: its value or its exception, carried back.
template <class F>
struct Handed {
  using Value = decltype(std::declval<F&>()());
  static_assert(!std::is_reference_v<Value>);
  using Kept = std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>>;

  static void run(void* self) noexcept {
    auto& job = *static_cast<Handed*>(self);
    try {
      if constexpr (std::is_void_v<Value>) {
        job.f();
        job.kept = true;
      } else {
        job.kept.emplace(job.f());
      }
    } catch (...) {
      job.error = std::current_exception();
    }
  }

  Value take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<Value>) return std::move(*kept);
  }

  F& f;
  Kept kept{};
  std::exception_ptr error;
};

// Hands `loop` to a hand and waits for it. On the hand the loop runs
// isolated: while it waits for its tasks, the hand takes no other caller's,
// which could wait for something this caller holds. Where no hand can be had,
// the loop and those it nests stay on the caller. Out of line, so that a
// loop's form adds little to the function it is written in, whose own
// inlining its hot paths need.
template <class Loop, class Serial>
[[gnu::noinline]] decltype(auto) on_hand(Loop& loop, Serial& serial) {
  auto handed = [&]() -> decltype(auto) {
    if (on_this_thread()) return serial();
    return tbb::this_task_arena::isolate(loop);
  };
  Handed<decltype(handed)> job{handed};
  if (run_on_hand(&Handed<decltype(handed)>::run, &job)) return job.take();
  StayOnThisThread here;
  return serial();
}

// Runs `loop` where the calling thread's loops run. `loop` calls the library's
// form; `serial` the same work in order.
template <class Loop, class Serial>
decltype(auto) run(bool splits, Loop&& loop, Serial&& serial) {
  const Place where = place();
  if (where == Place::Library) return loop();
  if (where == Place::Hand && splits) return on_hand(loop, serial);
  return serial();
}

// A loop over `count` pieces that every thread taking part works through. The
// caller takes part from the start, the hand and the workers as they come,
// one of these fewer, so that the threads at work stay as many as the pool's
// width: the caller's own work covers the hand's wake-up, and the caller,
// busy to the end, is not asleep when the last piece is done. So it does
// beside other callers too, whose hands and pieces share the workers.
//
// The pieces are dealt in blocks, one a taker: the caller the first, the
// hand's own task the next, each worker's task one of the rest. The caller and
// the hand take the same block at every loop over those pieces (a call's
// morsels are walked by two or three loops, its calls by many), and a worker
// most often: a piece's input and what it wrote, which the next loop reads,
// stay in that thread's caches. On three CPUs of caches apart, the morsels of
// a lane over 1,000,000 nodes, each taken by whichever thread came next, took
// 2.4 times as long in more than half of them. A taker done with its block
// takes the next pieces of the others'.
template <class Body>
struct SharedPieces {
  // Blocks at most: takers past them share blocks.
  static constexpr std::size_t kMostBlocks = 32;

  SharedPieces(const Body& body, std::size_t count, std::size_t takers = static_cast<std::size_t>(pool_workers()) + 1)
      : body(body),
        blocks(std::clamp<std::size_t>(takers, 1, kMostBlocks)),
        each(count / blocks),
        more(count % blocks) {
    for (std::size_t b = 0; b < blocks; ++b) next[b].store(start(b), std::memory_order_relaxed);
  }

  const Body& body;
  // The caller, the hand and the workers.
  const std::size_t blocks;
  // Each block holds `each` pieces, the first `more` one more.
  const std::size_t each, more;
  // The next piece of each block. Side by side, as one counter was: a scan
  // of every block at a loop's end reads a line or two, not one a block.
  std::atomic<std::size_t> next[kMostBlocks];
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // the first failure's, written by the one who set `failed`

  std::size_t start(std::size_t b) const noexcept { return b * each + std::min(b, more); }

  // Block `own` first, then the others' in turn: one loop, one call of the
  // body, as with one counter (two nested loops here compiled some bodies'
  // own loops slower: a sort over 65,536 nodes on fifteen CPUs took 1.15
  // times as long, whichever way the pieces were dealt).
  void take_pieces(std::size_t own) noexcept {
    std::size_t b = own % blocks, end = start(b + 1), looked = 1;
    while (!failed.load(std::memory_order_relaxed)) {
      // Read before it is taken: a block gone through costs a read of the
      // line the others take from, not a write (on fifteen CPUs, each taker's
      // writes through every block at a short loop's end took a filter over
      // 65,536 nodes to 1.25 times the build before).
      const std::size_t k =
          next[b].load(std::memory_order_relaxed) < end ? next[b].fetch_add(1, std::memory_order_relaxed) : end;
      if (k >= end) {
        if (looked++ == blocks) return;
        b = b + 1 == blocks ? 0 : b + 1;
        end = start(b + 1);
        continue;
      }
      try {
        body(k);
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
      }
    }
  }

  bool all_taken() const noexcept {
    for (std::size_t b = 0; b < blocks; ++b)
      if (next[b].load(std::memory_order_relaxed) < start(b + 1)) return false;
    return true;
  }

  // On the hand, in the arena, beside the caller, whose block is the first.
  // A failure of the library's own (a task it could not make) may come before
  // any worker took a piece: the hand then takes what is left itself.
  static void on_hand(void* self) noexcept {
    auto& loop = *static_cast<SharedPieces*>(self);
    if (loop.all_taken()) return;  // the caller took them all
    if (on_this_thread()) return loop.take_pieces(1);
    try {
      tbb::this_task_arena::isolate([&] {
        // The task this thread runs is the first: the hand's block.
        tbb::parallel_for(
            0, pool_workers(), [&](int taker) { loop.take_pieces(1 + static_cast<std::size_t>(taker)); },
            tbb::simple_partitioner());
      });
    } catch (...) {
    }
    loop.take_pieces(1);
  }

  // On the caller, whose loops nested in a piece stay on it (`beside_hand`).
  static void beside(void* self) noexcept {
    auto& loop = *static_cast<SharedPieces*>(self);
    // Never null: a thread that hands over has its record. Unmarked, its
    // nested loops would go to hands of their own.
    ThreadRecord* record = find_thread_record();
    if (record == nullptr) return loop.take_pieces(0);
    const bool here = std::exchange(record->stay_here, true);
    const bool marked = std::exchange(record->beside_hand, true);
    loop.take_pieces(0);
    record->stay_here = here;
    record->beside_hand = marked;
  }
};

template <class Body>
[[gnu::noinline]] void shared_pieces(std::size_t count, const Body& body) {
  SharedPieces<Body> loop{body, count};
  if (!run_on_hand(&SharedPieces<Body>::on_hand, &loop, &SharedPieces<Body>::beside)) {
    StayOnThisThread here;
    for (std::size_t k = 0; k < count; ++k) body(k);
    return;
  }
  if (loop.error) std::rethrow_exception(loop.error);
}

}  // namespace detail

// A loop over `count` pieces, each one task: a morsel of a lane, say, whose
// nested loops, if any, are small. A thread of the user's that hands over
// takes pieces itself beside its hand, rather than wait for it.
template <class Body>
void parallel_pieces(std::size_t count, const Body& body) {
  const Place where = count > 1 ? place() : Place::Here;
  if (where == Place::Library) return tbb::parallel_for(std::size_t{0}, count, body, tbb::simple_partitioner());
  if (where == Place::Hand) return detail::shared_pieces(count, body);
  for (std::size_t k = 0; k < count; ++k) body(k);
}

template <class Index, class Body>
void parallel_for(Index first, Index last, const Body& body) {
  detail::run(
      first < last && last - first > 1, [&] { tbb::parallel_for(first, last, body); },
      [&] {
        for (Index i = first; i < last; ++i) body(i);
      });
}

// With the library's partitioner, which on the calling thread changes nothing.
template <class Index, class Body, class Partitioner>
  requires(!std::is_convertible_v<Body, Index>)
void parallel_for(Index first, Index last, const Body& body, Partitioner&& partitioner) {
  detail::run(
      first < last && last - first > 1, [&] { tbb::parallel_for(first, last, body, partitioner); },
      [&] {
        for (Index i = first; i < last; ++i) body(i);
      });
}

// Every `step`-th index from `first`.
template <class Index, class Body>
void parallel_for(Index first, Index last, Index step, const Body& body) {
  detail::run(
      first < last && last - first > step, [&] { tbb::parallel_for(first, last, step, body); },
      [&] {
        for (Index i = first; i < last; i += step) body(i);
      });
}

// On the calling thread the pieces follow each other, none larger than the
// grain: each is one the library could have handed the body.
template <class Value, class Body>
void in_pieces(const tbb::blocked_range<Value>& range, const Body& body) {
  const std::size_t grain = range.grainsize();
  for (Value from = range.begin(); from < range.end();) {
    const Value to = static_cast<std::size_t>(range.end() - from) > grain ? from + static_cast<Value>(grain) : range.end();
    body(tbb::blocked_range<Value>(from, to, grain));
    from = to;
  }
}

template <class Value, class Body>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body) {
  detail::run(
      range.is_divisible(), [&] { tbb::parallel_for(range, body); }, [&] { in_pieces(range, body); });
}

template <class Value, class Body, class Partitioner>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body, Partitioner&& partitioner) {
  detail::run(
      range.is_divisible(), [&] { tbb::parallel_for(range, body, partitioner); }, [&] { in_pieces(range, body); });
}

// The library's functional reduction; on the calling thread the pieces
// fold into one value in order, as one of its bodies folds the pieces it
// takes. Where it is called, `join` is associative and commutative.
template <class Value, class Item, class Body, class Join>
Value parallel_reduce(const tbb::blocked_range<Item>& range, const Value& identity, const Body& body,
                      const Join& join) {
  return detail::run(
      range.is_divisible(), [&] { return tbb::parallel_reduce(range, identity, body, join); },
      [&] {
        Value value = identity;
        in_pieces(range, [&](const tbb::blocked_range<Item>& piece) { value = body(piece, value); });
        return value;
      });
}

// A value per thread that takes part in a loop, read after it: on a thread
// whose loops stay on it, one value, made at its first `local()`.
template <class T>
class PerThread {
 public:
  PerThread() {
    if (!on_this_thread()) spread_.emplace();
  }
  T& local() { return spread_ ? spread_->local() : here_ ? *here_ : here_.emplace(); }
  template <class F>
  void each(F&& f) {
    if (spread_) {
      for (T& value : *spread_) f(value);
    } else if (here_) {
      f(*here_);
    }
  }

 private:
  std::optional<tbb::enumerable_thread_specific<T>> spread_;
  std::optional<T> here_;
};

// The library's isolation: while `f` waits for its loops, the thread takes
// only their tasks. A thread outside the library takes no task anyway (a
// hand runs each loop it is given isolated).
template <class F>
decltype(auto) isolate(F&& f) {
  if (!in_library()) return std::forward<F>(f)();
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

namespace detail {

// The body of the loop over functions, a type outside the loops' namespace:
// the library's own calls to its loops find no loop of ours beside them.
struct EachCall {
  const void* const* functions;
  void (*const* calls)(const void*);
  void operator()(std::size_t i) const { calls[i](functions[i]); }
};

}  // namespace detail

// Two or three functions the library queues from the caller's frame alone.
// More it groups in threes, each in a task of its own that it allocates after
// queueing the group before: a refusal there leaves that group running on a
// frame already left. So more run as a loop over them, whose refused
// allocations each leave the loop whole.
template <class... F>
void parallel_invoke(F&&... f) {
  detail::run(
      true,
      [&] {
        if constexpr (sizeof...(F) <= 3) {
          tbb::parallel_invoke(f...);
        } else {
          const void* const functions[] = {static_cast<const void*>(std::addressof(f))...};
          void (*const calls[])(const void*) = {
              [](const void* g) { (*static_cast<const std::remove_reference_t<F>*>(g))(); }...};
          tbb::parallel_for(std::size_t{0}, sizeof...(F), detail::EachCall{functions, calls});
        }
      },
      [&] { (f(), ...); });
}

// A sort shorter than this runs in order on a thread of the user's: it would
// cost less than the trip to a hand.
inline constexpr std::ptrdiff_t kHandedSortFrom = std::ptrdiff_t{1} << 15;

// Where it is called, elements that compare equal are alike, so either sort's
// order of them does.
template <class It>
void parallel_sort(It begin, It end) {
  detail::run(
      end - begin >= kHandedSortFrom, [&] { tbb::parallel_sort(begin, end); }, [&] { std::sort(begin, end); });
}

template <class It, class Less>
void parallel_sort(It begin, It end, const Less& less) {
  detail::run(
      end - begin >= kHandedSortFrom, [&] { tbb::parallel_sort(begin, end, less); },
      [&] { std::sort(begin, end, less); });
}

}  // namespace loops
}  // namespace rozodudo
