#include "query/expressions/entity_root.hpp"

#include <array>
#include <bit>

#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {
namespace {

using UnitElement = ElementOf<LaneKind::IndexedUnit>;

[[gnu::noinline]] void iota_batch(std::uint32_t* __restrict addresses, std::uint32_t base) {
  for (std::uint32_t j = 0; j < kBatch; ++j) addresses[j] = base + j;
}

// Present slots of a presence-keyed column in ascending address order. A batch
// is a run of present slots of one 256-slot leaf, read from its presence words,
// so the stages after it meet one leaf per batch.
template <class Leaf, IndexDomain Domain>
class SelectorStream final : public LaneStream<UnitElement> {
 public:
  SelectorStream(const ChunkTree<Leaf>& tree, std::uint64_t count) : walk_(tree), ahead_(walk_.next()), left_(count) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    capacity = std::min(capacity, kBatch);
    while (!leaf_ || rest_is_empty()) {
      if (!ahead_) return false;
      leaf_ = ahead_->leaf;
      base_ = ahead_->chunk_number << 8;
      rest_ = leaf_->present.words;
      // The next leaf is fetched while this one is handed out.
      ahead_ = walk_.next();
      if (ahead_) __builtin_prefetch(&ahead_->leaf->present);
    }
    std::uint32_t* addresses = out.index.start_addresses(Domain, kBatch);
    if (capacity == kBatch && (rest_[0] & rest_[1] & rest_[2] & rest_[3]) == ~std::uint64_t{0}) {
      // A full leaf, the common case of a dense record: 256 consecutive addresses.
      iota_batch(addresses, base_);
      rest_ = {};
      out.size = static_cast<std::uint32_t>(kBatch);
      left_ -= std::min<std::uint64_t>(left_, kBatch);
      return true;
    }
    std::uint32_t n = 0;
    for (unsigned w = 0; w < 4 && n < capacity; ++w) {
      std::uint64_t bits = rest_[w];
      const std::uint32_t base = base_ + 64 * w;
      if (bits == ~std::uint64_t{0} && n + 64 <= capacity) {
        // A full word, the common case of a dense record: 64 consecutive addresses.
        for (std::uint32_t j = 0; j < 64; ++j) addresses[n + j] = base + j;
        n += 64;
        rest_[w] = 0;
        continue;
      }
      while (bits != 0 && n < capacity) {
        addresses[n++] = base + static_cast<std::uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
      }
      rest_[w] = bits;
    }
    out.index.truncate(n);
    out.size = n;
    left_ -= std::min<std::uint64_t>(left_, n);
    return true;
  }

  // The state's count of the entity kind, less what was handed out.
  SizeHint size_hint() const override { return {left_, left_}; }

 private:
  bool rest_is_empty() const { return (rest_[0] | rest_[1] | rest_[2] | rest_[3]) == 0; }

  ChunkTreeIter<Leaf> walk_;
  std::optional<ChunkEntry<Leaf>> ahead_;
  const Leaf* leaf_ = nullptr;
  std::uint32_t base_ = 0;
  std::array<std::uint64_t, 4> rest_{};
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
