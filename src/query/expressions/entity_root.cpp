/*
 * Supplies the leaf that streams the nodes, edges or groups of a graph, and the wrapper that
 * stands above it as an expression's root. The wrapper forwards flags, evaluation, splitting,
 * estimates and plan text to its child; what it adds is one level of depth and a type id that
 * carries the kind. The leaf estimates its rows from a count held in the statistic cache.
 */
#include "query/expressions/entity_root.hpp"

#include "query/expressions/rewrite.hpp"
#include "query/graph/presence_stream.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query {
namespace {

// Both tables are indexed by the numeric value of `EntityKind`, so their entries must stay in that
// enum's order.
constexpr NodeFamily kSelectorFamilies[] = {NodeFamily::AllNodes, NodeFamily::AllEdges, NodeFamily::AllGroups};
constexpr std::string_view kSelectorLabels[] = {"AllNodes", "AllEdges", "AllGroups"};

class EntitySelector final : public ErasedNode {
 public:
  explicit EntitySelector(EntityKind kind) : ErasedNode(1), kind_(kind) {}

  TypeId128 type_id() const override {
    return NodeTypeKey{kSelectorFamilies[static_cast<int>(kind_)], 0, 0, LaneKind::IndexedUnit, Arity::Unordered}
        .type_id();
  }
  // Nothing to add here: the family inside the type id already tells the three kinds apart.
  IdentityParts identity_parts() const override { return {}; }
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write(kSelectorLabels[static_cast<int>(kind_)]); }

  EvalResult evaluate(const EvalContext& context) const override {
    // A span narrows the stream only when it covers this selector's kind; under a span of another
    // kind the whole kind is streamed.
    const ChunkSpan* span = context.span && context.span->kind == kind_ ? context.span : nullptr;
    return DynLane::make<LaneKind::IndexedUnit, Arity::Unordered>(new_selector_stream(context.graph, kind_, span));
  }
  bool splits_by_address(EntityKind kind) const override { return kind == kind_; }

  Estimate estimate(const GraphState&, StatisticCache& statistics) const override {
    const std::uint64_t count = entity_count(kind_, statistics);
    // An entity appears once in the stream, so rows and distinct values are the same number.
    return Estimate{count, count, std::nullopt};
  }

 private:
  EntityKind kind_;
};

class EntityRoot final : public ErasedNode {
 public:
  // The base is initialised before the members, so the depth is read before `root` is moved from.
  EntityRoot(EntityKind kind, NodeRef root) : ErasedNode(nested_depth(root->depth())), kind_(kind), root_(std::move(root)) {}

  TypeId128 type_id() const override {
    return NodeTypeKey{NodeFamily::EntityRoot, 0, static_cast<std::uint8_t>(kind_), LaneKind::IndexedUnit,
                       Arity::Unordered}
        .type_id();
  }
  NodeFlags flags() const override { return root_->flags(); }
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    parts.context = root_.get();
    return parts;
  }
  RewriteOutcome rewrite(RewriteContext& context) const override {
    NodeRewrite parts(context);
    // The child is rewritten under the slot of this kind and a rebuilt wrapper keeps `kind_`, so
    // its type id does not change.
    NodeRef root = parts.expression(root_, entity_slot(kind_));
    return parts.finish(*this, [&] { return std::make_shared<EntityRoot>(kind_, std::move(root)); });
  }
  // The wrapper writes the root's entry, so plans show the root alone.
  void explain(ExplainWriter& writer) const override { root_->explain(writer); }
  EvalResult evaluate(const EvalContext& context) const override { return root_->evaluate(context); }
  bool splits_by_address(EntityKind kind) const override { return root_->splits_by_address(kind); }
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    return root_->estimate(graph, statistics);
  }

 private:
  EntityKind kind_;
  NodeRef root_;
};

}  // namespace

NodeRef new_entity_selector(EntityKind kind) { return std::make_shared<EntitySelector>(kind); }

NodeRef new_entity_root(EntityKind kind) {
  // The same kind must go to both nodes, as the wrapper does not compare its own with the child's.
  // The result is two levels deep.
  return std::make_shared<EntityRoot>(kind, new_entity_selector(kind));
}

std::uint64_t entity_count(EntityKind kind, StatisticCache& statistics) {
  return statistic_cache_get<EntityCount>(statistics, kind);
}

}  // namespace rozodudo::query
