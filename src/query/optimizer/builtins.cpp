/*
 * Fills a builder with the default optimizer's seven phases and its rewrite rules, and holds the
 * two rewrites those rules run. A row pairs the exact node types a rewrite accepts with the slot
 * its rule is filed under; the add functions bind a row into a rule and give it to Simplify or
 * Limit. One slot can hold rules for several node types, so the rewrites compare type ids
 * themselves and hand the node back unchanged on a mismatch. The builder merely collects here:
 * phases and references are resolved in build_optimizer.
 */
#include "query/optimizer/builtins.hpp"

#include <array>

#include "query/expressions/operation_context.hpp"
#include "query/optimizer/engine.hpp"

namespace rozodudo::query {

TypeId128 typed_slot(std::uint8_t typed, LaneKind kind, Arity arity) {
  if (!(typed & kTypedBit) || kind == LaneKind::BareValue || kind == LaneKind::BareMask) return lane_slot(kind, arity);
  // The variant fills bits 8 to 15, so kTypedNodeIndex (0x90) gives 0x9400 and kTypedEdgeIndex
  // (0xA0) gives 0xA400 before kind and arity are added, which keeps the two index kinds in
  // separate slots.
  return slot_identity(0x400 | (std::uint64_t{typed} << 8) | (std::uint64_t{static_cast<std::uint8_t>(kind)} << 4) |
                       static_cast<std::uint8_t>(arity));
}

TypeId128 eliminate_double_negation_family() { return type_identity(kEliminateDoubleNegation); }
TypeId128 push_down_take_family() { return type_identity(kPushDownTake); }

// Removes one pair per call: three nested negations leave one. Both must have the same type id, so
// negations that differ in lane, arity or variant do not cancel.
RewriteOutcome eliminate_double_negation(NodeRef node, NodeTypeKey negation) {
  const TypeId128 x = negation.type_id();
  if (node->type_id() != x) return {std::move(node), false};
  const NodeRef* inner = node->context_operand();
  if ((*inner)->type_id() != x) return {std::move(node), false};
  // Takes its own reference to x, which is reached here through the two negations being dropped.
  NodeRef captured = *(*inner)->context_operand();
  return {std::move(captured), true};
}

// Valid only for an operation that answers each element by itself and keeps their number and
// order: the first 3 answers of not(x) are then the negations of the first 3 elements of x.
RewriteOutcome push_down_take(NodeRef node, NodeTypeKey take, NodeTypeKey operation, NodeTypeKey pushed) {
  if (node->type_id() != take.type_id()) return {std::move(node), false};
  const NodeRef& operand = *node->context_operand();
  if (operand->type_id() != operation.type_id()) return {std::move(node), false};
  OperationPayload count;
  count.count = node->operation_payload()->count;
  NodeRef new_take = new_operation_context(pushed, *operand->context_operand(), std::move(count));
  // The operation is rebuilt with an empty payload, so rows may name only operations without
  // parameters; any parameter would be lost here.
  return {new_operation_context(operation, std::move(new_take), OperationPayload{}), true};
}

namespace {

using Id = OperationId;
using L = LaneKind;
constexpr Arity O = Arity::Ordered;
constexpr std::uint8_t TN = kTypedNodeIndex;
constexpr std::uint8_t TE = kTypedEdgeIndex;
constexpr std::uint8_t TB = kTypedBit;

struct NegationRow {
  NodeTypeKey negation;
  TypeId128 slot;
};
struct TakeRow {
  NodeTypeKey take;
  NodeTypeKey operation;
  NodeTypeKey pushed;
  TypeId128 slot;
};

NegationRow typed_negation(std::uint8_t typed, Arity a) {
  return {operation_key(Id::Not, L::IndexedMask, a, typed), typed_slot(typed, L::IndexedMask, a)};
}
NegationRow erased_negation(LaneKind lane, Arity a) { return {operation_key(Id::Not, lane, a), lane_slot(lane, a)}; }
// All grouped negations share one slot whatever their lane and arity, so the type check in the
// rewrite picks the one that applies.
NegationRow grouped_negation(LaneKind lane, Arity a) {
  return {operation_key(Id::Not, lane, a, 0, NodeFamily::GroupedOperationContext), grouped_slot()};
}
// A take over `output` lanes (typed by `typed`), over `op` from `input` lanes.
TakeRow take_row(std::uint8_t typed, LaneKind input, LaneKind output, Id op) {
  // Bare lanes have no index kind, so a typed row ends in the plain typed bit there: discarding
  // the index of TN lanes gives a take keyed TB, while the operation and the pushed take stay TN.
  const std::uint8_t output_typed = (output == L::BareMask || output == L::BareValue) && typed ? TB : typed;
  return {operation_key(Id::Take, output, O, output_typed), operation_key(op, input, O, typed),
          operation_key(Id::Take, input, O, typed), typed_slot(output_typed, output, O)};
}

void add_negation(OptimizerBuilder& builder, const NegationRow& row) {
  RuleDefinition rule;
  rule.name = kEliminateDoubleNegation;
  rule.identity = eliminate_double_negation_family();
  rule.matches = row.slot;
  // The key is captured by value because the row is a temporary of the registering call and the
  // rule outlives it.
  rule.rule = make_rule(row.slot, [negation = row.negation](NodeRef node, RewriteContext&) {
    return eliminate_double_negation(std::move(node), negation);
  });
  builder.add_rule(builtin_phase_key(BuiltinPhase::Simplify), std::move(rule));
}

void add_take(OptimizerBuilder& builder, const TakeRow& row) {
  RuleDefinition rule;
  rule.name = kPushDownTake;
  rule.identity = push_down_take_family();
  rule.matches = row.slot;
  rule.rule = make_rule(row.slot, [row](NodeRef node, RewriteContext&) {
    return push_down_take(std::move(node), row.take, row.operation, row.pushed);
  });
  builder.add_rule(builtin_phase_key(BuiltinPhase::Limit), std::move(rule));
}

constexpr std::array<Arity, 4> kArities = {Arity::Ordered, Arity::Unordered, Arity::Single, Arity::Definite};

}  // namespace

void register_builtins(OptimizerBuilder& builder) {
  // Indexed by the numeric value of BuiltinPhase, so its order must follow the enum: entry 1 is
  // Simplify, entry 5 is Limit.
  static constexpr std::array<TraversalOrder, 7> kTraversal = {
      TraversalOrder::PreOrder, TraversalOrder::PostOrder, TraversalOrder::PostOrder, TraversalOrder::PreOrder,
      TraversalOrder::NodeOnly, TraversalOrder::PreOrder,  TraversalOrder::PostOrder};
  for (std::uint8_t id = 0; id < 7; ++id) {
    const std::size_t index = builder.add_phase(builtin_phase_key(static_cast<BuiltinPhase>(id)));
    PhaseDefinition& phase = builder.phases[index];
    phase.traversal = kTraversal[id];
    // A take moves down one operation per rewrite, so a chain may need repeated passes; 100 bounds
    // them. Phase 4 gets a single pass.
    phase.strategy = id == 4 ? PhaseStrategy::once() : PhaseStrategy::fixed_point(100);
    if (id > 0) builder.add_phase_reference(index, builtin_phase_key(static_cast<BuiltinPhase>(id - 1)));
  }
  // Typed negations: unordered first, per index kind.
  for (std::uint8_t typed : {TN, TE})
    for (Arity a : {Arity::Unordered, Arity::Ordered}) add_negation(builder, typed_negation(typed, a));
  for (std::uint8_t typed : {TN, TE}) add_take(builder, take_row(typed, L::IndexedMask, L::IndexedMask, Id::Not));
  // Lands in the same slot as the captured bare mask take of builtin_rules; the typed bit in the
  // keys tells the two apart.
  add_take(builder, take_row(TB, L::BareMask, L::BareMask, Id::Not));
  for (std::uint8_t typed : {TN, TE}) add_take(builder, take_row(typed, L::IndexedMask, L::BareMask, Id::DiscardIndex));
  for (std::uint8_t typed : {TN, TE}) add_take(builder, take_row(typed, L::IndexedMask, L::IndexedUnit, Id::DiscardValue));
}

// These rules declare no order among themselves, so within a slot they stay in registration order,
// behind those of register_builtins when that ran first.
void builtin_rules(OptimizerBuilder& builder) {
  for (LaneKind lane : {L::IndexedMask, L::BareMask})
    for (Arity a : kArities) add_negation(builder, erased_negation(lane, a));
  for (LaneKind lane : {L::IndexedMask, L::BareMask})
    for (Arity a : kArities) add_negation(builder, grouped_negation(lane, a));
  add_take(builder, take_row(0, L::IndexedMask, L::IndexedMask, Id::Not));
  add_take(builder, take_row(0, L::BareMask, L::BareMask, Id::Not));
  add_take(builder, take_row(0, L::IndexedValue, L::BareValue, Id::DiscardIndex));
  add_take(builder, take_row(0, L::IndexedMask, L::BareMask, Id::DiscardIndex));
  add_take(builder, take_row(0, L::IndexedValue, L::IndexedUnit, Id::DiscardValue));
  add_take(builder, take_row(0, L::IndexedMask, L::IndexedUnit, Id::DiscardValue));
  add_take(builder, take_row(0, L::IndexedUnit, L::IndexedUnit, Id::DiscardValue));
}

}  // namespace rozodudo::query
