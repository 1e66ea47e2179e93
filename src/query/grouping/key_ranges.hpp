#pragma once
// Work over many members whose keys (group ids, entity addresses) are met in
// no order, spread on the pool by ranges of keys: every task reads all members
// and takes those whose key lies in its own range, so each key is met by one
// task, in member order, and the state kept by key stays in that task's cache.
#include <algorithm>
#include <cstdint>

#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "core/loops.hpp"
#include "core/pool.hpp"

namespace rozodudo::query {

// The ranges `keys` keys split into: one a core, each of at least `least` keys.
inline std::uint32_t key_range_count(std::uint32_t keys, std::uint32_t least) {
  const auto cores = static_cast<std::uint32_t>(std::max(1, pool_concurrency()));
  return std::max<std::uint32_t>(1, std::min(cores, keys / least));
}

// Runs `body(from, span)` once a range, keys [from, from + span), `ranges` of
// them side by side on the pool: a key k is the range's when k - from < span.
template <class Body>
void for_each_key_range(std::uint32_t keys, std::uint32_t ranges, Body body) {
  loops::parallel_pieces(ranges, [&](std::uint32_t r) {
    const auto from = static_cast<std::uint32_t>(std::uint64_t{keys} * r / ranges);
    body(from, static_cast<std::uint32_t>(std::uint64_t{keys} * (r + 1) / ranges) - from);
  });
}

}  // namespace rozodudo::query
