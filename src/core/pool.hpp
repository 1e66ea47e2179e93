#pragma once
// The worker pool's threads, started under our watch.
//
// The scheduler starts no thread of its own: its starts follow changes of
// demand from many threads, which can land out of order and start threads
// past any cap, some of them from other worker threads, where a thread that
// cannot be made ends the process. Our workers are threads of our own, each
// in one shared arena whose slots are all reserved for such threads, where
// they take the work callers spawn there. `open_pool` starts them one by one
// from the calling thread: only as many as the call's work can use, each only
// when the address space has room for it; under a cap on the address space,
// all together reserve no more than a quarter of the room left beside them.
// Until then every parallel loop runs on its calling thread. The threads that
// call run their calls themselves and hand each loop that would be split to a
// hand, a thread of ours too, which runs it in the arena beside the workers:
// no thread of the user's enters the worker library. A hand idle for a while
// ends, so that the hands a burst of callers made do not outlive it.
//
// A fork copies the pool's state but not its threads. A fork therefore waits
// until no thread has work on the pool under way (`begin_pool_work`), and
// takes every worker out of the arena to a wait of ours, where none holds a
// lock of the scheduler (a hand is out of it whenever no work is under way). A child forked with workers runs its parallel loops
// on its calling thread; one forked before any worker started opens its own
// pool.
#include <cstddef>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>

#include "core/loops.hpp"

namespace rozodudo {

// Closes the pool until `open_pool`, and makes forks wait for it; call before
// any parallel work.
void hold_pool_closed();

// A call over `n` elements can use n / kElementsPerThread threads, its own
// among them.
inline constexpr std::size_t kElementsPerThread = std::size_t{1} << 14;
// Below this, a call's work would start no worker and use none.
inline constexpr std::size_t kSharedFrom = 2 * kElementsPerThread;

// Starts the workers a call over `elements` can use that the pool still
// lacks. A worker that cannot be made, for any reason, is not an error: the
// pool's width becomes the workers there are (at least the calling thread)
// and the work runs on them.
void open_pool(std::size_t elements) noexcept;

// The threads the calling thread's parallel loops can run on.
int pool_concurrency() noexcept;
// The workers started, which take work beside the threads that call.
int pool_workers() noexcept;

// Whether the calling thread runs work in the pool's arena already: a
// worker's task, or a caller's work that a hand runs.
bool in_pool_arena() noexcept;

template <class Whole, class F>
decltype(auto) in_pool_whole_if(Whole&& whole, F&& f);

// Runs `f` where the pool's workers take the loops it splits. A thread the
// pool did not make never calls the worker library, whose set-up of a new
// thread's own records a refusal can leave half made: when the pool has
// workers, `f` runs on the calling thread, and each loop of it that the
// library would split goes to a hand, a thread of the pool's whose records
// were made at its start, while the calling thread waits for it
// (`loops::HandOver`); otherwise the loops stay on the calling thread. A
// handed loop runs on another thread than its caller: it must not need the
// interpreter lock, which its caller may hold. In a lost slot of the arena,
// the loops stay on the thread that runs them.
template <class F>
decltype(auto) in_pool(F&& f) {
  return in_pool_whole_if(std::false_type{}, std::forward<F>(f));
}

// As `in_pool`, for work that is one loop nesting the rest (the overview's
// steps, each a summary of its own) or a score of split loops one after
// another (a long sort): all of `f` goes to a hand, one trip, and the caller
// has nothing of its own to run beside it. `in_pool_whole_if` hands it so
// when `whole()`, asked first where `f` would run, says so.
template <class F>
decltype(auto) in_pool_whole(F&& f) {
  return in_pool_whole_if(std::true_type{}, std::forward<F>(f));
}

template <class Whole, class F>
decltype(auto) in_pool_whole_if(Whole&& whole, F&& f) {
  if (in_pool_arena()) return std::forward<F>(f)();
  if (pool_workers() > 0) {
    loops::HandOver handed;
    if constexpr (!std::is_same_v<std::decay_t<Whole>, std::false_type>) {
      if (whole()) {
        loops::detail::Handed<std::remove_reference_t<F>> job{f};
        if (run_on_hand(&decltype(job)::run, &job, nullptr, /*whole=*/true)) return job.take();
      }
    }
    return std::forward<F>(f)();
  }
  loops::StayOnThisThread here;
  return std::forward<F>(f)();
}

// As `in_pool`, for core work whose caller holds the interpreter lock (bulk
// changes, stored forms): while it waits it runs only tasks of its own work,
// never another caller's, which may be waiting for that lock. (A hand runs
// each loop it is given isolated anyway.)
template <class F>
decltype(auto) in_pool_isolated(F&& f) {
  return in_pool([&]() -> decltype(auto) { return loops::isolate(std::forward<F>(f)); });
}

// Marks the calling thread's work that may enter the pool, from before its
// first parallel loop to after its last; nests. A fork waits until no thread
// has such work under way, so the work never waits on what a forking thread
// holds: the thread pauses it while it waits for such a thing.
void begin_pool_work() noexcept;
void end_pool_work() noexcept;
// Steps out of the calling thread's pool work and returns its depth, which
// `resume_pool_work` takes back.
int pause_pool_work() noexcept;
void resume_pool_work(int depth) noexcept;

}  // namespace rozodudo
