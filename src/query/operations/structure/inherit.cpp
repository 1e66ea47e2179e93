// Inherit: each element of an expanded lane takes the value (or mask) that the
// "values" argument holds for its parent; the child part is not used. The
// dropping forms leave out an element whose parent the argument lacks.
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

template <LaneKind InK, class T>
struct InheritFromParent {
  const GraphState* graph;
  std::shared_ptr<const EvaluatedArgument<T>> values;
  Part<T> scratch{};

  bool operator()(const DynIndex* index, Part<ValueOf<InK>>& in, Part<T>& out) {
    if (in.failed()) {
      out = Part<T>::failed_with(in.failure());
      return true;
    }
    ensure(index->domain() == IndexDomain::Expanded, "registry selected dynamic index data outside the typed domain");
    const Part<T>* answer = values->resolve_ref(*graph, &index->pair().parent, "Inherit", scratch);
    if (!answer) return false;
    out = *answer;
    return true;
  }
};

template <LaneKind InK, bool Dropping>
EvalResult inherit(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  if (o.mask)
    return bind_element_operation<InK, L::IndexedMask, Dropping>(std::move(input),
                                                                 InheritFromParent<InK, Mask>{&c.graph, o.mask});
  return bind_element_operation<InK, L::IndexedValue, Dropping>(std::move(input),
                                                                InheritFromParent<InK, DynValue>{&c.graph, o.value});
}

}  // namespace

void attach_inherit_apply(OperationRow& r) {
  if (r.id != OperationId::Inherit) return;
  set_lane_apply<L::IndexedValue>(r, {&inherit<L::IndexedValue, false>, &inherit<L::IndexedValue, true>});
  set_lane_apply<L::IndexedMask>(r, {&inherit<L::IndexedMask, false>, &inherit<L::IndexedMask, true>});
  set_lane_apply<L::IndexedUnit>(r, {&inherit<L::IndexedUnit, false>, &inherit<L::IndexedUnit, true>});
}

}  // namespace rozodudo::query
