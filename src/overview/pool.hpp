#pragma once
// Batches of overview work on the worker pool; the calling thread waits for
// each. `run_batch`: every item once, the results in item order. The first
// error recorded wins; after it no item starts, and the results made so far
// are dropped.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/loops.hpp"
#include "core/result.hpp"

namespace rozodudo::overview {

template <class Out, class Error, class Items, class Fn>
Result<std::vector<Out>, Error> run_batch(const Items& items, Fn&& fn) {
  std::vector<std::optional<Out>> results(items.size());
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::optional<Error> error;
  loops::parallel_for(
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

// Every step `i` of `0 .. count` once on the worker pool, `step(i)` giving
// its error, if any. The error of the lowest step wins, as if the steps ran
// one after the other: once a step fails, no later step starts, while
// earlier ones still run.
template <class Error, class Step>
std::optional<Error> run_steps(std::size_t count, Step&& step) {
  std::vector<std::optional<Error>> errors(count);
  std::atomic<std::size_t> first_failed{count};
  loops::parallel_for(
      std::size_t{0}, count,
      [&](std::size_t i) {
        if (i > first_failed.load(std::memory_order_acquire)) return;
        errors[i] = step(i);
        if (!errors[i]) return;
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
        }
      },
      tbb::simple_partitioner());
  const std::size_t failed = first_failed.load(std::memory_order_acquire);
  if (failed == count) return std::nullopt;
  return std::move(errors[failed]);
}

}  // namespace rozodudo::overview
