#include "query/expressions/entity_root.hpp"

#include <bit>

#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {
namespace {

using UnitElement = ElementOf<LaneKind::IndexedUnit>;

// Present slots of a presence-keyed column in ascending address order, handed
// out a batch at a time straight from the presence words.
template <class Leaf, IndexDomain Domain>
class SelectorStream final : public LaneStream<UnitElement> {
 public:
  SelectorStream(const ChunkTree<Leaf>& tree, std::uint64_t count) : walk_(tree), left_(count) {}

  std::optional<UnitElement> next() override {
    UnitElement e;
    if (next_batch(&e, 1) == 0) return std::nullopt;
    return e;
  }

  std::size_t next_batch(UnitElement* out, std::size_t capacity) override {
    std::size_t n = 0;
    while (n < capacity) {
      if (bits_ == 0) {
        if (!advance_word()) break;
        continue;
      }
      const unsigned bit = static_cast<unsigned>(std::countr_zero(bits_));
      bits_ &= bits_ - 1;
      const std::uint32_t address = base_ + bit;
      out[n].index.set_entity(Domain, address);
      out[n].part.clear_failure();
      ++n;
    }
    left_ -= std::min<std::uint64_t>(left_, n);
    return n;
  }

  // The state's count of the entity kind, less what was handed out.
  SizeHint size_hint() const override { return {left_, left_}; }

 private:
  // Moves to the next nonzero presence word, leaf after leaf.
  bool advance_word() {
    for (;;) {
      if (leaf_ && word_ < 4) {
        bits_ = leaf_->present.words[word_];
        base_ = (chunk_ << 8) + 64 * word_;
        ++word_;
        if (bits_ != 0) return true;
        continue;
      }
      if (finished_) return false;
      auto entry = walk_.next();
      if (!entry) {
        finished_ = true;
        leaf_ = nullptr;
        return false;
      }
      leaf_ = entry->leaf;
      chunk_ = entry->chunk_number;
      word_ = 0;
    }
  }

  ChunkTreeIter<Leaf> walk_;
  const Leaf* leaf_ = nullptr;
  std::uint32_t chunk_ = 0;
  unsigned word_ = 4;
  std::uint64_t bits_ = 0;
  std::uint32_t base_ = 0;
  bool finished_ = false;
  std::uint64_t left_;
};

constexpr NodeFamily kSelectorFamilies[] = {NodeFamily::AllNodes, NodeFamily::AllEdges, NodeFamily::AllGroups};
constexpr std::string_view kSelectorLabels[] = {"AllNodes", "AllEdges", "AllGroups"};

class EntitySelector final : public ErasedNode {
 public:
  explicit EntitySelector(EntityKind kind) : kind_(kind) {}

  TypeId128 type_id() const override {
    return NodeTypeKey{kSelectorFamilies[static_cast<int>(kind_)], 0, 0, LaneKind::IndexedUnit, Arity::Unordered}
        .type_id();
  }
  std::vector<const ErasedNode*> children() const override { return {}; }
  bool dyn_eq(const ErasedNode& other) const override { return other.type_id() == type_id(); }
  void dyn_hash(NodeHasher& hasher) const override { hasher.write_u64(type_id().lo); }
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write(kSelectorLabels[static_cast<int>(kind_)]); }

  EvalResult evaluate(const EvalContext& context) const override {
    StreamBox<UnitElement> stream;
    switch (kind_) {
      case EntityKind::Node:
        stream = std::make_unique<SelectorStream<KeyChunk, IndexDomain::Node>>(context.graph.node_keys,
                                                                              context.graph.node_count);
        break;
      case EntityKind::Edge:
        stream = std::make_unique<SelectorStream<EndpointChunk, IndexDomain::Edge>>(context.graph.edge_endpoints,
                                                                                   context.graph.edge_count);
        break;
      case EntityKind::Group:
        stream = std::make_unique<SelectorStream<GroupChunk, IndexDomain::Group>>(context.graph.groups.records,
                                                                                 context.graph.groups.group_count);
        break;
    }
    return DynLane::make<LaneKind::IndexedUnit, Arity::Unordered>(std::move(stream));
  }

  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    const std::uint64_t count = entity_count(graph, kind_, statistics);
    return Estimate{count, std::nullopt, std::nullopt};
  }

 private:
  EntityKind kind_;
};

class EntityRoot final : public ErasedNode {
 public:
  EntityRoot(EntityKind kind, NodeRef root) : kind_(kind), root_(std::move(root)) {}

  TypeId128 type_id() const override {
    return NodeTypeKey{NodeFamily::EntityRoot, 0, static_cast<std::uint8_t>(kind_), LaneKind::IndexedUnit,
                       Arity::Unordered}
        .type_id();
  }
  NodeFlags flags() const override { return root_->flags(); }
  std::vector<const ErasedNode*> children() const override { return {root_.get()}; }
  bool dyn_eq(const ErasedNode& other) const override {
    if (other.type_id() != type_id()) return false;
    return root_->dyn_eq(*static_cast<const EntityRoot&>(other).root_);
  }
  void dyn_hash(NodeHasher& hasher) const override {
    hasher.write_u64(type_id().lo);
    root_->dyn_hash(hasher);
  }
  RewriteOutcome rewrite(RewriteContext& context) const override {
    RewriteOutcome inner = root_->rewrite(context);
    if (!inner.changed) return {shared(), false};
    return {std::make_shared<EntityRoot>(kind_, std::move(inner.node)), true};
  }
  // The wrapper writes the root's entry, so plans show the root alone.
  void explain(ExplainWriter& writer) const override { root_->explain(writer); }
  EvalResult evaluate(const EvalContext& context) const override { return root_->evaluate(context); }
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
  return std::make_shared<EntityRoot>(kind, new_entity_selector(kind));
}

std::uint64_t entity_count(const GraphState& graph, EntityKind kind, StatisticCache& statistics) {
  auto& cached = statistics.entity_counts[static_cast<int>(kind)];
  if (cached) return *cached;
  static_assert(static_cast<int>(EntityKind::Group) == 2);
  const std::uint64_t counts[] = {graph.node_count, graph.edge_count, graph.groups.group_count};
  cached = counts[static_cast<int>(kind)];
  return *cached;
}

}  // namespace rozodudo::query
