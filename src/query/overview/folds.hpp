#pragma once
// The folds of the overview's statistics over batches of values: the exact
// mean, the minimum, mean and maximum in one pass, and the distinct count. A
// fold reads a batch's visible positions, so a caller may hand it one batch
// several times, each time under a selection of its own.
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "core/quorvel/datatypes/arithmetic.hpp"
#include "query/capabilities/compare.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/dynamic/stream.hpp"
#include "query/error/causes.hpp"
#include "query/error/failure.hpp"
#include "query/operations/lanes/stage.hpp"
#include "query/overview/text_set.hpp"

namespace rozodudo::query::overview_folds {

// The running sum of the mean: integers exactly (128 bits hold the sum of
// 2^64 values of 64 bits), then a Float from the first Float on, and any other
// kind through the record's addition, whose refusal is the failure.
struct ExactMean {
  enum class Sum : std::uint8_t { None, Int, Float, Other };
  Sum form = Sum::None;
  __int128 ints = 0;
  double floats = 0.0;
  std::optional<Value> other;
  std::uint64_t count = 0;

  // The visible cells of a batch of one number type without Nulls.
  std::uint32_t typed(const LaneBatch& batch) {
    if (batch.values.validity() != nullptr) return 0;
    const ColumnType t = batch.values.type();
    if (t != ColumnType::Int && t != ColumnType::Float) return 0;
    if (!accepts(t)) return 0;
    if (t == ColumnType::Int) typed_valid<ColumnType::Int>(batch, batch.values.cells<ColumnType::Int>(), nullptr);
    else typed_valid<ColumnType::Float>(batch, batch.values.cells<ColumnType::Float>(), nullptr);
    return batch.count();
  }

  // Whether a batch of cells of `t` joins the sum as cells.
  bool accepts(ColumnType t) const {
    if (t == ColumnType::Int) return form == Sum::None || form == Sum::Int;
    return t == ColumnType::Float && form != Sum::Other;
  }

  // The visible valid cells of a batch that `accepts` admitted.
  template <ColumnType T>
  void typed_valid(const LaneBatch& batch, const CellOf<T>* cells, const std::uint64_t* validity) {
    std::uint64_t n = 0;
    auto each = [&](auto&& add) {
      for_visible(batch, 0, [&](std::uint32_t p) {
        if (validity != nullptr && !((validity[p >> 6] >> (p & 63)) & 1)) return;
        add(cells[p]);
        ++n;
      });
    };
    auto s = sum_start<T>();
    each([&](CellOf<T> c) { s += c; });
    sum_end<T>(s, n);
  }

  // The running sum that cells of `T` join in lane order, and its end once
  // `n` cells joined it: a caller may add them in a pass of its own.
  template <ColumnType T>
  auto sum_start() const {
    if constexpr (T == ColumnType::Int) return ints;
    // -0.0 is the sum of nothing that keeps a lone -0.0 as it is.
    else return form == Sum::None ? -0.0 : form == Sum::Int ? static_cast<double>(ints) : floats;
  }
  template <ColumnType T, class S>
  void sum_end(S s, std::uint64_t n) {
    if constexpr (T == ColumnType::Int) {
      ints = s;
      if (n != 0) form = Sum::Int;
    } else if (n != 0) {
      floats = s;
      form = Sum::Float;
    }
    count += n;
  }

  // One value on the dynamic path; the addition's refusal, if any.
  std::optional<QuorvelError> step(Value value) {
    ++count;
    switch (form) {
      case Sum::None:
        if (value.kind() == ValueKind::Int) {
          ints = value.as_int();
          form = Sum::Int;
        } else if (value.kind() == ValueKind::Float) {
          floats = value.as_float();
          form = Sum::Float;
        } else {
          other = std::move(value);
          form = Sum::Other;
        }
        return std::nullopt;
      case Sum::Int:
        if (value.kind() == ValueKind::Int) {
          ints += value.as_int();
          return std::nullopt;
        }
        if (value.kind() == ValueKind::Float) {
          floats = static_cast<double>(ints) + value.as_float();
          form = Sum::Float;
          return std::nullopt;
        }
        return add_other(Value(static_cast<std::int64_t>(ints)), std::move(value));
      case Sum::Float:
        if (value.kind() == ValueKind::Int || value.kind() == ValueKind::Float) {
          floats += value.kind() == ValueKind::Int ? static_cast<double>(value.as_int()) : value.as_float();
          return std::nullopt;
        }
        return add_other(Value(floats), std::move(value));
      case Sum::Other:
        return add_other(std::move(*other), std::move(value));
    }
    return std::nullopt;
  }

  std::optional<QuorvelError> add_other(Value sum, Value value) {
    auto r = value_add(std::move(sum), std::move(value));
    if (!r.ok()) return std::move(r).error();
    other = std::move(r).value();
    form = Sum::Other;
    return std::nullopt;
  }

  std::optional<Part<DynValue>> finish() {
    const double n = static_cast<double>(count);
    switch (form) {
      case Sum::None:
        return std::nullopt;
      case Sum::Int:
        return Part<DynValue>(DynValue::scalar_float(static_cast<double>(ints) / n));
      case Sum::Float:
        return Part<DynValue>(DynValue::scalar_float(floats / n));
      case Sum::Other: {
        auto r = mean_of(std::move(*other), count);
        if (!r.ok()) return Part<DynValue>::failed_with(r.error());
        return Part<DynValue>(value_scalar_from_scalar(DynValue::null_scalar(), std::move(r).value()));
      }
    }
    return std::nullopt;
  }
};

// The minimum and maximum (and the mean, when asked) of the non-null values
// in one pass: each statistic as if it ran alone over the same values, so the
// answer is the first failure in the order minimum, mean, maximum, else the
// values. Once the minimum fails nothing later can change the answer.
template <bool Indexed>
class SummaryFold {
 public:
  explicit SummaryFold(bool with_mean) : with_mean_(with_mean) {}

  bool settled() const { return min_.failure != nullptr; }

  void add(const GraphState& graph, const LaneBatch& batch) {
    if (batch.count() == 0 || settled()) return;
    if (batch.failures.empty() && typed(batch)) return;
    FailureCursor failures(batch.failures);
    for (std::uint32_t k = 0; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      if (const FailureRef* f = failures.at(p)) {
        // A failure of the lane ends every statistic still running.
        for (Extreme* e : {&min_, &max_})
          if (!e->failure) e->failure = *f;
        if (!mean_failure_) mean_failure_ = *f;
        return;
      }
      if (!batch.values.valid(p)) continue;
      DynValue value = batch.values.get(p);
      if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::Null) continue;
      DynIndex index;
      if constexpr (Indexed) index = batch.index.get(p);
      step(graph, value, index);
      if (settled()) return;
    }
  }

  std::vector<Part<DynValue>> finish() {
    std::vector<Part<DynValue>> out;
    out.reserve(with_mean_ ? 3 : 2);
    out.push_back(min_.outcome());
    if (with_mean_) {
      if (mean_failure_) {
        out.push_back(Part<DynValue>::failed_with(mean_failure_));
      } else {
        auto mean = mean_.finish();
        out.push_back(mean ? std::move(*mean) : Part<DynValue>(DynValue::null_scalar()));
      }
    }
    out.push_back(max_.outcome());
    return out;
  }

 private:
  struct Extreme {
    std::optional<DynValue> best;
    DynIndex best_index;
    FailureRef failure;

    Part<DynValue> outcome() const {
      if (failure) return Part<DynValue>::failed_with(failure);
      return Part<DynValue>(best ? *best : DynValue::null_scalar());
    }
  };

  template <bool Max>
  static void extreme_step(Extreme& e, const GraphState& graph, const DynValue& value, const DynIndex& index) {
    if (e.failure) return;
    if (!e.best) {
      e.best = value;
      e.best_index = index;
      return;
    }
    const PartialOrder order = value_ordering_compare(value, *e.best);
    if (order == PartialOrder::Incomparable) {
      constexpr std::string_view name = Max ? "Maximum" : "Minimum";
      if constexpr (Indexed)
        e.failure = new_failure_at<IncomparableValuesAtCause>(
            name, graph, index, dyn_value_to_owned(value), dyn_value_to_owned(*e.best),
            resolve_dyn_index_owned(index, graph), resolve_dyn_index_owned(e.best_index, graph));
      else
        e.failure = new_failure<IncomparableValuesCause>(name, dyn_value_to_owned(value), dyn_value_to_owned(*e.best));
      return;
    }
    if (order == (Max ? PartialOrder::Greater : PartialOrder::Less)) {
      e.best = value;
      e.best_index = index;
    }
  }

  void step(const GraphState& graph, const DynValue& value, const DynIndex& index) {
    extreme_step<false>(min_, graph, value, index);
    if (settled()) return;
    if (with_mean_ && !mean_failure_) {
      if (auto refused = mean_.step(value_scalar_get(value))) {
        FailureRef f = new_quorvel_error_failure("Mean", std::move(*refused));
        if constexpr (Indexed) f = failure_at_element(f, graph, index);
        mean_failure_ = std::move(f);
      }
    }
    extreme_step<true>(max_, graph, value, index);
  }

  // A batch of one typed column whose values compare with the bests as cells:
  // folded without values, Nulls skipped by the validity bits.
  bool typed(const LaneBatch& batch) {
    switch (batch.values.type()) {
      case ColumnType::Int:
        return typed_cells<ColumnType::Int, ValueKind::Int>(batch);
      case ColumnType::Float:
        return typed_cells<ColumnType::Float, ValueKind::Float>(batch);
      case ColumnType::DateTime:
        return !with_mean_ && typed_cells<ColumnType::DateTime, ValueKind::DateTime>(batch);
      case ColumnType::Duration:
        return !with_mean_ && typed_cells<ColumnType::Duration, ValueKind::Duration>(batch);
      case ColumnType::Null:
        return true;
      default:
        return false;
    }
  }

  // The order of values over cells of one kind, inline: NaN is kept out.
  template <class C>
  static bool cell_less(const C& a, const C& b) {
    if constexpr (std::is_same_v<C, DateTime>) {
      if (a.days != b.days) return a.days < b.days;
      if (a.seconds != b.seconds) return a.seconds < b.seconds;
      return a.nanoseconds < b.nanoseconds;
    } else if constexpr (std::is_same_v<C, Duration>) {
      if (a.seconds != b.seconds) return a.seconds < b.seconds;
      return a.nanoseconds < b.nanoseconds;
    } else {
      return a < b;
    }
  }

  template <ValueKind K, class C>
  static C cell_of(const DynValue& v) {
    if constexpr (K == ValueKind::Int) return v.int_payload();
    else if constexpr (K == ValueKind::Float) return v.as_scalar().as_float();
    else if constexpr (K == ValueKind::DateTime) return v.as_scalar().as_datetime();
    else return v.as_scalar().as_duration();
  }
  template <ValueKind K, class C>
  static DynValue value_of(C c) {
    if constexpr (K == ValueKind::Int) return DynValue::scalar_int(c);
    else if constexpr (K == ValueKind::Float) return DynValue::scalar_float(c);
    else if constexpr (K == ValueKind::DateTime) return DynValue::scalar_datetime(c);
    else return DynValue::scalar_duration(c);
  }

  template <ColumnType T, ValueKind K>
  bool typed_cells(const LaneBatch& batch) {
    using C = CellOf<T>;
    const C* cells = batch.values.template cells<T>();
    const std::uint64_t* validity = batch.values.validity();
    const std::uint32_t n = batch.count();
    auto valid = [&](std::uint32_t p) { return validity == nullptr || ((validity[p >> 6] >> (p & 63)) & 1); };
    // The bests so far must be of this kind (or absent); a failed maximum is left alone.
    for (const Extreme* e : {&min_, &max_})
      if (!e->failure && e->best && !(e->best->role() == ValueRole::Scalar && e->best->scalar_kind() == K)) return false;
    const bool in_place = validity == nullptr && !batch.selected() && n != 0;
    if constexpr (K == ValueKind::Float) {
      // NaN is incomparable with every number but NaN: the dynamic step
      // answers it. Cells in place are looked at in the pass below.
      if (!in_place)
        for (std::uint32_t k = 0; k < n; ++k)
          if (std::isnan(cells[batch.position(k)])) return false;
      if (min_.best && std::isnan(min_.best->as_scalar().as_float())) return false;
      if (max_.best && std::isnan(max_.best->as_scalar().as_float())) return false;
    }
    const bool summing = with_mean_ && !mean_failure_;
    if (summing && !mean_.accepts(T)) return false;

    std::int64_t lo_at = -1, hi_at = -1;
    C lo{}, hi{};
    bool have = min_.best.has_value();
    if (have) lo = cell_of<K, C>(*min_.best);
    const bool max_open = !max_.failure;
    bool have_hi = max_open && max_.best.has_value();
    if (have_hi) hi = cell_of<K, C>(*max_.best);
    bool summed = false;
    if (in_place) {
      // Every cell in place: the extremes first, their first positions after.
      C a = cells[0], b = cells[0];
      // One pass: a number's sum, its chain of additions in lane order, sets
      // its pace, and the extremes and the NaN check run beside it. Nothing
      // is kept until no NaN was seen.
      auto pass = [&]<bool Sum>(auto& s) {
        bool nan = false;
        for (std::uint32_t p = 0; p < n; ++p) {
          const C c = cells[p];
          a = cell_less(c, a) ? c : a;
          b = cell_less(b, c) ? c : b;
          if constexpr (T == ColumnType::Float) nan |= c != c;
          if constexpr (Sum) s += c;
        }
        return nan;
      };
      if constexpr (T == ColumnType::Int || T == ColumnType::Float) {
        if (summing) {
          auto s = mean_.template sum_start<T>();
          if (pass.template operator()<true>(s)) return false;
          mean_.template sum_end<T>(s, n);
          summed = true;
        }
      }
      int none = 0;
      if (!summed && pass.template operator()<false>(none)) return false;
      auto first_equal = [&](const C& x) {
        std::uint32_t p = 0;
        while (cell_less(cells[p], x) || cell_less(x, cells[p])) ++p;
        return static_cast<std::int64_t>(p);
      };
      if (!have || cell_less(a, lo)) {
        lo_at = first_equal(a);
        lo = cells[lo_at];
      }
      if (max_open && (!have_hi || cell_less(hi, b))) {
        hi_at = first_equal(b);
        hi = cells[hi_at];
      }
    } else {
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t p = batch.position(k);
        if (!valid(p)) continue;
        const C c = cells[p];
        if (!have || cell_less(c, lo)) {
          lo = c;
          lo_at = p;
          have = true;
        }
        if (max_open && (!have_hi || cell_less(hi, c))) {
          hi = c;
          hi_at = p;
          have_hi = true;
        }
      }
    }
    auto index_at = [&](std::int64_t p) {
      if constexpr (Indexed) return batch.index.get(static_cast<std::uint32_t>(p));
      else return DynIndex{};
    };
    if (lo_at >= 0) {
      min_.best = value_of<K>(lo);
      min_.best_index = index_at(lo_at);
    }
    if (hi_at >= 0) {
      max_.best = value_of<K>(hi);
      max_.best_index = index_at(hi_at);
    }
    if constexpr (T == ColumnType::Int || T == ColumnType::Float)
      if (summing && !summed) mean_.typed_valid<T>(batch, cells, validity);
    return true;
  }

  bool with_mean_;
  Extreme min_, max_;
  ExactMean mean_;
  FailureRef mean_failure_;
};

// The number of distinct values (Nulls count as one value, an Int and the
// Float equal to it as one); the first failure in lane order is the answer.
// Texts, the common case, live in a set of their own, hashed by their bytes;
// no text equals a value of another kind, so the two sets never overlap.
class DistinctCount {
 public:
  // The batch's failure, when it holds one.
  const FailureRef* add(const LaneBatch& batch) {
    if (batch.failures.empty() && batch.values.type() == ColumnType::String) {
      const std::string_view* cells = batch.values.cells<ColumnType::String>();
      const std::uint64_t* validity = batch.values.validity();
      std::array<std::string_view, kBatch> run;
      std::uint32_t n = 0;
      for_visible(batch, 0, [&](std::uint32_t p) {
        if (validity != nullptr && !((validity[p >> 6] >> (p & 63)) & 1)) null_ = true;
        else run[n++] = cells[p];
      });
      texts_.insert(std::span<const std::string_view>(run.data(), n));
      return nullptr;
    }
    FailureCursor failures(batch.failures);
    for (std::uint32_t k = 0; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      if (const FailureRef* f = failures.at(p)) return f;
      const DynValue value = batch.values.get(p);
      if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::String) texts_.insert(value.text_payload());
      else if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::Null) null_ = true;
      else others_.insert(value);  // attribute values: a scalar other than a text borrows nothing
    }
    return nullptr;
  }

  std::uint64_t count() const { return texts_.size() + others_.size() + (null_ ? 1 : 0); }

 private:
  TextSet texts_;
  LaneKeySet others_;
  bool null_ = false;
};

}  // namespace rozodudo::query::overview_folds
