// Mask logic: and, or, exclusive or of an element's mask with the argument's
// mask for that element, and not. A failed element keeps its failure; a mask
// argument that failed for an element puts its failure in the element's place.
#include "core/fault.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

// The scalar rule of one pair of masks, also the typed kernel (masks are bytes).
template <OperationId Id>
constexpr std::uint8_t logic_of(std::uint8_t l, std::uint8_t r) {
  if constexpr (Id == OperationId::And) return l & r;
  else if constexpr (Id == OperationId::Or) return l | r;
  else return l ^ r;
}

constexpr std::string_view label_of(OperationId id) {
  return id == OperationId::And ? "And" : id == OperationId::Or ? "Or" : "ExclusiveOr";
}

template <OperationId Id>
struct MaskLogic {
  const GraphState* graph;
  EvaluatedMaskArgument argument;
  const Part<Mask>* constant = argument->constant();
  std::optional<KeyedArgument<Mask>::MaskTable> table = argument->mask_table();

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    const bool indexed = in.index.size() != 0;
    out.size = n;
    const std::uint8_t* left = in.masks.data();
    std::uint8_t* masks = out.masks.data();
    if (constant && !constant->failed()) {
      const std::uint8_t right = constant->value() ? 1 : 0;
      for (std::uint32_t i = 0; i < n; ++i) masks[i] = logic_of<Id>(left[i], right);
      out.failures.swap(in.failures);
    } else if (!by_codes(in, left, masks, n)) {
      FailureCursor failed(in.failures);
      std::uint16_t* selection = out.selection_buffer();
      std::uint32_t kept = 0;
      Part<Mask> scratch;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (const FailureRef* f = failed.at(i)) {
          out.failures.push_back({i, *f});
        } else {
          const DynIndex index = indexed ? in.index.get(i) : DynIndex();
          const Part<Mask>* right = argument->resolve_ref(*graph, indexed ? &index : nullptr, label_of(Id), scratch);
          if (!right) continue;
          if (right->failed()) out.failures.push_back({i, right->failure()});
          else masks[i] = logic_of<Id>(left[i], right->value() ? 1 : 0);
        }
        selection[kept++] = static_cast<std::uint16_t>(i);
      }
      if (kept != n) out.select(kept);
    }
    out.index.swap(in.index);
  }

  // A keyed mask over entities (the common argument) answers from its address
  // table for the whole batch; false when some element needs the argument (an
  // uncovered address, a failed mask).
  bool by_codes(const LaneBatch& in, const std::uint8_t* left, std::uint8_t* masks, std::uint32_t n) const {
    if (!table || !in.failures.empty() || !in.index.addressed() || in.index.domain() != table->domain) return false;
    const std::uint32_t* addresses = in.index.addresses();
    const std::uint8_t* codes = table->codes;
    const std::size_t size = table->size;
    std::uint8_t other = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t address = addresses[i];
      const std::uint8_t code = address < size ? codes[address] : 0;
      masks[i] = logic_of<Id>(left[i], static_cast<std::uint8_t>((code - 1) & 1));
      other |= static_cast<std::uint8_t>(code - 1) > 1;
    }
    return other == 0;
  }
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
  return bind_mask_kernel<MaskLogic<Id>, Filtering>(std::move(input), MaskLogic<Id>{&c.graph, o.mask});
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
