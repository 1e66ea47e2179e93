#pragma once
// A lane kept for later (the evaluation cache keeps outputs this way): every
// element of the lane in flat batches whose texts the stored lane owns, and its
// reopening as a live lane of the same kind and arity. A reopened multiple lane
// copies a stored batch only when it is pulled; entity references are bound to
// the state of the evaluation that reopens it. A lane whose elements are led by
// entity addresses in ascending order reopens by pieces too: the elements of
// one run of leaves.
#include <cstdint>
#include <memory>
#include <vector>

#include "query/dynamic/stream.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {

struct ChunkSpan;

class StoredLane {
 public:
  // Drains the lane (a multiple lane to its end).
  static StoredLane store(DynLane lane);

  LaneKind kind() const { return kind_; }
  Arity arity() const { return arity_; }
  std::uint64_t size() const { return count_; }
  const std::vector<LaneBatch>& batches() const { return batches_; }

  // A live lane over the stored elements (of a multiple lane, those led by an
  // address of `span` when given); the stored lane must outlive it.
  DynLane reopen(const GraphState& graph, const ChunkSpan* span = nullptr) const;

  // A place between elements: the batch and the offset in it.
  struct Place {
    std::size_t batch = 0;
    std::uint32_t offset = 0;
  };

 private:
  LaneKind kind_ = LaneKind::IndexedUnit;
  Arity arity_ = Arity::Unordered;
  std::uint64_t count_ = 0;
  std::vector<LaneBatch> batches_;  // flat (no selection), at least one element each
  std::vector<std::unique_ptr<char[]>> texts_;

  // The first element led by an address at or after `address`.
  Place first_led_from(std::uint32_t address) const;
};

// Copies `count` elements of `from` starting at `first` into `out`, entity
// references bound to `graph`.
void copy_stored_batch(const LaneBatch& from, std::uint32_t first, std::uint32_t count, LaneBatch& out,
                       const GraphState& graph);

}  // namespace rozodudo::query
