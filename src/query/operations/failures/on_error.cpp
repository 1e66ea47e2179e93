// The error policies: dropping takes failed elements out of the visible
// positions; nothing is moved and the failures are released.
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

struct DropFailuresKernel {
  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    if (out.failures.empty()) return;
    const std::uint32_t count = out.count();
    const bool was_selected = out.selected();
    std::uint16_t* selection = out.selection_buffer();
    FailureCursor failed(out.failures);
    std::uint32_t kept = 0;
    // In place: a kept position is written no later than it is read.
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = was_selected ? selection[k] : k;
      if (!failed.at(p)) selection[kept++] = static_cast<std::uint16_t>(p);
    }
    out.failures.clear();
    out.select(kept);
  }
};

template <LaneKind K>
EvalResult bind_drop_failures(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return bind_batch_operation<K, K, true>(std::move(input), DropFailuresKernel{});
}

EvalResult bind_drop(const EvalContext& context, const OperationPayload& payload, DynLane input,
                     const EvaluatedOperands& operands) {
  using L = LaneKind;
  switch (input.kind()) {
    case L::IndexedMask:
      return bind_drop_failures<L::IndexedMask>(context, payload, std::move(input), operands);
    case L::BareValue:
      return bind_drop_failures<L::BareValue>(context, payload, std::move(input), operands);
    case L::BareMask:
      return bind_drop_failures<L::BareMask>(context, payload, std::move(input), operands);
    case L::IndexedUnit:
      return bind_drop_failures<L::IndexedUnit>(context, payload, std::move(input), operands);
    default:
      return bind_drop_failures<L::IndexedValue>(context, payload, std::move(input), operands);
  }
}

}  // namespace

std::array<ApplyFn, 2> on_error_apply(OperationId id) {
  if (id == OperationId::OnErrorDrop) return {&bind_drop, &bind_drop};
  return {};
}

}  // namespace rozodudo::query
