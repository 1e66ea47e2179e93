/*
 * Checks the attributes of one node or edge against a schema and returns either success or one
 * SchemaError. The public overloads pick the attribute schema to use (given directly, from a
 * GroupSchema, or from a Schema by group) and hand it to the validate template, where the index
 * type selects the error variants. When several problems exist, a type mismatch wins over a
 * missing attribute, and that wins over names outside the schema.
 */
#include "core/quorvel/schema/schema.hpp"

#include <vector>

namespace rozodudo {
namespace {

// The node and edge flavours differ only in the index they carry and the error
// variants they give.
template <class Index>
struct Refusals;

template <>
struct Refusals<NodeIndex> {
  using Mismatch = schema_error::NodeAttributeDataTypeMismatch;
  using Missing = schema_error::NodeAttributeMissing;
  using NotInSchema = schema_error::NodeAttributesNotInSchema;
};

template <>
struct Refusals<EdgeIndex> {
  using Mismatch = schema_error::EdgeAttributeDataTypeMismatch;
  using Missing = schema_error::EdgeAttributeMissing;
  using NotInSchema = schema_error::EdgeAttributesNotInSchema;
};

template <class Index>
Result<void, SchemaError> validate(const AttributeSchema& schema, const AttributeMap& attributes,
                                   const Index& index) {
  using R = Refusals<Index>;
  std::vector<AttributeName> outside;
  // With an empty schema any attribute is refused, and an entity without attributes passes.
  if (schema.empty()) {
    for (const auto& [name, value] : attributes) outside.push_back(name);
  } else {
    std::size_t matched = 0;
    for (const auto& [name, value] : attributes) {
      auto entry = schema.find(name);
      if (entry == schema.end()) {
        // Outside names are collected rather than returned at once, so the final error lists them
        // all and a mismatch found later in the loop still takes precedence.
        outside.push_back(name);
        continue;
      }
      DataTypeRef actual = unit_data_type(data_type_kind_of_value(value));
      const DataType& expected = entry->second.data_type;
      if (!data_type_contains(expected, actual))
        return Err{SchemaError(typename R::Mismatch{index, name, DataType(actual), expected})};
      // Counts the schema entries the entity holds. With a schema of a, b, c and attributes a, b,
      // x, matched ends at 2 while the schema has 3, so the scan below runs and looks for c; x
      // adds nothing to the count.
      ++matched;
    }
    // Only when some entry was not matched can a required one be missing.
    if (matched < schema.size()) {
      for (const auto& [name, entry] : schema) {
        if (!entry.data_type.is(DataTypeKind::Option) && !attributes.contains(name))
          return Err{SchemaError(typename R::Missing{index, name, entry.data_type})};
      }
    }
  }
  if (!outside.empty()) return Err{SchemaError(typename R::NotInSchema{index, std::move(outside)})};
  return {};
}

}  // namespace

Result<void, SchemaError> validate_attributes(const AttributeSchema& schema, const AttributeMap& attributes,
                                              const NodeIndex& node_index) {
  return validate(schema, attributes, node_index);
}

Result<void, SchemaError> validate_attributes(const AttributeSchema& schema, const AttributeMap& attributes,
                                              const EdgeIndex& edge_index) {
  return validate(schema, attributes, edge_index);
}

Result<void, SchemaError> validate_node(const Schema& schema, const NodeIndex& node_index,
                                        const AttributeMap& attributes, const GroupIndex* group) {
  // Without a group the entity is checked against the ungrouped part; with one, a failed lookup of
  // the group's schema ends the call before any attribute is looked at.
  const GroupSchema* target = &schema.ungrouped;
  if (group) target = RZ_TRY(group_schema(schema, *group));
  return validate(target->nodes, attributes, node_index);
}

Result<void, SchemaError> validate_edge(const Schema& schema, const EdgeIndex& edge_index,
                                        const AttributeMap& attributes, const GroupIndex* group) {
  const GroupSchema* target = &schema.ungrouped;
  if (group) target = RZ_TRY(group_schema(schema, *group));
  return validate(target->edges, attributes, edge_index);
}

Result<void, SchemaError> validate_node(const GroupSchema& schema, const NodeIndex& node_index,
                                        const AttributeMap& attributes) {
  return validate(schema.nodes, attributes, node_index);
}

Result<void, SchemaError> validate_edge(const GroupSchema& schema, const EdgeIndex& edge_index,
                                        const AttributeMap& attributes) {
  return validate(schema.edges, attributes, edge_index);
}

}  // namespace rozodudo
