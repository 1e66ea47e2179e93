#pragma once
// The core's parallel loops. On a thread marked to stay on itself (a bulk
// change that no worker shares, see `serial_below`, or work in a slot of the
// pool that cannot queue tasks) they run there in order and never call the
// worker library, whose set-up of an arena or a thread, once an allocation in
// it is refused, is left half made for the next call to trip on. Elsewhere
// they hand the work to the library, in forms whose refused allocations it
// survives.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include "core/thread_record.hpp"

namespace rozodudo::loops {

// Whether the calling thread's loops run on it, in order.
inline bool on_this_thread() noexcept {
  const ThreadRecord* record = find_thread_record();
  return record != nullptr && record->stay_here;
}

// Keeps the calling thread's loops on it while in scope; nests. Throws
// std::bad_alloc on a thread without its record that cannot make one.
class StayOnThisThread {
 public:
  StayOnThisThread() : record_(thread_record()), was_(std::exchange(record_.stay_here, true)) {}
  ~StayOnThisThread() { record_.stay_here = was_; }
  StayOnThisThread(const StayOnThisThread&) = delete;
  StayOnThisThread& operator=(const StayOnThisThread&) = delete;

 private:
  ThreadRecord& record_;
  bool was_;
};

template <class Index, class Body>
void parallel_for(Index first, Index last, const Body& body) {
  if (!on_this_thread()) return tbb::parallel_for(first, last, body);
  for (Index i = first; i < last; ++i) body(i);
}

// On the calling thread the pieces follow each other, none larger than the
// grain: each is one the library could have handed the body.
template <class Value, class Body>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body) {
  if (!on_this_thread()) return tbb::parallel_for(range, body);
  const std::size_t grain = range.grainsize();
  for (Value from = range.begin(); from < range.end();) {
    const Value to = static_cast<std::size_t>(range.end() - from) > grain ? from + static_cast<Value>(grain) : range.end();
    body(tbb::blocked_range<Value>(from, to, grain));
    from = to;
  }
}

// Two or three functions the library queues from the caller's frame alone.
// More it groups in threes, each in a task of its own that it allocates after
// queueing the group before: a refusal there leaves that group running on a
// frame already left. So more run as a loop over them, whose refused
// allocations each leave the loop whole.
template <class... F>
void parallel_invoke(F&&... f) {
  if (on_this_thread()) {
    (std::forward<F>(f)(), ...);
  } else if constexpr (sizeof...(F) <= 3) {
    tbb::parallel_invoke(f...);
  } else {
    const void* const functions[] = {static_cast<const void*>(std::addressof(f))...};
    void (*const calls[])(const void*) = {
        [](const void* g) { (*static_cast<const std::remove_reference_t<F>*>(g))(); }...};
    tbb::parallel_for(std::size_t{0}, sizeof...(F), [&](std::size_t i) { calls[i](functions[i]); });
  }
}

// Where it is called, elements that compare equal are alike, so either sort's
// order of them does.
template <class It>
void parallel_sort(It begin, It end) {
  if (!on_this_thread()) return tbb::parallel_sort(begin, end);
  std::sort(begin, end);
}

}  // namespace rozodudo::loops
