// Mask logic: and, or, exclusive or of an element's mask with the argument's
// mask for that element, and not. A failed element keeps its failure and a
// mask argument that failed for an element puts its failure in the element's
// place, unless and/or meet their absorbing mask on either side.
#include "core/fault.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

constexpr std::string_view label_of(OperationId id) {
  return id == OperationId::And ? "And" : id == OperationId::Or ? "Or" : "ExclusiveOr";
}

// The rule of one pair of masks (bytes 0 or 1), the whole kernel of a batch.
// And and or have a mask that decides alone, whatever the other side holds.
template <OperationId Id>
struct Logic {
  std::uint8_t operator()(std::uint8_t l, std::uint8_t r) const { return l ^ r; }
};
template <>
struct Logic<OperationId::And> {
  static constexpr std::uint8_t kAbsorbing = 0;
  std::uint8_t operator()(std::uint8_t l, std::uint8_t r) const { return l & r; }
};
template <>
struct Logic<OperationId::Or> {
  static constexpr std::uint8_t kAbsorbing = 1;
  std::uint8_t operator()(std::uint8_t l, std::uint8_t r) const { return l | r; }
};

// Not: the masks inverted, failures where they were.
struct NotKernel {
  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    const std::uint32_t n = out.size;
    std::uint8_t* masks = out.masks.data();
    for (std::uint32_t i = 0; i < n; ++i) masks[i] ^= 1;
  }
};

template <class Kernel, bool Filtering>
EvalResult bind_mask_kernel(DynLane input, Kernel kernel) {
  using L = LaneKind;
  return bind_binary<Kernel, L::IndexedMask, L::IndexedMask, L::BareMask, L::BareMask, Filtering>(std::move(input),
                                                                                                  std::move(kernel));
}

template <OperationId Id, bool Filtering>
EvalResult bind_logic(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  using Kernel = MaskPairKernel<Logic<Id>>;
  return bind_mask_kernel<Kernel, Filtering>(std::move(input), Kernel{&c.graph, o.mask, label_of(Id)});
}

EvalResult bind_not(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return bind_mask_kernel<NotKernel, false>(std::move(input), NotKernel{});
}

}  // namespace

std::array<ApplyFn, 2> logic_apply(OperationId id) {
  switch (id) {
    case OperationId::And:
      return {&bind_logic<OperationId::And, false>, &bind_logic<OperationId::And, true>};
    case OperationId::Or:
      return {&bind_logic<OperationId::Or, false>, &bind_logic<OperationId::Or, true>};
    case OperationId::ExclusiveOr:
      return {&bind_logic<OperationId::ExclusiveOr, false>, &bind_logic<OperationId::ExclusiveOr, true>};
    case OperationId::Not:
      return {&bind_not, &bind_not};
    default:
      return {};
  }
}

}  // namespace rozodudo::query
