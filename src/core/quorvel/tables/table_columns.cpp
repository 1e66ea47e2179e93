#include "core/quorvel/tables/table_columns.hpp"

#include <algorithm>

namespace rozodudo {

std::vector<EdgeEndpoints> edge_endpoint_pairs(const GraphState& state, std::span<const EdgeAddress> addresses) {
  std::vector<EdgeEndpoints> out(addresses.size());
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
    out[row] = leaf->cells[rank];
    previous = address;
    previous_leaf = leaf;
  }
  return out;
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
