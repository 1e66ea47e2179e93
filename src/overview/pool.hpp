#pragma once
// A batch of overview work on the worker pool: every item once, the results in
// item order. The first error recorded wins; after it no item starts, and the
// results made so far are dropped. The calling thread waits for the batch.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/result.hpp"

namespace rozodudo::overview {

template <class Out, class Error, class Items, class Fn>
Result<std::vector<Out>, Error> run_batch(const Items& items, Fn&& fn) {
  std::vector<std::optional<Out>> results(items.size());
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::optional<Error> error;
  tbb::parallel_for(
      std::size_t{0}, items.size(),
      [&](std::size_t i) {
        if (stop.load(std::memory_order_acquire)) return;
        auto result = fn(items[i]);
        if (result.ok()) {
          results[i].emplace(std::move(result).value());
          return;
        }
        std::lock_guard lock(error_lock);
        if (!error) error.emplace(std::move(result).error());
        stop.store(true, std::memory_order_release);
      },
      tbb::simple_partitioner());
  if (error) return Err{std::move(*error)};
  std::vector<Out> out;
  out.reserve(results.size());
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

}  // namespace rozodudo::overview
