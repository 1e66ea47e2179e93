/*
 * Defines the structs a SchemaError can hold, one at a time, and what the shared writers need to
 * print them. Debug output pairs fields() with field_names by position, while messages take
 * text_args() where a struct declares it and fields() otherwise. Those tuples mostly refer to the
 * struct's own members, so they must be used while the error is alive. Node and edge variants come
 * in pairs that differ in the index they carry and in their wording.
 */
#pragma once
// The refusals of schema checks and schema edits.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/errors/error_text.hpp"

namespace rozodudo {

namespace schema_error {

struct NodeAttributeMissing {
  static constexpr std::string_view variant_name = "NodeAttributeMissing";
  static constexpr std::string_view text =
      "Attribute `{}` of type `{}` not found on node with index `{}`";
  // Must have the same length and order as fields(): the debug writer reads one name for each
  // field with a running index, and nothing checks that the two agree.
  static constexpr std::array<std::string_view, 3> field_names{"node_index", "attribute", "data_type"};
  NodeIndex node_index;
  AttributeName attribute;
  DataType data_type;  // the schema's
  auto fields() const { return std::tie(node_index, attribute, data_type); }
  // The message names the attribute first and the node last. Without this, fields() would be used
  // instead; it also has three elements, so the placeholder count would still match and the node
  // index would land in the attribute's place.
  auto text_args() const { return std::tie(attribute, data_type, node_index); }
};
struct EdgeAttributeMissing {
  static constexpr std::string_view variant_name = "EdgeAttributeMissing";
  static constexpr std::string_view text =
      "Attribute `{}` of type `{}` not found on edge with index `{}`";
  static constexpr std::array<std::string_view, 3> field_names{"edge_index", "attribute", "data_type"};
  EdgeIndex edge_index;
  AttributeName attribute;
  DataType data_type;
  auto fields() const { return std::tie(edge_index, attribute, data_type); }
  // Follows the placeholders: attribute, data type, then edge index, which fields() puts first.
  auto text_args() const { return std::tie(attribute, data_type, edge_index); }
};
struct NodeAttributeDataTypeMismatch {
  static constexpr std::string_view variant_name = "NodeAttributeDataTypeMismatch";
  static constexpr std::string_view text =
      "Attribute `{}` of node with index `{}` is of type `{}`. Expected `{}`.";
  static constexpr std::array<std::string_view, 4> field_names{"node_index", "attribute", "data_type",
                                                               "expected_data_type"};
  NodeIndex node_index;
  AttributeName attribute;
  DataType data_type;           // the value's
  DataType expected_data_type;  // the schema's
  auto fields() const { return std::tie(node_index, attribute, data_type, expected_data_type); }
  // Both data types have the same C++ type, so swapping them here would compile and report the
  // expected type as the actual one. Only the first two elements differ in order from fields().
  auto text_args() const { return std::tie(attribute, node_index, data_type, expected_data_type); }
};
struct EdgeAttributeDataTypeMismatch {
  static constexpr std::string_view variant_name = "EdgeAttributeDataTypeMismatch";
  static constexpr std::string_view text =
      "Attribute `{}` of edge with index `{}` is of type `{}`. Expected `{}`.";
  static constexpr std::array<std::string_view, 4> field_names{"edge_index", "attribute", "data_type",
                                                               "expected_data_type"};
  EdgeIndex edge_index;
  AttributeName attribute;
  DataType data_type;
  DataType expected_data_type;
  auto fields() const { return std::tie(edge_index, attribute, data_type, expected_data_type); }
  // The third placeholder takes the value's type and the fourth the expected one, as in the node
  // variant.
  auto text_args() const { return std::tie(attribute, edge_index, data_type, expected_data_type); }
};
struct NodeAttributesNotInSchema {
  static constexpr std::string_view variant_name = "NodeAttributesNotInSchema";
  static constexpr std::string_view text =
      "Attributes [{}] of node with index `{}` do not exist in schema.";
  static constexpr std::array<std::string_view, 2> field_names{"node_index", "attributes"};
  NodeIndex node_index;
  // One error can list several attributes. The message separates them with ", " inside the
  // brackets of `text`, and an empty list would read "Attributes []".
  std::vector<AttributeName> attributes;
  auto fields() const { return std::tie(node_index, attributes); }
  auto text_args() const {
    // std::tie cannot bind the temporary Joined, so the tuple type is spelled out: the wrapper is
    // held by value, the index by reference. Joined itself only refers to `attributes`, so the
    // tuple must not outlive this error. The wrapper is needed because error_text.hpp has a debug
    // writer for a vector but no message writer.
    return std::tuple<Joined<AttributeName>, const NodeIndex&>({attributes}, node_index);
  }
};
struct EdgeAttributesNotInSchema {
  static constexpr std::string_view variant_name = "EdgeAttributesNotInSchema";
  static constexpr std::string_view text =
      "Attributes [{}] of edge with index `{}` do not exist in schema.";
  static constexpr std::array<std::string_view, 2> field_names{"edge_index", "attributes"};
  EdgeIndex edge_index;
  std::vector<AttributeName> attributes;
  // Debug output takes the vector itself, whose brackets come from write_piece_debug, not from
  // `text`.
  auto fields() const { return std::tie(edge_index, attributes); }
  auto text_args() const {
    return std::tuple<Joined<AttributeName>, const EdgeIndex&>({attributes}, edge_index);
  }
};
struct GroupNotInSchema {
  static constexpr std::string_view variant_name = "GroupNotInSchema";
  static constexpr std::string_view text = "Group with index `{}` is not defined in the schema";
  static constexpr std::array<std::string_view, 1> field_names{"group_index"};
  GroupIndex group_index;
  // With one placeholder and one field the order cannot differ, so no text_args() is needed.
  auto fields() const { return std::tie(group_index); }
};
// Has the same single field as GroupNotInSchema, so the two are told apart by type or by
// discriminant, 6 for that one and 7 for this.
struct GroupAlreadyInSchema {
  static constexpr std::string_view variant_name = "GroupAlreadyInSchema";
  static constexpr std::string_view text = "Group with index `{}` already exists in the schema";
  static constexpr std::array<std::string_view, 1> field_names{"group_index"};
  GroupIndex group_index;
  auto fields() const { return std::tie(group_index); }
};
// Without fields() the message gets an empty tuple, so `text` must not contain "{}" or the
// placeholder check fails to compile. Debug output is the bare variant name. The error does not
// say which attribute was refused.
struct ContinuousAttributeNotNumeric {
  static constexpr std::string_view variant_name = "ContinuousAttributeNotNumeric";
  static constexpr std::string_view text =
      "Continuous attribute must be of (sub-)type `Int` or `Float`.";
};
// Last in SchemaError's list, with discriminant 9. Inserting a variant ahead of it would shift the
// numbers of those that follow.
struct TemporalAttributeNotTemporal {
  static constexpr std::string_view variant_name = "TemporalAttributeNotTemporal";
  static constexpr std::string_view text =
      "Temporal attribute must be of (sub-)type `DateTime` or `Duration`.";
};

}  // namespace schema_error

// Variants in discriminant order.
class SchemaError
    : public ErrorOf<schema_error::NodeAttributeMissing, schema_error::EdgeAttributeMissing,
                     schema_error::NodeAttributeDataTypeMismatch, schema_error::EdgeAttributeDataTypeMismatch,
                     schema_error::NodeAttributesNotInSchema, schema_error::EdgeAttributesNotInSchema,
                     schema_error::GroupNotInSchema, schema_error::GroupAlreadyInSchema,
                     schema_error::ContinuousAttributeNotNumeric, schema_error::TemporalAttributeNotTemporal> {
 public:
  using ErrorOf::ErrorOf;
};

}  // namespace rozodudo
