#include "query/expressions/cache.hpp"

#include <cstdint>
#include <memory>

namespace rozodudo::query {
namespace {

struct CacheKey {};
using CacheKeyRef = std::shared_ptr<const CacheKey>;

class CacheNode final : public ErasedNode {
 public:
  CacheNode(NodeTypeKey key, NodeRef wrapped, CacheKeyRef cache_key)
      : key_(key), wrapped_(std::move(wrapped)), cache_key_(std::move(cache_key)) {}

  TypeId128 type_id() const override { return key_.type_id(); }
  std::vector<const ErasedNode*> children() const override { return {wrapped_.get()}; }
  bool dyn_eq(const ErasedNode& other) const override {
    if (other.type_id() != type_id()) return false;
    const auto& o = static_cast<const CacheNode&>(other);
    return cache_key_ == o.cache_key_ && wrapped_->dyn_eq(*o.wrapped_);
  }
  void dyn_hash(NodeHasher& hasher) const override {
    hasher.write_u64(type_id().lo);
    hasher.write_u64(reinterpret_cast<std::uintptr_t>(cache_key_.get()));
    wrapped_->dyn_hash(hasher);
  }
  // A rewritten child keeps the key: the cache entry stays the same.
  RewriteOutcome rewrite(RewriteContext& context) const override {
    RewriteOutcome inner = wrapped_->rewrite(context);
    if (!inner.changed) return {shared(), false};
    return {std::make_shared<CacheNode>(key_, std::move(inner.node), cache_key_), true};
  }
  void explain(ExplainWriter& writer) const override { writer.write("Cache").push_child(*wrapped_); }
  // The series' evaluation cache keeps no results yet: every evaluation is a
  // miss and evaluates the wrapped expression.
  EvalResult evaluate(const EvalContext& context) const override { return wrapped_->evaluate(context); }
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    return wrapped_->estimate(graph, statistics);
  }

 private:
  NodeTypeKey key_;
  NodeRef wrapped_;
  CacheKeyRef cache_key_;
};

}  // namespace

DynExpressionHandle cache_expression(const DynExpressionHandle& handle) {
  DynExpression expression = handle.expression();
  // A grouped expression has no lane kind; its key marks the grouped form.
  const NodeTypeKey key{NodeFamily::Cache, 0, static_cast<std::uint8_t>(expression.grouped), expression.kind,
                        expression.arity};
  expression.root = std::make_shared<CacheNode>(key, expression.root, std::make_shared<const CacheKey>());
  return pair_dynamic_handle(std::move(expression), handle.state());
}

}  // namespace rozodudo::query
