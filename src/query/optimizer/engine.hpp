#pragma once
// The optimizer: phases of rewrite rules run over an expression before its first
// evaluation. A builder describes the phases and rules; `build_optimizer`
// checks the description as a whole (every problem reported at once), orders
// the phases and the rules of each phase by their references, and compiles
// each phase into rule groups keyed by slot type. A run walks the phases in
// order and leaves one outcome per phase, which explain prints.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/result.hpp"
#include "query/dynamic/expression.hpp"
#include "query/optimizer/rewrite_pass.hpp"

namespace rozodudo::query {

// The identity of a phase. Equal identities have the same concrete type and
// value; `text` is the phase's name.
class PhaseKey {
 public:
  virtual ~PhaseKey() = default;
  virtual TypeId128 type_id() const = 0;
  virtual bool dyn_eq(const PhaseKey& other) const = 0;
  virtual void dyn_hash(Hasher& hasher) const = 0;
  virtual std::string text() const = 0;
};
using PhaseKeyRef = std::shared_ptr<const PhaseKey>;

// The phases of the default optimizer, in execution order.
enum class BuiltinPhase : std::uint8_t {
  Source = 0,
  Simplify = 1,
  Reorder = 2,
  Pushdown = 3,
  CommonSubexpressionElimination = 4,
  Limit = 5,
  Graph = 6,
};
PhaseKeyRef builtin_phase_key(BuiltinPhase phase);

struct PhaseStrategy {
  enum class Kind : std::uint8_t { Once = 0, FixedPoint = 1 };
  Kind kind = Kind::FixedPoint;
  std::uint64_t limit = 100;  // FixedPoint only

  static PhaseStrategy once() { return {Kind::Once, 0}; }
  static PhaseStrategy fixed_point(std::uint64_t limit) { return {Kind::FixedPoint, limit}; }
};

using RunCondition = std::function<bool(const OptimizerContext&)>;

// How references and exclusions name rules: by identity; the name is for reports.
struct RuleKey {
  std::string_view name;
  TypeId128 type_id;
};

inline constexpr std::uint8_t kPhaseTraversal = 255;

struct RuleDefinition {
  std::vector<RuleKey> runs_before;
  std::vector<RuleKey> runs_after;
  std::string_view name;
  RuleRef rule;
  TypeId128 identity;  // shared by every rule of one family
  TypeId128 matches;   // the slot type the rule is filed under
  RunCondition condition;
  bool excludable = true;
  std::uint8_t traversal = kPhaseTraversal;  // else a TraversalOrder overriding the phase's
};

struct PhaseDefinition {
  PhaseKeyRef key;
  PhaseStrategy strategy;
  std::vector<PhaseKeyRef> runs_before;
  std::vector<PhaseKeyRef> runs_after;
  std::vector<RuleDefinition> rules;  // placed by build_optimizer
  RunCondition condition;
  TraversalOrder traversal = TraversalOrder::PostOrder;
};

struct OptimizerBuilder {
  std::vector<PhaseDefinition> phases;
  std::vector<std::pair<PhaseKeyRef, RuleDefinition>> rules;
  std::vector<RuleKey> exclusions;

  // A FixedPoint phase with limit 100, post-order; its index.
  std::size_t add_phase(PhaseKeyRef key);
  // The phase at `index` runs after the phase `after`.
  void add_phase_reference(std::size_t index, PhaseKeyRef after);
  // Its index among the rules.
  std::size_t add_rule(PhaseKeyRef phase, RuleDefinition rule);
};

struct OptimizerMisconfiguration {
  enum class Kind : std::uint8_t {
    DuplicatePhase,
    UnknownPhase,
    UnknownPhaseReference,
    UnknownRuleReference,
    UnknownExclusion,
    NonExcludable,
    PhaseCycle,
    RuleCycle,
  };
  Kind kind;
  PhaseKeyRef phase;       // every kind naming one phase
  PhaseKeyRef reference;   // UnknownPhaseReference
  PhaseKeyRef elsewhere;   // UnknownRuleReference, may be null
  std::string_view rule;   // UnknownPhase, UnknownRuleReference; the exclusion's name
  std::string_view rule_reference;  // UnknownRuleReference
  std::vector<PhaseKeyRef> phases;      // PhaseCycle
  std::vector<std::string_view> rules;  // RuleCycle

  std::string debug_text() const;
};

struct OptimizerError {
  std::vector<OptimizerMisconfiguration> misconfigurations;
  std::string debug_text() const;
};

struct CompiledPhase {
  PhaseStrategy strategy;
  std::vector<RuleGroup> groups;  // at most one per traversal order, in order
  PhaseKeyRef key;
  RunCondition condition;
};

class Optimizer {
 public:
  Optimizer() = default;
  explicit Optimizer(std::vector<CompiledPhase> phases) : phases_(std::move(phases)) {}
  const std::vector<CompiledPhase>& phases() const { return phases_; }

 private:
  std::vector<CompiledPhase> phases_;
};
using OptimizerRef = std::shared_ptr<const Optimizer>;

// Every item once, or the items that lie on a cycle in ascending order.
struct TopologicalOrder {
  bool ordered = true;
  std::vector<std::size_t> items;
};
// Kahn's method, the smallest ready item first: the lexicographically smallest
// order, whatever the order of the pairs (before, after).
TopologicalOrder topological_order(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges);
// Whether `item`, not yet collected, can reach itself along `successors`.
bool lies_on_cycle(std::size_t item, const std::vector<std::size_t>& collected,
                   const std::vector<std::vector<std::size_t>>& successors);

using TypeIdSet = HashSet<TypeId128, SlotTypeHash>;

// The phase's rules without the excluded ones, split by traversal order and
// bucketed by slot type, each bucket ordered by its references; a bucket whose
// references form a cycle is left out and reported.
std::pair<CompiledPhase, std::vector<OptimizerMisconfiguration>> compile_phase(PhaseDefinition phase,
                                                                               const TypeIdSet& excluded);

// Whole or not at all: every misconfiguration, in check order.
Result<OptimizerRef, OptimizerError> build_optimizer(OptimizerBuilder builder);

// One mask per group (none for a group without conditions); an empty list when
// no group has conditions. Each condition is called once.
std::vector<std::optional<EnabledRuleMask>> enabled_rule_masks(const std::vector<RuleGroup>& groups,
                                                               const OptimizerContext& context);

// What one phase did.
struct PassOutcome {
  enum class Kind : std::uint8_t {
    CompletedOnce = 0,
    Converged = 1,
    Oscillation = 2,
    DidNotConverge = 3,
    SkippedRunCondition = 4,
    SkippedNoRules = 5,
  };
  Kind kind;
  std::uint64_t count = 0;  // Converged, Oscillation, DidNotConverge
  PhaseKeyRef phase;

  std::string text() const;
};
// One line per outcome, "{phase}: {text}", without a final newline.
std::string pass_outcomes_display(const std::vector<PassOutcome>& outcomes);

struct PhaseRun {
  NodeRef root;
  std::vector<PassOutcome> outcomes;
};
// Every phase in order over the root, which sits in a slot of type `slot`.
PhaseRun run_phases(const Optimizer& optimizer, OptimizerContext& context, NodeRef root, TypeId128 slot);

// The tree hash the fixed-point loop compares trees by.
std::uint64_t tree_hash(const ErasedNode& root);

// The process-wide default optimizer, built on first use from the builtin
// phases and rules.
const OptimizerRef& shared_default_optimizer();

struct OptimizedExpression {
  DynExpressionHandle handle;
  std::vector<PassOutcome> outcomes;
};

// The handle's root through every phase; the same descriptor around the result.
OptimizedExpression optimize_expression(const DynExpressionHandle& handle, const Optimizer& optimizer,
                                        OptimizerContext& context);

}  // namespace rozodudo::query
