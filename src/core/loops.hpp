#pragma once
// The core's parallel loops. On a thread marked to stay on itself (a small
// bulk change, see `serial_below`) they run there in order and never call the
// worker library, whose set-up of an arena or a thread, once an allocation in
// it is refused, is left half made for the next call to trip on. Elsewhere
// they hand the work to the library.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

namespace rozodudo::loops {

inline thread_local bool stay_here = false;

// Whether the calling thread's loops run on it, in order.
inline bool on_this_thread() noexcept { return stay_here; }

// Keeps the calling thread's loops on it while in scope; nests.
class StayOnThisThread {
 public:
  StayOnThisThread() noexcept : was_(std::exchange(stay_here, true)) {}
  ~StayOnThisThread() { stay_here = was_; }
  StayOnThisThread(const StayOnThisThread&) = delete;
  StayOnThisThread& operator=(const StayOnThisThread&) = delete;

 private:
  bool was_;
};

template <class Index, class Body>
void parallel_for(Index first, Index last, const Body& body) {
  if (!stay_here) return tbb::parallel_for(first, last, body);
  for (Index i = first; i < last; ++i) body(i);
}

// On the calling thread the pieces follow each other, none larger than the
// grain: each is one the library could have handed the body.
template <class Value, class Body>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body) {
  if (!stay_here) return tbb::parallel_for(range, body);
  const std::size_t grain = range.grainsize();
  for (Value from = range.begin(); from < range.end();) {
    const Value to = static_cast<std::size_t>(range.end() - from) > grain ? from + static_cast<Value>(grain) : range.end();
    body(tbb::blocked_range<Value>(from, to, grain));
    from = to;
  }
}

template <class... F>
void parallel_invoke(F&&... f) {
  if (!stay_here) return tbb::parallel_invoke(std::forward<F>(f)...);
  (std::forward<F>(f)(), ...);
}

// Where it is called, elements that compare equal are alike, so either sort's
// order of them does.
template <class It>
void parallel_sort(It begin, It end) {
  if (!stay_here) return tbb::parallel_sort(begin, end);
  std::sort(begin, end);
}

// Tasks started by `run`, all done at `wait`; on the calling thread each runs
// at once.
class TaskGroup {
 public:
  TaskGroup() {
    if (!stay_here) tasks_.emplace();
  }
  template <class F>
  void run(F&& f) {
    if (tasks_) tasks_->run(std::forward<F>(f));
    else std::forward<F>(f)();
  }
  void wait() {
    if (tasks_) tasks_->wait();
  }

 private:
  std::optional<tbb::task_group> tasks_;
};

}  // namespace rozodudo::loops
