#include "query/expressions/cache.hpp"

#include <cstdint>
#include <memory>

#include "core/quorvel/state/graph_state.hpp"
#include "query/dynamic/stored_lane.hpp"
#include "query/error/causes.hpp"
#include "query/evaluation_cache.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/grouping/layer.hpp"

namespace rozodudo::query {
namespace {

// What a cache node stores: its inner output, a lane or the failure that
// replaced it. Ordered and unordered lanes of a kind share one stored type.
class StoredOutput final : public CacheEntry {
 public:
  StoredOutput(TypeId128 id, EvalResult output) : id_(id) {
    if (output.ok()) lane_ = StoredLane::store(std::move(output).value());
    else failure_ = std::move(output).error();
  }
  TypeId128 type_id() const override { return id_; }
  EvalResult hand_out(const GraphState& graph, const ChunkSpan* span) const {
    if (failure_) return Err{failure_};
    return lane_.reopen(graph, span);
  }

 private:
  TypeId128 id_;
  FailureRef failure_;
  StoredLane lane_;
};

// What the cache node of a grouped expression stores: the group layer (never
// changed once built, so every evaluation shares it) or the failure.
class StoredGroups final : public CacheEntry {
 public:
  static constexpr TypeId128 kType{0x73746f7265644f75ULL, 0x67726f7570656400ULL};
  explicit StoredGroups(GroupedEvalResult output) : output_(std::move(output)) {}
  TypeId128 type_id() const override { return kType; }
  const GroupedEvalResult& hand_out() const { return output_; }

 private:
  GroupedEvalResult output_;
};

TypeId128 stored_type_of(LaneKind kind, Arity arity) {
  const std::uint64_t form = is_multiple(arity) ? 0 : arity == Arity::Single ? 1 : 2;
  return TypeId128{0x73746f7265644f75ULL, static_cast<std::uint64_t>(kind) * 3 + form};
}

class CacheNode final : public ErasedNode {
 public:
  CacheNode(NodeTypeKey key, NodeRef wrapped, CacheKeyRef cache_key)
      : ErasedNode(nested_depth(wrapped->depth())),
        key_(key),
        wrapped_(std::move(wrapped)),
        cache_key_(std::move(cache_key)) {}

  TypeId128 type_id() const override { return key_.type_id(); }
  // Keys take no part: two caches of equal expressions are equal, though each
  // fills an entry of its own.
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    parts.context = wrapped_.get();
    return parts;
  }
  // A rewritten child keeps the key: the cache entry stays the same.
  RewriteOutcome rewrite(RewriteContext& context) const override {
    NodeRewrite parts(context);
    const TypeId128 slot = key_.variant != 0 ? grouped_slot() : lane_slot(key_.lane, key_.arity);
    NodeRef wrapped = parts.expression(wrapped_, slot);
    return parts.finish(*this, [&] { return std::make_shared<CacheNode>(key_, std::move(wrapped), cache_key_); });
  }
  void explain(ExplainWriter& writer) const override { writer.write("Cache").push_child(*wrapped_); }
  // The stored lane keeps the order of the inner one, so it splits as that does.
  bool splits_by_address(EntityKind kind) const override {
    return key_.variant == 0 && wrapped_->splits_by_address(kind);
  }
  // The first evaluation stores the whole inner output, failures included;
  // every evaluation, the first too, hands out a copy of the stored output
  // (of a piece of the lane, the elements of its run of leaves).
  EvalResult evaluate(const EvalContext& context) const override {
    if (context.cache == nullptr || key_.variant != 0) return wrapped_->evaluate(context);
    EvaluationCache& cache = *context.cache;
    if (cache.stamp() != context.graph.version) return Err{new_evaluation_cache_mismatch_failure("Cache")};
    const TypeId128 stored = stored_type_of(key_.lane, key_.arity);
    const CacheEntry& entry = cache.find_or_make(cache_key_, [&] {
      return std::make_unique<StoredOutput>(stored, wrapped_->evaluate(EvalContext{context.graph, context.cache}));
    });
    ensure(entry.type_id() == stored, "Cache entry must match its slot's expression type");
    return static_cast<const StoredOutput&>(entry).hand_out(context.graph, context.span);
  }
  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    if (context.cache == nullptr) return wrapped_->evaluate_grouped(context);
    EvaluationCache& cache = *context.cache;
    if (cache.stamp() != context.graph.version) return Err{new_evaluation_cache_mismatch_failure("Cache")};
    const CacheEntry* entry = cache.find(*cache_key_);
    if (entry == nullptr)
      entry = &cache.insert(cache_key_, std::make_unique<StoredGroups>(wrapped_->evaluate_grouped(context)));
    ensure(entry->type_id() == StoredGroups::kType, "Cache entry must match its slot's expression type");
    return static_cast<const StoredGroups&>(*entry).hand_out();
  }
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    return wrapped_->estimate(graph, statistics);
  }

 private:
  NodeTypeKey key_;
  NodeRef wrapped_;
  CacheKeyRef cache_key_;
};

// One occurrence of a subexpression that its expression repeats. It stands
// for the node it wraps in every way (identity, plan, estimate, shape) but
// evaluation: every occurrence holds the same keys, and the first one
// evaluated in an evaluation stores the output in the evaluation's own cache,
// from which every occurrence hands it out. Evaluated in a piece of a lane, or
// without such a cache, it evaluates the node as it is.
class SharedOccurrence final : public ErasedNode {
 public:
  SharedOccurrence(NodeRef wrapped, SharedKeys keys)
      : ErasedNode(wrapped->depth()), wrapped_(std::move(wrapped)), keys_(std::move(keys)) {}

  TypeId128 type_id() const override { return wrapped_->type_id(); }
  NodeFlags flags() const override { return wrapped_->flags(); }
  IdentityParts identity_parts() const override { return wrapped_->identity_parts(); }
  RewriteOutcome rewrite(RewriteContext& context) const override {
    RewriteOutcome outcome = wrapped_->rewrite(context);
    if (!outcome.changed) return {shared(), false};
    return outcome;
  }
  void explain(ExplainWriter& writer) const override { wrapped_->explain(writer); }
  bool splits_by_address(EntityKind kind) const override { return wrapped_->splits_by_address(kind); }
  const OperationPayload* operation_payload() const override { return wrapped_->operation_payload(); }
  const NodeRef* context_operand() const override { return wrapped_->context_operand(); }
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    return wrapped_->estimate(graph, statistics);
  }

  static bool shares(const EvalContext& context) {
    return context.shared != nullptr && context.span == nullptr && context.shared->stamp() == context.graph.version;
  }

  EvalResult evaluate(const EvalContext& context) const override {
    if (!shares(context)) return wrapped_->evaluate(context);
    const CacheEntry& entry = context.shared->find_or_make(keys_.lane, [&] {
      return std::make_unique<StoredOutput>(kSharedLane, wrapped_->evaluate(context));
    });
    ensure(entry.type_id() == kSharedLane, "a shared entry holds a lane");
    return static_cast<const StoredOutput&>(entry).hand_out(context.graph, nullptr);
  }
  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    if (!shares(context)) return wrapped_->evaluate_grouped(context);
    const CacheEntry& entry = context.shared->find_or_make(
        keys_.groups, [&] { return std::make_unique<StoredGroups>(wrapped_->evaluate_grouped(context)); });
    ensure(entry.type_id() == StoredGroups::kType, "a shared entry holds groups");
    return static_cast<const StoredGroups&>(entry).hand_out();
  }

 private:
  static constexpr TypeId128 kSharedLane{0x73746f7265644f75ULL, 0x7368617265640000ULL};

  NodeRef wrapped_;
  SharedKeys keys_;
};

}  // namespace

SharedKeys new_shared_keys() { return {std::make_shared<const CacheKey>(), std::make_shared<const CacheKey>()}; }

NodeRef new_shared_occurrence(NodeRef wrapped, const SharedKeys& keys) {
  return std::make_shared<SharedOccurrence>(std::move(wrapped), keys);
}

bool made_once_in(const ErasedNode& node, const EvalContext& context) {
  return dynamic_cast<const SharedOccurrence*>(&node) != nullptr && SharedOccurrence::shares(context);
}

DynExpressionHandle cache_expression(const DynExpressionHandle& handle) {
  DynExpression expression = handle.expression();
  // A grouped expression has no lane kind; its key marks the grouped form.
  const NodeTypeKey key{NodeFamily::Cache, 0, static_cast<std::uint8_t>(expression.grouped), expression.kind,
                        expression.arity};
  expression.root = std::make_shared<CacheNode>(key, expression.root, std::make_shared<const CacheKey>());
  return pair_dynamic_handle(std::move(expression), handle.state());
}

}  // namespace rozodudo::query
