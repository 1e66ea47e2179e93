#pragma once
// One pass of a compiled phase over an expression tree. Every node sits in a
// slot (the root, a node's context, an argument's expression, a cache's inner
// expression) whose static expression type is the key the phase's rules are
// filed under. At each slot `rewrite_with_rules` applies those rules and, by
// the group's traversal order, lets the node rewrite its own operands, which
// hand each operand back to `rewrite_with_rules`. Trees are persistent: only
// the path above a change is rebuilt, everything else is shared.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "query/dynamic/expression.hpp"
#include "query/expressions/node.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query {

// Slot expression types: a lane expression of one kind and arity, the grouped
// expression, and the typed unit lane of every entity of a kind that an
// entity root holds.
constexpr TypeId128 slot_identity(std::uint64_t code) {
  return TypeId128{mix64(code ^ 0x736c6f7420747970ULL), code};
}
constexpr TypeId128 lane_slot(LaneKind kind, Arity arity) {
  return slot_identity(0x100 | (std::uint64_t{static_cast<std::uint8_t>(kind)} << 4) | static_cast<std::uint8_t>(arity));
}
constexpr TypeId128 grouped_slot() { return slot_identity(0x200); }
constexpr TypeId128 entity_slot(EntityKind kind) { return slot_identity(0x300 | static_cast<std::uint8_t>(kind)); }
// The slot type of a handle's expression: grouped, else its lane kind and arity.
TypeId128 slot_of(const DynExpression& expression);

// What a rule's run condition reads: the record the series is bound to and
// the statistics of this optimization.
struct OptimizerContext {
  // A context without a record serves walks that read no statistic.
  OptimizerContext() = default;
  explicit OptimizerContext(const GraphState* record) : graph(record), statistics(record) {}

  const GraphState* graph = nullptr;
  // Fresh for each run, dropped with it; filled lazily, also by the run
  // conditions, which see the context as const.
  mutable StatisticCache statistics;
};

// A rule as a phase holds it. Its function takes the node of one slot type
// and answers the node itself (unchanged) or a replacement (changed); its
// identity is that of the typed function it was written for.
class ErasedRule {
 public:
  virtual ~ErasedRule() = default;
  virtual TypeId128 type_id() const = 0;
  virtual RewriteOutcome apply(NodeRef node, RewriteContext& context) const = 0;
};
using RuleRef = std::shared_ptr<const ErasedRule>;

// The identity a rule written for nodes of `slot` answers.
constexpr TypeId128 rule_function_type(TypeId128 slot) {
  return TypeId128{mix64(slot.hi ^ 0x72756c6566756e63ULL), slot.lo ^ 0x7275000000000000ULL};
}

template <class F>
RuleRef make_rule(TypeId128 slot, F function) {
  class Rule final : public ErasedRule {
   public:
    Rule(TypeId128 id, F f) : id_(id), f_(std::move(f)) {}
    TypeId128 type_id() const override { return id_; }
    RewriteOutcome apply(NodeRef node, RewriteContext& context) const override { return f_(std::move(node), context); }

   private:
    TypeId128 id_;
    F f_;
  };
  return std::make_shared<const Rule>(rule_function_type(slot), std::move(function));
}

struct CompiledRule {
  RuleRef rule;
  std::function<bool(const OptimizerContext&)> condition;  // empty: always enabled
};

// Maps keyed by slot type hash one word under a seed of their own and compare both.
class SlotTypeHash {
 public:
  SlotTypeHash();
  std::size_t operator()(const TypeId128& id) const { return mix64(id.lo ^ seed_); }

 private:
  std::uint64_t seed_;
};
template <class V>
using SlotTypeMap = HashMap<TypeId128, V, SlotTypeHash>;

// The rules of one traversal order in a phase, by the slot type they match,
// in application order.
struct RuleGroup {
  SlotTypeMap<std::vector<CompiledRule>> rules;
  TraversalOrder traversal = TraversalOrder::PreOrder;
  bool has_conditions = false;
};

// Per slot type, whether each of its rules runs (its condition held), in the
// order of the group's list.
struct EnabledRuleMask : SlotTypeMap<std::vector<bool>> {};

// The rules of the group for `slot`, each enabled one once and in order,
// each on what the previous one answered.
RewriteOutcome apply_compiled_rules(RewriteContext& context, TypeId128 slot, NodeRef node);

// One slot: the rules, the node's own rewrite, or both in the group's order.
// The node handed in is borrowed; the outcome is the caller's.
RewriteOutcome rewrite_with_rules(RewriteContext& context, TypeId128 slot, const NodeRef& node);

// One pass: every group in turn over the tree the previous one left. `masks`
// is empty or holds one optional mask per group.
RewriteOutcome rewrite_children(const std::vector<RuleGroup>& groups,
                                const std::vector<std::optional<EnabledRuleMask>>& masks, NodeRef root,
                                TypeId128 root_slot, OptimizerContext& context);

}  // namespace rozodudo::query
