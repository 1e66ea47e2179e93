#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>

#include "core/loops.hpp"
#include "core/pool.hpp"

namespace rozodudo {

// Below this many rows a bulk change runs on the calling thread: the pool's
// hand-offs cost more than they save there, and a process that has started no
// worker thread can still fork.
inline constexpr std::size_t kPooledFrom = std::size_t{1} << 14;

// Runs `f`; its parallel loops run on the pool, opened first, when `rows` are
// many and a worker is there to share them, and otherwise in order on the
// calling thread, with no call into the worker library. The pool's workers
// take work only in its arena, so `f` runs there (a caller already in it
// stays).
template <class F>
decltype(auto) serial_below(std::size_t rows, F&& f) {
  if (rows >= kPooledFrom) {
    open_pool(rows);
    if (pool_workers() > 0) return in_pool_isolated(std::forward<F>(f));
  }
  loops::StayOnThisThread here;
  return std::forward<F>(f)();
}

// Runs `body(begin, end)` over [0, n): in slices of 2^14 on the pool from
// `pooled_from` elements, else once on the calling thread. A slice is leaf
// work, which a caller takes beside its hand.
template <class Body>
void for_slices(std::size_t n, std::size_t pooled_from, Body&& body) {
  if (n < pooled_from) return body(std::size_t{0}, n);
  constexpr std::size_t kSlice = std::size_t{1} << 14;
  loops::parallel_pieces((n + kSlice - 1) / kSlice,
                         [&](std::size_t k) { body(k * kSlice, std::min(n, (k + 1) * kSlice)); });
}

}  // namespace rozodudo
