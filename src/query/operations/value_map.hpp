#pragma once
// The batch kernel of an operation of one value (numeric functions, casts):
// the rule's typed kernel for the whole batch, then its scalar rule where the
// typed kernel cannot answer (another column type, Nulls, positions it asked
// about). The input's failures stay in place; the operation's own follow.
#include "query/capabilities/kernels.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {

// Rule: `bool typed(const ValueColumn&, ValueColumn&, std::uint8_t* ask, n, bool& asked)`
// (false when the column type has no typed kernel) and
// `DynValueOrFailure scalar(DynValue) const`.
template <class Rule>
struct ValueMapKernel {
  const GraphState* graph;
  Rule rule;

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    std::uint8_t* ask = out.masks.data();  // scratch: a value lane has no masks
    bool asked = false;
    const bool typed = rule.typed(in.values, out.values, ask, n, asked);
    if (typed && !asked && in.failures.empty() && !in.values.validity()) {
      out.index.swap(in.index);
      return;
    }
    if (!typed) out.values.clear();
    FailureCursor failed(in.failures);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (const FailureRef* failure = failed.at(i)) out.failures.push_back({i, *failure});
      else if (typed && !ask[i] && in.values.valid(i)) continue;  // the typed kernel answered
      else if (put_answer(rule.scalar(in.values.get(i)), in, out, i, typed, *graph)) continue;
      if (!typed) out.values.push_placeholder();
    }
    out.index.swap(in.index);
  }
};

// The apply function of a value map on indexed and bare value lanes.
template <class Rule>
EvalResult bind_value_map(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  using L = LaneKind;
  return bind_binary<ValueMapKernel<Rule>, L::IndexedValue, L::IndexedValue, L::BareValue, L::BareValue, false>(
      std::move(input), ValueMapKernel<Rule>{&c.graph, Rule{}});
}

template <class Rule>
std::array<ApplyFn, 2> value_map_apply() {
  return {&bind_value_map<Rule>, &bind_value_map<Rule>};
}

}  // namespace rozodudo::query
