/*
 * Supplies a leaf node that stands in for a context: it can be typed, rewritten, explained and
 * estimated, but evaluating it faults.
 */
#include "query/expressions/operation_capture.hpp"

#include "core/fault.hpp"

namespace rozodudo::query {
namespace {

class OperationCapture final : public ErasedNode {
 public:
  // Depth 1 marks a leaf, and the sharing pass takes only nodes deeper than that as candidates.
  OperationCapture() : ErasedNode(1) {}

  TypeId128 type_id() const override {
    return NodeTypeKey{NodeFamily::OperationCapture, 0, 0, LaneKind::IndexedValue, Arity::Ordered}.type_id();
  }
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    parts.capture = true;
    return parts;
  }
  // With no parts below, there is nothing to pass to the context's rules.
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write("OperationCapture"); }
  EvalResult evaluate(const EvalContext&) const override { fault("an operation capture placeholder was evaluated"); }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return {}; }
};

}  // namespace

NodeRef new_operation_capture() { return std::make_shared<OperationCapture>(); }

}  // namespace rozodudo::query
