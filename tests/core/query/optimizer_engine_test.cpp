// Building an optimizer (every misconfiguration at once, in check order), the
// deterministic order of phases and rules, and the run loop with its outcomes.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "fixture.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/optimizer/builtins.hpp"
#include "query/optimizer/engine.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query::testing {
namespace {

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

// A pair (a, b) puts a before b. The expected list has two meanings: with a full order it is that
// order, otherwise it is the items on a cycle, ascending. For three items and the pairs (2,0),
// (1,0), items 1 and 2 are both ready, the smaller goes first and 0 waits for both, giving 1, 2,
// 0. The next case swaps the pairs to show that their order has no influence.
TEST(TopologicalOrder, SmallestReadyFirstOrTheItemsOnACycle) {
  struct Case {
    std::size_t n;
    Edges edges;
    bool ordered;
    // Read together with the flag above: the complete order when it is true, just the items on
    // cycles when it is false.
    std::vector<std::size_t> items;
  };
  const std::vector<Case> cases = {
      {0, {}, true, {}},
      {4, {}, true, {0, 1, 2, 3}},
      {3, {{2, 0}, {1, 0}}, true, {1, 2, 0}},
      {3, {{1, 0}, {2, 0}}, true, {1, 2, 0}},
      {2, {{0, 1}, {0, 1}}, true, {0, 1}},
      // 3 is free before 1 becomes ready.
      {4, {{0, 1}, {2, 1}}, true, {0, 2, 1, 3}},
      {2, {{1, 1}}, false, {1}},
      // 2 is held back behind the cycle but is not on it.
      {3, {{0, 1}, {1, 0}, {1, 2}}, false, {0, 1}},
      {5, {{0, 1}, {1, 0}, {3, 4}, {4, 3}}, false, {0, 1, 3, 4}},
  };
  for (const Case& c : cases) {
    TopologicalOrder order = topological_order(c.n, c.edges);
    // The counts name the failing case, since the cases have no names of their own.
    EXPECT_EQ(order.ordered, c.ordered) << c.n << " items, " << c.edges.size() << " pairs";
    EXPECT_EQ(order.items, c.items) << c.n << " items, " << c.edges.size() << " pairs";
  }
}

TEST(TopologicalOrder, CycleTestSkipsCollectedItemsAndItemsOnlyBehindACycle) {
  // Items 0 and 1 point at each other, 2 points at itself, and 3 points at 0 while nothing leads
  // back to 3.
  const std::vector<std::vector<std::size_t>> successors = {{1}, {0}, {2}, {0}};
  EXPECT_TRUE(lies_on_cycle(0, {}, successors));
  // Same item and same graph as the line before. The second argument holds what was already
  // collected, and an item found there answers false even though it does lie on a cycle.
  EXPECT_FALSE(lies_on_cycle(0, {0}, successors));
  EXPECT_TRUE(lies_on_cycle(2, {}, successors));  // depends on itself
  EXPECT_FALSE(lies_on_cycle(3, {}, successors));  // leads into a cycle only
}

// A phase identity of tests: equal names are equal identities.
class NamedPhase final : public PhaseKey {
 public:
  explicit NamedPhase(std::string name) : name_(std::move(name)) {}
  // One identity for the whole class, not one per name, so names have to be told apart in the
  // equality below.
  TypeId128 type_id() const override { return type_identity("tests::NamedPhase"); }
  bool dyn_eq(const PhaseKey& other) const override {
    // The type comparison must stay on the left: it is what makes the downcast valid when the
    // other key is of a different class.
    return other.type_id() == type_id() && static_cast<const NamedPhase&>(other).name_ == name_;
  }
  // Hashes the name and nothing else, which is what equality depends on within this type, so equal
  // keys give equal hashes.
  void dyn_hash(Hasher& hasher) const override { hasher.write_str(name_); }
  std::string text() const override { return name_; }

 private:
  std::string name_;
};
// Makes a new object on each call. The tests name a phase again by building a second key, so
// lookups have to go through equality and not through the pointer.
PhaseKeyRef key(std::string name) { return std::make_shared<const NamedPhase>(std::move(name)); }

// The slot most rules here register for. It is also the slot passed to the run as that of the
// root, so the two have to agree for a rule to be asked there.
const TypeId128 kSlot = lane_slot(LaneKind::IndexedValue, Arity::Ordered);

// Answers every node with itself and reports no change, so a fixed-point phase holding just this
// rule converges after its first pass.
RuleRef identity_rule() {
  return make_rule(kSlot, [](NodeRef node, RewriteContext&) { return RewriteOutcome{std::move(node), false}; });
}

// The name is what error texts show, the identity is what references match. Passing a family gives
// several rules one identity, as the family case and the exclusion case need; without it the
// identity comes from the name.
RuleDefinition rule_named(std::string_view name, std::string_view family = {}) {
  RuleDefinition rule;
  rule.name = name;
  rule.identity = type_identity(family.empty() ? name : family);
  rule.matches = kSlot;
  rule.rule = identity_rule();
  return rule;
}
// Fits a rule built without a family. A rule built with one needs a key made from the family
// instead.
RuleKey rule_key(std::string_view name) { return RuleKey{name, type_identity(name)}; }

// Returns the index of the phase in registration order, which the tests use for references and for
// direct access to the builder's phases.
std::size_t phase(OptimizerBuilder& builder, std::string name) { return builder.add_phase(key(std::move(name))); }

// Takes the builder by value because building consumes it. Success is turned into the text "ok",
// so good and bad configurations can share one table of expected strings.
std::string build_error(OptimizerBuilder builder) {
  auto built = build_optimizer(std::move(builder));
  if (built.ok()) return "ok";
  return built.error().debug_text();
}

// Each case fills an empty builder and compares the full error text, so a missing entry, an extra
// one or a changed order all fail. Several cases rest on what must not be listed, such as a
// follow-up error caused by an earlier one.
TEST(BuildOptimizer, ListsEveryMisconfigurationInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(OptimizerBuilder&)> fill;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty builder", [](OptimizerBuilder&) {}, "ok"},
      {"duplicate, unknown phase, cycle",
       [](OptimizerBuilder& b) {
         // A is registered twice, then A and C refer to each other. The cycle lists A once: the
         // references by index go to the first A, and the duplicate is reported separately. The
         // rule in the unknown phase Z is reported between the two, although it is added last.
         std::size_t a = phase(b, "A");
         phase(b, "A");
         std::size_t c = phase(b, "C");
         b.add_phase_reference(a, key("C"));
         b.add_phase_reference(c, key("A"));
         b.add_rule(key("Z"), rule_named("r"));
       },
       "OptimizerError { misconfigurations: [DuplicatePhase(A), UnknownPhase { phase: Z, rule: \"r\" }, "
       "PhaseCycle([A, C])] }"},
      {"self reference is a cycle of one; a phase only after the cycle is not on it",
       [](OptimizerBuilder& b) {
         // A refers to itself and B refers to A. B merely waits behind the cycle, so the report
         // names A alone.
         std::size_t a = phase(b, "A");
         std::size_t c = phase(b, "B");
         b.add_phase_reference(a, key("A"));
         b.add_phase_reference(c, key("A"));
       },
       "OptimizerError { misconfigurations: [PhaseCycle([A])] }"},
      {"unknown phase reference makes no pair",
       [](OptimizerBuilder& b) {
         std::size_t a = phase(b, "A");
         // The same unknown phase is named once in each direction. Both are reported, so these
         // entries are not merged, unlike the repeated exclusions further down. No cycle entry
         // follows, because an unknown phase has no place in the order.
         b.phases[a].runs_before.push_back(key("Q"));
         b.add_phase_reference(a, key("Q"));
       },
       "OptimizerError { misconfigurations: [UnknownPhaseReference { phase: A, reference: Q }, "
       "UnknownPhaseReference { phase: A, reference: Q }] }"},
      {"rule references: elsewhere, nowhere, own family alone",
       [](OptimizerBuilder& b) {
         phase(b, "A");
         phase(b, "B");
         // References must be met within the rule's own phase. "s" exists, but in phase B, so the
         // entry says where; "t" exists nowhere, so it says None.
         RuleDefinition r = rule_named("r");
         r.runs_before.push_back(rule_key("s"));
         r.runs_after.push_back(rule_key("t"));
         b.add_rule(key("A"), std::move(r));
         // "u" is the one rule with its identity. Its own registration does not satisfy its
         // reference, and the entry does not count it as registered elsewhere either.
         RuleDefinition self = rule_named("u");
         self.runs_after.push_back(rule_key("u"));
         b.add_rule(key("A"), std::move(self));
         b.add_rule(key("B"), rule_named("s"));
       },
       "OptimizerError { misconfigurations: [UnknownRuleReference { phase: A, rule: \"r\", reference: \"s\", "
       "registered_elsewhere: Some(B) }, UnknownRuleReference { phase: A, rule: \"r\", reference: \"t\", "
       "registered_elsewhere: None }, UnknownRuleReference { phase: A, rule: \"u\", reference: \"u\", "
       "registered_elsewhere: None }] }"},
      {"two rules of one family pass the reference check by their family key",
       [](OptimizerBuilder& b) {
         phase(b, "A");
         // The rules are called "f" while the reference is called "family", so it can be met by
         // identity alone. Each of the two finds the other one, which is why this passes where the
         // lone "u" above fails.
         for (int i = 0; i < 2; ++i) {
           RuleDefinition r = rule_named("f", "family");
           r.runs_after.push_back(RuleKey{"family", type_identity("family")});
           b.add_rule(key("A"), std::move(r));
         }
       },
       // They run after each other: a cycle in their bucket.
       "OptimizerError { misconfigurations: [RuleCycle { phase: A, rules: [\"f\", \"f\"] }] }"},
      {"exclusions: unknown once, non-excludable once",
       [](OptimizerBuilder& b) {
         phase(b, "A");
         b.add_rule(key("A"), rule_named("x"));
         // Shares its identity with the excludable "x" above. One rule that may not be excluded is
         // enough to reject the exclusion for the whole identity.
         RuleDefinition fixed = rule_named("x");
         fixed.excludable = false;
         b.add_rule(key("A"), std::move(fixed));
         // Both keys appear twice and each is reported once, in the order of first appearance.
         b.exclusions = {rule_key("nothing"), rule_key("x"), rule_key("nothing"), rule_key("x")};
       },
       "OptimizerError { misconfigurations: [UnknownExclusion(\"nothing\"), NonExcludable(\"x\")] }"},
      {"a rule cycle names its rules in bucket order; other buckets compile",
       [](OptimizerBuilder& b) {
         phase(b, "A");
         RuleDefinition p = rule_named("p");
         // "p" wants to be before "q" and "q" before "p". "free" sits in the same bucket but on no
         // cycle, so it stays out of the list.
         p.runs_before.push_back(rule_key("q"));
         RuleDefinition q = rule_named("q");
         q.runs_before.push_back(rule_key("p"));
         b.add_rule(key("A"), rule_named("free"));
         b.add_rule(key("A"), std::move(p));
         b.add_rule(key("A"), std::move(q));
       },
       "OptimizerError { misconfigurations: [RuleCycle { phase: A, rules: [\"p\", \"q\"] }] }"},
      {"quoted names escape",
       [](OptimizerBuilder& b) { b.add_rule(key("A"), rule_named("say \"hi\"\\")); },
       "OptimizerError { misconfigurations: [UnknownPhase { phase: A, rule: \"say \\\"hi\\\"\\\\\" }] }"},
  };
  for (const Case& c : cases) {
    // A new builder per case, so no phase, rule or exclusion carries over to the next.
    OptimizerBuilder builder;
    c.fill(builder);
    EXPECT_EQ(build_error(std::move(builder)), c.expected) << c.name;
  }
}

// Reads the compiled phases, so the names come in execution order and not in the order of
// registration.
std::vector<std::string> phase_names(const Optimizer& optimizer) {
  std::vector<std::string> names;
  for (const CompiledPhase& p : optimizer.phases()) names.push_back(p.key->text());
  return names;
}

TEST(BuildOptimizer, OrdersPhasesSmallestReadyFirst) {
  OptimizerBuilder builder;
  for (std::string name : {"A", "B", "C", "D"}) phase(builder, name);
  // C has to run before A, so at the start B, C and D are ready (indices 1, 2, 3). B goes first,
  // then C; that frees A, whose index 0 is now the smallest, and D comes last.
  builder.phases[2].runs_before.push_back(key("A"));
  auto built = build_optimizer(std::move(builder));
  ASSERT_TRUE(built.ok()) << built.error().debug_text();
  EXPECT_EQ(phase_names(*built.value()), (std::vector<std::string>{"B", "C", "A", "D"}));
}

TEST(BuildOptimizer, RulesAreGroupedByTraversalAndOrderedByReferencesWithinASlot) {
  std::vector<std::string> ran;
  // Builds a rule that notes its name whenever it is asked and changes nothing. It holds a
  // reference to the log, which therefore has to outlive the optimizer.
  auto logging = [&ran](std::string name, TypeId128 slot) {
    return make_rule(slot, [&ran, name](NodeRef node, RewriteContext&) {
      ran.push_back(name);
      return RewriteOutcome{std::move(node), false};
    });
  };
  OptimizerBuilder builder;
  phase(builder, "A");
  // A second slot in the same phase and traversal. The root below is run under the usual slot, so
  // a rule filed here must not show up in the log.
  const TypeId128 other = lane_slot(LaneKind::IndexedMask, Arity::Ordered);
  for (std::string_view name : {"first", "second", "third", "elsewhere", "node only", "excluded"}) {
    RuleDefinition rule = rule_named(name);
    // The slot is given twice, in the rule itself and in what the definition matches; the next
    // line keeps the two equal for "elsewhere".
    rule.rule = logging(std::string(name), name == "elsewhere" ? other : kSlot);
    if (name == "elsewhere") rule.matches = other;
    // A different traversal moves the rule into a group of its own, although its slot is the same.
    if (name == "node only") rule.traversal = static_cast<std::uint8_t>(TraversalOrder::NodeOnly);
    // The first runs after the third; a reference across slots adds nothing.
    if (name == "first") rule.runs_after = {rule_key("third"), rule_key("elsewhere")};
    builder.add_rule(key("A"), std::move(rule));
  }
  builder.exclusions.push_back(rule_key("excluded"));
  auto built = build_optimizer(std::move(builder));
  ASSERT_TRUE(built.ok()) << built.error().debug_text();
  const CompiledPhase& compiled = built.value()->phases().at(0);
  // Post-order, the default, and node-only each form one group. The slots do not split groups;
  // they are the keys inside one.
  ASSERT_EQ(compiled.groups.size(), 2u);
  EXPECT_EQ(compiled.groups[0].traversal, TraversalOrder::PostOrder);
  EXPECT_EQ(compiled.groups[1].traversal, TraversalOrder::NodeOnly);
  // Counts slots, not rules: the usual slot and the one of "elsewhere".
  EXPECT_EQ(compiled.groups[0].rules.size(), 2u);

  OptimizerContext context;
  NodeRef root = all_nodes_expression().root();
  run_phases(*built.value(), context, root, kSlot);
  // Within the slot "second" and "third" are ready and "first" waits for "third", giving second,
  // third, first. The node-only group comes after the post-order one. Each name appears once
  // because no rule reports a change, so a single pass is enough, and "excluded" is gone entirely.
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "third", "first", "node only"}));
}

// ---- the run loop ----

// A one-phase optimizer whose one rule, at the root only, answers `rule`.
using RuleFn = std::function<RewriteOutcome(NodeRef)>;
// The conditions are optional: an empty function means there is none. The optimizer keeps its own
// copy of the rule, but callers pass lambdas that capture by reference, so their counters and
// nodes must live until the run is over.
OptimizerRef one_rule_optimizer(PhaseStrategy strategy, RuleFn rule, RunCondition phase_condition = {},
                                RunCondition rule_condition = {}) {
  OptimizerBuilder builder;
  std::size_t index = phase(builder, "P");
  builder.phases[index].strategy = strategy;
  // With the root as the one node visited, the rule is asked once per pass, so the number of calls
  // equals the number of passes.
  builder.phases[index].traversal = TraversalOrder::NodeOnly;
  builder.phases[index].condition = std::move(phase_condition);
  RuleDefinition definition = rule_named("rule");
  definition.rule = make_rule(kSlot, [rule](NodeRef node, RewriteContext&) { return rule(std::move(node)); });
  definition.condition = std::move(rule_condition);
  builder.add_rule(key("P"), std::move(definition));
  auto built = build_optimizer(std::move(builder));
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

// Builds the tree anew on every call. The results are equal in structure, which the oscillation
// tests use to return to an earlier tree without handing back the same pointer.
NodeRef base() { return call(all_nodes_expression(), "attribute", {attribute_name(AttributeName("a"))}).root(); }
// Puts a take with the given count on top of the node. The lanes stay indexed values, so the
// result still fits the slot the rules match, and repeated calls give an ever deeper tree.
NodeRef take_over(NodeRef node, std::uint64_t n) {
  OperationPayload payload;
  payload.count = n;
  return new_operation_context(operation_key(OperationId::Take, LaneKind::IndexedValue, Arity::Ordered),
                               std::move(node), std::move(payload));
}

struct RunResult {
  std::string report;
  NodeRef root;
  int calls = 0;
};
// The counter comes as a pointer because the rule raises it during the run. It is read after the
// phases have finished; passed by value it would still hold the old number.
RunResult run(const OptimizerRef& optimizer, NodeRef root, int* calls) {
  OptimizerContext context;
  PhaseRun result = run_phases(*optimizer, context, std::move(root), kSlot);
  return RunResult{pass_outcomes_display(result.outcomes), result.root, *calls};
}

TEST(RunLoop, OutcomesOfOnePhase) {
  const NodeRef start = base();
  // Differs from the start tree, so returning it counts as progress and not as a return to a known
  // tree.
  const NodeRef other = take_over(base(), 1);
  struct Case {
    std::string name;
    PhaseStrategy strategy;
    // What the rule answers on its n-th call (from 1) for the node it gets.
    std::function<RewriteOutcome(NodeRef, int)> rule;
    std::string report;
    int calls;
  };
  // The iteration count includes the last pass without a change: one change and then none gives 2.
  // With a limit of 0 the rule is never asked. The endless case adds another take on each call, so
  // no tree repeats and only the limit stops it. In the equal-tree case the rule claims a change
  // but returns a tree like the start, which ends the phase after 1 pass.
  const std::vector<Case> cases = {
      {"unchanged first pass converges at 1", PhaseStrategy::fixed_point(100),
       [](NodeRef n, int) { return RewriteOutcome{n, false}; }, "P: converged (1 iterations)", 1},
      {"one change then none converges at 2", PhaseStrategy::fixed_point(100),
       [&](NodeRef n, int call) { return call == 1 ? RewriteOutcome{other, true} : RewriteOutcome{n, false}; },
       "P: converged (2 iterations)", 2},
      {"limit 0 runs no pass", PhaseStrategy::fixed_point(0),
       [](NodeRef n, int) { return RewriteOutcome{take_over(n, 1), true}; }, "P: did not converge within 0 iterations",
       0},
      {"limit 1 with a change", PhaseStrategy::fixed_point(1),
       [](NodeRef n, int) { return RewriteOutcome{take_over(n, 1), true}; }, "P: did not converge within 1 iterations",
       1},
      {"always new trees stop at the limit", PhaseStrategy::fixed_point(100),
       [](NodeRef n, int) { return RewriteOutcome{take_over(n, 1), true}; },
       "P: did not converge within 100 iterations", 100},
      {"a changed but equal tree oscillates at 1", PhaseStrategy::fixed_point(100),
       [](NodeRef, int) { return RewriteOutcome{base(), true}; }, "P: oscillation after 1 iterations", 1},
      {"A, B, A oscillates at 2", PhaseStrategy::fixed_point(100),
       [&](NodeRef n, int) {
         // The start is A. Call 1 gets A and answers B, a take over it; call 2 gets B and answers
         // a newly built A. That equals the start, so the phase ends after 2. Trees are compared
         // by structure, since the second A is another object.
         return RewriteOutcome{n->dyn_eq(*start) ? take_over(base(), 1) : base(), true};
       },
       "P: oscillation after 2 iterations", 2},
      {"once, changed", PhaseStrategy::once(),
       [](NodeRef n, int) { return RewriteOutcome{take_over(n, 1), true}; }, "P: completed once", 1},
      {"once, unchanged", PhaseStrategy::once(), [](NodeRef n, int) { return RewriteOutcome{n, false}; },
       "P: completed once", 1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The counter is raised before the case sees it, so the first call is number 1. The lambda
    // refers to the case and the counter, both of which outlive the optimizer of this round.
    OptimizerRef optimizer = one_rule_optimizer(c.strategy, [&](NodeRef n) { return c.rule(std::move(n), ++calls); });
    RunResult result = run(optimizer, start, &calls);
    EXPECT_EQ(result.report, c.report) << c.name;
    EXPECT_EQ(result.calls, c.calls) << c.name;
  }
}

// The start and the copy are equal in structure, so only comparing pointers can show which of them
// the run returned.
TEST(RunLoop, TheRootAfterAnOscillationIsTheLastPassesTree) {
  const NodeRef start = base();
  NodeRef copy;
  int calls = 0;
  OptimizerRef optimizer = one_rule_optimizer(PhaseStrategy::fixed_point(100), [&](NodeRef) {
    // Remembers the tree of the latest call. The rule does not raise the counter here, as the test
    // looks at the root alone.
    copy = base();
    return RewriteOutcome{copy, true};
  });
  RunResult result = run(optimizer, start, &calls);
  EXPECT_EQ(result.root.get(), copy.get());
}

TEST(RunLoop, ConditionsAreAskedOncePerPhaseRun) {
  int calls = 0;
  int rule_asked = 0;
  const NodeRef start = base();
  auto rule = [&](NodeRef n) {
    ++calls;
    return RewriteOutcome{std::move(n), false};
  };
  struct Case {
    bool phase_holds;
    bool rule_holds;
    std::string report;
    int rule_asked;
    int calls;
  };
  // The phase condition comes first: if it is false, the rule condition is not asked at all. If
  // just the rule condition is false, the phase is left without rules and reports that as its
  // reason. With both true, the condition and the rule are each called once.
  for (const Case& c : std::vector<Case>{{false, true, "P: skipped (run condition false)", 0, 0},
                                         {true, false, "P: skipped (no rules)", 1, 0},
                                         {true, true, "P: converged (1 iterations)", 1, 1}}) {
    // The counters are shared by all rounds and have to start from zero, as the expected numbers
    // are per run.
    calls = rule_asked = 0;
    OptimizerRef optimizer = one_rule_optimizer(
        PhaseStrategy::fixed_point(100), rule, [&](const OptimizerContext&) { return c.phase_holds; },
        [&](const OptimizerContext&) {
          ++rule_asked;
          return c.rule_holds;
        });
    RunResult result = run(optimizer, start, &calls);
    EXPECT_EQ(result.report, c.report);
    EXPECT_EQ(rule_asked, c.rule_asked) << c.report;
    EXPECT_EQ(calls, c.calls) << c.report;
    // Compares pointers: a skipped phase or a pass without a change hands back the very root it
    // got, not an equal copy.
    EXPECT_EQ(result.root.get(), start.get());
  }
}

TEST(RunLoop, AGroupWithoutConditionsRunsWhenTheOthersAreDisabled) {
  OptimizerBuilder builder;
  phase(builder, "P");
  int calls = 0;
  RuleDefinition disabled = rule_named("disabled");
  disabled.condition = [](const OptimizerContext&) { return false; };
  // Pre-order puts this rule in a different group from the enabled one, so one group is left
  // without a rule while the other must still run.
  disabled.traversal = static_cast<std::uint8_t>(TraversalOrder::PreOrder);
  builder.add_rule(key("P"), std::move(disabled));
  RuleDefinition enabled = rule_named("enabled");
  enabled.rule = make_rule(kSlot, [&](NodeRef node, RewriteContext&) {
    ++calls;
    return RewriteOutcome{std::move(node), false};
  });
  builder.add_rule(key("P"), std::move(enabled));
  auto built = build_optimizer(std::move(builder));
  ASSERT_TRUE(built.ok());
  RunResult result = run(built.value(), base(), &calls);
  EXPECT_EQ(result.report, "P: converged (1 iterations)");
  // Just a lower bound, because the default post-order walk goes below the root and may ask the
  // rule at more than one node.
  EXPECT_GE(calls, 1);
}

TEST(RunLoop, EachPhaseStartsFromTheRootThePreviousOneLeft) {
  OptimizerBuilder builder;
  for (std::string name : {"grow", "empty", "check"}) phase(builder, name);
  // The indices follow the registration above. Each phase is set after the one it refers to, which
  // gives grow, empty, check, and the middle one has no rules on purpose.
  builder.add_phase_reference(1, key("grow"));
  builder.add_phase_reference(2, key("empty"));
  // This rule reports a change every time. As a fixed point it would pile up takes until the
  // limit; run once and at the root alone, it adds exactly one.
  builder.phases[0].strategy = PhaseStrategy::once();
  builder.phases[0].traversal = TraversalOrder::NodeOnly;
  RuleDefinition grow = rule_named("grow");
  grow.rule = make_rule(kSlot, [](NodeRef node, RewriteContext&) { return RewriteOutcome{take_over(node, 7), true}; });
  builder.add_rule(key("grow"), std::move(grow));
  std::uint64_t seen = 0;
  RuleDefinition check = rule_named("check");
  check.rule = make_rule(kSlot, [&seen](NodeRef node, RewriteContext&) {
    // Not every node has a payload, hence the test for null. If the take were missing at the root,
    // the 7 expected below would not be read.
    if (const OperationPayload* payload = node->operation_payload()) seen = payload->count;
    return RewriteOutcome{std::move(node), false};
  });
  builder.add_rule(key("check"), std::move(check));
  // Limits the check to the root, so no payload further down can be taken for the one the first
  // phase added.
  builder.phases[2].traversal = TraversalOrder::NodeOnly;
  auto built = build_optimizer(std::move(builder));
  ASSERT_TRUE(built.ok());
  int calls = 0;
  RunResult result = run(built.value(), base(), &calls);
  EXPECT_EQ(result.report, "grow: completed once\nempty: skipped (no rules)\ncheck: converged (1 iterations)");
  EXPECT_EQ(seen, 7u);
}

TEST(DefaultOptimizer, SevenPhasesInOrderWithTheirStrategiesAndRules) {
  const Optimizer& optimizer = *shared_default_optimizer();
  EXPECT_EQ(phase_names(optimizer), (std::vector<std::string>{"Source", "Simplify", "Reorder", "Pushdown",
                                                             "CommonSubexpressionElimination", "Limit", "Graph"}));
  // A second call must return the same object, so the default optimizer is built once and shared.
  EXPECT_EQ(&optimizer, shared_default_optimizer().get());
  std::size_t rules = 0;
  for (const CompiledPhase& phase : optimizer.phases()) {
    const bool once = phase.key->text() == "CommonSubexpressionElimination";
    EXPECT_EQ(phase.strategy.kind, once ? PhaseStrategy::Kind::Once : PhaseStrategy::Kind::FixedPoint);
    // The limit is checked for fixed-point phases alone, as it is no part of what is expected of
    // the phase that runs once.
    if (!once) { EXPECT_EQ(phase.strategy.limit, 100u); }
    for (const RuleGroup& group : phase.groups)
      for (const auto& [slot, list] : group.rules) rules += list.size();
  }
  // The 20 double-negation rules and the 14 take rules, the same numbers as the cases in the rules
  // test. A new builtin rule changes this total and one of the counts below.
  EXPECT_EQ(rules, 34u);
  // The fixed indices hold because the phase order was compared above; a new phase in front would
  // shift them.
  const CompiledPhase& simplify = optimizer.phases()[1];
  const CompiledPhase& limit = optimizer.phases()[5];
  ASSERT_EQ(simplify.groups.size(), 1u);
  ASSERT_EQ(limit.groups.size(), 1u);
  EXPECT_EQ(simplify.groups[0].traversal, TraversalOrder::PostOrder);
  EXPECT_EQ(limit.groups[0].traversal, TraversalOrder::PreOrder);
  ASSERT_TRUE(simplify.groups[0].rules.contains(grouped_slot()));
  ASSERT_TRUE(limit.groups[0].rules.contains(lane_slot(LaneKind::BareMask, Arity::Ordered)));
  ASSERT_TRUE(limit.groups[0].rules.contains(lane_slot(LaneKind::IndexedUnit, Arity::Ordered)));
  // Two mask lanes times four arities. All grouped negations share one slot, so their rules have
  // to tell the node types apart themselves.
  EXPECT_EQ(simplify.groups[0].rules.at(grouped_slot()).size(), 8u);
  // Takes whose output is ordered bare masks: two captured ones (over a negation and an index
  // discard) and three typed ones (over a negation and the index discards of nodes and of edges).
  // The typed ones land in the same slot.
  EXPECT_EQ(limit.groups[0].rules.at(lane_slot(LaneKind::BareMask, Arity::Ordered)).size(), 5u);
  // The value discards over values, masks and units. Their typed relatives keep the node or edge
  // index and are filed under slots of their own.
  EXPECT_EQ(limit.groups[0].rules.at(lane_slot(LaneKind::IndexedUnit, Arity::Ordered)).size(), 3u);
}

TEST(DefaultOptimizer, TheRunReportHasALinePerPhase) {
  OptimizerContext context;
  // The tree holds neither a negation nor a take, so the two phases with rules converge in their
  // first pass. The other five still get a line each, so the report shows all seven.
  PhaseRun result = run_phases(*shared_default_optimizer(), context, base(), kSlot);
  EXPECT_EQ(pass_outcomes_display(result.outcomes),
            "Source: skipped (no rules)\nSimplify: converged (1 iterations)\nReorder: skipped (no rules)\n"
            "Pushdown: skipped (no rules)\nCommonSubexpressionElimination: skipped (no rules)\n"
            "Limit: converged (1 iterations)\nGraph: skipped (no rules)");
}

TEST(DefaultOptimizer, AnOptimizerWithoutPhasesKeepsTheExpression) {
  auto built = build_optimizer(OptimizerBuilder{});
  ASSERT_TRUE(built.ok());
  DynExpressionHandle handle = call(all_nodes_expression(), "attribute", {attribute_name(AttributeName("a"))});
  OptimizerContext context;
  OptimizedExpression optimized = optimize_expression(handle, *built.value(), context);
  // No phase means no outcome, and the report is then an empty string rather than a line saying
  // so.
  EXPECT_TRUE(optimized.outcomes.empty());
  // The same root object comes back, not an equal copy.
  EXPECT_EQ(optimized.handle.root().get(), handle.root().get());
  EXPECT_EQ(pass_outcomes_display(optimized.outcomes), "");
}

TEST(OptimizeOnce, ConcurrentFirstReadersShareOneRun) {
  constexpr int kReaders = 4;
  std::atomic<int> runs{0};
  // The run goes on only once every reader has come to its first read, so
  // that the others come while it is under way.
  std::latch reading(kReaders);
  OptimizerBuilder builder;
  phase(builder, "P");
  // Runs inside the one optimization. It counts the run, then blocks until every reader has
  // arrived. The latch needs exactly one count per reader, so its size and the number of threads
  // must stay equal or the run never goes on. Once open it stays open, which lets the later run of
  // the copy pass.
  builder.phases[0].condition = [&runs, &reading](const OptimizerContext&) {
    ++runs;
    reading.wait();
    return true;
  };
  builder.add_rule(key("P"), rule_named("rule"));
  const OptimizerRef optimizer = build_optimizer(std::move(builder)).value();
  const Quorvel record = record_of({.nodes = {{1, attrs({{"a", Value(std::int64_t{1})}})}}});
  const BoundSeries series(record, call(all_nodes_expression(), "attribute", {attribute_name(AttributeName("a"))}),
                           optimizer);
  // Building the series does not optimize it; the first read does.
  EXPECT_FALSE(series.is_optimized());
  const OptimizedForm* seen[kReaders] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      // Must come before the read. The thread that does the run waits on the latch itself, so
      // counting down afterwards would leave it waiting for its own signal.
      reading.count_down();
      // Each thread writes to its own element and the main thread reads after joining, so the
      // array needs no lock.
      seen[i] = &series.optimized();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // Same address for all readers: they share one result instead of holding equal ones.
  for (const OptimizedForm* form : seen) EXPECT_EQ(form, seen[0]);
  EXPECT_TRUE(series.is_optimized());
  // The cache belonging to the result carries the version of the record it was made for.
  EXPECT_EQ(seen[0]->cache->stamp(), record.state->version);
  EXPECT_EQ(pass_outcomes_display(seen[0]->outcomes), "P: converged (1 iterations)");

  // A copy starts with an empty cell and runs on its own first use.
  const BoundSeries copy(series.record(), series.expression(), series.optimizer());
  EXPECT_FALSE(copy.is_optimized());
  copy.optimized();
  EXPECT_EQ(runs.load(), 2);
}

// Run conditions read the statistics of their run: the series' own record,
// each statistic computed once for all phases and rules of the run, and a
// fresh cache for every run.
TEST(OptimizeOnce, EachRunHasItsOwnStatistics) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (node count, statistics computed)
  // Serves as phase condition and as rule condition. It answers true so that nothing is skipped
  // and every place that can ask gets its turn.
  auto read = [&seen](const OptimizerContext& context) {
    const std::uint64_t nodes = statistic_cache_get<EntityCount>(context.statistics, EntityKind::Node);
    // The counter has to be read after the statistic: the first reader then sees 1, and later ones
    // still see 1 if the value was reused.
    seen.emplace_back(nodes, context.statistics.computed());
    return true;
  };
  OptimizerBuilder builder;
  phase(builder, "P");
  phase(builder, "Q");
  builder.phases[0].condition = read;
  builder.phases[1].condition = read;
  RuleDefinition rule = rule_named("rule");
  rule.condition = read;
  builder.add_rule(key("P"), std::move(rule));
  builder.add_rule(key("Q"), rule_named("other"));
  const OptimizerRef optimizer = build_optimizer(std::move(builder)).value();
  const DynExpressionHandle a = call(all_nodes_expression(), "attribute", {attribute_name(AttributeName("a"))});
  const Quorvel two = record_of({.nodes = {{1}, {2}}});
  const Quorvel three = record_of({.nodes = {{1}, {2}, {3}}});
  // Both runs use the same optimizer and expression and differ in the record alone, so a cache
  // kept by the optimizer would show up in the second run.
  BoundSeries(two, a, optimizer).optimized();
  BoundSeries(three, a, optimizer).optimized();
  using Seen = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Three reads per run: the condition of P, that of its rule and that of Q. The computed count
  // stays at 1 within a run, so the later reads reuse the first. The second run sees 3 nodes and
  // again 1, not 2, so it started with a fresh cache.
  EXPECT_EQ(seen, (Seen{{2, 1}, {2, 1}, {2, 1}, {3, 1}, {3, 1}, {3, 1}}));
}

}  // namespace
}  // namespace rozodudo::query::testing
