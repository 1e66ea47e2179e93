#include "core/quorvel/tables/table_columns.hpp"

#include <algorithm>

namespace rozodudo {

std::vector<EdgeEndpoints> edge_endpoint_pairs(const GraphState& state, std::span<const EdgeAddress> addresses) {
  std::vector<EdgeEndpoints> out;
  out.reserve(addresses.size());
  LeafCache<EndpointChunk> leaves(&state.edge_endpoints);
  for (EdgeAddress address : addresses) {
    const EndpointChunk* leaf = leaves.leaf_of(address.value);
    const EdgeEndpoints* endpoints = leaf != nullptr ? endpoints_at(*leaf, slot_of(address.value)) : nullptr;
    if (endpoints == nullptr) fault(kEdgeMustExist);
    out.push_back(*endpoints);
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
