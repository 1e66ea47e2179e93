#pragma once
// One attribute's figures for every group of a side in one pass: the values of
// every entity of the side stream by in address order, each batch with the
// group ids of its elements beside it, and each group's fold takes the batch
// under a selection of its members. A group's members are in address order in
// its own lane too, so each fold sees what the group's own query would see.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <span>
#include <vector>

#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/state/group_directory.hpp"
#include "core/result.hpp"
#include "query/dynamic/stream.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::query {

// The groups of each entity address, as ids 0 .. groups - 1 in the order
// given: one id by address, and the few addresses in several groups apart.
class GroupIdTable {
 public:
  explicit GroupIdTable(std::span<const GroupMembers* const> groups);
  // Calls `fn(id)` for each group of the address, in id order.
  template <class Fn>
  void each_of(std::uint32_t address, Fn&& fn) const {
    if (address >= first_.size()) return;
    const std::uint32_t id = first_[address];
    if (id < kSeveral) return fn(id);
    if (id == kNone) return;
    auto at = std::lower_bound(several_.begin(), several_.end(), std::pair<std::uint32_t, std::uint32_t>{address, 0});
    for (; at != several_.end() && at->first == address; ++at) fn(at->second);
  }
  std::size_t group_count() const { return groups_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint32_t kSeveral = 0xFFFFFFFE;
  std::size_t groups_;
  std::vector<std::uint32_t> first_;                              // the id, kNone, or kSeveral
  std::vector<std::pair<std::uint32_t, std::uint32_t>> several_;  // (address, id), ascending
};

// The figures the overview takes from one attribute's values.
enum class PassFigures : std::uint8_t {
  DistinctValues,      // every distinct value once, in order of first appearance (as `unique`)
  MinimumMeanMaximum,  // as the overview's one-pass summary
  MinimumMaximum,
  DistinctCount,       // one Int (as the overview's distinct count)
};

using GroupFigures = Result<std::vector<Value>, FailureRef>;

// For each slot, what its figures' own query gives over the values of the
// members of the groups mapped to it (`slot_of[group]`, negative: none).
// `values` is an indexed lane of entity values in ascending address order.
std::vector<GroupFigures> figures_by_group(const GraphState& graph, DynLane values, const GroupIdTable& table,
                                          std::span<const std::int32_t> slot_of, std::size_t slots,
                                          PassFigures figures);

}  // namespace rozodudo::query
