#pragma once

#include <cstddef>
#include <utility>

#include <tbb/task_arena.h>

namespace rozodudo {

// Below this many rows a bulk change runs on the calling thread: the pool's
// hand-offs cost more than they save there, and a process that has started no
// worker thread can still fork.
inline constexpr std::size_t kPooledFrom = std::size_t{1} << 14;

// Runs `f`; its parallel loops stay on the calling thread when `rows` is small.
template <class F>
decltype(auto) serial_below(std::size_t rows, F&& f) {
  if (rows >= kPooledFrom) return std::forward<F>(f)();
  tbb::task_arena serial(1);
  return serial.execute(std::forward<F>(f));
}

}  // namespace rozodudo
