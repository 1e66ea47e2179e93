// Filter: keeps the elements whose mask is true. A failed element stays; a mask
// that failed for an element puts its failure in the element's place; false, or
// no mask value under a dropping mask, removes the element.
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

template <class T>
struct FilterElement {
  const GraphState* graph;
  EvaluatedMaskArgument mask;
  // Read once at construction: a constant mask, or the mask's address table.
  const Part<Mask>* constant = mask->constant();
  std::optional<KeyedArgument<Mask>::MaskTable> table = mask->mask_table();

  bool operator()(const DynIndex* index, Part<T>& part, Part<T>& out) const {
    if (!part.failed()) {
      const int answer = quick_answer(index);
      if (answer == 0) return false;
      if (answer < 0) {
        Part<Mask> scratch;
        const Part<Mask>* keep = mask->resolve_ref(*graph, index, "Filter", scratch);
        if (!keep || (!keep->failed() && !keep->value())) return false;
        if (keep->failed()) {
          out = Part<T>::failed_with(keep->failure());
          return true;
        }
      }
    }
    out = std::move(part);
    return true;
  }

  // 1 keep, 0 drop, -1 ask the argument (its failures, uncovered subjects and policy).
  int quick_answer(const DynIndex* index) const {
    if (constant && !constant->failed()) return constant->value();
    if (table && index && index->domain() == table->domain && index->address() < table->size) {
      const std::uint8_t code = table->codes[index->address()];
      if (code == 1 || code == 2) return code == 2;
    }
    return -1;
  }
};

template <class T>
FilterElement<T> make_filter(const EvalContext& c, const OperationPayload&, const EvaluatedOperands& o) {
  return {&c.graph, o.mask};
}

template <LaneKind K>
LaneRow lane() {
  auto apply = &bind_made<K, K, true, make_filter<ValueOf<K>>>;
  return LaneRow{true, K, ArgumentElement::Mask, {apply, apply}};
}

}  // namespace

OperationRow filter_row() {
  OperationRow r{OperationId::Filter, "Filter", PayloadShape::Argument, {}, "mask"};
  r.variant = VariantRule::ArgumentRoad;
  r.emission = Emission::Dropping;
  r.flags = {0, 0, 0, 2};
  r.lanes = {lane<LaneKind::IndexedValue>(), lane<LaneKind::IndexedMask>(), lane<LaneKind::IndexedUnit>(),
             lane<LaneKind::BareValue>(), lane<LaneKind::BareMask>()};
  return r;
}

}  // namespace rozodudo::query
