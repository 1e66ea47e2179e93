#pragma once
// The expression handle: the root node of an expression tree paired with the
// descriptor of its lanes. The registry reads the descriptor, captures read the
// node; the two meet only in pair_dynamic_handle, which checks that they agree.
#include "query/dynamic/value.hpp"
#include "query/expressions/node.hpp"
#include "query/registry/descriptor.hpp"

namespace rozodudo::query {

struct DynExpression {
  bool grouped = false;
  LaneKind kind = LaneKind::IndexedValue;  // lane expressions
  Arity arity = Arity::Ordered;            // lane expressions
  NodeRef root;
};

class DynExpressionHandle {
 public:
  const LaneDescriptor& state() const { return state_; }
  const DynExpression& expression() const { return expression_; }
  const NodeRef& root() const { return expression_.root; }

 private:
  friend DynExpressionHandle pair_dynamic_handle(DynExpression expression, LaneDescriptor state);
  LaneDescriptor state_;
  DynExpression expression_;
};

// Stops with "registry paired ..." when the expression's grouped-ness, lane
// kind (shape and value role) or arity disagree with the state.
DynExpressionHandle pair_dynamic_handle(DynExpression expression, LaneDescriptor state);

// The lane kind a lane descriptor's innermost lane has: mask by the identity of
// the Mask domain, unit for indexed lanes of the Unit role, value otherwise.
LaneKind lane_kind_of(const LaneDescriptor& lane);

DynExpressionHandle all_nodes_expression();
DynExpressionHandle all_edges_expression();
DynExpressionHandle all_groups_expression();
DynExpressionHandle all_entities_expression(EntityKind kind);
// The typed selector alone as the root (internal queries over all entities).
DynExpressionHandle selector_expression(EntityKind kind);

}  // namespace rozodudo::query
