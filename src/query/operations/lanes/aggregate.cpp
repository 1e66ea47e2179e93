// The one-value aggregations: count, sum, product, maximum, minimum, mean,
// variance, standard deviation, all, any and random. Each folds its input
// batch by batch and answers one element; the first failure in lane order
// (carried by the lane or raised by the fold) is the answer. A value fold has
// a typed kernel over Int and Float columns (extremes also over DateTime and
// Duration, sums and means over Duration) and the dynamic-value step, which
// answers everything else and is the reference the typed kernel matches.
#include <atomic>
#include <cstdint>
#include <climits>
#include <cmath>
#include <optional>

#include "core/quorvel/datatypes/arithmetic.hpp"
#include "core/thread_record.hpp"
#include "query/capabilities/compare.hpp"
#include "query/capabilities/kernels.hpp"
#include "query/capabilities/values.hpp"
#include "query/element/ordered_cells.hpp"
#include "query/error/causes.hpp"
#include "query/operations/lanes/fold_merge.hpp"
#include "query/operations/lanes/spread.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query {

namespace {

struct Generator : ThreadPart {
  std::mt19937_64 engine = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
};

}  // namespace

std::mt19937_64& thread_generator() { return thread_part<Generator>(thread_record().generator).engine; }

// Where the processor fuses the multiply-add itself it is an instruction, not
// a call (the same exactly rounded result).
#if defined(__x86_64__) && defined(__GNUC__)
#define ROZODUDO_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define ROZODUDO_FMA_CLONES
#endif
ROZODUDO_FMA_CLONES void spread_steps(const double* xs, std::size_t count, SpreadState& state) {
  SpreadState s = state;
  for (std::size_t i = 0; i < count; ++i) s.step(xs[i]);
  state = s;
}

ValueOrFailure mean_of(Value sum, std::uint64_t count) {
  // The record's division reads a 32-bit divisor of durations: a lane of 2^31
  // or more durations divides its total here, by the whole count.
  if (sum.kind() == ValueKind::Duration && count > static_cast<std::uint64_t>(INT32_MAX)) {
    const Duration d = sum.as_duration();
    const __int128 nanos = static_cast<__int128>(d.seconds) * 1'000'000'000 + d.nanoseconds;
    const __int128 quotient = nanos / static_cast<__int128>(count);
    __int128 seconds = quotient / 1'000'000'000;
    __int128 rest = quotient % 1'000'000'000;
    if (rest < 0) {
      rest += 1'000'000'000;
      seconds -= 1;
    }
    return Value(Duration{static_cast<std::int64_t>(seconds), static_cast<std::int32_t>(rest)});
  }
  auto r = value_div(std::move(sum), Value(static_cast<std::int64_t>(count)));
  if (!r.ok()) return Err{new_quorvel_error_failure("Mean", std::move(r).error())};
  return std::move(r).value();
}

namespace {

using L = LaneKind;
using Id = OperationId;

bool is_scalar_of(const DynValue& v, ValueKind kind) {
  return v.role() == ValueRole::Scalar && v.scalar_kind() == kind;
}

// Drives a value fold over the batches. `typed(batch)` answers the visible
// elements it can (a batch without failures) and says how many; `step` answers
// one element on the dynamic path and returns its failure, if any.
template <bool Indexed, class E, class Fold>
std::optional<Part<DynValue>> run_value_fold(const GraphState& graph, LaneStream<E>& input, Fold& fold) {
  LaneBatch batch;
  while (input.next_batch(batch, kBatch)) {
    std::uint32_t k = batch.failures.empty() ? fold.typed(batch) : 0;
    FailureCursor failures(batch.failures);
    for (; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      if (const FailureRef* f = failures.at(p)) return Part<DynValue>::failed_with(*f);
      DynIndex index;
      if constexpr (Indexed) index = batch.index.get(p);
      if (FailureRef f = fold.step(graph, batch.values.get(p), Indexed ? &index : nullptr))
        return Part<DynValue>::failed_with(std::move(f));
    }
  }
  return fold.finish();
}

// The typed cells of a batch's value column, when it is one type and no
// visible element is Null (a Null a filter left out is never read).
template <ColumnType T>
const CellOf<T>* plain_cells(const LaneBatch& batch) {
  if (batch.values.type() != T || !visible_valid(batch)) return nullptr;
  return batch.values.template cells<T>();
}

// The wrapping sum of n integers, in four independent lanes of additions.
// On x86-64 the loader picks a 256-bit version where the processor has one;
// the build itself targets every x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
#define ROZODUDO_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ROZODUDO_WIDE_CLONES
#endif
ROZODUDO_WIDE_CLONES std::int64_t wrapping_sum(const std::int64_t* cells, std::uint32_t n) {
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 += static_cast<std::uint64_t>(cells[i]);
    a1 += static_cast<std::uint64_t>(cells[i + 1]);
    a2 += static_cast<std::uint64_t>(cells[i + 2]);
    a3 += static_cast<std::uint64_t>(cells[i + 3]);
  }
  for (; i < n; ++i) a0 += static_cast<std::uint64_t>(cells[i]);
  return static_cast<std::int64_t>((a0 + a1) + (a2 + a3));
}

// Sum and product: the first value as it is, then accumulator (op) value.
template <BinaryOp Op>
struct ArithmeticFold {
  static constexpr std::string_view name = Op == BinaryOp::Add ? "Sum" : "Product";
  std::optional<DynValue> acc;
  DurationRun run;  // the running sums of durations, for a merge

  static std::int64_t combine(std::int64_t a, std::int64_t b) { return Op == BinaryOp::Add ? int_add(a, b) : int_mul(a, b); }
  static double combine(double a, double b) { return Op == BinaryOp::Add ? a + b : a * b; }

  template <ColumnType T, ValueKind K, class C>
  std::uint32_t fold_cells(const LaneBatch& batch, const C* cells) {
    std::uint32_t from = 0;
    C s;
    if (!acc) {
      s = cells[batch.position(0)];
      from = 1;
    } else if (is_scalar_of(*acc, K)) {
      if constexpr (K == ValueKind::Int) s = acc->int_payload();
      else s = acc->as_scalar().as_float();
    } else {
      return 0;
    }
    if constexpr (K == ValueKind::Int && Op == BinaryOp::Add) {
      if (!batch.selected()) s = int_add(s, wrapping_sum(cells + from, batch.count() - from));
      else for_visible(batch, from, [&](std::uint32_t p) { s = combine(s, cells[p]); });
    } else {
      for_visible(batch, from, [&](std::uint32_t p) { s = combine(s, cells[p]); });
    }
    if constexpr (K == ValueKind::Int) acc = DynValue::scalar_int(s);
    else acc = DynValue::scalar_float(s);
    return batch.count();
  }

  // Durations add exactly up to the element whose sum leaves the range; the
  // dynamic step answers that one, and fails it as the one pass does.
  std::uint32_t fold_durations(const LaneBatch& batch, const Duration* cells) {
    std::uint32_t k = 0;
    Duration s;
    if (!acc) {
      s = cells[batch.position(0)];
      k = 1;
    } else if (is_scalar_of(*acc, ValueKind::Duration)) {
      s = acc->duration_payload();
    } else {
      return 0;
    }
    k = add_durations(s, cells, batch.selected() ? batch.selection() : nullptr, k, batch.count(), run);
    acc = DynValue::scalar_duration(s);
    return k;
  }

  std::uint32_t typed(const LaneBatch& batch) {
    if (const auto* cells = plain_cells<ColumnType::Int>(batch)) {
      settle();
      return fold_cells<ColumnType::Int, ValueKind::Int>(batch, cells);
    }
    if (const auto* cells = plain_cells<ColumnType::Float>(batch)) {
      settle();
      return fold_cells<ColumnType::Float, ValueKind::Float>(batch, cells);
    }
    if constexpr (Op == BinaryOp::Add) {
      if (const auto* cells = plain_cells<ColumnType::Duration>(batch)) {
        settle();
        return fold_durations(batch, cells);
      }
    }
    return 0;
  }

  FailureRef step(const GraphState& graph, DynValue value, const DynIndex* index) {
    if constexpr (Op == BinaryOp::Add) {
      if (concatenating_ && text_of(value, role_)) {
        append(*text_of(value, role_));
        return nullptr;
      }
      settle();
      if (acc && text_of(*acc, acc->role()) && text_of(value, acc->role())) {
        // A sum of texts grows one buffer: the running text is not copied at each element.
        role_ = acc->role();
        text_ = *text_of(*acc, role_);
        acc.reset();
        concatenating_ = true;
        append(*text_of(value, role_));
        return nullptr;
      }
    }
    if (!acc) {
      acc = std::move(value);
      return nullptr;
    }
    auto r = binary_value_kernel(Op, std::move(*acc), std::move(value), name);
    if (!r.ok()) return index ? failure_at_element(r.error(), graph, *index) : r.error();
    acc = std::move(r).value();
    return nullptr;
  }

  std::optional<Part<DynValue>> finish() {
    settle();
    if (!acc) return std::nullopt;
    return Part<DynValue>(std::move(*acc));
  }

  // Integers wrap, so their sums and products merge in any grouping; a sum of
  // durations merges where no running sum can have left the range; a Float
  // accumulator depends on the order of additions and does not merge.
  bool mergeable() {
    settle();
    return !acc || is_scalar_of(*acc, ValueKind::Int) || (Op == BinaryOp::Add && is_scalar_of(*acc, ValueKind::Duration));
  }
  bool merge(ArithmeticFold&& later) {
    settle();
    later.settle();
    if (!later.acc) return true;
    if (!acc) {
      acc = std::move(later.acc);
      return true;
    }
    if constexpr (Op == BinaryOp::Add) {
      if (is_scalar_of(*acc, ValueKind::Duration) && is_scalar_of(*later.acc, ValueKind::Duration)) {
        Duration total;
        if (!durations_follow(acc->duration_payload(), later.run, later.acc->duration_payload(), total)) return false;
        acc = DynValue::scalar_duration(total);
        return true;
      }
    }
    if (!is_scalar_of(*acc, ValueKind::Int) || !is_scalar_of(*later.acc, ValueKind::Int)) return false;
    acc = DynValue::scalar_int(combine(acc->int_payload(), later.acc->int_payload()));
    return true;
  }

 private:
  // The text of a text scalar or a text attribute name in `role`.
  static std::optional<std::string_view> text_of(const DynValue& v, ValueRole role) {
    if (v.role() != role) return std::nullopt;
    if (role == ValueRole::Scalar && v.scalar_kind() == ValueKind::String) return v.text_payload();
    if (role == ValueRole::Attribute && !v.as_attribute().is_int()) return v.as_attribute().text();
    return std::nullopt;
  }
  void append(std::string_view text) {
    text_.append(text);
    (void)DynValue::scalar_text(text_);  // a lane text's limit, met where a step would meet it
  }
  // The concatenated text back as the accumulator.
  void settle() {
    if (!concatenating_) return;
    concatenating_ = false;
    acc = role_ == ValueRole::Scalar ? dyn_scalar(Value(std::move(text_))) : dyn_attribute(Identifier(std::move(text_)));
    text_ = {};
  }

  bool concatenating_ = false;
  ValueRole role_ = ValueRole::Scalar;
  std::string text_;
};

// Maximum and minimum: a later value replaces the extreme only when strictly
// beyond it, so the first of equal extremes wins.
template <bool Max>
struct ExtremeFold {
  static constexpr std::string_view name = Max ? "Maximum" : "Minimum";
  std::optional<DynValue> best;
  DynIndex best_index;

  static bool beyond(PartialOrder o) { return Max ? o == PartialOrder::Greater : o == PartialOrder::Less; }

  template <ColumnType T>
  std::uint32_t fold_cells(const LaneBatch& batch, const CellOf<T>* cells) {
    using C = CellOf<T>;
    constexpr ValueKind K = static_cast<ValueKind>(T);
    C b;
    std::int64_t at = -1;  // the position of a new extreme in this batch
    std::uint32_t from = 0;
    if (!best) {
      b = cells[batch.position(0)];
      at = batch.position(0);
      from = 1;
    } else if (is_scalar_of(*best, K)) {
      b = cell_of_scalar<T>(*best);
    } else {
      return 0;
    }
    // NaN is incomparable with every number but NaN: the dynamic step answers it.
    std::uint32_t k = from;
    const std::uint32_t n = batch.count();
    if constexpr (K == ValueKind::Float)
      if (std::isnan(b)) k = n + 1;
    auto key = order_key(b);
    if constexpr (T == ColumnType::DateTime || T == ColumnType::Duration) {
      // Most cells are behind the extreme by their leading field alone: the
      // whole key is compared only where it ties or passes.
      auto lead = order_lead(b);
      for (; k < n; ++k) {
        const std::uint32_t p = batch.position(k);
        const C& cell = cells[p];
        if (Max ? order_lead(cell) < lead : order_lead(cell) > lead) continue;
        const auto c = order_key(cell);
        if (Max ? c > key : c < key) {
          key = c;
          lead = order_lead(cell);
          at = p;
        }
      }
    } else {
      for (; k < n; ++k) {
        const std::uint32_t p = batch.position(k);
        const auto c = order_key(cells[p]);
        if constexpr (K == ValueKind::Float)
          if (std::isnan(c)) break;
        if (Max ? c > key : c < key) {
          key = c;
          at = p;
        }
      }
    }
    if (at >= 0) {
      best = dyn_of_cell<T>(cells[at]);
      best_index = batch.index.size() ? batch.index.get(static_cast<std::uint32_t>(at)) : DynIndex{};
    }
    return k > n ? from : k;
  }

  std::uint32_t typed(const LaneBatch& batch) {
    std::uint32_t done = 0;
    with_ordered_column(batch.values.type(), [&]<ColumnType T>() {
      if (const auto* cells = plain_cells<T>(batch)) done = fold_cells<T>(batch, cells);
    });
    return done;
  }

  FailureRef step(const GraphState& graph, DynValue value, const DynIndex* index) {
    if (!best) {
      best = std::move(value);
      if (index) best_index = *index;
      return nullptr;
    }
    const PartialOrder order = value_ordering_compare(value, *best);
    if (order == PartialOrder::Incomparable) {
      if (!index) return new_failure<IncomparableValuesCause>(name, dyn_value_to_owned(value), dyn_value_to_owned(*best));
      return new_failure_at<IncomparableValuesAtCause>(name, graph, *index, dyn_value_to_owned(value),
                                                       dyn_value_to_owned(*best), resolve_dyn_index_owned(*index, graph),
                                                       resolve_dyn_index_owned(best_index, graph));
    }
    if (beyond(order)) {
      best = std::move(value);
      if (index) best_index = *index;
    }
    return nullptr;
  }

  std::optional<Part<DynValue>> finish() {
    if (!best) return std::nullopt;
    return Part<DynValue>(std::move(*best));
  }

  // A later piece's extreme replaces only when strictly beyond, as in one pass;
  // pieces of one ordered type only (the typed path leaves NaN to the dynamic step).
  bool mergeable() const { return true; }
  bool merge(ExtremeFold&& later) {
    if (!later.best) return true;
    if (!best) {
      *this = std::move(later);
      return true;
    }
    if (best->role() != ValueRole::Scalar || !is_scalar_of(*later.best, best->scalar_kind())) return false;
    bool replace = false;
    const bool ordered = with_ordered_column(static_cast<ColumnType>(best->scalar_kind()), [&]<ColumnType T>() {
      const CellOf<T> a = cell_of_scalar<T>(*best), b = cell_of_scalar<T>(*later.best);
      replace = Max ? a < b : b < a;
    });
    if (!ordered) return false;
    if (replace) *this = std::move(later);
    return true;
  }
};

// Mean: the running sum as a scalar, the count, and the first value, whose role
// the quotient takes.
struct MeanFold {
  std::optional<Value> sum;
  std::optional<DynValue> first;
  std::uint64_t count = 0;
  DurationRun run;  // the running sums of durations, for a merge

  template <ValueKind K, class C>
  std::uint32_t fold_cells(const LaneBatch& batch, const C* cells) {
    C s;
    std::uint32_t from = 0;
    if (!first) {
      s = cells[batch.position(0)];
      first = batch.values.get(batch.position(0));
      from = 1;
    } else if (sum->kind() == K) {
      if constexpr (K == ValueKind::Int) s = sum->as_int();
      else s = sum->as_float();
    } else {
      return 0;
    }
    if constexpr (K == ValueKind::Int) {
      if (!batch.selected()) s = int_add(s, wrapping_sum(cells + from, batch.count() - from));
      else for_visible(batch, from, [&](std::uint32_t p) { s = int_add(s, cells[p]); });
    } else {
      for_visible(batch, from, [&](std::uint32_t p) { s += cells[p]; });
    }
    sum = Value(s);
    count += batch.count();
    return batch.count();
  }

  // Durations add exactly up to the element whose sum leaves the range; the
  // dynamic step answers that one, and fails it as the one pass does.
  std::uint32_t fold_durations(const LaneBatch& batch, const Duration* cells) {
    std::uint32_t k = 0;
    Duration s;
    if (!first) {
      s = cells[batch.position(0)];
      first = batch.values.get(batch.position(0));
      k = 1;
    } else if (sum->kind() == ValueKind::Duration) {
      s = sum->as_duration();
    } else {
      return 0;
    }
    k = add_durations(s, cells, batch.selected() ? batch.selection() : nullptr, k, batch.count(), run);
    sum = Value(s);
    count += k;
    return k;
  }

  std::uint32_t typed(const LaneBatch& batch) {
    if (const auto* cells = plain_cells<ColumnType::Int>(batch)) return fold_cells<ValueKind::Int>(batch, cells);
    if (const auto* cells = plain_cells<ColumnType::Float>(batch)) return fold_cells<ValueKind::Float>(batch, cells);
    if (const auto* cells = plain_cells<ColumnType::Duration>(batch)) return fold_durations(batch, cells);
    return 0;
  }

  FailureRef step(const GraphState& graph, DynValue value, const DynIndex* index) {
    Value scalar = value_scalar_get(value);
    if (!first) first = std::move(value);
    ++count;
    if (!sum) {
      sum = std::move(scalar);
      return nullptr;
    }
    auto r = value_add(std::move(*sum), std::move(scalar));
    if (!r.ok()) {
      FailureRef f = new_quorvel_error_failure("Mean", std::move(r).error());
      return index ? failure_at_element(f, graph, *index) : f;
    }
    sum = std::move(r).value();
    return nullptr;
  }

  std::optional<Part<DynValue>> finish() {
    if (!first) return std::nullopt;
    auto r = mean_of(std::move(*sum), count);
    if (!r.ok()) return Part<DynValue>::failed_with(r.error());
    return Part<DynValue>(value_scalar_from_scalar(*first, std::move(r).value()));
  }

  // Integer sums wrap and merge exactly, durations where no running sum can
  // have left the range; the first value is the earliest piece's.
  bool mergeable() const { return !sum || sum->kind() == ValueKind::Int || sum->kind() == ValueKind::Duration; }
  bool merge(MeanFold&& later) {
    if (!later.first) return true;
    if (!first) {
      *this = std::move(later);
      return true;
    }
    if (sum->kind() == ValueKind::Duration && later.sum->kind() == ValueKind::Duration) {
      Duration total;
      if (!durations_follow(sum->as_duration(), later.run, later.sum->as_duration(), total)) return false;
      sum = Value(total);
    } else if (sum->kind() == ValueKind::Int && later.sum->kind() == ValueKind::Int) {
      sum = Value(int_add(sum->as_int(), later.sum->as_int()));
    } else {
      return false;
    }
    count += later.count;
    return true;
  }
};

template <bool Deviation>
std::optional<Part<DynValue>> spread_answer(const SpreadState& state) {
  if (state.n < 2) return std::nullopt;
  const double variance = state.variance();
  return Part<DynValue>(DynValue::scalar_float(Deviation ? std::sqrt(variance) : variance));
}

// Variance and standard deviation in one pass (spread.hpp).
template <bool Deviation>
struct SpreadFold {
  SpreadState spread;

  void add(double x) { spread.step(x); }

  // A typed batch's visible cells as doubles, then stepped kBatch at a time.
  template <class C>
  void add_cells(const LaneBatch& batch, const C* cells) {
    double xs[kBatch];
    std::size_t k = 0;
    for_visible(batch, 0, [&](std::uint32_t p) {
      xs[k++] = static_cast<double>(cells[p]);
      if (k == kBatch) [[unlikely]] {
        spread_steps(xs, k, spread);
        k = 0;
      }
    });
    spread_steps(xs, k, spread);
  }

  std::uint32_t typed(const LaneBatch& batch) {
    if (const auto* cells = plain_cells<ColumnType::Int>(batch)) {
      add_cells(batch, cells);
      return batch.count();
    }
    if (const auto* cells = plain_cells<ColumnType::Float>(batch)) {
      add_cells(batch, cells);
      return batch.count();
    }
    return 0;
  }

  FailureRef step(const GraphState& graph, DynValue value, const DynIndex* index) {
    Value scalar = value_scalar_get(value);
    if (scalar.kind() == ValueKind::Int) {
      add(static_cast<double>(scalar.as_int()));
    } else if (scalar.kind() == ValueKind::Float) {
      add(scalar.as_float());
    } else if constexpr (Deviation) {
      if (!index) return new_failure<InvalidStandardDeviationValueCause>("StandardDeviation", std::move(scalar));
      return new_failure_at<InvalidStandardDeviationValueCause>("StandardDeviation", graph, *index, std::move(scalar));
    } else {
      return index ? new_invalid_variance_failure(std::move(scalar), graph, *index)
                   : new_invalid_variance_failure(std::move(scalar));
    }
    return nullptr;
  }

  std::optional<Part<DynValue>> finish() { return spread_answer<Deviation>(spread); }
};

template <class Fold, LaneKind InK>
EvalResult apply_value_fold(const EvalContext& context, const OperationPayload&, DynLane input,
                            const EvaluatedOperands&) {
  return one_element_stage<InK, L::BareValue, Arity::Single>(
      context, std::move(input), [](const GraphState& graph, LaneStream<ElementOf<InK>>& stream) {
        Fold fold;
        return run_value_fold<LaneTraits<InK>::indexed>(graph, stream, fold);
      });
}

template <LaneKind InK>
EvalResult apply_count(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  // A single or definite lane is counted in place: absent 0, a failure itself, else 1.
  if (!is_multiple(input.arity())) {
    std::optional<ElementOf<InK>> element;
    if (input.arity() == Arity::Single) element = std::move(input).template unwrap<InK, Arity::Single>();
    else element = std::move(input).template unwrap<InK, Arity::Definite>();
    Part<DynValue> out(DynValue::scalar_int(element ? 1 : 0));
    if (element) {
      const Part<ValueOf<InK>>* part;
      if constexpr (LaneTraits<InK>::indexed) part = &element->part;
      else part = &*element;
      if (part->failed()) out = Part<DynValue>::failed_with(part->failure());
    }
    return DynLane::make<L::BareValue, Arity::Definite>(std::move(out));
  }
  return one_element_stage<InK, L::BareValue, Arity::Definite>(
      context, std::move(input), [](const GraphState&, LaneStream<ElementOf<InK>>& stream) {
        std::uint64_t n = 0;
        LaneBatch batch;
        while (stream.next_batch(batch, kBatch)) {
          if (const FailureRef* f = first_failure(batch)) return Part<DynValue>::failed_with(*f);
          n += batch.count();
        }
        return Part<DynValue>(DynValue::scalar_int(static_cast<std::int64_t>(n)));
      });
}

// All and any stop at the deciding mask; a failure before it is the answer.
// None while the stream ran out undecided.
template <bool All, class Stream>
std::optional<Part<Mask>> truth_decided(Stream& stream) {
  const std::uint8_t deciding = All ? 0 : 1;
  LaneBatch batch;
  while (stream.next_batch(batch, kBatch)) {
    FailureCursor failures(batch.failures);
    const bool plain = batch.failures.empty();
    for (std::uint32_t k = 0; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      if (!plain)
        if (const FailureRef* f = failures.at(p)) return Part<Mask>::failed_with(*f);
      if (batch.masks[p] == deciding) return Part<Mask>(!All);
    }
  }
  return std::nullopt;
}

template <bool All, LaneKind InK>
EvalResult apply_truth(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return one_element_stage<InK, L::BareMask, Arity::Definite>(
      context, std::move(input), [](const GraphState&, LaneStream<ElementOf<InK>>& stream) {
        return truth_decided<All>(stream).value_or(Part<Mask>(All));
      });
}

// One element, every element equally likely: a position drawn below an exact
// length, else a reservoir of one over the lane.
template <LaneKind InK>
EvalResult apply_random(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return one_element_stage<InK, InK, Arity::Single>(
      context, std::move(input),
      [](const GraphState&, LaneStream<ElementOf<InK>>& stream) -> std::optional<ElementOf<InK>> {
        using E = ElementOf<InK>;
        auto& generator = thread_generator();
        const SizeHint hint = stream.size_hint();
        LaneBatch batch;
        if (hint.upper && *hint.upper == hint.lower) {
          if (hint.lower == 0) return std::nullopt;
          std::uint64_t target = std::uniform_int_distribution<std::uint64_t>(0, hint.lower - 1)(generator);
          while (stream.next_batch(batch, kBatch)) {
            if (target < batch.count()) {
              FailureCursor failures(batch.failures);
              return batch.template take<E>(static_cast<std::uint32_t>(target), failures);
            }
            target -= batch.count();
          }
          return std::nullopt;
        }
        std::optional<E> chosen;
        std::uint64_t seen = 0;
        while (stream.next_batch(batch, kBatch)) {
          for (std::uint32_t k = 0; k < batch.count(); ++k) {
            ++seen;
            if (std::uniform_int_distribution<std::uint64_t>(0, seen - 1)(generator) == 0) {
              FailureCursor at(batch.failures);
              chosen = batch.template take<E>(k, at);
            }
          }
        }
        return chosen;
      });
}


// Folds of a lane in pieces. A piece answers early (its first failure, or the
// deciding mask of all/any) or leaves a state; a value fold's piece that took
// the dynamic step anywhere before its answer does not merge (one pass would
// have carried another accumulator into that step).
template <class Answer, class State>
struct FoldPiece {
  std::optional<Answer> early;
  State state{};
  bool exact = true;
  bool complete = false;  // folded to its end or to its answer
};

// The visible index of a batch's first failed element; count() when none failed.
inline std::uint32_t first_failure_at(const LaneBatch& batch) {
  FailureCursor failures(batch.failures);
  for (std::uint32_t k = 0; k < batch.count(); ++k)
    if (failures.at(batch.position(k))) return k;
  return batch.count();
}

template <LaneKind InK, class F>
void with_piece_stream(DynLane lane, F&& f) {
  with_multiple_arity(lane.arity(), [&]<Arity A>() {
    auto stream = std::move(lane).template unwrap<InK, A>();
    f(*stream);
  });
}

template <class Fold, LaneKind InK>
class ValuePieceFold final : public PieceFold {
 public:
  explicit ValuePieceFold(std::size_t pieces) : pieces_(pieces) {}

  void fold_piece(std::size_t at, const GraphState&, DynLane lane) override {
    FoldPiece<Part<DynValue>, Fold>& piece = pieces_[at];
    with_piece_stream<InK>(std::move(lane), [&](auto& stream) {
      LaneBatch batch;
      // A piece that cannot merge stops the pieces after it: unless an earlier
      // piece answers, the whole lane is folded at once. Earlier pieces go on,
      // as one of them may still answer, so the outcome never depends on which
      // piece ran first.
      auto give_up = [&] {
        piece.exact = false;
        std::size_t seen = abandoned_at_.load(std::memory_order_relaxed);
        while (at < seen && !abandoned_at_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
        }
      };
      auto stopped = [&] { return abandoned_at_.load(std::memory_order_relaxed) < at; };
      while (!stopped() && stream.next_batch(batch, kBatch)) {
        if (batch.failures.empty()) {
          if (piece.state.typed(batch) == batch.count() && piece.state.mergeable()) continue;
          give_up();
          return;
        }
        // The elements before the first failure are folded as a batch of their own.
        const std::uint32_t failed = first_failure_at(batch);
        if (failed == batch.count()) {
          give_up();
          return;
        }
        FailureRef failure = *FailureCursor(batch.failures).at(batch.position(failed));
        if (failed != 0) {
          batch.failures.clear();
          if (!batch.selected()) {
            std::uint16_t* selection = batch.selection_buffer();
            for (std::uint32_t k = 0; k < failed; ++k) selection[k] = static_cast<std::uint16_t>(k);
          }
          batch.select(failed);
          if (piece.state.typed(batch) != failed || !piece.state.mergeable()) {
            give_up();
            return;
          }
        }
        piece.early = Part<DynValue>::failed_with(std::move(failure));
        piece.complete = true;
        return;
      }
      piece.complete = !stopped();
    });
  }

  bool fold_piece_cells(std::size_t at, const CellWalk& walk, bool alone) override {
    Fold state;
    const bool whole = walk([&](LaneBatch& batch) {
      return batch.count() == 0 || (state.typed(batch) == batch.count() && (alone || state.mergeable()));
    });
    if (!whole) return false;
    FoldPiece<Part<DynValue>, Fold>& piece = pieces_[at];
    piece.state = std::move(state);
    piece.complete = true;
    return true;
  }

  std::optional<DynLane> finish() override {
    Fold merged;
    for (auto& piece : pieces_) {
      if (!piece.exact || !piece.complete) return std::nullopt;
      if (!merged.merge(std::move(piece.state))) return std::nullopt;
      if (piece.early) return DynLane::make<L::BareValue, Arity::Single>(std::move(piece.early));
    }
    return DynLane::make<L::BareValue, Arity::Single>(merged.finish());
  }

 private:
  std::vector<FoldPiece<Part<DynValue>, Fold>> pieces_;
  // The first piece that gave up; pieces past it need not finish.
  std::atomic<std::size_t> abandoned_at_{SIZE_MAX};
};

template <LaneKind InK>
class CountPieceFold final : public PieceFold {
 public:
  explicit CountPieceFold(std::size_t pieces) : pieces_(pieces) {}

  void fold_piece(std::size_t at, const GraphState&, DynLane lane) override {
    auto& piece = pieces_[at];
    with_piece_stream<InK>(std::move(lane), [&](auto& stream) {
      LaneBatch batch;
      while (stream.next_batch(batch, kBatch)) {
        if (const FailureRef* f = first_failure(batch)) {
          piece.early = Part<DynValue>::failed_with(*f);
          return;
        }
        piece.state += batch.count();
      }
    });
  }

  bool fold_piece_cells(std::size_t at, const CellWalk& walk, bool) override {
    std::uint64_t n = 0;
    if (!walk([&](LaneBatch& batch) {
          n += batch.count();
          return true;
        }))
      return false;
    pieces_[at].state = n;
    return true;
  }

  std::optional<DynLane> finish() override {
    std::uint64_t n = 0;
    for (auto& piece : pieces_) {
      if (piece.early) return DynLane::make<L::BareValue, Arity::Definite>(std::move(*piece.early));
      n += piece.state;
    }
    return DynLane::make<L::BareValue, Arity::Definite>(Part<DynValue>(DynValue::scalar_int(static_cast<std::int64_t>(n))));
  }

 private:
  std::vector<FoldPiece<Part<DynValue>, std::uint64_t>> pieces_;
};

template <bool All, LaneKind InK>
class TruthPieceFold final : public PieceFold {
 public:
  explicit TruthPieceFold(std::size_t pieces) : pieces_(pieces) {}

  void fold_piece(std::size_t at, const GraphState&, DynLane lane) override {
    auto& piece = pieces_[at];
    with_piece_stream<InK>(std::move(lane), [&](auto& stream) { piece.early = truth_decided<All>(stream); });
  }

  std::optional<DynLane> finish() override {
    for (auto& piece : pieces_)
      if (piece.early) return DynLane::make<L::BareMask, Arity::Definite>(std::move(*piece.early));
    return DynLane::make<L::BareMask, Arity::Definite>(Part<Mask>(All));
  }

 private:
  std::vector<FoldPiece<Part<Mask>, char>> pieces_;
};

// Variance and standard deviation in pieces: each piece's values kept as
// doubles (Int and Float cells, no visible Null, no failure), then added in
// lane order, piece after piece, as one pass adds them; any other batch hands
// the lane to the one pass.
struct SpreadPiece {
  std::vector<double> values;
  bool complete = false;
};

bool take_spread_cells(SpreadPiece& piece, const LaneBatch& batch) {
  const std::uint32_t n = batch.count();
  if (n == 0) return true;
  if (!batch.failures.empty()) return false;
  auto take = [&](const auto* cells) {
    // Room for a morsel's worth at once.
    if (piece.values.capacity() == 0) piece.values.reserve(std::size_t{1} << 15);
    const std::size_t at = piece.values.size();
    piece.values.resize(at + n);
    double* out = piece.values.data() + at;
    if (!batch.selected()) {
      for (std::uint32_t k = 0; k < n; ++k) out[k] = static_cast<double>(cells[k]);
    } else {
      const std::uint16_t* selection = batch.selection();
      for (std::uint32_t k = 0; k < n; ++k) out[k] = static_cast<double>(cells[selection[k]]);
    }
    return true;
  };
  if (const auto* cells = plain_cells<ColumnType::Int>(batch)) return take(cells);
  if (const auto* cells = plain_cells<ColumnType::Float>(batch)) return take(cells);
  return false;
}

template <bool Deviation>
class SpreadPieceFold final : public CellPieces<SpreadPiece, &take_spread_cells> {
 public:
  using CellPieces<SpreadPiece, &take_spread_cells>::CellPieces;

  std::optional<DynLane> finish() override {
    for (const SpreadPiece& piece : pieces_)
      if (!piece.complete) return std::nullopt;
    // The pieces were read side by side; their values are stepped here in
    // lane order, piece after piece, as the one pass steps them.
    SpreadState spread;
    for (const SpreadPiece& piece : pieces_) spread_steps(piece.values.data(), piece.values.size(), spread);
    return DynLane::make<L::BareValue, Arity::Single>(spread_answer<Deviation>(spread));
  }
};

template <LaneKind InK>
std::unique_ptr<PieceFold> value_piece_fold(OperationId id, std::size_t pieces) {
  switch (id) {
    case Id::Sum:
      return std::make_unique<ValuePieceFold<ArithmeticFold<BinaryOp::Add>, InK>>(pieces);
    case Id::Product:
      return std::make_unique<ValuePieceFold<ArithmeticFold<BinaryOp::Multiply>, InK>>(pieces);
    case Id::Maximum:
      return std::make_unique<ValuePieceFold<ExtremeFold<true>, InK>>(pieces);
    case Id::Minimum:
      return std::make_unique<ValuePieceFold<ExtremeFold<false>, InK>>(pieces);
    case Id::Mean:
      return std::make_unique<ValuePieceFold<MeanFold, InK>>(pieces);
    case Id::Variance:
      return std::make_unique<SpreadPieceFold<false>>(pieces);
    case Id::StandardDeviation:
      return std::make_unique<SpreadPieceFold<true>>(pieces);
    default:
      return nullptr;
  }
}

template <class Fold>
void value_lanes(OperationRow& r) {
  r.lanes[static_cast<int>(L::IndexedValue)] = stage_lane(L::BareValue, &apply_value_fold<Fold, L::IndexedValue>);
  r.lanes[static_cast<int>(L::BareValue)] = stage_lane(L::BareValue, &apply_value_fold<Fold, L::BareValue>);
}

template <bool All>
void truth_lanes(OperationRow& r) {
  r.lanes[static_cast<int>(L::IndexedMask)] = stage_lane(L::BareMask, &apply_truth<All, L::IndexedMask>);
  r.lanes[static_cast<int>(L::BareMask)] = stage_lane(L::BareMask, &apply_truth<All, L::BareMask>);
}

// Every lane kind: count gives bare values, random the lane's own kind.
template <bool Count>
void every_lane(OperationRow& r) {
  for (L k : {L::IndexedValue, L::IndexedMask, L::IndexedUnit, L::BareValue, L::BareMask}) {
    ApplyFn f = with_lane_kind(k, []<LaneKind K>() -> ApplyFn {
      if constexpr (Count) return &apply_count<K>;
      else return &apply_random<K>;
    });
    r.lanes[static_cast<int>(k)] = stage_lane(Count ? L::BareValue : k, f);
  }
}

constexpr auto kMultiple = InputArity::Multiple;
constexpr auto kSingle = Arity::Single;

const LaneSpec kAggregations[] = {
    {Id::Count, "Count", kNoFlags, InputArity::Any, Arity::Definite, &every_lane<true>},
    {Id::Sum, "Sum", kLaneFlags, kMultiple, kSingle, &value_lanes<ArithmeticFold<BinaryOp::Add>>},
    {Id::Product, "Product", kLaneFlags, kMultiple, kSingle, &value_lanes<ArithmeticFold<BinaryOp::Multiply>>},
    {Id::Maximum, "Maximum", kLaneFlags, kMultiple, kSingle, &value_lanes<ExtremeFold<true>>},
    {Id::Minimum, "Minimum", kLaneFlags, kMultiple, kSingle, &value_lanes<ExtremeFold<false>>},
    {Id::Mean, "Mean", kLaneFlags, kMultiple, kSingle, &value_lanes<MeanFold>},
    {Id::Variance, "Variance", kLaneFlags, kMultiple, kSingle, &value_lanes<SpreadFold<false>>},
    {Id::StandardDeviation, "StandardDeviation", kLaneFlags, kMultiple, kSingle, &value_lanes<SpreadFold<true>>},
    {Id::All, "All", kNoFlags, kMultiple, Arity::Definite, &truth_lanes<true>},
    {Id::Any, "Any", kNoFlags, kMultiple, Arity::Definite, &truth_lanes<false>},
    {Id::Random, "Random", {0, 0, 1, 1}, kMultiple, kSingle, &every_lane<false>},
    {Id::Median, "Median", kLaneFlags, kMultiple, kSingle, &median_lanes},
    {Id::Mode, "Mode", kLaneFlags, kMultiple, std::nullopt, &mode_lanes},
    {Id::UniqueCount, "UniqueCount", kNoFlags, kMultiple, Arity::Definite, &unique_count_lanes},
    {Id::IsDuplicated, "IsDuplicated", kLaneFlags, kMultiple, std::nullopt, &is_duplicated_lanes},
    {Id::DropDuplicates, "DropDuplicates", kLaneFlags, InputArity::Ordered, Arity::Ordered, &drop_duplicates_lanes},
    {Id::Unique, "Unique", kLaneFlags, kMultiple, std::nullopt, &unique_lanes},
};

}  // namespace

OperationRow aggregation_row(OperationId id) { return lane_row_of(kAggregations, id); }

std::unique_ptr<PieceFold> new_piece_fold(OperationId id, LaneKind input, std::size_t pieces) {
  if (id == Id::Count)
    return with_lane_kind(input, [&]<LaneKind K>() -> std::unique_ptr<PieceFold> {
      return std::make_unique<CountPieceFold<K>>(pieces);
    });
  if (id == Id::All || id == Id::Any) {
    if (input != L::IndexedMask && input != L::BareMask) return nullptr;
    return with_lane_kind(input, [&]<LaneKind K>() -> std::unique_ptr<PieceFold> {
      if constexpr (K == L::IndexedMask || K == L::BareMask) {
        if (id == Id::All) return std::make_unique<TruthPieceFold<true, K>>(pieces);
        return std::make_unique<TruthPieceFold<false, K>>(pieces);
      } else {
        return nullptr;
      }
    });
  }
  if (id == Id::Median) return new_median_piece_fold(input, pieces);
  if (id == Id::UniqueCount) return new_unique_count_piece_fold(input, pieces);
  if (input == L::IndexedValue) return value_piece_fold<L::IndexedValue>(id, pieces);
  if (input == L::BareValue) return value_piece_fold<L::BareValue>(id, pieces);
  return nullptr;
}

}  // namespace rozodudo::query
