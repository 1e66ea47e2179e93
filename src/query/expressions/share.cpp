#include "query/expressions/share.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/hash_table.hpp"

#include "query/dynamic/erased_argument.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/depth.hpp"
#include "query/operations/operation.hpp"
#include "query/optimizer/rewrite_pass.hpp"

namespace rozodudo::query {
namespace {

NodeFamily family_of(const ErasedNode& node) { return node_kind(node).family; }

// Whether a random draw lies in the node or below it, series' expressions too.
// Each step is out of line: inlined into one another, every child's copy of
// the table's probe and of its parts would stay on each level's frame.
class RandomDraws {
 public:
  [[gnu::noinline]] bool in(const ErasedNode& node) {
    guard_level_stack();
    if (auto it = memo_.find(&node); it != memo_.end()) return it->second;
    const bool random = node.flags().is_random || below(node.identity_parts());
    memo_.emplace(&node, random);
    return random;
  }

 private:
  [[gnu::noinline]] bool below(const IdentityParts& parts) {
    if (parts.context && in(*parts.context)) return true;
    for (std::uint8_t i = 0; i < parts.argument_count; ++i)
      if (in_argument(*parts.arguments[i])) return true;
    if (parts.operand && in(*parts.operand)) return true;
    if (parts.series && in(*parts.series)) return true;
    return parts.replacement && in_argument(*parts.replacement);
  }
  [[gnu::noinline]] bool in_argument(const ErasedArgument& argument) { return below(argument.identity_parts()); }

  HashMap<const ErasedNode*, bool> memo_;
};

// Structural hashes, each node's once: a node's own parts, then the hashes
// of the nodes below.
class TreeHashes {
 public:
  std::uint64_t of(const ErasedNode& node) {
    if (auto it = memo_.find(&node); it != memo_.end()) return it->second;
    Hasher hasher;
    hasher.write_u64(node.type_id().lo);
    hash_parts_over(node.identity_parts(), hasher, below_);
    const std::uint64_t hash = hasher.finish();
    memo_.emplace(&node, hash);
    return hash;
  }

 private:
  HashMap<const ErasedNode*, std::uint64_t> memo_;
  std::function<void(const ErasedNode&, Hasher&)> below_ = [this](const ErasedNode& node, Hasher& hasher) {
    hasher.write_u64(of(node));
  };
};

struct Occurrence {
  const ErasedNode* node;
  std::int32_t enclosing;  // the nearest candidate occurrence around it, or -1
};

// Lists every occurrence of a candidate, slot by slot, as the marking walk
// will meet them.
class CountWalk final : public SlotSubstitution {
 public:
  RewriteOutcome at_slot(RewriteContext& context, TypeId128, const NodeRef& node) override {
    if (family_of(*node) == NodeFamily::Cache) return {node, false};
    const std::int32_t outer = enclosing_;
    if (candidate(*node)) {
      enclosing_ = static_cast<std::int32_t>(occurrences.size());
      occurrences.push_back({node.get(), outer});
    }
    node->rewrite(context);
    enclosing_ = outer;
    return {node, false};
  }

  std::vector<Occurrence> occurrences;

 private:
  bool candidate(const ErasedNode& node) {
    if (auto it = candidates_.find(&node); it != candidates_.end()) return it->second;
    bool shareable = node.depth() > 1 && family_of(node) != NodeFamily::OperationCapture;
    for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
      shareable = shareable && !node.splits_by_address(kind);
    shareable = shareable && !random_.in(node);
    candidates_.emplace(&node, shareable);
    return shareable;
  }

  std::int32_t enclosing_ = -1;
  RandomDraws random_;
  HashMap<const ErasedNode*, bool> candidates_;
};

// Wraps every occurrence of a shared subexpression, below first.
class MarkWalk final : public SlotSubstitution {
 public:
  explicit MarkWalk(HashMap<const ErasedNode*, SharedKeys> keys) : keys_(std::move(keys)) {}

  RewriteOutcome at_slot(RewriteContext& context, TypeId128, const NodeRef& node) override {
    if (family_of(*node) == NodeFamily::Cache) return {node, false};
    RewriteOutcome inner = node->rewrite(context);
    const auto it = keys_.find(node.get());
    if (it == keys_.end()) return inner;
    return {new_shared_occurrence(std::move(inner.node), it->second), true};
  }

 private:
  HashMap<const ErasedNode*, SharedKeys> keys_;
};

}  // namespace

SharedSubexpressions share_repeated_subexpressions(const DynExpressionHandle& handle) {
  const TypeId128 root_slot = slot_of(handle.expression());
  CountWalk count;
  RewriteContext counting;
  counting.substitution = &count;
  count.at_slot(counting, root_slot, handle.root());
  const std::vector<Occurrence>& occurrences = count.occurrences;

  // Occurrences into classes of equal subexpressions, by hash then structure.
  std::vector<std::int32_t> class_of(occurrences.size(), -1);
  std::vector<std::vector<std::int32_t>> classes;
  {
    HashMap<const ErasedNode*, std::int32_t> by_node;
    HashMap<std::uint64_t, std::vector<std::int32_t>> by_hash;
    TreeHashes hashes;
    for (std::size_t o = 0; o < occurrences.size(); ++o) {
      const ErasedNode* node = occurrences[o].node;
      auto [known, fresh] = by_node.try_emplace(node, -1);
      if (fresh) {
        std::vector<std::int32_t>& same_hash = by_hash[hashes.of(*node)];
        for (std::int32_t c : same_hash)
          if (occurrences[classes[c].front()].node->dyn_eq(*node)) known->second = c;
        if (known->second < 0) {
          known->second = static_cast<std::int32_t>(classes.size());
          classes.emplace_back();
          same_hash.push_back(known->second);
        }
      }
      class_of[o] = known->second;
      classes[known->second].push_back(static_cast<std::int32_t>(o));
    }
  }

  // Larger subexpressions first: an occurrence inside a shared one is
  // evaluated once for every occurrence of that one, so it counts once for
  // them all. A class is shared where it is still evaluated twice or more.
  std::vector<std::int32_t> order;
  for (std::size_t c = 0; c < classes.size(); ++c)
    if (classes[c].size() > 1) order.push_back(static_cast<std::int32_t>(c));
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return occurrences[classes[a].front()].node->depth() > occurrences[classes[b].front()].node->depth();
  });
  std::vector<bool> shared(classes.size(), false);
  HashMap<const ErasedNode*, SharedKeys> keys;
  for (std::int32_t c : order) {
    std::size_t evaluations = 0;
    // Of the occurrences inside shared ones, those under one occurrence of
    // each shared class.
    HashMap<std::int32_t, std::int32_t> first_inside;
    for (std::int32_t o : classes[c]) {
      std::int32_t around = occurrences[o].enclosing;
      while (around >= 0 && !shared[class_of[around]]) around = occurrences[around].enclosing;
      if (around < 0) {
        ++evaluations;
        continue;
      }
      auto [first, fresh] = first_inside.try_emplace(class_of[around], around);
      if (first->second == around) ++evaluations;
    }
    if (evaluations < 2) continue;
    shared[c] = true;
    const SharedKeys made = new_shared_keys();
    for (std::int32_t o : classes[c]) keys.emplace(occurrences[o].node, made);
  }
  if (keys.empty()) return {handle, false};

  MarkWalk mark(std::move(keys));
  RewriteContext marking;
  marking.substitution = &mark;
  DynExpression expression = handle.expression();
  expression.root = mark.at_slot(marking, root_slot, handle.root()).node;
  return {pair_dynamic_handle(std::move(expression), handle.state()), true};
}

}  // namespace rozodudo::query
