// Per-entity lookups, one output element per input element: member counts of
// groups, endpoints of edges, whether an entity has an attribute or belongs to
// a group, the index of an entity, the entity of an index, and the parts of an
// expanded index. Each is an element function over entity lanes (the index is
// the entity) and reference lanes (the value refers to it); a failed element
// passes through unchanged.
#include "query/dynamic/projection.hpp"
#include "query/error/causes.hpp"
#include "query/graph/walks.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

// The entity an element stands for: its index on entity lanes, its referenced
// entity on value lanes.
template <LaneKind K>
std::uint32_t entity_of(const DynIndex* index, const Part<ValueOf<K>>& in) {
  if constexpr (K == L::IndexedUnit) return index->address();
  else return in.value().as_entity().index.address();
}

// Wraps a lookup `f(address) -> output value` as an element function.
template <LaneKind K, class Out, class F>
struct EntityLookup {
  F f;
  bool operator()(const DynIndex* index, Part<ValueOf<K>>& in, Part<Out>& out) {
    if (in.failed()) {
      out = Part<Out>::failed_with(in.failure());
      return true;
    }
    out = Part<Out>(f(entity_of<K>(index, in)));
    return true;
  }
};

template <LaneKind K, LaneKind OutK, class F>
EvalResult bind_lookup(DynLane input, F f) {
  return bind_element_operation<K, OutK, false>(std::move(input), EntityLookup<K, ValueOf<OutK>, F>{std::move(f)});
}

template <LaneKind K, IndexDomain Members>
EvalResult member_count(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  const GraphState* graph = &c.graph;
  return bind_lookup<K, L::IndexedValue>(std::move(input), [graph](std::uint32_t group) {
    const GroupMembers* side = group_side(*graph, group, Members);
    ensure(side != nullptr, "Group must exist.");
    return DynValue::scalar_int(static_cast<std::int64_t>(count_members(*side)));
  });
}

template <EndpointRole Role>
struct EndpointOf {
  const GraphState* graph;
  EndpointWalk walk;
  std::uint32_t operator()(std::uint32_t edge) {
    const EdgeEndpoints& e = walk.of(edge);
    return Role == EndpointRole::Source ? e.source_address.value : e.target_address.value;
  }
  DynValue value(std::uint32_t edge) {
    DynIndex node;
    node.set_entity(IndexDomain::Node, (*this)(edge));
    return DynValue::entity(EntityRef{std::move(node), graph});
  }
};

template <LaneKind K, LaneKind OutK, class Fn>
void map_batch_elements(LaneBatch& in, LaneBatch& out, Fn& fn);

// Edges held as addresses (an edge lane, or references to edges) give their
// endpoints as node references held as addresses, a batch at a time; other
// batches go element by element.
template <LaneKind K, EndpointRole Role>
struct EndpointKernel {
  EndpointOf<Role> endpoint;
  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    const std::uint32_t* edges = nullptr;
    if constexpr (K == L::IndexedUnit) {
      if (in.index.addressed() && in.index.domain() == IndexDomain::Edge) edges = in.index.addresses();
    } else {
      if (in.values.references() && in.values.reference_domain() == IndexDomain::Edge &&
          in.values.reference_graph() == endpoint.graph)
        edges = in.values.reference_addresses();
    }
    if (!edges) {
      auto element = [this](const DynIndex* index, Part<ValueOf<K>>& part, Part<DynValue>& result) {
        if (part.failed()) result = Part<DynValue>::failed_with(part.failure());
        else result = Part<DynValue>(endpoint.value(entity_of<K>(index, part)));
        return true;
      };
      return map_batch_elements<K, L::IndexedValue>(in, out, element);
    }
    std::uint32_t nodes[kBatch];
    FailureCursor failed(in.failures);
    // A traversal over a node's edges read their far ends with them.
    const std::uint32_t* ends = K == L::IndexedUnit ? nullptr : in.values.reference_ends(Role);
    if (ends) std::copy_n(ends, n, nodes);
    else for (std::uint32_t i = 0; i < n; ++i) nodes[i] = failed.at(i) ? 0 : endpoint(edges[i]);
    out.values.start_references(IndexDomain::Node, endpoint.graph);
    out.values.push_references(nodes, n);
    out.index.swap(in.index);
    out.failures.swap(in.failures);
    out.size = n;
  }
};

template <LaneKind K, EndpointRole Role>
EvalResult endpoint(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return bind_batch_operation<K, L::IndexedValue, false>(
      std::move(input), EndpointKernel<K, Role>{EndpointOf<Role>{&c.graph, EndpointWalk(c.graph)}});
}

// Whether the entity holds a value (Null included) in the named column; the
// name is found once per evaluation. Entities held as addresses (an entity
// lane, references a traversal reached) read the presence words of the
// column's leaves, a leaf found once per run of its addresses; other batches
// go element by element.
template <LaneKind K>
struct HasAttributeKernel {
  const ChunkTree<AttributeChunk>* column;

  bool operator()(const DynIndex* index, Part<ValueOf<K>>& in, Part<Mask>& out) {
    if (in.failed()) out = Part<Mask>::failed_with(in.failure());
    else out = Part<Mask>(holds(entity_of<K>(index, in)));
    return true;
  }

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    const std::uint32_t* addresses = nullptr;
    if constexpr (K == L::IndexedUnit) {
      if (in.index.addressed()) addresses = in.index.addresses();
    } else {
      if (in.values.references()) addresses = in.values.reference_addresses();
    }
    if (!addresses) return map_batch_elements<K, L::IndexedMask>(in, out, *this);
    // A failed element's mask is never read: its failure comes first.
    std::uint8_t* masks = out.masks.data();
    static constexpr std::uint64_t kNone[4] = {};
    std::uint32_t chunk = ~std::uint32_t{0};
    const std::uint64_t* present = kNone;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t address = addresses[i];
      if (chunk_number_of(address) != chunk) {
        chunk = chunk_number_of(address);
        const AttributeChunk* leaf = column ? column->chunk_at(chunk) : nullptr;
        present = leaf ? leaf->present().words.data() : kNone;
      }
      const Slot slot = slot_of(address);
      masks[i] = static_cast<std::uint8_t>((present[slot >> 6] >> (slot & 63)) & 1);
    }
    out.index.swap(in.index);
    out.failures.swap(in.failures);
    out.size = n;
  }

  bool holds(std::uint32_t entity) {
    if (!column) return false;
    const AttributeChunk* leaf = cache.leaf(*column, entity);
    return leaf && presence_contains(leaf->present(), slot_of(entity));
  }

  LeafCache<AttributeChunk> cache;
};

template <LaneKind K, bool Edges>
EvalResult has_attribute(const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) {
  const AttributeDirectory& directory = Edges ? c.graph.edge_attributes : c.graph.node_attributes;
  const AttributePosition at = attribute_position(directory, p.identifier);
  const ChunkTree<AttributeChunk>* column = at.found ? &directory.attributes[at.position].second : nullptr;
  return bind_batch_operation<K, L::IndexedMask, false>(std::move(input), HasAttributeKernel<K>{column});
}

// The group is resolved before the lane is touched: a group the record lacks
// is the evaluation's failure, not one element's.
template <LaneKind K, IndexDomain Members>
EvalResult in_group(const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) {
  auto group = resolve_group_address(c.graph, IdentifierRef::borrowed(p.identifier));
  if (!group)
    return Err{new_quorvel_error_failure("InGroup", QuorvelError(quorvel_error::GroupNotFound{p.identifier}))};
  const GroupMembers* side = group_side(c.graph, *group, Members);
  ensure(side != nullptr, "Group must exist.");
  return bind_lookup<K, L::IndexedMask>(std::move(input),
                                        [side](std::uint32_t entity) { return has_member(*side, entity); });
}

// Maps each element of one batch through an element function that keeps
// every element (the dynamic path of a kernel); the index column moves over
// as it is, pairs included, and is boxed only for the function.
template <LaneKind K, LaneKind OutK, class Fn>
void map_batch_elements(LaneBatch& in, LaneBatch& out, Fn& fn) {
  in.flatten();
  FailureCursor failures(in.failures);
  for (std::uint32_t k = 0; k < in.size; ++k) {
    Part<ValueOf<K>> part = in.template take<Part<ValueOf<K>>>(k, failures);
    Part<ValueOf<OutK>> result;
    if constexpr (LaneTraits<K>::indexed) {
      const DynIndex index = in.index.get(k);
      fn(&index, part, result);
    } else {
      fn(nullptr, part, result);
    }
    out.push_part(result);
  }
  out.index.swap(in.index);
}

// Index: on entity lanes the element's own index (any domain), on reference
// lanes the referenced entity's, as an index value.
template <LaneKind K>
struct IndexOf {
  const GraphState* graph;
  bool operator()(const DynIndex* index, Part<ValueOf<K>>& in, Part<DynValue>& out) const {
    if (in.failed()) {
      out = Part<DynValue>::failed_with(in.failure());
    } else if constexpr (K == L::IndexedUnit) {
      out = Part<DynValue>(DynValue::index(resolve_dyn_index(*index, *graph)));
    } else {
      const EntityRef ref = in.value().as_entity();
      out = Part<DynValue>(DynValue::index(resolve_dyn_index(ref.index, *ref.graph)));
    }
    return true;
  }
};

// A batch of entity addresses (or a traversal's address pairs, or references
// held as addresses) gives index values held as the same addresses: nothing
// is looked up until a value is read. Failed elements keep their failures.
template <LaneKind K>
struct IndexKernel {
  IndexOf<K> element;
  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    if constexpr (K == L::IndexedUnit) {
      const IndexColumn& index = in.index;
      if (index.addressed() && is_entity_domain(index.domain())) {
        out.values.start_index_references(index.domain(), element.graph);
        out.values.push_references(index.addresses(), n);
      } else if (index.paired()) {
        out.values.start_index_pairs(index.domain(), index.child_domain(), element.graph);
        out.values.push_index_pairs(index.addresses(), index.children(), n);
      } else {
        return map_batch_elements<K, L::IndexedValue>(in, out, element);
      }
    } else {
      const ValueColumn& values = in.values;
      if (!values.references()) return map_batch_elements<K, L::IndexedValue>(in, out, element);
      out.values.start_index_references(values.reference_domain(), values.reference_graph());
      out.values.push_references(values.reference_addresses(), n);
    }
    out.index.swap(in.index);
    out.failures.swap(in.failures);
    out.size = n;
  }
};

template <LaneKind K>
EvalResult index_of(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return bind_batch_operation<K, L::IndexedValue, false>(std::move(input), IndexKernel<K>{{&c.graph}});
}

// Resolve: an index value of an entity domain to a reference to that entity;
// one the record lacks is an UnresolvedIndex failure at the element.
template <LaneKind K>
EvalResult resolve(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  const GraphState* graph = &c.graph;
  return bind_element_operation<K, K, false>(
      std::move(input), [graph](const DynIndex* index, Part<DynValue>& in, Part<DynValue>& out) {
        if (in.failed()) {
          out = std::move(in);
          return true;
        }
        auto located = locate_index(clone_dyn_index_owned(in.value().as_index()), *graph, "Resolve");
        if (!located.ok()) {
          FailureRef failure = std::move(located).error();
          if (index) failure = failure_at_element(failure, *graph, *index);
          out = Part<DynValue>::failed_with(std::move(failure));
        } else {
          out = Part<DynValue>(DynValue::entity(EntityRef{std::move(located).value(), graph}));
        }
        return true;
      });
}

// ParentIndex and ChildIndex: a part of an expanded index value; an index
// without child gives NoChildIndex at the element.
template <LaneKind K, bool Child>
struct IndexPart {
  const GraphState* graph;
  bool operator()(const DynIndex* index, Part<DynValue>& in, Part<DynValue>& out) const {
    if (in.failed()) {
      out = std::move(in);
      return true;
    }
    const auto& pair = in.value().as_index().pair();
    if (!Child) {
      out = Part<DynValue>(DynValue::index(pair.parent));
    } else if (pair.child) {
      out = Part<DynValue>(DynValue::index(*pair.child));
    } else {
      FailureRef failure = new_failure<NoChildIndexCause>("ChildIndex", clone_dyn_index_owned(pair.parent));
      if (index) failure = failure_at_element(failure, *graph, *index);
      out = Part<DynValue>::failed_with(std::move(failure));
    }
    return true;
  }
};

// Pairs held as addresses give their parents or children as addresses (every
// such pair has a child).
template <LaneKind K, bool Child>
struct IndexPartKernel {
  IndexPart<K, Child> element;
  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const ValueColumn& values = in.values;
    if (!values.index_pairs()) return map_batch_elements<K, K>(in, out, element);
    const std::uint32_t n = in.size;
    out.values.start_index_references(Child ? values.reference_child_domain() : values.reference_domain(),
                                      values.reference_graph());
    out.values.push_references(Child ? values.reference_children() : values.reference_addresses(), n);
    out.index.swap(in.index);
    out.failures.swap(in.failures);
    out.size = n;
  }
};

template <LaneKind K, bool Child>
EvalResult index_part(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return bind_batch_operation<K, K, false>(std::move(input), IndexPartKernel<K, Child>{{&c.graph}});
}

template <LaneKind K>
void attach_lane(OperationRow& r) {
  using Id = OperationId;
  if constexpr (K == L::IndexedValue || K == L::BareValue) {
    switch (r.id) {
      case Id::Resolve:
        set_lane_apply<K>(r, {&resolve<K>, &resolve<K>}, &resolve<K>);
        return;
      case Id::ParentIndex:
        set_lane_apply<K>(r, {&index_part<K, false>, &index_part<K, false>});
        return;
      case Id::ChildIndex:
        set_lane_apply<K>(r, {&index_part<K, true>, &index_part<K, true>});
        return;
      default:
        break;
    }
  }
  if constexpr (K == L::IndexedValue || K == L::IndexedUnit) {
    switch (r.id) {
      case Id::EdgeCount:
        set_lane_apply<K>(r, {}, &member_count<K, IndexDomain::Edge>);
        break;
      case Id::NodeCount:
        set_lane_apply<K>(r, {}, &member_count<K, IndexDomain::Node>);
        break;
      case Id::SourceEndpoint:
        set_lane_apply<K>(r, {nullptr, &endpoint<K, EndpointRole::Source>});
        break;
      case Id::TargetEndpoint:
        set_lane_apply<K>(r, {nullptr, &endpoint<K, EndpointRole::Target>});
        break;
      case Id::HasAttribute:
        set_lane_apply<K>(r, {&has_attribute<K, false>, &has_attribute<K, true>});
        break;
      case Id::InGroup:
        set_lane_apply<K>(r, {&in_group<K, IndexDomain::Node>, &in_group<K, IndexDomain::Edge>});
        break;
      case Id::Index:
        set_lane_apply<K>(r, {&index_of<K>, &index_of<K>}, &index_of<K>);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void attach_lookup_apply(OperationRow& r) {
  attach_lane<L::IndexedUnit>(r);
  attach_lane<L::IndexedValue>(r);
  attach_lane<L::BareValue>(r);
}

}  // namespace rozodudo::query
