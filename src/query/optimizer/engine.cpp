/*
 * Turns a builder's phases and rules into a const optimizer and runs it over expression trees.
 * build_optimizer files rules under their phases, checks references, orders the phases and has
 * compile_phase group each phase's rules by traversal and slot; problems are collected so that one
 * call reports them together. run_phases then passes one root through the compiled phases in turn,
 * and run_phase repeats rewrite passes until the tree settles, returns to an earlier form or
 * reaches the limit. The default optimizer is built from the builtin rules on first use and shared
 * from then on.
 */
#include "query/optimizer/engine.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/hash_table.hpp"

#include "core/fault.hpp"
#include "core/lasting.hpp"
#include "query/optimizer/builtins.hpp"

namespace rozodudo::query {

// ---- phase identities ----

namespace {

constexpr TypeId128 kBuiltinPhaseType = type_identity("rozodudo::query::BuiltinPhase");
// Indexed by the enum's numeric value, so the order must match BuiltinPhase; a value above 6 makes
// text() throw through at().
constexpr std::array<std::string_view, 7> kBuiltinPhaseNames = {
    "Source", "Simplify", "Reorder", "Pushdown", "CommonSubexpressionElimination", "Limit", "Graph"};

// Compares by value, not by address: two keys made separately for the same phase are equal and
// hash alike, which lets rules and references find their phase in the build's index.
class BuiltinPhaseKey final : public PhaseKey {
 public:
  explicit BuiltinPhaseKey(BuiltinPhase phase) : phase_(phase) {}
  TypeId128 type_id() const override { return kBuiltinPhaseType; }
  bool dyn_eq(const PhaseKey& other) const override {
    // The type test must come first: the cast is valid only for another BuiltinPhaseKey.
    return other.type_id() == kBuiltinPhaseType && static_cast<const BuiltinPhaseKey&>(other).phase_ == phase_;
  }
  void dyn_hash(Hasher& hasher) const override {
    hasher.write_u64(kBuiltinPhaseType.lo);
    hasher.write_u64(static_cast<std::uint8_t>(phase_));
  }
  std::string text() const override { return std::string(kBuiltinPhaseNames.at(static_cast<std::size_t>(phase_))); }

 private:
  BuiltinPhase phase_;
};

}  // namespace

PhaseKeyRef builtin_phase_key(BuiltinPhase phase) { return std::make_shared<const BuiltinPhaseKey>(phase); }

// ---- builder ----

std::size_t OptimizerBuilder::add_phase(PhaseKeyRef key) {
  // Accepts a duplicate key without complaint; build_optimizer reports it. The returned index
  // stays valid while phases are only appended, unlike a reference into the vector, which the next
  // append may invalidate.
  PhaseDefinition phase;
  phase.key = std::move(key);
  phases.push_back(std::move(phase));
  return phases.size() - 1;
}

void OptimizerBuilder::add_phase_reference(std::size_t index, PhaseKeyRef after) {
  phases.at(index).runs_after.push_back(std::move(after));
}

std::size_t OptimizerBuilder::add_rule(PhaseKeyRef phase, RuleDefinition rule) {
  // The phase need not exist yet, since keys are looked up at build time. Arrival order matters:
  // it breaks ties between rules of one slot.
  rules.emplace_back(std::move(phase), std::move(rule));
  return rules.size() - 1;
}

// ---- debug texts ----

namespace {

void quoted(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

template <class T, class Write>
void list(const std::vector<T>& items, std::string& out, Write write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    write(items[i]);
  }
  out += ']';
}

}  // namespace

// The kind decides which fields must be set: `phase` is dereferenced for six of the eight kinds,
// `reference` only for an unknown phase reference, while `elsewhere` may be empty and then prints
// None.
std::string OptimizerMisconfiguration::debug_text() const {
  std::string out;
  switch (kind) {
    case Kind::DuplicatePhase:
      out = "DuplicatePhase(" + phase->text() + ")";
      break;
    case Kind::UnknownPhase:
      out = "UnknownPhase { phase: " + phase->text() + ", rule: ";
      quoted(rule, out);
      out += " }";
      break;
    case Kind::UnknownPhaseReference:
      out = "UnknownPhaseReference { phase: " + phase->text() + ", reference: " + reference->text() + " }";
      break;
    case Kind::UnknownRuleReference:
      out = "UnknownRuleReference { phase: " + phase->text() + ", rule: ";
      quoted(rule, out);
      out += ", reference: ";
      quoted(rule_reference, out);
      out += ", registered_elsewhere: ";
      out += elsewhere ? "Some(" + elsewhere->text() + ")" : std::string("None");
      out += " }";
      break;
    case Kind::UnknownExclusion:
      out = "UnknownExclusion(";
      quoted(rule, out);
      out += ")";
      break;
    case Kind::NonExcludable:
      out = "NonExcludable(";
      quoted(rule, out);
      out += ")";
      break;
    case Kind::PhaseCycle:
      out = "PhaseCycle(";
      list(phases, out, [&](const PhaseKeyRef& key) { out += key->text(); });
      out += ")";
      break;
    case Kind::RuleCycle:
      out = "RuleCycle { phase: " + phase->text() + ", rules: ";
      list(rules, out, [&](std::string_view name) { quoted(name, out); });
      out += " }";
      break;
  }
  return out;
}

std::string OptimizerError::debug_text() const {
  std::string out = "OptimizerError { misconfigurations: ";
  list(misconfigurations, out, [&](const OptimizerMisconfiguration& m) { out += m.debug_text(); });
  out += " }";
  return out;
}

// ---- topological order ----

bool lies_on_cycle(std::size_t item, const std::vector<std::size_t>& collected,
                   const std::vector<std::vector<std::size_t>>& successors) {
  // Searches depth first from the item's successors and succeeds on coming back to the item. With
  // edges 0 to 1, 1 to 0 and 1 to 2, item 0 returns to itself through 1, but item 2 has no
  // successor and is only held back by the cycle.
  if (std::find(collected.begin(), collected.end(), item) != collected.end()) return false;
  std::vector<bool> visited(successors.size(), false);
  std::vector<std::size_t> stack = successors.at(item);
  while (!stack.empty()) {
    const std::size_t p = stack.back();
    stack.pop_back();
    // Tested before the visited check, and the item is not marked at the start, so an edge from an
    // item to itself also counts as a cycle.
    if (p == item) return true;
    if (visited.at(p)) continue;
    visited[p] = true;
    const auto& next = successors[p];
    stack.insert(stack.end(), next.begin(), next.end());
  }
  return false;
}

// Repeatedly takes the smallest index that has no open predecessor, which makes the order
// deterministic and keeps registration order where no edge says otherwise. For three items and the
// edge 2 to 0 the result is 1, 2, 0. On failure the items are those on cycles, not a partial
// order.
TopologicalOrder topological_order(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  std::vector<std::size_t> in_degree(n, 0);
  std::vector<std::vector<std::size_t>> successors(n);
  for (const auto& [from, to] : edges) {
    successors.at(from).push_back(to);
    // A repeated edge is counted here and listed again in `successors`, so the count still comes
    // down to zero.
    ++in_degree.at(to);
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (in_degree[i] == 0) ready.push_back(i);
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < ready.size(); ++i)
      if (ready[i] < ready[smallest]) smallest = i;
    const std::size_t item = ready[smallest];
    // The last entry fills the hole, which leaves `ready` unsorted; hence the scan for the
    // smallest on each round.
    ready[smallest] = ready.back();
    ready.pop_back();
    order.push_back(item);
    for (std::size_t s : successors[item])
      if (--in_degree[s] == 0) ready.push_back(s);
  }
  if (order.size() == n) return {true, std::move(order)};
  // Items held back only behind a cycle are not on it: each candidate must
  // reach itself.
  std::vector<std::size_t> cycle;
  // Members come out in ascending index order, not in the order of the edges, and separate cycles
  // are merged into one list.
  for (std::size_t i = 0; i < n; ++i)
    if (std::find(order.begin(), order.end(), i) == order.end() && lies_on_cycle(i, cycle, successors))
      cycle.push_back(i);
  return {false, std::move(cycle)};
}

// ---- phase compilation ----

std::pair<CompiledPhase, std::vector<OptimizerMisconfiguration>> compile_phase(PhaseDefinition phase,
                                                                               const TypeIdSet& excluded) {
  std::vector<OptimizerMisconfiguration> found;
  // Per traversal order, buckets by slot type in arrival order.
  struct Bucket {
    TypeId128 matches;
    std::vector<RuleDefinition> rules;
  };
  std::array<std::vector<Bucket>, 3> by_traversal;
  std::array<bool, 3> used{};
  for (RuleDefinition& rule : phase.rules) {
    // Exclusion goes by identity, so it removes the whole family of rules sharing one; a rule that
    // is not excludable stays even when its identity is listed.
    if (rule.excludable && !excluded.empty() && excluded.contains(rule.identity)) continue;
    const std::uint8_t traversal =
        rule.traversal != kPhaseTraversal ? rule.traversal : static_cast<std::uint8_t>(phase.traversal);
    // Any other byte names no traversal: such a rule never runs.
    if (traversal > 2) continue;
    used[traversal] = true;
    auto& buckets = by_traversal[traversal];
    // Rules can only compete within one slot of one traversal, so each bucket is ordered on its
    // own.
    auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& b) { return b.matches == rule.matches; });
    if (bucket == buckets.end()) {
      buckets.push_back(Bucket{rule.matches, {}});
      bucket = buckets.end() - 1;
    }
    bucket->rules.push_back(std::move(rule));
  }

  CompiledPhase compiled;
  compiled.strategy = phase.strategy;
  // Copied rather than moved, because the cycle reports below still read the phase's key.
  compiled.key = phase.key;
  compiled.condition = std::move(phase.condition);
  // Groups come out in the numeric order of TraversalOrder, whatever order the rules arrived in.
  for (std::uint8_t traversal = 0; traversal < 3; ++traversal) {
    if (!used[traversal]) continue;
    RuleGroup group;
    group.traversal = static_cast<TraversalOrder>(traversal);
    for (Bucket& bucket : by_traversal[traversal]) {
      const std::size_t n = bucket.rules.size();
      std::vector<std::pair<std::size_t, std::size_t>> edges;
      // A key names a family, so it yields an edge for each other rule of the bucket with that
      // identity. Targets in another slot or traversal add no edge, and a rule is never ordered
      // against itself.
      auto same_identity = [&](std::size_t self, const RuleKey& key, auto add) {
        for (std::size_t j = 0; j < n; ++j)
          if (j != self && bucket.rules[j].identity == key.type_id) add(j);
      };
      for (std::size_t i = 0; i < n; ++i) {
        // Edges point from the earlier rule to the later one: if rule 0 runs before the identity
        // of rule 2, the edge is (0, 2); if it runs after it, (2, 0).
        for (const RuleKey& key : bucket.rules[i].runs_before) same_identity(i, key, [&](std::size_t j) { edges.emplace_back(i, j); });
        for (const RuleKey& key : bucket.rules[i].runs_after) same_identity(i, key, [&](std::size_t j) { edges.emplace_back(j, i); });
      }
      TopologicalOrder order = topological_order(n, edges);
      if (!order.ordered) {
        OptimizerMisconfiguration cycle{OptimizerMisconfiguration::Kind::RuleCycle};
        cycle.phase = phase.key;
        for (std::size_t p : order.items) cycle.rules.push_back(bucket.rules.at(p).name);
        found.push_back(std::move(cycle));
        // The cyclic bucket is left out and the rest is still compiled, so further cycles are
        // found too; the reported problem makes build_optimizer reject the result.
        continue;
      }
      std::vector<bool> taken(n, false);
      std::vector<CompiledRule> list;
      list.reserve(n);
      for (std::size_t p : order.items) {
        // The rule is moved out below, so a repeated position would compile an emptied rule.
        ensure(!taken.at(p), "Each rule must appear exactly once in the bucket order");
        taken[p] = true;
        RuleDefinition& rule = bucket.rules[p];
        // Read before the condition is moved away on the next statement.
        if (rule.condition) group.has_conditions = true;
        list.push_back(CompiledRule{std::move(rule.rule), std::move(rule.condition)});
      }
      group.rules[bucket.matches] = std::move(list);
    }
    compiled.groups.push_back(std::move(group));
  }
  return {std::move(compiled), std::move(found)};
}

// ---- build ----

namespace {

// Hashes and compares the keys themselves; by pointer, two keys for the same phase would count as
// different phases.
struct PhaseKeyHash {
  std::size_t operator()(const PhaseKeyRef& key) const {
    Hasher hasher;
    key->dyn_hash(hasher);
    return hasher.finish();
  }
};
struct PhaseKeyEq {
  bool operator()(const PhaseKeyRef& a, const PhaseKeyRef& b) const { return a->dyn_eq(*b); }
};

}  // namespace

// Consumes the builder. The stages depend on their order: rules must sit in their phases before
// references and exclusions are checked against them, and compiling comes last because it moves
// the phases away. Errors do not stop later stages; they are reported stage by stage, and any one
// of them discards the compiled phases.
Result<OptimizerRef, OptimizerError> build_optimizer(OptimizerBuilder builder) {
  using Kind = OptimizerMisconfiguration::Kind;
  std::vector<PhaseDefinition>& phases = builder.phases;
  const std::size_t n = phases.size();
  std::array<std::vector<OptimizerMisconfiguration>, 6> lists;  // A to F

  // A: phase identities; a later duplicate stays in the list but keeps no key.
  HashMap<PhaseKeyRef, std::size_t, PhaseKeyHash, PhaseKeyEq> phase_index;
  for (std::size_t i = 0; i < n; ++i) {
    // emplace leaves an existing entry alone, so rules and references naming a duplicated key go
    // to the first phase that has it.
    if (!phase_index.emplace(phases[i].key, i).second) {
      OptimizerMisconfiguration duplicate{Kind::DuplicatePhase};
      duplicate.phase = phases[i].key;
      lists[0].push_back(std::move(duplicate));
    }
  }

  // B: rules into their phases.
  for (auto& [key, rule] : builder.rules) {
    auto found = phase_index.find(key);
    if (found == phase_index.end()) {
      OptimizerMisconfiguration unknown{Kind::UnknownPhase};
      unknown.phase = key;
      unknown.rule = rule.name;
      lists[1].push_back(std::move(unknown));
      // A rule without a phase is dropped here, so it cannot satisfy or raise a rule reference
      // later on.
      continue;
    }
    phases.at(found->second).rules.push_back(std::move(rule));
  }
  builder.rules.clear();

  // C: phase references, then the order.
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t i = 0; i < n; ++i) {
    // An unknown reference is reported and adds no edge. A phase that names itself gets an edge to
    // itself and shows up as a cycle of one.
    auto resolve = [&](const PhaseKeyRef& reference, bool before) {
      auto found = phase_index.find(reference);
      if (found == phase_index.end()) {
        OptimizerMisconfiguration unknown{Kind::UnknownPhaseReference};
        unknown.phase = phases[i].key;
        unknown.reference = reference;
        lists[2].push_back(std::move(unknown));
        return;
      }
      if (before) edges.emplace_back(i, found->second);
      else edges.emplace_back(found->second, i);
    };
    for (const PhaseKeyRef& r : phases[i].runs_before) resolve(r, true);
    for (const PhaseKeyRef& r : phases[i].runs_after) resolve(r, false);
  }
  TopologicalOrder order = topological_order(n, edges);
  if (!order.ordered) {
    OptimizerMisconfiguration cycle{Kind::PhaseCycle};
    for (std::size_t p : order.items) cycle.phases.push_back(phases.at(p).key);
    lists[2].push_back(std::move(cycle));
    // After a cycle `items` holds only its members, so registration order replaces it; every phase
    // is then still compiled and its rule cycles are reported as well.
    order.items.resize(n);
    for (std::size_t i = 0; i < n; ++i) order.items[i] = i;
  }

  // D: rule references, satisfied by another rule of the same phase.
  for (std::size_t p = 0; p < n; ++p) {
    const auto& rules = phases[p].rules;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      // Any other rule of the phase with the identity satisfies the reference, even in a different
      // slot or traversal. Exclusions are not applied yet, so a rule about to be excluded still
      // counts.
      auto check = [&](const RuleKey& reference) {
        for (std::size_t o = 0; o < rules.size(); ++o)
          if (o != r && rules[o].identity == reference.type_id) return;
        OptimizerMisconfiguration unknown{Kind::UnknownRuleReference};
        unknown.phase = phases[p].key;
        unknown.rule = rules[r].name;
        unknown.rule_reference = reference.name;
        // Names the first other phase, in registration order, that holds such a rule. Phases with
        // an equal key are skipped, since a duplicate is not elsewhere.
        for (std::size_t q = 0; q < n && !unknown.elsewhere; ++q) {
          if (phases[q].key->dyn_eq(*phases[p].key)) continue;
          for (const RuleDefinition& other : phases[q].rules)
            if (other.identity == reference.type_id) {
              unknown.elsewhere = phases[q].key;
              break;
            }
        }
        lists[3].push_back(std::move(unknown));
      };
      for (const RuleKey& reference : rules[r].runs_before) check(reference);
      for (const RuleKey& reference : rules[r].runs_after) check(reference);
    }
  }

  // E: exclusions, each identity once.
  TypeIdSet excluded;
  for (const RuleKey& exclusion : builder.exclusions) {
    // A repeated exclusion was already judged, so it is not reported twice.
    if (!excluded.insert(exclusion.type_id).second) continue;
    bool any = false;
    bool fixed = false;
    for (const PhaseDefinition& phase : phases)
      for (const RuleDefinition& rule : phase.rules)
        if (rule.identity == exclusion.type_id) {
          any = true;
          // One fixed rule is enough to refuse the exclusion: of three rules sharing an identity,
          // a single fixed one makes it NonExcludable.
          fixed = fixed || !rule.excludable;
        }
    if (!any || fixed) {
      OptimizerMisconfiguration problem{any ? Kind::NonExcludable : Kind::UnknownExclusion};
      problem.rule = exclusion.name;
      lists[4].push_back(std::move(problem));
    }
  }

  // F: compile in execution order.
  std::vector<CompiledPhase> compiled;
  compiled.reserve(n);
  std::vector<bool> taken(n, false);
  for (std::size_t p : order.items) {
    // compile_phase takes the phase by move, so a second visit would compile an emptied one.
    ensure(!taken.at(p), "Each phase must appear exactly once in the execution order");
    taken[p] = true;
    auto [phase, cycles] = compile_phase(std::move(phases[p]), excluded);
    compiled.push_back(std::move(phase));
    for (auto& cycle : cycles) lists[5].push_back(std::move(cycle));
  }

  OptimizerError error;
  for (auto& l : lists)
    for (auto& m : l) error.misconfigurations.push_back(std::move(m));
  if (!error.misconfigurations.empty()) return Err{std::move(error)};
  return OptimizerRef(std::make_shared<const Optimizer>(std::move(compiled)));
}

// ---- masks ----

std::vector<std::optional<EnabledRuleMask>> enabled_rule_masks(const std::vector<RuleGroup>& groups,
                                                               const OptimizerContext& context) {
  // Evaluates the conditions once, against the context as it stands now. The result lines up with
  // `groups` by index, and each slot's flags line up with its rules by position. An empty result
  // means that no group has conditions.
  std::vector<std::optional<EnabledRuleMask>> masks;
  if (std::none_of(groups.begin(), groups.end(), [](const RuleGroup& g) { return g.has_conditions; })) return masks;
  masks.reserve(groups.size());
  for (const RuleGroup& group : groups) {
    if (!group.has_conditions) {
      // An empty entry stands for a group without conditions and keeps the later indexes aligned.
      masks.emplace_back();
      continue;
    }
    EnabledRuleMask mask;
    mask.reserve(group.rules.size());
    for (const auto& [slot, rules] : group.rules) {
      std::vector<bool> enabled;
      enabled.reserve(rules.size());
      // A rule without a condition counts as enabled: beside one whose condition fails, the flags
      // are true, false.
      for (const CompiledRule& rule : rules) enabled.push_back(!rule.condition || rule.condition(context));
      mask.emplace(slot, std::move(enabled));
    }
    masks.emplace_back(std::move(mask));
  }
  return masks;
}

// ---- run loop ----

std::string PassOutcome::text() const {
  switch (kind) {
    case Kind::CompletedOnce:
      return "completed once";
    case Kind::Converged:
      // The count includes the last pass, the one that changed nothing, so a tree that needed no
      // rewriting reports 1.
      return "converged (" + std::to_string(count) + " iterations)";
    case Kind::Oscillation:
      return "oscillation after " + std::to_string(count) + " iterations";
    case Kind::DidNotConverge:
      return "did not converge within " + std::to_string(count) + " iterations";
    case Kind::SkippedRunCondition:
      return "skipped (run condition false)";
    case Kind::SkippedNoRules:
      return "skipped (no rules)";
  }
  return {};
}

std::string pass_outcomes_display(const std::vector<PassOutcome>& outcomes) {
  std::string out;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i) out += '\n';
    out += outcomes[i].phase->text();
    out += ": ";
    out += outcomes[i].text();
  }
  return out;
}

std::uint64_t tree_hash(const ErasedNode& root) {
  Hasher hasher;
  root.dyn_hash(hasher);
  return hasher.finish();
}

namespace {

struct IdentityHash {
  // The key is already a tree hash; it is mixed once more to place it in the table.
  std::size_t operator()(std::uint64_t h) const { return mix64(h); }
};

// Replaces `root` with the phase's result and tells how the phase ended. Neither an oscillation
// nor a reached limit restores the starting tree: the last one produced is kept and passed on.
PassOutcome run_phase(const CompiledPhase& phase, OptimizerContext& context, NodeRef& root, TypeId128 slot) {
  using Kind = PassOutcome::Kind;
  auto outcome = [&](Kind kind, std::uint64_t count = 0) { return PassOutcome{kind, count, phase.key}; };
  if (phase.condition && !phase.condition(context)) return outcome(Kind::SkippedRunCondition);
  if (phase.groups.empty()) return outcome(Kind::SkippedNoRules);
  std::vector<std::optional<EnabledRuleMask>> masks = enabled_rule_masks(phase.groups, context);
  if (!masks.empty()) {
    const bool all_conditioned = std::all_of(phase.groups.begin(), phase.groups.end(), [](const RuleGroup& g) { return g.has_conditions; });
    const bool any_enabled = std::any_of(masks.begin(), masks.end(), [](const std::optional<EnabledRuleMask>& mask) {
      if (!mask) return false;
      for (const auto& [slot, enabled] : *mask)
        if (std::find(enabled.begin(), enabled.end(), true) != enabled.end()) return true;
      return false;
    });
    // A group without conditions can still do work, so the phase is skipped only when all groups
    // have conditions and no rule in them is enabled.
    if (all_conditioned && !any_enabled) return outcome(Kind::SkippedNoRules);
  }
  if (phase.strategy.kind == PhaseStrategy::Kind::Once) {
    root = rewrite_children(phase.groups, masks, std::move(root), slot, context).node;
    return outcome(Kind::CompletedOnce);
  }
  // Trees are filed by hash and then compared in full, so two different trees with the same hash
  // are not taken for an oscillation.
  HashMap<std::uint64_t, std::vector<NodeRef>, IdentityHash> seen;
  // The starting tree is recorded too, so that a return to it is noticed.
  seen[tree_hash(*root)].push_back(root);
  const std::uint64_t limit = phase.strategy.limit;
  if (limit == 0) return outcome(Kind::DidNotConverge, 0);
  for (std::uint64_t i = 1;; ++i) {
    RewriteOutcome pass = rewrite_children(phase.groups, masks, std::move(root), slot, context);
    root = std::move(pass.node);
    // Must come before the search of `seen`: an unchanged tree would match its own entry there and
    // pass for an oscillation.
    if (!pass.changed) return outcome(Kind::Converged, i);
    std::vector<NodeRef>& same_hash = seen[tree_hash(*root)];
    for (const NodeRef& earlier : same_hash)
      if (root->dyn_eq(*earlier)) return outcome(Kind::Oscillation, i);
    same_hash.push_back(root);
    // Checked after the pass, so exactly `limit` passes may run. With a limit of 1, a changing
    // pass ends here even if the tree is already final, since no quiet pass has confirmed it.
    if (i >= limit) return outcome(Kind::DidNotConverge, limit);
  }
}

}  // namespace

// Each phase starts from the tree the previous one left, all with the same slot, and adds one
// outcome even when skipped, so the outcomes follow execution order.
PhaseRun run_phases(const Optimizer& optimizer, OptimizerContext& context, NodeRef root, TypeId128 slot) {
  PhaseRun run{std::move(root), {}};
  run.outcomes.reserve(optimizer.phases().size());
  for (const CompiledPhase& phase : optimizer.phases()) run.outcomes.push_back(run_phase(phase, context, run.root, slot));
  return run;
}

OptimizedExpression optimize_expression(const DynExpressionHandle& handle, const Optimizer& optimizer,
                                        OptimizerContext& context) {
  PhaseRun run = run_phases(optimizer, context, handle.root(), slot_of(handle.expression()));
  // Works on a copy of the expression, so the caller's handle keeps its tree; only the root is
  // replaced, and the new handle is paired with the same state.
  DynExpression expression = handle.expression();
  expression.root = std::move(run.root);
  return OptimizedExpression{pair_dynamic_handle(std::move(expression), handle.state()), std::move(run.outcomes)};
}

// ---- the default optimizer ----

const OptimizerRef& shared_default_optimizer() {
  // A function-local static retries when its initialiser throws.
  static const Lasting<OptimizerRef> optimizer([] {
    OptimizerBuilder builder;
    // Registration order is part of the result: within a shared slot the typed rules stay ahead of
    // the captured ones.
    register_builtins(builder);
    builtin_rules(builder);
    auto built = build_optimizer(std::move(builder));
    // The builtin set does not depend on input, so a misconfiguration here is a programming error
    // and not a result for the caller to handle.
    if (!built.ok()) fault("Builtin phases and rules must form a valid optimizer: " + built.error().debug_text());
    return std::move(built).value();
  }());
  return *optimizer;
}

}  // namespace rozodudo::query
