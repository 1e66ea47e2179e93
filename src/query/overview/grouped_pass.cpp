#include "query/overview/grouped_pass.hpp"

#include <algorithm>
#include <memory>

#include "core/fault.hpp"
#include "query/graph/walks.hpp"
#include "query/overview/folds.hpp"

namespace rozodudo::query {
namespace {

using overview_folds::DistinctCount;
using overview_folds::SummaryFold;

// Every distinct value once in order of first appearance, keyed as `unique`
// keys them: texts by their bytes, Nulls as one value, other values by value
// equivalence; the first failure is the answer.
class DistinctValues {
 public:
  const FailureRef* add(const LaneBatch& batch) {
    FailureCursor failures(batch.failures);
    for (std::uint32_t k = 0; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      if (const FailureRef* f = failures.at(p)) return f;
      const DynValue value = batch.values.get(p);
      if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::String) {
        if (texts_.contains(value.text_payload())) continue;
        texts_.insert(value.text_payload());
      } else if (!insert_key(others_, value)) {
        continue;
      }
      values_.push_back(value_ref_to_owned(value.as_scalar()));
    }
    return nullptr;
  }
  std::vector<Value> take() { return std::move(values_); }

 private:
  TextSet texts_;
  LaneKeySet others_;  // attribute values: a scalar other than a text borrows nothing
  std::vector<Value> values_;
};

// The fold of one slot: its figures' state, made by the slot's first batch,
// or the failure that answered them.
class SlotFold {
 public:
  explicit SlotFold(PassFigures figures) : figures_(figures) {}

  void add(const GraphState& graph, const LaneBatch& batch) {
    if (failure_) return;
    if (!made_) make();
    const FailureRef* failed = nullptr;
    switch (figures_) {
      case PassFigures::DistinctValues:
        failed = distinct_values_->add(batch);
        break;
      case PassFigures::MinimumMeanMaximum:
      case PassFigures::MinimumMaximum:
        summary_->add(graph, batch);
        break;
      case PassFigures::DistinctCount:
        failed = distinct_count_->add(batch);
        break;
    }
    if (failed != nullptr) failure_ = *failed;
  }

  GroupFigures finish() {
    if (failure_) return Err{failure_};
    if (!made_) make();
    switch (figures_) {
      case PassFigures::DistinctValues:
        return distinct_values_->take();
      case PassFigures::MinimumMeanMaximum:
      case PassFigures::MinimumMaximum: {
        // The first failed statistic in the order minimum, mean, maximum.
        std::vector<Value> out;
        for (Part<DynValue>& part : summary_->finish()) {
          if (part.failed()) return Err{part.failure()};
          out.push_back(value_ref_to_owned(part.value().as_scalar()));
        }
        return out;
      }
      case PassFigures::DistinctCount:
        return std::vector<Value>{Value(static_cast<std::int64_t>(distinct_count_->count()))};
    }
    fault("figures outside the four were asked of an overview pass");
  }

 private:
  void make() {
    made_ = true;
    switch (figures_) {
      case PassFigures::DistinctValues:
        distinct_values_ = std::make_unique<DistinctValues>();
        break;
      case PassFigures::MinimumMeanMaximum:
      case PassFigures::MinimumMaximum:
        summary_ = std::make_unique<SummaryFold<true>>(figures_ == PassFigures::MinimumMeanMaximum);
        break;
      case PassFigures::DistinctCount:
        distinct_count_ = std::make_unique<DistinctCount>();
        break;
    }
  }

  PassFigures figures_;
  bool made_ = false;
  FailureRef failure_;
  std::unique_ptr<DistinctValues> distinct_values_;
  std::unique_ptr<SummaryFold<true>> summary_;
  std::unique_ptr<DistinctCount> distinct_count_;
};

}  // namespace

GroupIdTable::GroupIdTable(std::span<const GroupMembers* const> groups) : groups_(groups.size()) {
  std::uint32_t end = 0;
  for (const GroupMembers* members : groups) for_each_member(*members, [&](std::uint32_t a) { end = std::max(end, a + 1); });
  // Counted per address first, then each address's ids written in group order.
  begins_.assign(static_cast<std::size_t>(end) + 1, 0);
  for (const GroupMembers* members : groups) for_each_member(*members, [&](std::uint32_t a) { ++begins_[a + 1]; });
  for (std::size_t a = 1; a < begins_.size(); ++a) begins_[a] += begins_[a - 1];
  ids_.resize(begins_.back());
  std::vector<std::uint32_t> next(begins_.begin(), begins_.end() - 1);
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    for_each_member(*groups[g], [&](std::uint32_t a) { ids_[next[a]++] = g; });
}

std::vector<GroupFigures> figures_by_group(const GraphState& graph, DynLane values, const GroupIdTable& table,
                                          std::span<const std::int32_t> slot_of, std::size_t slots,
                                          PassFigures figures) {
  ensure(values.kind() == LaneKind::IndexedValue, "an overview pass was given a lane without entity indices");
  std::vector<SlotFold> folds;
  folds.reserve(slots);
  for (std::size_t s = 0; s < slots; ++s) folds.emplace_back(figures);

  // Each slot's positions of the batch, then each slot's fold over them.
  std::vector<std::uint16_t> routed(slots * kBatch);
  std::vector<std::uint32_t> counts(slots, 0);
  std::vector<std::uint32_t> touched;
  touched.reserve(slots);
  with_multiple_arity(values.arity(), [&]<Arity A>() {
    auto stream = std::move(values).template unwrap<LaneKind::IndexedValue, A>();
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      if (batch.count() == 0) continue;
      ensure(batch.index.addressed(), "an overview pass was given a lane without entity addresses");
      const std::uint32_t* addresses = batch.index.addresses();
      for_visible(batch, 0, [&](std::uint32_t p) {
        for (std::uint32_t g : table.of(addresses[p])) {
          const std::int32_t s = slot_of[g];
          if (s < 0) continue;
          if (counts[s] == 0) touched.push_back(static_cast<std::uint32_t>(s));
          routed[s * kBatch + counts[s]++] = static_cast<std::uint16_t>(p);
        }
      });
      for (std::uint32_t s : touched) {
        std::copy_n(routed.data() + s * kBatch, counts[s], batch.selection_buffer());
        batch.select(counts[s]);
        folds[s].add(graph, batch);
        counts[s] = 0;
      }
      touched.clear();
    }
  });

  std::vector<GroupFigures> out;
  out.reserve(slots);
  for (SlotFold& fold : folds) out.push_back(fold.finish());
  return out;
}

}  // namespace rozodudo::query
