// Clip: each value held between the lower and the upper argument for its
// element. Int or Float values with bounds of their own type take the typed
// kernel; bounds in the wrong order, NaN, Nulls and every other kind take the
// scalar rule, the clip value kernel.
#include <cmath>

#include "query/capabilities/values.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

constexpr std::string_view kLabel = "Clip";

// One cell; `ask` is set where the scalar rule answers.
template <class T>
T typed_clip(T v, T lo, T hi, std::uint8_t& ask) {
  // Comparisons with NaN are false, so the return below would let a NaN value or bound through as
  // if it were in range; testing for it here hands the element to the scalar rule instead.
  if constexpr (std::is_same_v<T, double>) ask = std::isnan(v) || std::isnan(lo) || std::isnan(hi) || lo > hi;
  else ask = lo > hi;
  // The result is computed even when `ask` is set and counts only when it is not. With bounds 0
  // and 10, 12 gives 10; with bounds 5 and 1, 3 gives 5, but `ask` is 1 and the caller replaces
  // that cell.
  return v < lo ? lo : v > hi ? hi : v;
}

// The bounds are only ever indexed, so any type with operator[] serves as Lower or Upper. Flags
// are gathered with OR rather than an early exit, so every cell of `out` and `ask` is written
// before the return tells whether one asked.
template <class T, class Lower, class Upper>
[[gnu::noinline]] bool clip_cells(const T* in, const Lower& lo, const Upper& hi, T* out, std::uint8_t* ask,
                                  std::uint32_t n) {
  std::uint8_t any = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t a = 0;
    out[i] = typed_clip<T>(in[i], lo[i], hi[i], a);
    ask[i] = a;
    any |= a;
  }
  return any != 0;
}

// Returns whether `out` now holds a typed column; `asked` is assigned only in that case. A Float
// bound on an Int column returns before start_typed, so no typed output is begun.
bool run_typed(const ValueColumn& in, const RightOperand& lo, const RightOperand& hi, ValueColumn& out,
               std::uint8_t* ask, std::uint32_t n, bool& asked) {
  bool ran = false;
  with_typed_column(in.type(), [&]<ColumnType T>() {
    if constexpr (T == ColumnType::Int || T == ColumnType::Float) {
      if (lo.type() != T || hi.type() != T) return;
      CellOf<T>* cells = out.start_typed<T>(n);
      // Each with_right_cells call resolves one bound, hence the nesting. The inner call offers
      // the input cells again, and they are ignored because `v` already holds them.
      with_right_cells<T, T>(in, lo, [&](const auto* v, const auto& l) {
        with_right_cells<T, T>(in, hi, [&](const auto*, const auto& h) { asked = clip_cells(v, l, h, cells, ask, n); });
      });
      ran = true;
    }
  });
  return ran;
}

// Tries the typed kernel on the whole batch first, then walks the elements one by one only if
// failures, Nulls, drops or asked cells need settling.
struct ClipKernel {
  ValueOperand lower;
  ValueOperand upper;

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    const GraphState& graph = *lower.graph;
    // A failed literal bound: every element takes it, after its own failure.
    const Part<DynValue>* literal = lower.constant && lower.constant->failed() ? lower.constant : upper.constant;
    if (literal && literal->failed()) {
      FailureCursor failed(in.failures);
      for (std::uint32_t i = 0; i < n; ++i) {
        const FailureRef* f = failed.at(i);
        out.failures.push_back({i, f ? *f : literal->failure()});
        out.values.push_placeholder();
      }
      out.index.swap(in.index);
      return;
    }
    const RightOperand lo = lower.operand(in, kLabel), hi = upper.operand(in, kLabel);
    std::uint8_t* ask = out.masks.data();  // scratch: a value lane has no masks
    bool asked = false;
    const bool typed = run_typed(in.values, lo, hi, out.values, ask, n, asked);
    auto clean = [](const RightOperand& r) {
      return !(r.column && r.column->validity()) && !(r.failures && !r.failures->empty()) && !r.dropped;
    };
    // Typed cells are final only when no cell asked and neither the input nor a bound carries a
    // failure, a Null or a drop.
    if (typed && !asked && in.failures.empty() && !in.values.validity() && clean(lo) && clean(hi)) {
      out.index.swap(in.index);
      return;
    }
    if (!typed) out.values.clear();
    const std::vector<PositionedFailure> none;
    // `none` stands in for a bound without a failure list. All three cursors are read at every
    // element, in rising order, before any branch on the outcome.
    FailureCursor failed(in.failures), lower_failed(lo.failures ? *lo.failures : none),
        upper_failed(hi.failures ? *hi.failures : none);
    const bool drops = lo.dropped || hi.dropped;
    std::uint16_t* selection = drops ? out.selection_buffer() : nullptr;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const FailureRef* failure = failed.at(i);
      // Precedence is the element's own failure, then a drop, then the lower bound's failure, then
      // the upper's.
      const bool drop = !failure && ((lo.dropped && (*lo.dropped)[i]) || (hi.dropped && (*hi.dropped)[i]));
      const FailureRef* lower_failure = lower_failed.at(i);
      const FailureRef* upper_failure = upper_failed.at(i);
      if (!failure && !drop) failure = lower_failure ? lower_failure : upper_failure;
      if (failure) {
        out.failures.push_back({i, *failure});
      } else if (!drop && (!typed || ask[i] || !in.values.valid(i) || !lo.valid(i) || !hi.valid(i))) {
        if (put_answer(value_clip(in.values.get(i), lo.get(i), hi.get(i), kLabel), in, out, i, typed, graph)) {
          if (selection) selection[kept++] = static_cast<std::uint16_t>(i);
          continue;
        }
      }
      if (!typed) out.values.push_placeholder();
      // Failed elements stay selected; only dropped ones leave. With n = 4 and element 2 dropped,
      // the selection is 0, 1, 3 and kept is 3.
      if (selection && !drop) selection[kept++] = static_cast<std::uint16_t>(i);
    }
    if (selection) out.select(kept);
    out.index.swap(in.index);
  }
};

template <bool Filtering>
EvalResult bind_clip(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  using L = LaneKind;
  return bind_binary<ClipKernel, L::IndexedValue, L::IndexedValue, L::BareValue, L::BareValue, Filtering>(
      std::move(input), ClipKernel{{&c.graph, o.value}, {&c.graph, o.second}});
}

}  // namespace

// The slot is picked by the Filtering flag: false first, true second. Any other id gets an empty
// pair.
std::array<ApplyFn, 2> clip_apply(OperationId id) {
  if (id != OperationId::Clip) return {};
  return {&bind_clip<false>, &bind_clip<true>};
}

}  // namespace rozodudo::query
