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

// One slot of a typed cell list straight into a lane value.
template <class Cells, class Set>
bool read_cells(const Cells& cells, Slot slot, DynValue& out, Set set) {
  if (!presence_contains(cells.present, slot)) return false;
  if (presence_contains(cells.null, slot)) {
    out.set_null();
    return true;
  }
  set(cells, attribute_cell_index(cells, slot));
  return true;
}

bool read_cell(const AttributeChunk& chunk, Slot slot, DynValue& out) {
  // `out` is written in place: the lane's own slot, never a temporary.
  switch (chunk.kind()) {
    case AttributeChunkKind::Int:
      return read_cells(std::get<ScalarCells<std::int64_t>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_int(c.cells[i]); });
    case AttributeChunkKind::Float:
      return read_cells(std::get<ScalarCells<double>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_float(c.cells[i]); });
    case AttributeChunkKind::Bool:
      return read_cells(std::get<BoolCells>(chunk), slot, out,
                        [&](const auto& c, std::size_t) { out.set_bool(presence_contains(c.truth, slot)); });
    case AttributeChunkKind::DateTime:
      return read_cells(std::get<ScalarCells<DateTime>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_datetime(c.cells[i]); });
    case AttributeChunkKind::Duration:
      return read_cells(std::get<ScalarCells<Duration>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_duration(c.cells[i]); });
    case AttributeChunkKind::String:
      return read_cells(std::get<StringCells>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_text(string_cells_text(c, i)); });
    case AttributeChunkKind::Mixed:
      return read_cells(std::get<ScalarCells<Value>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out = DynValue::scalar(value_view(c.cells[i])); });
  }
  return false;
}

// The value at an address; the leaf of the last read is reused.
bool read(const AttributeSlot& slot, LeafCache<AttributeChunk>& cache, std::uint32_t address, Part<DynValue>& out) {
  if (!slot.found) return false;
  const AttributeChunk* leaf = cache.leaf(slot.directory->attributes[slot.position].second, address);
  if (!leaf) return false;
  out.clear_failure();
  return read_cell(*leaf, slot_of(address), out.value());
}

// On entity lanes: the element is the node or edge itself.
template <bool Edges>
struct ReadAttribute {
  const GraphState* graph;
  AttributeSlot slot;
  LeafCache<AttributeChunk> cache;

  bool operator()(const DynIndex* index, Part<Unit>& part, Part<DynValue>& out) {
    if (part.failed()) {
      out = Part<DynValue>::failed_with(part.failure());
    } else if (!read(slot, cache, index->address(), out)) {
      auto failure = new_failure<MissingAttributeCause>("Attribute", *slot.name);
      out = Part<DynValue>::failed_with(failure_with_element(failure, resolve_dyn_index_owned(*index, *graph)));
    }
    return true;
  }
};

// On reference lanes: the element's value refers to the node or edge.
template <bool Edges>
struct ReadTraversedAttribute {
  const GraphState* graph;
  AttributeSlot slot;
  LeafCache<AttributeChunk> cache;

  bool operator()(const DynIndex* index, Part<DynValue>& part, Part<DynValue>& out) {
    if (part.failed()) {
      out = std::move(part);
      return true;
    }
    const EntityRef ref = part.value().as_entity();
    if (!read(slot, cache, ref.index.address(), out)) {
      auto failure = new_failure<MissingTraversedAttributeCause>("Attribute", *slot.name,
                                                                 resolve_dyn_index_owned(ref.index, *ref.graph));
      out = Part<DynValue>::failed_with(failure_with_element(failure, resolve_dyn_index_owned(*index, *graph)));
    }
    return true;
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
