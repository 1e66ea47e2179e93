// The comparisons: the four orderings and the two equalities. Each compares an
// element's value with the argument's value for that element and yields a mask;
// an incomparable pair becomes an IncomparableValues failure at the element.
#include "core/fault.hpp"
#include "query/capabilities/compare.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

// The failure of an element: at the element on indexed lanes, without on bare ones.
FailureRef at_element(FailureRef failure, const DynIndex* index, const GraphState& graph) {
  if (!index) return failure;
  return failure_with_element(failure, resolve_dyn_index_owned(*index, graph));
}

bool greater(PartialOrder o) { return o == PartialOrder::Greater; }
bool greater_or_equal(PartialOrder o) { return o == PartialOrder::Greater || o == PartialOrder::Equal; }
bool less(PartialOrder o) { return o == PartialOrder::Less; }
bool less_or_equal(PartialOrder o) { return o == PartialOrder::Less || o == PartialOrder::Equal; }

using Predicate = bool (*)(PartialOrder);

struct OrderingComparison {
  const GraphState* graph;
  EvaluatedValueArgument argument;
  std::string_view operation;
  Predicate predicate;
  // A literal (the common argument) is read once, at construction.
  const Part<DynValue>* constant = argument->constant();

  bool operator()(const DynIndex* index, Part<DynValue>& left, Part<Mask>& out) const {
    if (left.failed()) {
      out = Part<Mask>::failed_with(left.failure());
      return true;
    }
    Part<DynValue> scratch;
    const Part<DynValue>* right = constant ? constant : argument->resolve_ref(*graph, index, operation, scratch);
    if (!right) return false;
    if (right->failed()) {
      out = Part<Mask>::failed_with(right->failure());
      return true;
    }
    const PartialOrder order = value_ordering_compare(left.value(), right->value());
    if (order == PartialOrder::Incomparable) {
      auto failure = new_failure<IncomparableValuesCause>(operation, dyn_value_to_owned(left.value()),
                                                          dyn_value_to_owned(right->value()));
      out = Part<Mask>::failed_with(at_element(std::move(failure), index, *graph));
      return true;
    }
    out.clear_failure();
    out.value() = predicate(order);
    return true;
  }
};

template <class T>
struct EqualityComparison {
  const GraphState* graph;
  std::shared_ptr<const EvaluatedArgument<T>> argument;
  std::string_view operation;
  bool negate;

  bool operator()(const DynIndex* index, Part<T>& left, Part<Mask>& out) const {
    if (left.failed()) {
      out = Part<Mask>::failed_with(left.failure());
      return true;
    }
    Part<T> scratch;
    const Part<T>* right = argument->resolve_ref(*graph, index, operation, scratch);
    if (!right) return false;
    if (right->failed()) {
      out = Part<Mask>::failed_with(right->failure());
      return true;
    }
    bool equal;
    if constexpr (std::is_same_v<T, Mask>) equal = left.value() == right->value();
    else equal = value_equality_of(left.value(), right->value());
    out = Part<Mask>(equal != negate);
    return true;
  }
};

struct ComparisonKind {
  OperationId id;
  std::string_view label;
  Predicate predicate;  // null for the equalities
  bool negate;
};

constexpr ComparisonKind kComparisons[] = {
    {OperationId::GreaterThan, "GreaterThan", greater, false},
    {OperationId::GreaterThanOrEqualTo, "GreaterThanOrEqualTo", greater_or_equal, false},
    {OperationId::LessThan, "LessThan", less, false},
    {OperationId::LessThanOrEqualTo, "LessThanOrEqualTo", less_or_equal, false},
    {OperationId::EqualTo, "EqualTo", nullptr, false},
    {OperationId::NotEqualTo, "NotEqualTo", nullptr, true},
};

template <OperationId Id>
constexpr const ComparisonKind& kind_of() {
  for (const ComparisonKind& k : kComparisons)
    if (k.id == Id) return k;
  return kComparisons[0];
}

template <OperationId Id>
OrderingComparison make_ordering(const EvalContext& c, const OperationPayload&, const EvaluatedOperands& o) {
  return OrderingComparison{&c.graph, o.value, kind_of<Id>().label, kind_of<Id>().predicate};
}

template <OperationId Id, class T>
EqualityComparison<T> make_equality(const EvalContext& c, const OperationPayload&, const EvaluatedOperands& o) {
  if constexpr (std::is_same_v<T, Mask>) return {&c.graph, o.mask, kind_of<Id>().label, kind_of<Id>().negate};
  else return {&c.graph, o.value, kind_of<Id>().label, kind_of<Id>().negate};
}

// Both roads of one lane kind: the dropping form filters.
template <LaneKind In, LaneKind Out, auto MakePreserving, auto MakeDropping>
LaneRow lane(ArgumentElement element) {
  return LaneRow{true, Out, element,
                 {&bind_made<In, Out, false, MakePreserving>, &bind_made<In, Out, true, MakeDropping>}};
}

template <OperationId Id>
OperationRow row() {
  constexpr const ComparisonKind& k = kind_of<Id>();
  OperationRow r{Id, k.label, PayloadShape::Argument, {}, "argument"};
  r.variant = VariantRule::ArgumentRoad;
  r.flags = {0, 0, 0, 2};
  using L = LaneKind;
  if constexpr (k.predicate != nullptr) {
    r.lanes[0] = lane<L::IndexedValue, L::IndexedMask, make_ordering<Id>, make_ordering<Id>>(ArgumentElement::Value);
    r.lanes[3] = lane<L::BareValue, L::BareMask, make_ordering<Id>, make_ordering<Id>>(ArgumentElement::Value);
  } else {
    r.lanes[0] = lane<L::IndexedValue, L::IndexedMask, make_equality<Id, DynValue>, make_equality<Id, DynValue>>(
        ArgumentElement::Value);
    r.lanes[1] = lane<L::IndexedMask, L::IndexedMask, make_equality<Id, Mask>, make_equality<Id, Mask>>(
        ArgumentElement::Mask);
    r.lanes[3] = lane<L::BareValue, L::BareMask, make_equality<Id, DynValue>, make_equality<Id, DynValue>>(
        ArgumentElement::Value);
    r.lanes[4] = lane<L::BareMask, L::BareMask, make_equality<Id, Mask>, make_equality<Id, Mask>>(
        ArgumentElement::Mask);
  }
  return r;
}

}  // namespace

OperationRow comparison_row(OperationId id) {
  switch (id) {
    case OperationId::GreaterThan:
      return row<OperationId::GreaterThan>();
    case OperationId::GreaterThanOrEqualTo:
      return row<OperationId::GreaterThanOrEqualTo>();
    case OperationId::LessThan:
      return row<OperationId::LessThan>();
    case OperationId::LessThanOrEqualTo:
      return row<OperationId::LessThanOrEqualTo>();
    case OperationId::EqualTo:
      return row<OperationId::EqualTo>();
    case OperationId::NotEqualTo:
      return row<OperationId::NotEqualTo>();
    default:
      fault("registry selected a comparison row for another operation");
  }
}

}  // namespace rozodudo::query
