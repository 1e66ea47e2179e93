/*
 * Runs one pass of a phase's rule groups over an expression tree. The pass starts in
 * `rewrite_children`, which hands the tree from group to group and enters each one at the root
 * slot through a context of its own. From there `rewrite_with_rules` combines the slot's rules
 * with the node's own rewrite. The changed flags are or-ed together on the way back, so one
 * replacement marks the whole outcome as changed.
 */
#include "query/optimizer/rewrite_pass.hpp"

#include "core/fault.hpp"
#include "query/dynamic/lane_keys.hpp"

namespace rozodudo::query {

// Grouped is tested first, so the kind and arity of a grouped expression play no part. A lane of
// kind 2 and arity 1 gets the code 0x121.
TypeId128 slot_of(const DynExpression& expression) {
  return expression.grouped ? grouped_slot() : lane_slot(expression.kind, expression.arity);
}

SlotTypeHash::SlotTypeHash() {
  const LaneHasher::State state = new_table_state();
  seed_ = state.v0 ^ state.v3;
}

RewriteOutcome apply_compiled_rules(RewriteContext& context, TypeId128 slot, NodeRef node) {
  if (context.group == nullptr || context.group->rules.empty()) return {std::move(node), false};
  const auto found = context.group->rules.find(slot);
  if (found == context.group->rules.end()) return {std::move(node), false};
  const std::vector<CompiledRule>& rules = found->second;
  const std::vector<bool>* mask = nullptr;
  if (context.mask != nullptr && !context.mask->empty()) {
    // A slot without an entry in the mask leaves `mask` null, and all its rules run.
    const auto entry = context.mask->find(slot);
    if (entry != context.mask->end()) mask = &entry->second;
  }
  const TypeId128 expected = rule_function_type(slot);
  RewriteOutcome current{std::move(node), false};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (mask != nullptr) {
      // Mask and rule list are matched by index: with {false, true} the first rule is skipped and
      // the second gets the node as it came in.
      ensure(i < mask->size(), "an enabled-rule mask is shorter than its rule list");
      if (!(*mask)[i]) continue;
    }
    const ErasedRule& rule = *rules[i].rule;
    // A rule filed under the wrong slot type stops the run before it touches the node.
    if (rule.type_id() != expected) fault("Compiled rule must hold an erased rule matching its expression bucket");
    RewriteOutcome next = rule.apply(std::move(current.node), context);
    current.node = std::move(next.node);
    current.changed = current.changed || next.changed;
  }
  return current;
}

RewriteOutcome rewrite_with_rules(RewriteContext& context, TypeId128 slot, const NodeRef& node) {
  guard_level_stack();
  // A substitution takes over the slot completely: neither the group's rules nor the traversal
  // order are consulted here.
  if (context.substitution) return context.substitution->at_slot(context, slot, node);
  switch (context.traversal) {
    case TraversalOrder::PreOrder: {
      RewriteOutcome ruled = apply_compiled_rules(context, slot, node);
      // The descent goes into the rules' replacement, not the node handed in.
      RewriteOutcome rewritten = ruled.node->rewrite(context);
      rewritten.changed = rewritten.changed || ruled.changed;
      return rewritten;
    }
    case TraversalOrder::PostOrder: {
      RewriteOutcome rewritten = node->rewrite(context);
      // The rules see operands that are already rewritten; what they answer is not descended into
      // again at this slot.
      RewriteOutcome ruled = apply_compiled_rules(context, slot, std::move(rewritten.node));
      ruled.changed = ruled.changed || rewritten.changed;
      return ruled;
    }
    default:
      return apply_compiled_rules(context, slot, node);
  }
}

RewriteOutcome rewrite_children(const std::vector<RuleGroup>& groups,
                                const std::vector<std::optional<EnabledRuleMask>>& masks, NodeRef root,
                                TypeId128 root_slot, OptimizerContext& context) {
  RewriteOutcome current{std::move(root), false};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const EnabledRuleMask* mask = nullptr;
    if (!masks.empty()) {
      ensure(i < masks.size(), "the enabled-rule masks are fewer than the rule groups");
      // A group without conditions has no mask, and the null pointer enables all its rules.
      if (masks[i]) mask = &*masks[i];
    }
    RewriteContext rewriting{&groups[i], &context, mask, groups[i].traversal};
    RewriteOutcome outcome = rewrite_with_rules(rewriting, root_slot, current.node);
    current.node = std::move(outcome.node);
    current.changed = current.changed || outcome.changed;
  }
  return current;
}

}  // namespace rozodudo::query
