#pragma once
// The erased expression node. Every node is immutable, shared, and reached only
// through this interface: type identity, four constant flags, children,
// structural equality and hashing, rewrite, explain, evaluate and estimate. A
// node's concrete type is its node-type key (family, operation, variant bits,
// input lane kind, input arity), mapped one to one to its 128-bit identity, so
// every combination is a distinct type without a distinct class.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/fault.hpp"
#include "core/result.hpp"
#include "query/dynamic/stream.hpp"
#include "query/graph/chunk_span.hpp"
#include "query/explain.hpp"
#include "query/expressions/depth.hpp"
#include "query/expressions/identity.hpp"
#include "query/type_identity.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {

class EvaluationCache;
struct GroupingLayer;
struct OperationPayload;

enum class NodeFamily : std::uint8_t {
  AllNodes = 1,
  AllEdges = 2,
  AllGroups = 3,
  EntityRoot = 4,
  OperationContext = 5,
  OperationCapture = 6,
  Cache = 7,
  // An operation applied inside the groups of a grouped context.
  GroupedOperationContext = 8,
  // A group operation applied below the outermost of several group layers.
  NestedGroupOperation = 9,
  // The overview's own operations (query/overview/).
  Overview = 10,
};

struct NodeTypeKey {
  NodeFamily family = NodeFamily::OperationContext;
  std::uint16_t operation = 0;
  std::uint8_t variant = 0;  // argument road, entity domain, target and the like
  LaneKind lane = LaneKind::IndexedValue;
  Arity arity = Arity::Ordered;

  constexpr std::uint64_t packed() const {
    return (std::uint64_t{static_cast<std::uint8_t>(family)} << 48) | (std::uint64_t{operation} << 24) |
           (std::uint64_t{variant} << 16) | (std::uint64_t{static_cast<std::uint8_t>(lane)} << 8) |
           static_cast<std::uint8_t>(arity);
  }
  // Distinct keys give distinct identities: the low word is the key itself.
  constexpr TypeId128 type_id() const { return TypeId128{mix64(packed()) ^ 0x6e6f6465ULL, packed()}; }
};

// The four constant answers of a node type about its operation. Only
// `is_random` is read inside the system (by `any_child_flag`).
struct NodeFlags {
  std::uint8_t never_fails = 0;     // per element, no failure of its own
  std::uint8_t is_element_map = 0;  // one output per element, from it alone
  std::uint8_t is_random = 0;       // draws on the random source
  std::uint8_t operand_class = 0;   // 2 with an operand, 0 for the four counting folds, else 1

  friend constexpr bool operator==(const NodeFlags&, const NodeFlags&) = default;
};

// The row estimate a node reports to the optimizer. A grouped lane's estimate
// counts its groups and holds the estimate of one group: one link per layer.
// Payloads are never changed once built, so copies share them.
struct Estimate {
  std::optional<std::uint64_t> rows;
  std::optional<std::uint64_t> distinct;
  std::optional<double> selectivity;
  std::shared_ptr<const Estimate> group_payload{};
};

// The statistics of one optimizer run (optimizer/statistics.hpp).
class StatisticCache;

class SharedSets;

// What evaluation reads: the record's view, the series' evaluation cache and,
// for a piece of a lane, its run of leaves and the sets its pieces share; and
// the cache of this one evaluation, where the outputs of subexpressions its
// expression repeats are kept for all their occurrences.
struct EvalContext {
  const GraphState& graph;
  EvaluationCache* cache = nullptr;
  const ChunkSpan* span = nullptr;
  SharedSets* sets = nullptr;
  EvaluationCache* shared = nullptr;
};

class ErasedNode;
using NodeRef = std::shared_ptr<const ErasedNode>;
using EvalResult = Result<DynLane, FailureRef>;
// What a grouped expression evaluates to: its group layer.
using GroupedEvalResult = Result<std::shared_ptr<const GroupingLayer>, FailureRef>;

// The traversal of a pass (optimizer/rewrite_pass.hpp); any other code walks
// as node-only.
enum class TraversalOrder : std::uint8_t { PreOrder = 0, PostOrder = 1, NodeOnly = 2 };
struct RuleGroup;
struct OptimizerContext;
struct EnabledRuleMask;

struct RewriteOutcome;
class SlotSubstitution;

// What a pass hands to every slot, node rewrite and rule of one group's walk.
// A default context holds no rules: a walk under it only descends. A walk
// with a substitution answers every slot through it instead of rules.
struct RewriteContext {
  const RuleGroup* group = nullptr;
  OptimizerContext* context = nullptr;
  const EnabledRuleMask* mask = nullptr;
  TraversalOrder traversal = TraversalOrder::PostOrder;
  SlotSubstitution* substitution = nullptr;
};

struct RewriteOutcome {
  NodeRef node;
  bool changed = false;
};

// A walk outside the optimizer's phases over every slot of a tree: it answers
// each slot itself, descending through the node's own rewrite where it will.
// Series held by value are kept as they are under it, never copied.
class SlotSubstitution {
 public:
  virtual RewriteOutcome at_slot(RewriteContext& context, TypeId128 slot, const NodeRef& node) = 0;

 protected:
  ~SlotSubstitution() = default;
};

class ErasedNode : public ExplainItem, public std::enable_shared_from_this<ErasedNode> {
 public:
  virtual TypeId128 type_id() const = 0;
  virtual NodeFlags flags() const { return {}; }
  // What the node holds, in the order identity visits it (identity.hpp).
  virtual IdentityParts identity_parts() const = 0;
  // The context first, then the expressions the payload exposes.
  std::vector<const ErasedNode*> children() const;
  // Whether a random draw lies in this node or below it, through `children`.
  bool any_child_flag() const;
  // Type, then fields, then the context.
  bool dyn_eq(const ErasedNode& other) const;
  void dyn_hash(Hasher& hasher) const;
  // The same shared node when nothing changed; rebuilt only when a child did.
  virtual RewriteOutcome rewrite(RewriteContext& context) const = 0;
  virtual EvalResult evaluate(const EvalContext& context) const = 0;
  // The root of a grouped expression evaluates into groups instead.
  virtual GroupedEvalResult evaluate_grouped(const EvalContext&) const {
    fault("an expression without groups was evaluated as grouped");
  }
  virtual Estimate estimate(const GraphState& graph, StatisticCache& statistics) const = 0;
  // Whether the node's lane, evaluated with the selectors of `kind` restricted
  // to a run of leaves, is exactly the whole lane's part over that run: each
  // element answered from its own entity alone, its index kept.
  virtual bool splits_by_address(EntityKind) const { return false; }
  // The payload of an operation node (an attribute's name, an argument);
  // null for other nodes. Evaluation in pieces reads it to fuse stages.
  virtual const OperationPayload* operation_payload() const { return nullptr; }
  // The context operand of an operation node; null for other nodes. Rules
  // match their patterns through it without listing children.
  virtual const NodeRef* context_operand() const { return nullptr; }

  NodeRef shared() const { return shared_from_this(); }
  // Levels from this node down to its deepest leaf, itself included.
  std::uint32_t depth() const { return depth_; }

 protected:
  // 1 for a leaf; a node over children takes its depth from `nested_depth`,
  // which refuses one too deep.
  explicit ErasedNode(std::uint32_t depth) : depth_(depth) {}

 private:
  std::uint32_t depth_;
};

}  // namespace rozodudo::query
