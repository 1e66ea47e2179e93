// Attribute: the value of one named attribute of each node or edge. The name is
// looked up in the attribute directory once per evaluation; each element then
// costs one column read. A missing attribute is a MissingAttribute failure at the
// element (MissingTraversedAttribute when the element refers to the entity).
#include "query/graph/reads.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

struct AttributeSlot {
  const AttributeDirectory* directory;
  const AttributeName* name;
  bool found;
  std::uint32_t position;
};

template <bool Edges>
AttributeSlot find_slot(const GraphState& graph, const AttributeName& name) {
  const AttributeDirectory& directory = Edges ? graph.edge_attributes : graph.node_attributes;
  const AttributePosition at = attribute_position(directory, name);
  return {&directory, &name, at.found, at.position};
}

// The value at an address; the leaf of the last read is reused.
std::optional<ValueRef> read(const AttributeSlot& slot, LeafCache<AttributeChunk>& cache, std::uint32_t address) {
  if (!slot.found) return std::nullopt;
  const AttributeChunk* leaf = cache.leaf(slot.directory->attributes[slot.position].second, address);
  if (!leaf) return std::nullopt;
  return attribute_chunk_value(*leaf, slot_of(address));
}

// On entity lanes: the element is the node or edge itself.
template <bool Edges>
struct ReadAttribute {
  const GraphState* graph;
  AttributeSlot slot;
  LeafCache<AttributeChunk> cache;

  std::optional<Part<DynValue>> operator()(const DynIndex* index, Part<Unit>&& part) {
    if (part.failed()) return Part<DynValue>::failed_with(part.failure());
    if (auto value = read(slot, cache, index->address())) return Part<DynValue>(DynValue::scalar(std::move(*value)));
    auto failure = new_failure<MissingAttributeCause>("Attribute", *slot.name);
    return Part<DynValue>::failed_with(failure_with_element(failure, resolve_dyn_index_owned(*index, *graph)));
  }
};

// On reference lanes: the element's value refers to the node or edge.
template <bool Edges>
struct ReadTraversedAttribute {
  const GraphState* graph;
  AttributeSlot slot;
  LeafCache<AttributeChunk> cache;

  std::optional<Part<DynValue>> operator()(const DynIndex* index, Part<DynValue>&& part) {
    if (part.failed()) return std::move(part);
    const EntityRef& ref = part.value().as_entity();
    if (auto value = read(slot, cache, ref.index.address())) return Part<DynValue>(DynValue::scalar(std::move(*value)));
    auto failure = new_failure<MissingTraversedAttributeCause>("Attribute", *slot.name,
                                                               resolve_dyn_index_owned(ref.index, *ref.graph));
    return Part<DynValue>::failed_with(failure_with_element(failure, resolve_dyn_index_owned(*index, *graph)));
  }
};

template <bool Edges>
ReadAttribute<Edges> make_read(const EvalContext& c, const OperationPayload& p, const EvaluatedOperands&) {
  return {&c.graph, find_slot<Edges>(c.graph, p.identifier), {}};
}

template <bool Edges>
ReadTraversedAttribute<Edges> make_traversed(const EvalContext& c, const OperationPayload& p,
                                             const EvaluatedOperands&) {
  return {&c.graph, find_slot<Edges>(c.graph, p.identifier), {}};
}

}  // namespace

OperationRow attribute_row() {
  using L = LaneKind;
  OperationRow r{OperationId::Attribute, "Attribute", PayloadShape::AttributeName, " attribute="};
  r.variant = VariantRule::EntityDomain;
  r.flags = {0, 1, 0, 1};
  r.lanes[static_cast<int>(L::IndexedUnit)] =
      LaneRow{true, L::IndexedValue, ArgumentElement::Value,
              {&bind_made<L::IndexedUnit, L::IndexedValue, false, make_read<false>>,
               &bind_made<L::IndexedUnit, L::IndexedValue, false, make_read<true>>}};
  r.lanes[static_cast<int>(L::IndexedValue)] =
      LaneRow{true, L::IndexedValue, ArgumentElement::Value,
              {&bind_made<L::IndexedValue, L::IndexedValue, false, make_traversed<false>>,
               &bind_made<L::IndexedValue, L::IndexedValue, false, make_traversed<true>>}};
  return r;
}

}  // namespace rozodudo::query
