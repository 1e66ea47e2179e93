// Discarding part of an element: the index (values and masks become bare) or
// the value (indices alone, as units). Columns move, nothing is copied.
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

struct DiscardIndexKernel {
  // Swap comes before the clear: cleared first, `out` would get the input's index back with the
  // swap.
  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    out.index.clear();
  }
};

struct DiscardValueKernel {
  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    out.values.clear();
  }
};

EvalResult bind_discard_index(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  using L = LaneKind;
  // The runtime kind picks a compiled instantiation. Whatever is not IndexedMask is bound as
  // IndexedValue, so a new input kind needs its own branch here.
  if (input.kind() == L::IndexedMask)
    return bind_batch_operation<L::IndexedMask, L::BareMask, false>(std::move(input), DiscardIndexKernel{});
  return bind_batch_operation<L::IndexedValue, L::BareValue, false>(std::move(input), DiscardIndexKernel{});
}

EvalResult bind_discard_value(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  using L = LaneKind;
  switch (input.kind()) {
    case L::IndexedMask:
      return bind_batch_operation<L::IndexedMask, L::IndexedUnit, false>(std::move(input), DiscardValueKernel{});
    // A unit lane holds no value to drop, so it is returned as it came, without a kernel; a second
    // DiscardValue in a row adds no stage.
    case L::IndexedUnit:
      return input;
    default:
      return bind_batch_operation<L::IndexedValue, L::IndexedUnit, false>(std::move(input), DiscardValueKernel{});
  }
}

}  // namespace

// Both slots get the same function, since neither binder reads its context, payload or operands.
// Other ids yield two empty entries.
std::array<ApplyFn, 2> discard_apply(OperationId id) {
  if (id == OperationId::DiscardIndex) return {&bind_discard_index, &bind_discard_index};
  if (id == OperationId::DiscardValue) return {&bind_discard_value, &bind_discard_value};
  return {};
}

}  // namespace rozodudo::query
