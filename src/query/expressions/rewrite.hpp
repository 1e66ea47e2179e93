#pragma once
// The one rewrite procedure of every node type. A node hands its parts to a
// `NodeRewrite` in order, the context first and then its payload, each part
// once whatever an earlier part did; expressions go back to their slot's
// rules, held arguments to their own rewrite, and parts without an expression
// (parameters, names, literal lists, series) never count as a change. The node
// is rebuilt, as its own type, only when some part changed; otherwise the
// outcome is the node itself.
#include <memory>
#include <utility>

#include "query/operations/operation.hpp"
#include "query/optimizer/rewrite_pass.hpp"

namespace rozodudo::query {

class BoundSeries;

// The slot type of a node's context: the grouped expression for a node of the
// grouped family, else the lane kind and arity its key names.
TypeId128 context_slot(const NodeTypeKey& key);

// A series held by value, copied: the same record, expression and optimizer,
// with its optimize-once cell empty.
std::shared_ptr<const BoundSeries> clone_series(const BoundSeries& series);

class NodeRewrite {
 public:
  explicit NodeRewrite(RewriteContext& context) : context_(context) {}

  // An expression in a slot (a context, an operand, a via): the rewritten node
  // when it changed, else the node's own.
  NodeRef expression(const NodeRef& node, TypeId128 slot);
  // A held argument: the rewritten argument when it changed, else the node's own.
  ArgumentRef argument(const ArgumentRef& argument);
  // Two held arguments, both always rewritten, the first first: when either
  // changed, both as their rewrites returned them; else the node's own two.
  std::pair<ArgumentRef, ArgumentRef> pair(const ArgumentRef& first, const ArgumentRef& second);
  // The set of a membership test, always as its rewrite returned it: a series
  // comes back copied with an empty optimize-once cell, never as a change.
  ArgumentRef set(const ArgumentRef& set);
  // A series held by value: its copy; never a change, never entered.
  std::shared_ptr<const BoundSeries> series(const std::shared_ptr<const BoundSeries>& series);
  // An operation's payload by its shape: its arguments and set as above;
  // parameters and names are carried, copied only into a rebuilt node.
  struct PayloadParts {
    ArgumentRef argument;
    ArgumentRef second;
    OperationPayload over(const OperationPayload& payload) const;
  };
  PayloadParts payload(const OperationPayload& payload, PayloadShape shape);

  bool changed() const { return changed_; }
  // The node itself, shared again, when no part changed; else `build()`, a
  // new node of the same type over the parts kept.
  template <class Build>
  RewriteOutcome finish(const ErasedNode& node, Build&& build) const {
    if (!changed_) return {node.shared(), false};
    return {build(), true};
  }

 private:
  RewriteContext& context_;
  bool changed_ = false;
};

}  // namespace rozodudo::query
