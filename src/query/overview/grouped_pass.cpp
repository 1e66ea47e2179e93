#include "query/overview/grouped_pass.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "core/hash_table.hpp"

#include "core/fault.hpp"
#include "query/graph/walks.hpp"
#include "query/overview/folds.hpp"

namespace rozodudo::query {
namespace {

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
      } else if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::Null) {
        if (null_) continue;
        null_ = true;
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
  bool null_ = false;
  std::vector<Value> values_;
};

// The fold of one slot (distinct values or the summary): its figures' state, made by the slot's first batch,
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
        fault("the distinct counts of an overview pass are folded for every slot at once");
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
        break;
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
        break;
    }
  }

  PassFigures figures_;
  bool made_ = false;
  FailureRef failure_;
  std::unique_ptr<DistinctValues> distinct_values_;
  std::unique_ptr<SummaryFold<true>> summary_;
};

// The distinct counts of every slot at once: each value is numbered once for
// the whole pass (texts by their bytes in one text set, Nulls as one value,
// other values by value equivalence), then each (slot, number) pair counts
// once. A slot's first failure is its answer.
class DistinctCounts {
 public:
  explicit DistinctCounts(std::size_t slots) : row_words_((slots + 63) / 64), counts_(slots, 0), failures_(slots) {}

  template <class SlotsOf>
  void add(const LaneBatch& batch, SlotsOf&& slots_of) {
    number(batch);
    FailureCursor failures(batch.failures);
    for_visible(batch, 0, [&](std::uint32_t p) {
      const FailureRef* f = failures.at(p);
      slots_of(p, [&](std::uint32_t s) {
        if (failures_[s]) return;
        if (f != nullptr) failures_[s] = *f;
        else count(s, numbers_[p]);
      });
    });
  }

  GroupFigures finish(std::size_t s) const {
    if (failures_[s]) return Err{failures_[s]};
    return std::vector<Value>{Value(static_cast<std::int64_t>(counts_[s]))};
  }

 private:
  static constexpr std::uint32_t kNull = 0xFFFFFFFF;
  static constexpr std::uint32_t kOther = 0x80000000;
  static constexpr std::size_t kRowWords = 4;

  // Texts count in rows of bits, a row per text number and a bit per slot,
  // while a row is a few words; the pairs of other values, and of texts over
  // more slots, in a set.
  void count(std::uint32_t s, std::uint32_t number) {
    if (number < kOther && row_words_ <= kRowWords) {
      const std::size_t at = std::size_t{number} * row_words_ + (s >> 6);
      if (at >= rows_.size()) rows_.resize(std::max(at + row_words_, 2 * rows_.size()), 0);
      const std::uint64_t bit = std::uint64_t{1} << (s & 63);
      if ((rows_[at] & bit) == 0) {
        rows_[at] |= bit;
        ++counts_[s];
      }
      return;
    }
    if (pairs_.insert(std::uint64_t{s} << 32 | number).second) ++counts_[s];
  }

  // The number of every visible valid value, by position.
  void number(const LaneBatch& batch) {
    const std::uint64_t* validity = batch.values.validity();
    if (batch.failures.empty() && batch.values.type() == ColumnType::String) {
      const std::string_view* cells = batch.values.cells<ColumnType::String>();
      std::array<std::string_view, kBatch> run;
      std::array<std::uint16_t, kBatch> at;
      std::uint32_t n = 0;
      for_visible(batch, 0, [&](std::uint32_t p) {
        if (validity != nullptr && !((validity[p >> 6] >> (p & 63)) & 1)) {
          numbers_[p] = kNull;
          return;
        }
        at[n] = static_cast<std::uint16_t>(p);
        run[n++] = cells[p];
      });
      std::array<std::uint32_t, kBatch> numbered;
      texts_.insert(std::span<const std::string_view>(run.data(), n), numbered.data());
      for (std::uint32_t k = 0; k < n; ++k) numbers_[at[k]] = numbered[k];
      return;
    }
    FailureCursor failures(batch.failures);
    for_visible(batch, 0, [&](std::uint32_t p) {
      if (failures.at(p)) return;
      const DynValue value = batch.values.get(p);
      if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::String) {
        std::uint32_t number = 0;
        const std::string_view text = value.text_payload();
        texts_.insert(std::span<const std::string_view>(&text, 1), &number);
        numbers_[p] = number;
      } else if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::Null) {
        numbers_[p] = kNull;
      } else {
        // Attribute values: a scalar other than a text borrows nothing.
        auto [found, fresh] = others_.try_emplace(value, kOther + static_cast<std::uint32_t>(others_.size()));
        numbers_[p] = found->second;
      }
    });
  }

  TextSet texts_;
  LaneKeyMap<std::uint32_t> others_;
  std::size_t row_words_;
  std::vector<std::uint64_t> rows_;
  HashSet<std::uint64_t> pairs_;
  std::array<std::uint32_t, kBatch> numbers_;
  std::vector<std::uint64_t> counts_;
  std::vector<FailureRef> failures_;
};

}  // namespace

GroupIdTable::GroupIdTable(std::span<const GroupMembers* const> groups) : groups_(groups.size()) {
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    for_each_member(*groups[g], [&](std::uint32_t a) {
      if (a >= first_.size()) first_.resize(std::max<std::size_t>(a + 1, 2 * first_.size()), kNone);
      std::uint32_t& id = first_[a];
      if (id == kNone) {
        id = g;
        return;
      }
      if (id != kSeveral) several_.emplace_back(a, std::exchange(id, kSeveral));
      several_.emplace_back(a, g);
    });
  // Stable: each address's ids stay in group order.
  std::stable_sort(several_.begin(), several_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
}

std::vector<GroupFigures> figures_by_group(const GraphState& graph, DynLane values, const GroupIdTable& table,
                                          std::span<const std::int32_t> slot_of, std::size_t slots,
                                          PassFigures figures) {
  ensure(values.kind() == LaneKind::IndexedValue, "an overview pass was given a lane without entity indices");
  // Each visible position's slots, in the order of its groups.
  auto slots_of = [&](const LaneBatch& batch) {
    const std::uint32_t* addresses = batch.index.addresses();
    return [&, addresses](std::uint32_t p, auto&& each) {
      table.each_of(addresses[p], [&](std::uint32_t g) {
        if (const std::int32_t s = slot_of[g]; s >= 0) each(static_cast<std::uint32_t>(s));
      });
    };
  };
  auto each_batch = [&](auto&& take) {
    with_multiple_arity(values.arity(), [&]<Arity A>() {
      auto stream = std::move(values).template unwrap<LaneKind::IndexedValue, A>();
      LaneBatch batch;
      while (stream->next_batch(batch, kBatch)) {
        if (batch.count() == 0) continue;
        ensure(batch.index.addressed(), "an overview pass was given a lane without entity addresses");
        take(batch);
      }
    });
  };

  std::vector<GroupFigures> out;
  out.reserve(slots);
  if (figures == PassFigures::DistinctCount) {
    DistinctCounts counts(slots);
    each_batch([&](LaneBatch& batch) { counts.add(batch, slots_of(batch)); });
    for (std::size_t s = 0; s < slots; ++s) out.push_back(counts.finish(s));
    return out;
  }

  // Each slot's positions of the batch, then each slot's fold over them.
  std::vector<SlotFold> folds;
  folds.reserve(slots);
  for (std::size_t s = 0; s < slots; ++s) folds.emplace_back(figures);
  std::vector<std::uint16_t> routed(slots * kBatch);
  std::vector<std::uint32_t> counts(slots, 0);
  std::vector<std::uint32_t> touched;
  touched.reserve(slots);
  each_batch([&](LaneBatch& batch) {
    for_visible(batch, 0, [&, of = slots_of(batch)](std::uint32_t p) {
      of(p, [&](std::uint32_t s) {
        if (counts[s] == 0) touched.push_back(s);
        routed[s * kBatch + counts[s]++] = static_cast<std::uint16_t>(p);
      });
    });
    for (std::uint32_t s : touched) {
      std::copy_n(routed.data() + s * kBatch, counts[s], batch.selection_buffer());
      batch.select(counts[s]);
      folds[s].add(graph, batch);
      counts[s] = 0;
    }
    touched.clear();
  });

  for (SlotFold& fold : folds) out.push_back(fold.finish());
  return out;
}

}  // namespace rozodudo::query
