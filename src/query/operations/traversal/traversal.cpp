// Traversals: from the entities of a lane to the entities they lead to.
// The gathering forms (edges, neighbors, nodes, groups, member edges, select)
// read the whole lane into one ordered set of targets, each listed once where
// first reached, and hand it on as an unordered lane of entities; the first
// failure of the lane is the evaluation's failure. The via forms expand each
// element into its targets, under expanded indices (dynamic/projection).
#include "query/operations/traversal/reached.hpp"

#include <algorithm>

#include "query/dynamic/projection.hpp"
#include "query/graph/gather.hpp"
#include "query/graph/entity_list_span.hpp"
#include "query/graph/walks.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

// The addresses of a finished set as a lane of one entity domain, a batch a copy.
class AddressListStream final : public LaneStream<IndexedElement<Unit>> {
 public:
  AddressListStream(std::vector<std::uint32_t> addresses, IndexDomain domain)
      : addresses_(std::move(addresses)), domain_(domain) {}

  IndexDomain domain() const { return domain_; }
  bool untouched() const { return at_ == 0; }

  // The listed entities as a span narrowed to them, made on the first ask.
  const ChunkSpan& narrowed(EntityKind kind) {
    if (!span_) span_.emplace(kind, addresses_);
    return span_->span();
  }
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    const std::size_t n = std::min({capacity, kBatch, addresses_.size() - at_});
    if (n == 0) return false;
    std::copy_n(addresses_.data() + at_, n, out.index.start_addresses(domain_, static_cast<std::uint32_t>(n)));
    out.size = static_cast<std::uint32_t>(n);
    at_ += n;
    return true;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = addresses_.size() - at_;
    return {left, left};
  }
  std::uint64_t advance_by(std::uint64_t n) override {
    const std::uint64_t step = std::min<std::uint64_t>(n, addresses_.size() - at_);
    at_ += step;
    return n - step;
  }

 private:
  std::vector<std::uint32_t> addresses_;
  IndexDomain domain_;
  std::size_t at_ = 0;
  std::optional<EntityListSpan> span_;
};

std::optional<EntityKind> entity_kind_of(IndexDomain domain) {
  switch (domain) {
    case IndexDomain::Node: return EntityKind::Node;
    case IndexDomain::Edge: return EntityKind::Edge;
    case IndexDomain::Group: return EntityKind::Group;
    default: return std::nullopt;
  }
}

// The source address of each element of a lane: the index on entity lanes, the
// referenced entity on value lanes (indexed or bare). Stops at the first
// failure and gives it.
template <LaneKind K, class F>
std::optional<FailureRef> for_each_source(DynLane input, F&& f) {
  std::optional<FailureRef> failure;
  with_arity(input.arity(), [&]<Arity A>() {
    auto lane = std::move(input).template unwrap<K, A>();
    StreamBox<ElementOf<K>> stream;
    if constexpr (is_multiple(A)) stream = std::move(lane);
    else if constexpr (A == Arity::Single) stream = std::make_unique<SingleElementStream<ElementOf<K>>>(std::move(lane));
    else stream = std::make_unique<SingleElementStream<ElementOf<K>>>(std::optional<ElementOf<K>>(std::move(lane)));
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      const std::uint32_t n = batch.count();
      FailureCursor failures(batch.failures);
      const bool plain = !batch.selected() && batch.failures.empty();
      if constexpr (K == L::IndexedUnit) {
        if (plain && batch.index.addressed()) {
          const std::uint32_t* addresses = batch.index.addresses();
          for (std::uint32_t k = 0; k < n; ++k) f(addresses[k]);
          continue;
        }
      }
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t p = batch.position(k);
        if (const FailureRef* failed = failures.at(p)) {
          failure = *failed;
          return;
        }
        if constexpr (K == L::IndexedUnit) f(batch.index.get(p).address());
        else f(batch.values.get(p).as_entity().index.address());
      }
    }
  });
  return failure;
}

// A gathering traversal over the lane's sources: `make_walker` as in
// gather_targets. Sources after a failure are never walked, so the walk only
// starts once the whole lane is read.
template <LaneKind K, class MakeWalker>
EvalResult gather(DynLane input, IndexDomain reached, MakeWalker make_walker) {
  std::vector<std::uint32_t> sources;
  if (auto failure = for_each_source<K>(std::move(input), [&](std::uint32_t source) { sources.push_back(source); }))
    return Err{std::move(*failure)};
  return DynLane::make<L::IndexedUnit, Arity::Unordered>(
      std::make_unique<AddressListStream>(gather_targets(sources, make_walker), reached));
}

// A walker calling `targets(walk, source, sink)` for each source, with its own `walk` state.
template <class Walk, class Targets>
auto each_source(Walk walk, Targets targets) {
  return [=] {
    return [walk, targets](const std::uint32_t* sources, std::size_t n, auto&& sink) mutable {
      for (std::size_t k = 0; k < n; ++k) targets(walk, sources[k], sink);
    };
  };
}

// Edges and neighbours of nodes: `Target` picks the address of an entry.
template <LaneKind K, auto Target>
EvalResult adjacency_stage(const EvalContext& c, const OperationPayload& p, DynLane input, IndexDomain reached) {
  const WalkDirection direction = walk_direction(p.count);
  const GraphState& graph = c.graph;
  return gather<K>(std::move(input), reached, [&graph, direction] {
    return [walk = AdjacencyWalk(graph), direction](const std::uint32_t* sources, std::size_t n, auto&& sink) mutable {
      walk.for_each_of(sources, n, direction, [&](const AdjacencyEntry& e) { sink(e.*Target); });
    };
  });
}

template <LaneKind K>
EvalResult edges_stage(const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) {
  return adjacency_stage<K, &AdjacencyEntry::edge_address>(c, p, std::move(input), IndexDomain::Edge);
}

template <LaneKind K>
EvalResult neighbors_stage(const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) {
  return adjacency_stage<K, &AdjacencyEntry::neighbor_address>(c, p, std::move(input), IndexDomain::Node);
}

// Member edges of groups (edge members), nodes of groups (node members).
template <LaneKind K, IndexDomain Members>
EvalResult members_stage(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return gather<K>(std::move(input), Members, each_source(&c.graph, [](const GraphState* graph, std::uint32_t group, auto& sink) {
    if (const GroupMembers* side = group_side(*graph, group, Members)) for_each_member(*side, sink);
  }));
}

template <LaneKind K>
EvalResult endpoints_stage(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return gather<K>(std::move(input), IndexDomain::Node,
                   each_source(EndpointWalk(c.graph), [](EndpointWalk& endpoints, std::uint32_t edge, auto& sink) {
                     const EdgeEndpoints& e = endpoints.of(edge);
                     sink(e.source_address.value);
                     sink(e.target_address.value);
                   }));
}

template <LaneKind K, IndexDomain Entity>
EvalResult groups_stage(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return gather<K>(std::move(input), IndexDomain::Group,
                   each_source(MembershipWalk(c.graph, Entity), [](MembershipWalk& memberships, std::uint32_t entity, auto& sink) {
                     for (GroupAddress g : memberships.groups_of(entity)) sink(g.value);
                   }));
}

// Select: the referenced entities themselves; over a single or definite lane
// the one element stays one element.
template <LaneKind K, IndexDomain Domain>
EvalResult select_stage(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  const Arity arity = input.arity();
  if (is_multiple(arity))
    return gather<K>(std::move(input), Domain, each_source(0, [](int, std::uint32_t entity, auto& sink) { sink(entity); }));
  std::optional<IndexedElement<Unit>> out;
  if (auto failure = for_each_source<K>(std::move(input), [&](std::uint32_t entity) {
        DynIndex index;
        index.set_entity(Domain, entity);
        out = IndexedElement<Unit>{std::move(index), Part<Unit>()};
      }))
    return Err{std::move(*failure)};
  if (arity == Arity::Definite) return DynLane::make<L::IndexedUnit, Arity::Definite>(std::move(*out));
  return DynLane::make<L::IndexedUnit, Arity::Single>(std::move(out));
}

// The via forms: an expander per traversal, over entity lanes (the index is the
// source) and reference lanes (the value is). Their children never repeat.
template <LaneKind K>
std::uint32_t source_of(const DynIndex* index, const ValueOf<K>& value) {
  if constexpr (K == L::IndexedUnit) return index->address();
  else return value.as_entity().index.address();
}

DynValue reference(const GraphState& graph, IndexDomain domain, std::uint32_t address) {
  DynIndex index;
  index.set_entity(domain, address);
  return DynValue::entity(EntityRef{std::move(index), &graph});
}

void add_entity(Expansion& out, const GraphState& graph, IndexDomain domain, std::uint32_t address) {
  DynIndex child;
  child.set_entity(domain, address);
  out.add(std::move(child), reference(graph, domain, address));
}

// The distinct neighbours (or edges) of one node, in stored order: the first
// `size` cells of `run`, a buffer kept between nodes and grown, never shrunk.
// Edges of one direction cannot repeat (an edge lies once in its source's
// outgoing and once in its target's incoming list); each comes with the node
// at its far end in `ends`, the edge's target going out, its source coming in.
template <bool Edges>
struct AdjacentRun {
  static constexpr IndexDomain kChild = Edges ? IndexDomain::Edge : IndexDomain::Node;
  AdjacencyWalk walk;
  WalkDirection direction;
  RunDedup dedup{};
  std::vector<std::uint32_t> run = std::vector<std::uint32_t>(64);
  std::vector<std::uint32_t> ends = std::vector<std::uint32_t>(Edges ? 64 : 0);
  std::uint32_t size = 0;

  // The end of its edges that `ends` holds, if any.
  std::optional<EndpointRole> far_end() const {
    if (!Edges || direction == WalkDirection::Both) return std::nullopt;
    return direction == WalkDirection::Outgoing ? EndpointRole::Target : EndpointRole::Source;
  }

  std::uint32_t fill(std::uint32_t node) {
    std::size_t n = 0;
    std::size_t room = run.size();
    std::uint32_t* out = run.data();
    if (far_end()) {
      std::uint32_t* far = ends.data();
      walk.for_each(node, direction, [&](const AdjacencyEntry& e) {
        if (n == room) {
          run.resize(room = 2 * n);
          ends.resize(room);
          out = run.data();
          far = ends.data();
        }
        far[n] = e.neighbor_address;
        out[n++] = e.edge_address;
      });
      return size = static_cast<std::uint32_t>(n);
    }
    walk.for_each(node, direction, [&](const AdjacencyEntry& e) {
      if (n == room) {
        run.resize(room = 2 * n);
        out = run.data();
      }
      out[n++] = Edges ? e.edge_address : e.neighbor_address;
    });
    size = static_cast<std::uint32_t>(dedup.unique(out, n));
    return size;
  }
};

// The members of one group, as AdjacentRun holds its targets (they never
// repeat).
template <IndexDomain Members>
struct MemberRun {
  static constexpr IndexDomain kChild = Members;
  const GraphState* graph;
  std::vector<std::uint32_t> run = std::vector<std::uint32_t>(64);
  std::vector<std::uint32_t> ends;

  std::optional<EndpointRole> far_end() const { return std::nullopt; }

  std::uint32_t fill(std::uint32_t group) {
    std::uint32_t n = 0;
    if (const GroupMembers* side = group_side(*graph, group, Members))
      for_each_member(*side, [&](std::uint32_t member) {
        if (n == run.size()) run.resize(2 * n);
        run[n++] = member;
      });
    return n;
  }
};

// The groups of one node or edge, the same way.
template <IndexDomain Entity>
struct GroupRun {
  static constexpr IndexDomain kChild = IndexDomain::Group;
  MembershipWalk memberships;
  std::vector<std::uint32_t> run = std::vector<std::uint32_t>(64);
  std::vector<std::uint32_t> ends;

  std::optional<EndpointRole> far_end() const { return std::nullopt; }

  std::uint32_t fill(std::uint32_t entity) {
    const std::span<const GroupAddress> groups = memberships.groups_of(entity);
    if (groups.size() > run.size()) run.resize(groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k) run[k] = groups[k].value;
    return static_cast<std::uint32_t>(groups.size());
  }
};

// What AdjacentRun::fill leaves of each node, counted without the run: an
// edge lies once in its source's outgoing and once in its target's incoming
// list, so only a self-loop is met twice both ways; a neighbour is counted at
// its first entry, told by a stamp per node address.
template <bool Edges>
void count_runs(const GraphState& graph, WalkDirection direction, const std::uint32_t* nodes, std::size_t n,
                std::int64_t* counts) {
  AdjacencyWalk walk(graph);
  if constexpr (Edges) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t node = nodes[k];
      std::int64_t count = 0, loops = 0;
      if (direction != WalkDirection::Incoming)
        walk.for_each(node, WalkDirection::Outgoing, [&](const AdjacencyEntry& e) {
          ++count;
          loops += e.neighbor_address == node;
        });
      if (direction != WalkDirection::Outgoing)
        walk.for_each(node, WalkDirection::Incoming, [&](const AdjacencyEntry&) { ++count; });
      counts[k] = direction == WalkDirection::Both ? count - loops : count;
    }
  } else {
    std::vector<std::uint32_t> stamps;
    for (std::size_t k = 0; k < n; ++k) {
      const auto stamp = static_cast<std::uint32_t>(k + 1);
      std::int64_t count = 0;
      walk.for_each(nodes[k], direction, [&](const AdjacencyEntry& e) {
        const std::uint32_t a = e.neighbor_address;
        if (a >= stamps.size()) stamps.resize(std::max<std::size_t>(a + 1, 2 * stamps.size()), 0);
        count += stamps[a] != stamp;
        stamps[a] = stamp;
      });
      counts[k] = count;
    }
  }
}

template <LaneKind K, bool Edges>
struct AdjacentExpander {
  static constexpr bool kUniqueChildren = true;
  const GraphState* graph;
  AdjacentRun<Edges> adjacent;

  void operator()(const DynIndex* index, const ValueOf<K>& value, Expansion& out) {
    constexpr IndexDomain domain = Edges ? IndexDomain::Edge : IndexDomain::Node;
    adjacent.fill(source_of<K>(index, value));
    for (std::uint32_t k = 0; k < adjacent.size; ++k) add_entity(out, *graph, domain, adjacent.run[k]);
  }
};

// The via forms over a multiple lane: each element's distinct targets (a
// `Run`'s) go out as (parent, child) address pairs beside a column of
// references held as addresses, copied a run at a time; no child becomes a
// lane value unless a later stage asks for one. A failed element is one
// element (parent, no child) with its failure, as the expanding stream gives.
template <LaneKind K, class Run>
class PairStream final : public LaneStream<IndexedElement<DynValue>> {
  static constexpr IndexDomain kChild = Run::kChild;

 public:
  PairStream(StreamBox<ElementOf<K>> input, const GraphState& graph, Run run)
      : input_(std::move(input)), graph_(&graph), adjacent_(std::move(run)) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    const std::uint32_t want = static_cast<std::uint32_t>(std::min(capacity, kBatch));
    while (out.size < want) {
      if (failed_) {
        emit_failure(out);
        continue;
      }
      if (read_ < pending_) {
        emit(out, want);
        continue;
      }
      if (!next_parent(want)) break;
    }
    return out.size != 0;
  }

  SizeHint size_hint() const override {
    const std::optional<SizeHint> inner = input_ ? std::optional(input_->size_hint()) : std::nullopt;
    return expanding_hint(pending_ - read_ + (failed_ ? 1 : 0), in_at_ < in_.count(), inner ? &*inner : nullptr);
  }

 private:
  // Reads the next input element and its targets; false at the end.
  bool next_parent(std::uint32_t want) {
    if (in_at_ == in_.count()) {
      if (!input_ || !input_->next_batch(in_, want)) {
        input_.reset();
        in_.clear();
        in_at_ = 0;
        return false;
      }
      in_at_ = 0;
      in_failures_.emplace(in_.failures);
    }
    const std::uint32_t p = in_.position(in_at_++);
    read_ = pending_ = 0;
    std::uint32_t source;
    if constexpr (K == L::IndexedUnit) {
      if (in_.index.addressed()) {
        parent_domain_ = in_.index.domain();
        parent_address_ = in_.index.addresses()[p];
        parent_boxed_ = false;
      } else {
        set_parent(in_.index.get(p));
      }
      if (const FailureRef* f = in_failures_->at(p)) return fail(*f);
      source = parent_boxed_ ? parent_.address() : parent_address_;
    } else {
      set_parent(in_.index.get(p));
      if (const FailureRef* f = in_failures_->at(p)) return fail(*f);
      source = in_.values.references() ? in_.values.reference_addresses()[p]
                                       : in_.values.get(p).as_entity().index.address();
    }
    pending_ = adjacent_.fill(source);
    return true;
  }

  void set_parent(DynIndex index) {
    parent_boxed_ = !is_entity_domain(index.domain());
    if (parent_boxed_) {
      parent_ = std::move(index);
    } else {
      parent_domain_ = index.domain();
      parent_address_ = index.address();
    }
  }

  bool fail(const FailureRef& failure) {
    failed_ = failure;
    return true;
  }

  DynIndex parent_index() const {
    if (parent_boxed_) return parent_;
    DynIndex index;
    index.set_entity(parent_domain_, parent_address_);
    return index;
  }

  void emit_failure(LaneBatch& out) {
    out.index.push(DynIndex::expanded(parent_index(), std::nullopt));
    out.push_failure(std::move(*failed_));
    failed_.reset();
    out.values.push_placeholder();
    ++out.size;
  }

  void emit(LaneBatch& out, std::uint32_t want) {
    const std::uint32_t n = std::min(pending_ - read_, want - out.size);
    const std::uint32_t* children = adjacent_.run.data() + read_;
    if (out.size == 0) out.values.start_references(kChild, graph_);
    if (parent_boxed_) {
      out.index.push_run(parent_, kChild, children, n);
    } else {
      out.index.push_pairs(parent_domain_, parent_address_, kChild, children, n);
    }
    if (out.values.references()) {
      if (const auto end = adjacent_.far_end()) out.values.push_references_with_ends(children, adjacent_.ends.data() + read_, *end, n);
      else out.values.push_references(children, n);
    } else {
      for (std::uint32_t k = 0; k < n; ++k) out.values.push(reference(*graph_, kChild, children[k]));
    }
    out.size += n;
    read_ += n;
  }

  StreamBox<ElementOf<K>> input_;
  const GraphState* graph_;
  Run adjacent_;
  LaneBatch in_;
  std::uint32_t in_at_ = 0;
  std::optional<FailureCursor> in_failures_;
  bool parent_boxed_ = false;
  IndexDomain parent_domain_ = IndexDomain::Node;
  std::uint32_t parent_address_ = 0;
  DynIndex parent_;
  std::optional<FailureRef> failed_;
  std::uint32_t pending_ = 0;
  std::uint32_t read_ = 0;
};

// A via form: its pair stream over a multiple lane, `expander` (the same
// walk, element by element) over the others.
template <LaneKind K, class Run, class Expander>
EvalResult via_pairs(const EvalContext& c, DynLane input, Run run, Expander expander) {
  if (!is_multiple(input.arity()))
    return bind_expanding_operation<K>(std::move(input), c.graph, std::move(expander), ExpansionOrder::Unordered);
  StreamBox<IndexedElement<DynValue>> out = with_arity(input.arity(), [&]<Arity A>() -> StreamBox<IndexedElement<DynValue>> {
    if constexpr (is_multiple(A))
      return std::make_unique<PairStream<K, Run>>(std::move(input).template unwrap<K, A>(), c.graph, std::move(run));
    else
      fault("a multiple lane of another arity");
  });
  return DynLane::make<L::IndexedValue, Arity::Unordered>(std::move(out));
}

template <LaneKind K, bool Edges>
EvalResult adjacent_pairs(const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) {
  const WalkDirection direction = walk_direction(p.count);
  return via_pairs<K>(c, std::move(input), AdjacentRun<Edges>{AdjacencyWalk(c.graph), direction},
                      AdjacentExpander<K, Edges>{&c.graph, {AdjacencyWalk(c.graph), direction}});
}

template <LaneKind K, IndexDomain Members>
struct MemberExpander {
  static constexpr bool kUniqueChildren = true;
  const GraphState* graph;
  void operator()(const DynIndex* index, const ValueOf<K>& value, Expansion& out) {
    if (const GroupMembers* side = group_side(*graph, source_of<K>(index, value), Members))
      for_each_member(*side, [&](std::uint32_t member) { add_entity(out, *graph, Members, member); });
  }
};

template <LaneKind K>
struct EndpointExpander {
  static constexpr bool kUniqueChildren = true;
  const GraphState* graph;
  EndpointWalk endpoints{*graph};
  void operator()(const DynIndex* index, const ValueOf<K>& value, Expansion& out) {
    const EdgeEndpoints& e = endpoints.of(source_of<K>(index, value));
    out.add(DynIndex::role(EndpointRole::Source), reference(*graph, IndexDomain::Node, e.source_address.value));
    out.add(DynIndex::role(EndpointRole::Target), reference(*graph, IndexDomain::Node, e.target_address.value));
  }
};

template <LaneKind K, IndexDomain Entity>
struct GroupExpander {
  static constexpr bool kUniqueChildren = true;
  const GraphState* graph;
  MembershipWalk memberships{*graph, Entity};
  void operator()(const DynIndex* index, const ValueOf<K>& value, Expansion& out) {
    for (GroupAddress g : memberships.groups_of(source_of<K>(index, value)))
      add_entity(out, *graph, IndexDomain::Group, g.value);
  }
};

template <LaneKind K, IndexDomain Entity>
struct AttributeNameExpander {
  static constexpr bool kUniqueChildren = true;
  const GraphState* graph;
  void operator()(const DynIndex* index, const ValueOf<K>& value, Expansion& out) {
    for (auto entry : attribute_cursor(*graph, Entity, source_of<K>(index, value)))
      out.add(DynIndex::attribute(*entry.name), DynValue::attribute(IdentifierRef::borrowed(*entry.name)));
  }
};

template <LaneKind K, IndexDomain Members>
EvalResult member_pairs(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return via_pairs<K>(c, std::move(input), MemberRun<Members>{&c.graph}, MemberExpander<K, Members>{&c.graph});
}

template <LaneKind K, IndexDomain Entity>
EvalResult group_pairs(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return via_pairs<K>(c, std::move(input), GroupRun<Entity>{MembershipWalk(c.graph, Entity)},
                      GroupExpander<K, Entity>{&c.graph});
}

template <LaneKind K, class Make>
ApplyFn expanding(ExpansionOrder order) {
  static_assert(K == L::IndexedUnit || K == L::IndexedValue);
  if (order == ExpansionOrder::Kept)
    return [](const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) -> EvalResult {
      return bind_expanding_operation<K>(std::move(input), c.graph, Make{}(c, p), ExpansionOrder::Kept);
    };
  return [](const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) -> EvalResult {
    return bind_expanding_operation<K>(std::move(input), c.graph, Make{}(c, p), ExpansionOrder::Unordered);
  };
}

template <class E>
struct MakeOf {
  E operator()(const EvalContext& c, const OperationPayload&) const { return E{&c.graph}; }
};


template <LaneKind K>
void attach_lane(OperationRow& r) {
  using Id = OperationId;
  constexpr auto U = ExpansionOrder::Unordered;
  if constexpr (K == L::BareValue) {
    if (r.id == Id::Select)
      set_lane_apply<K>(r, {&select_stage<K, IndexDomain::Node>, &select_stage<K, IndexDomain::Edge>},
                &select_stage<K, IndexDomain::Group>);
    return;
  } else {
  switch (r.id) {
    case Id::Edges:
      set_lane_apply<K>(r, {&edges_stage<K>, &edges_stage<K>});
      break;
    case Id::Neighbors:
      set_lane_apply<K>(r, {&neighbors_stage<K>, &neighbors_stage<K>});
      break;
    case Id::MemberEdges:
      set_lane_apply<K>(r, {}, &members_stage<K, IndexDomain::Edge>);
      break;
    case Id::Nodes:
      set_lane_apply<K>(r, {nullptr, &endpoints_stage<K>}, &members_stage<K, IndexDomain::Node>);
      break;
    case Id::Groups:
      set_lane_apply<K>(r, {&groups_stage<K, IndexDomain::Node>, &groups_stage<K, IndexDomain::Edge>});
      break;
    case Id::Select:
      set_lane_apply<K>(r, {&select_stage<K, IndexDomain::Node>, &select_stage<K, IndexDomain::Edge>},
                &select_stage<K, IndexDomain::Group>);
      break;
    case Id::ViaEdges:
      set_lane_apply<K>(r, {&adjacent_pairs<K, true>, &adjacent_pairs<K, true>});
      break;
    case Id::ViaNeighbors:
      set_lane_apply<K>(r, {&adjacent_pairs<K, false>, &adjacent_pairs<K, false>});
      break;
    case Id::ViaMemberEdges:
      set_lane_apply<K>(r, {}, &member_pairs<K, IndexDomain::Edge>);
      break;
    case Id::ViaNodes:
      set_lane_apply<K>(r, {nullptr, expanding<K, MakeOf<EndpointExpander<K>>>(ExpansionOrder::Kept)},
                &member_pairs<K, IndexDomain::Node>);
      break;
    case Id::ViaGroups:
      set_lane_apply<K>(r, {&group_pairs<K, IndexDomain::Node>, &group_pairs<K, IndexDomain::Edge>});
      break;
    case Id::Attributes:
      set_lane_apply<K>(r, {expanding<K, MakeOf<AttributeNameExpander<K, IndexDomain::Node>>>(U),
                    expanding<K, MakeOf<AttributeNameExpander<K, IndexDomain::Edge>>>(U)});
      break;
    default:
      break;
  }
  }
}

}  // namespace

void count_adjacent(const GraphState& graph, std::uint64_t direction, bool edges, const std::uint32_t* nodes,
                    std::size_t n, std::int64_t* counts) {
  if (edges) count_runs<true>(graph, walk_direction(direction), nodes, n, counts);
  else count_runs<false>(graph, walk_direction(direction), nodes, n, counts);
}

const ChunkSpan* reached_span(DynLane& lane, const ErasedArgument& argument) {
  if (lane.kind() != L::IndexedUnit || lane.arity() != Arity::Unordered || !argument.plain_expression()) return nullptr;
  auto stream = std::move(lane).unwrap<L::IndexedUnit, Arity::Unordered>();
  const ChunkSpan* span = nullptr;
  if (auto* list = dynamic_cast<AddressListStream*>(stream.get()); list && list->untouched())
    if (const std::optional<EntityKind> kind = entity_kind_of(list->domain()); kind && argument.splits_by_address(*kind))
      span = &list->narrowed(*kind);
  lane = DynLane::make<L::IndexedUnit, Arity::Unordered>(std::move(stream));
  return span;
}

void attach_traversal_apply(OperationRow& r) {
  attach_lane<L::IndexedUnit>(r);
  attach_lane<L::IndexedValue>(r);
  if (r.id == OperationId::Select) attach_lane<L::BareValue>(r);
}

}  // namespace rozodudo::query
