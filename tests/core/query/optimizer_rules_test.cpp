// The builtin rules of the default optimizer, each on a tree built for it:
// double negations collapse to the very operand below them, takes move below
// negations and discards, and the typed nodes the push-down builds evaluate
// like the captured ones.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/optimizer/builtins.hpp"
#include "query/optimizer/engine.hpp"

namespace rozodudo::query::testing {
namespace {

using Id = OperationId;
using L = LaneKind;
constexpr Arity O = Arity::Ordered;

// A new but equal tree on each call. Tests that check for the very operand keep one in a variable;
// tests of structural equality call this again.
NodeRef leaf() { return call(all_nodes_expression(), "attribute", {attribute_name(AttributeName("a"))}).root(); }

// The count matters for takes; negations and discards leave it at 0.
NodeRef over(NodeTypeKey key, NodeRef context, std::uint64_t count = 0) {
  OperationPayload payload;
  payload.count = count;
  return new_operation_context(key, std::move(context), std::move(payload));
}

// The slot has to be the one of the root's node type, as it decides which rules are asked there.
PhaseRun optimize(NodeRef root, TypeId128 slot) {
  OptimizerContext context;
  return run_phases(*shared_default_optimizer(), context, std::move(root), slot);
}

// The index is the position in the default order: 1 is Simplify and 5 is Limit.
std::string line(const std::vector<PassOutcome>& outcomes, std::size_t phase) {
  return outcomes.at(phase).phase->text() + ": " + outcomes.at(phase).text();
}

struct NegationCase {
  std::string name;
  NodeTypeKey negation;
  TypeId128 slot;
};

// Typed: two indices times two arities gives 4. Erased and grouped: two lanes times four arities,
// each in both forms, gives 16, so 20 in all. The order matters too, since a test below picks a
// case by its position.
std::vector<NegationCase> negation_cases() {
  std::vector<NegationCase> cases;
  const std::array<Arity, 4> arities = {Arity::Ordered, Arity::Unordered, Arity::Single, Arity::Definite};
  for (std::uint8_t typed : {kTypedNodeIndex, kTypedEdgeIndex})
    for (Arity a : {Arity::Ordered, Arity::Unordered})
      cases.push_back({"typed " + std::to_string(typed) + "/" + std::to_string(int(a)),
                       operation_key(Id::Not, L::IndexedMask, a, typed), typed_slot(typed, L::IndexedMask, a)});
  for (L lane : {L::IndexedMask, L::BareMask})
    for (Arity a : arities) {
      const std::string suffix = std::to_string(int(lane)) + "/" + std::to_string(int(a));
      cases.push_back({"erased " + suffix, operation_key(Id::Not, lane, a), lane_slot(lane, a)});
      cases.push_back({"grouped " + suffix, operation_key(Id::Not, lane, a, 0, NodeFamily::GroupedOperationContext),
                       grouped_slot()});
    }
  return cases;
}

TEST(EliminateDoubleNegation, EveryRuleCollapsesToTheVeryOperand) {
  const auto cases = negation_cases();
  ASSERT_EQ(cases.size(), 20u);
  for (const NegationCase& c : cases) {
    const NodeRef x = leaf();
    // The same key is used twice, as the rule needs two negations of one node type directly above
    // each other.
    PhaseRun run = optimize(over(c.negation, over(c.negation, x)), c.slot);
    // Compares pointers, so an operand rebuilt with the same content would fail. The second
    // iteration is the pass that finds nothing left to do.
    EXPECT_EQ(run.root.get(), x.get()) << c.name;
    EXPECT_EQ(line(run.outcomes, 1), "Simplify: converged (2 iterations)") << c.name;
  }
}

TEST(EliminateDoubleNegation, OddStacksKeepOneNegationAndMixedTypesStay) {
  // Position 4 is the first case after the four typed ones: the erased negation of ordered indexed
  // masks.
  const NegationCase erased = negation_cases()[4];
  const NodeRef x = leaf();
  // Two of the three negations cancel each other and one is left over x. With a fourth on top, all
  // of them vanish.
  NodeRef three = over(erased.negation, over(erased.negation, over(erased.negation, x)));
  PhaseRun odd = optimize(three, erased.slot);
  EXPECT_EQ(odd.root->type_id(), erased.negation.type_id());
  EXPECT_EQ(odd.root->context_operand()->get(), x.get());
  NodeRef four = over(erased.negation, three);
  EXPECT_EQ(optimize(four, erased.slot).root.get(), x.get());

  // A typed negation below an erased one over the same lanes: two node types.
  const NodeTypeKey typed = operation_key(Id::Not, L::IndexedMask, O, kTypedNodeIndex);
  const NodeTypeKey captured = operation_key(Id::Not, L::IndexedMask, O);
  NodeRef mixed = over(captured, over(typed, x));
  PhaseRun kept = optimize(mixed, lane_slot(L::IndexedMask, O));
  // The lanes match but the node types differ, so the pair stays and the original root comes back
  // untouched.
  EXPECT_EQ(kept.root.get(), mixed.get());
  EXPECT_EQ(line(kept.outcomes, 1), "Simplify: converged (1 iterations)");
}

TEST(EliminateDoubleNegation, OtherNodesComeBackUnchanged) {
  const NodeTypeKey negation = operation_key(Id::Not, L::IndexedMask, O);
  // A single negation, a take and a leaf: none has a second negation below it. The rule is called
  // directly, so the result does not depend on phases or slots.
  for (NodeRef node : {over(negation, leaf()), over(operation_key(Id::Take, L::IndexedMask, O), leaf(), 2), leaf()}) {
    RewriteOutcome outcome = eliminate_double_negation(node, negation);
    EXPECT_FALSE(outcome.changed);
    EXPECT_EQ(outcome.node.get(), node.get());
  }
}

// The tree starts as take over operation and ends as operation over pushed. The slot belongs to
// the take, which is the root when the run begins.
struct TakeCase {
  std::string name;
  NodeTypeKey take;
  NodeTypeKey operation;
  NodeTypeKey pushed;
  TypeId128 slot;
};

std::vector<TakeCase> take_cases() {
  const std::uint8_t TB = kTypedBit;
  std::vector<TakeCase> cases;
  // The take on top works on the operation's output, the pushed one on its input. For an index
  // discard of masks, a take over bare masks turns into a take over indexed masks. The slot
  // therefore follows the output.
  auto add = [&](std::string name, std::uint8_t typed, std::uint8_t output_typed, L input, L output, Id op) {
    cases.push_back({std::move(name), operation_key(Id::Take, output, O, output_typed), operation_key(op, input, O, typed),
                     operation_key(Id::Take, input, O, typed), typed_slot(output_typed, output, O)});
  };
  // Two indices times three operations gives 6 cases, followed by the typed bare negation and
  // seven captured ones, 14 in all. New cases belong at the end, since a test below uses position
  // 7.
  for (std::uint8_t typed : {kTypedNodeIndex, kTypedEdgeIndex}) {
    const std::string t = std::to_string(typed);
    add("typed not " + t, typed, typed, L::IndexedMask, L::IndexedMask, Id::Not);
    add("typed discard_index " + t, typed, TB, L::IndexedMask, L::BareMask, Id::DiscardIndex);
    add("typed discard_value " + t, typed, typed, L::IndexedMask, L::IndexedUnit, Id::DiscardValue);
  }
  add("typed bare not", TB, TB, L::BareMask, L::BareMask, Id::Not);
  add("not over indexed masks", 0, 0, L::IndexedMask, L::IndexedMask, Id::Not);
  add("not over bare masks", 0, 0, L::BareMask, L::BareMask, Id::Not);
  add("discard_index of values", 0, 0, L::IndexedValue, L::BareValue, Id::DiscardIndex);
  add("discard_index of masks", 0, 0, L::IndexedMask, L::BareMask, Id::DiscardIndex);
  add("discard_value of values", 0, 0, L::IndexedValue, L::IndexedUnit, Id::DiscardValue);
  add("discard_value of masks", 0, 0, L::IndexedMask, L::IndexedUnit, Id::DiscardValue);
  add("discard_value of units", 0, 0, L::IndexedUnit, L::IndexedUnit, Id::DiscardValue);
  return cases;
}

TEST(PushDownTake, EveryRuleMovesTheTakeBelowTheOperation) {
  const auto cases = take_cases();
  ASSERT_EQ(cases.size(), 14u);
  for (const TakeCase& c : cases) {
    // A count of 0 is a real take of nothing and has to move down like 5 does, not be dropped as
    // if it were absent.
    for (std::uint64_t n : {0u, 5u}) {
      const NodeRef x = leaf();
      PhaseRun run = optimize(over(c.take, over(c.operation, x), n), c.slot);
      const ErasedNode& op = *run.root;
      ASSERT_EQ(op.type_id(), c.operation.type_id()) << c.name;
      // The operand is reached through a pointer to the node reference, hence two dereferences.
      const ErasedNode& pushed = **op.context_operand();
      EXPECT_EQ(pushed.type_id(), c.pushed.type_id()) << c.name;
      EXPECT_EQ(pushed.operation_payload()->count, n) << c.name;
      EXPECT_EQ(pushed.context_operand()->get(), x.get()) << c.name;
      EXPECT_EQ(line(run.outcomes, 5), "Limit: converged (2 iterations)") << c.name;
      // The checks above look at single parts; this one compares the whole tree with one built by
      // hand over another leaf.
      EXPECT_EQ(op.dyn_eq(*over(c.operation, over(c.pushed, leaf(), n))), true) << c.name;
    }
  }
}

TEST(PushDownTake, OtherNodesComeBackUnchanged) {
  const TakeCase c = take_cases()[7];  // the captured take over indexed masks below a negation
  const NodeRef x = leaf();
  const NodeTypeKey comparison = operation_key(Id::GreaterThan, L::IndexedMask, O);
  // A take over a take, the operation with no take above it, a take right over a leaf, and a take
  // over another operation on the same lanes. Each misses one part of the pattern.
  for (NodeRef node : {over(c.take, over(c.take, x, 1), 2), over(c.operation, x), over(c.take, x, 3),
                       over(c.take, over(comparison, x), 3)}) {
    RewriteOutcome outcome = push_down_take(node, c.take, c.operation, c.pushed);
    EXPECT_FALSE(outcome.changed);
    EXPECT_EQ(outcome.node.get(), node.get());
  }
}

TEST(PushDownTake, ATakeSinksThroughAChainInOnePass) {
  const NodeRef x = leaf();
  const NodeTypeKey take = operation_key(Id::Take, L::BareMask, O);
  const NodeTypeKey negation = operation_key(Id::Not, L::BareMask, O);
  const NodeTypeKey discard = operation_key(Id::DiscardIndex, L::IndexedMask, O);
  // The take over bare masks first goes below the negation and then, as a take over indexed masks,
  // below the discard. The phase walks from the top down, so it meets the moved take again in the
  // same pass. The second iteration just confirms that nothing changes.
  PhaseRun run = optimize(over(take, over(negation, over(discard, x)), 4), lane_slot(L::BareMask, O));
  const NodeRef expected = over(negation, over(discard, over(operation_key(Id::Take, L::IndexedMask, O), x, 4)));
  EXPECT_TRUE(run.root->dyn_eq(*expected));
  EXPECT_EQ(line(run.outcomes, 5), "Limit: converged (2 iterations)");
}

TEST(TypedNodes, AreTypesOfTheirOwnAndCompareByCount) {
  const NodeRef x = leaf();
  const NodeTypeKey typed_take = operation_key(Id::Take, L::IndexedMask, O, kTypedEdgeIndex);
  // Same operation, lanes and count, but typed against captured: these must not be equal, or a
  // rule for one form could match the other.
  EXPECT_FALSE(over(typed_take, x, 3)->dyn_eq(*over(operation_key(Id::Take, L::IndexedMask, O), x, 3)));
  EXPECT_TRUE(over(typed_take, x, 3)->dyn_eq(*over(typed_take, leaf(), 3)));
  // Equal trees over separately built leaves must hash alike, so neither hash nor equality may
  // depend on addresses.
  EXPECT_EQ(tree_hash(*over(typed_take, x, 3)), tree_hash(*over(typed_take, leaf(), 3)));
  EXPECT_FALSE(over(typed_take, x, 3)->dyn_eq(*over(typed_take, x, 4)));
  EXPECT_FALSE(over(operation_key(Id::Not, L::IndexedMask, O, kTypedEdgeIndex), x)
                   ->dyn_eq(*over(operation_key(Id::Not, L::IndexedMask, O, kTypedNodeIndex), x)));
  EXPECT_EQ(over(typed_take, x, 3)->children(), (std::vector<const ErasedNode*>{x.get()}));
}

// The typed nodes evaluate like the captured ones; op(take(x)) gives what
// take(op(x)) gives.
TEST(TypedNodes, EvaluateLikeTheCapturedOperations) {
  Quorvel record = record_of({.nodes = {{1, attrs({{"age", Value(int64_t{25})}})},
                                         {2, attrs({{"age", Value(int64_t{40})}})},
                                         {3, attrs({{"age", Value(int64_t{31})}})},
                                         {4, attrs({{"age", Value(int64_t{50})}})}}});
  // Sorting fixes the order as 25, 31, 40, 50, so the first n elements are the same in both forms.
  const DynExpressionHandle ages = call(call(all_nodes_expression(), "attribute", {attribute_name("age")}), "sort");
  const DynExpressionHandle over_thirty = call(ages, "greater_than", {literal(Value(int64_t{30}))});
  // Without phases each tree is evaluated as built. With the default optimizer the take in the
  // captured form would be pushed down as well, and the test would no longer compare two different
  // shapes.
  const OptimizerRef none = build_optimizer(OptimizerBuilder{}).value();
  auto lines = [&](const DynExpressionHandle& handle) {
    BoundSeries series(record, handle, none);
    auto result = evaluate_series(series);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error()->text());
    return result.ok() ? lines_of(*result) : std::vector<std::string>{};
  };
  struct Case {
    std::string name;
    std::string method;
    L output;
  };
  for (const Case& c : std::vector<Case>{{"not", "not", L::IndexedMask},
                                         {"discard_index", "discard_index", L::BareMask},
                                         {"discard_value", "discard_value", L::IndexedUnit}}) {
    // Nothing, a part, and more than the four elements there are.
    for (std::uint64_t n : {0u, 2u, 10u}) {
      const DynExpressionHandle captured = call(call(over_thirty, c.method), "take", {PositionArg{n}});
      const Id op = c.method == "not" ? Id::Not : c.method == "discard_index" ? Id::DiscardIndex : Id::DiscardValue;
      // The counterpart with the take below the operation. For a negation and n = 2 the masks are
      // false, true, true, true; taking first gives false, true and then true, false, the same as
      // negating all four and taking two.
      NodeRef typed = over(operation_key(op, L::IndexedMask, O, kTypedNodeIndex),
                           over(operation_key(Id::Take, L::IndexedMask, O, kTypedNodeIndex), over_thirty.root(), n));
      const DynExpressionHandle rewritten =
          pair_dynamic_handle(DynExpression{false, c.output, O, typed}, captured.state());
      EXPECT_EQ(lines(rewritten), lines(captured)) << c.name << " " << n;
    }
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
