#include "core/quorvel/schema/schema.hpp"

#include <array>

#include "core/fault.hpp"

namespace rozodudo {
namespace {

// The attribute type of each value's data type, inferred and checked once.
AttributeType value_attribute_type(DataTypeKind kind) {
  static const auto table = [] {
    std::array<AttributeType, 7> types{};
    for (std::size_t k = 0; k < types.size(); ++k) {
      DataTypeRef type = unit_data_type(static_cast<DataTypeKind>(k));
      types[k] = infer_attribute_type(type);
      ensure(check_attribute_type(type, types[k]).ok(), "Inferred attribute type must be valid.");
    }
    return types;
  }();
  return table[static_cast<std::size_t>(kind)];
}

}  // namespace

void update_attribute_schema(AttributeSchema& schema, const AttributeMap& attributes, bool first_entity) {
  // The entity's own attributes go first; this touches only entries it holds, so
  // making the entries it lacks optional afterwards gives the same schema.
  std::size_t known_before = schema.size();
  std::size_t matched = 0;
  for (const auto& [name, value] : attributes) {
    DataTypeKind kind = data_type_kind_of_value(value);
    AttributeDataType entry{DataType(kind), value_attribute_type(kind)};
    auto it = schema.find(name);
    if (it != schema.end()) {
      merge_attribute_data_type(it->second, entry);
      ++matched;
      continue;
    }
    if (!first_entity) entry.data_type = optional_data_type(entry.data_type);
    schema.emplace(name, std::move(entry));
  }
  if (matched == known_before) return;
  for (auto& [name, entry] : schema) {
    if (entry.data_type.is(DataTypeKind::Any) || entry.data_type.is(DataTypeKind::Option)) continue;
    if (!attributes.contains(name)) entry.data_type = DataType::option_of(entry.data_type);
  }
}

bool attribute_schema_kept(const AttributeSchema& schema, const AttributeMap& attributes) {
  std::size_t matched = 0;
  for (const auto& [name, value] : attributes) {
    auto it = schema.find(name);
    if (it == schema.end()) return false;
    const DataTypeKind kind = data_type_kind_of_value(value);
    AttributeDataType widened = it->second;
    merge_attribute_data_type(widened, AttributeDataType{DataType(kind), value_attribute_type(kind)});
    if (!(widened == it->second)) return false;
    ++matched;
  }
  if (matched == schema.size()) return true;
  for (const auto& [name, entry] : schema) {
    if (entry.data_type.is(DataTypeKind::Any) || entry.data_type.is(DataTypeKind::Option)) continue;
    if (!attributes.contains(name)) return false;
  }
  return true;
}

namespace {

const GroupSchema* folded_part(const Schema& schema, const GroupIndex* group) {
  if (group == nullptr) return &schema.ungrouped;
  auto it = schema.groups.find(*group);
  return it != schema.groups.end() ? &it->second : nullptr;
}

}  // namespace

bool node_schema_kept(const Schema& schema, const AttributeMap& attributes, const GroupIndex* group) {
  const GroupSchema* part = folded_part(schema, group);
  return part != nullptr && attribute_schema_kept(part->nodes, attributes);
}

bool edge_schema_kept(const Schema& schema, const AttributeMap& attributes, const GroupIndex* group) {
  const GroupSchema* part = folded_part(schema, group);
  return part != nullptr && attribute_schema_kept(part->edges, attributes);
}

void update_node_schema(Schema& schema, const AttributeMap& attributes, const GroupIndex* group,
                        bool first_entity) {
  GroupSchema& target = group ? group_schema_entry(schema, *group) : schema.ungrouped;
  update_attribute_schema(target.nodes, attributes, first_entity);
}

void update_edge_schema(Schema& schema, const AttributeMap& attributes, const GroupIndex* group,
                        bool first_entity) {
  GroupSchema& target = group ? group_schema_entry(schema, *group) : schema.ungrouped;
  update_attribute_schema(target.edges, attributes, first_entity);
}

GroupSchema infer_group_schema(std::span<const AttributeMap> node_attributes,
                               std::span<const AttributeMap> edge_attributes) {
  GroupSchema inferred;
  for (std::size_t i = 0; i < node_attributes.size(); ++i)
    update_attribute_schema(inferred.nodes, node_attributes[i], i == 0);
  for (std::size_t i = 0; i < edge_attributes.size(); ++i)
    update_attribute_schema(inferred.edges, edge_attributes[i], i == 0);
  return inferred;
}

}  // namespace rozodudo
