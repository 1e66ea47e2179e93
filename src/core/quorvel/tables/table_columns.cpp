#include "core/quorvel/tables/table_columns.hpp"

#include <algorithm>

namespace rozodudo {

namespace {

// `visit(row, endpoints)` for every row, in order.
template <class Visit>
void for_each_endpoints(const GraphState& state, std::span<const EdgeAddress> addresses, Visit visit) {
  LeafCache<EndpointChunk> leaves(&state.edge_endpoints);
  // Rows mostly follow one another within a leaf: the next address's cell is the
  // next cell, so the rank is counted only where a run starts.
  std::uint32_t previous = 0;
  std::uint32_t rank = 0;
  const EndpointChunk* previous_leaf = nullptr;
  for (std::size_t row = 0; row < addresses.size(); ++row) {
    const std::uint32_t address = addresses[row].value;
    const EndpointChunk* leaf = leaves.leaf_of(address);
    const Slot slot = slot_of(address);
    if (leaf == nullptr || !presence_contains(leaf->present, slot)) fault(kEdgeMustExist);
    if (leaf == previous_leaf && address == previous + 1) ++rank;
    else rank = presence_rank(leaf->present, slot);
    visit(row, leaf->cells[rank]);
    previous = address;
    previous_leaf = leaf;
  }
}

}  // namespace

std::vector<EdgeEndpoints> edge_endpoint_pairs(const GraphState& state, std::span<const EdgeAddress> addresses) {
  std::vector<EdgeEndpoints> out(addresses.size());
  for_each_endpoints(state, addresses, [&out](std::size_t row, const EdgeEndpoints& ends) { out[row] = ends; });
  return out;
}

void write_endpoint_keys(const GraphState& state, std::span<const EdgeAddress> addresses,
                         const NodeKeyLayout& layout, std::int64_t* sources, std::int64_t* targets) {
  if (layout.keys_are_addresses()) {
    for_each_endpoints(state, addresses, [&](std::size_t row, const EdgeEndpoints& ends) {
      if (!layout.holds(ends.source_address.value) || !layout.holds(ends.target_address.value))
        fault(kNodeMustExist);
      sources[row] = ends.source_address.value;
      targets[row] = ends.target_address.value;
    });
    return;
  }
  // The addresses first, then each column turned into keys in place.
  for_each_endpoints(state, addresses, [&](std::size_t row, const EdgeEndpoints& ends) {
    sources[row] = ends.source_address.value;
    targets[row] = ends.target_address.value;
  });
  for (std::int64_t* column : {sources, targets}) {
    layout.write_int_keys(
        addresses.size(), [column](std::size_t i) { return static_cast<std::uint32_t>(column[i]); }, column);
  }
}

const AttributeColumn* attribute_column_of(const AttributeDirectory& directory, const AttributeName& name) {
  const AttributePosition at = attribute_position(directory, name);
  return at.found ? &directory.attributes[at.position].second : nullptr;
}

std::string attribute_name_text(const AttributeName& name) {
  return name.is_int() ? std::to_string(name.as_int()) : name.as_string();
}

std::vector<NamedAttribute> schema_attribute_columns(const AttributeSchema& schema) {
  std::vector<NamedAttribute> out;
  out.reserve(schema.size());
  for (const auto& [name, type] : schema) out.push_back(NamedAttribute{attribute_name_text(name), &name});
  std::stable_sort(out.begin(), out.end(),
                   [](const NamedAttribute& a, const NamedAttribute& b) { return a.text < b.text; });
  return out;
}

std::optional<std::string_view> reserved_attribute(const AttributeSchema& schema,
                                                   std::span<const std::string_view> reserved) {
  for (std::string_view name : reserved)
    if (schema.contains(AttributeName(name))) return name;
  return std::nullopt;
}

}  // namespace rozodudo
