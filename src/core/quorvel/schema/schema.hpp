#pragma once
// The schema of a state: per group, and for the entities in no group, the data
// type and attribute type of every node and edge attribute. Under Inferred the
// schema follows the data (folded in and widened); under Provided the data must
// obey it (checked, refused with a SchemaError).
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

#include "core/hash_table.hpp"
#include "core/quorvel/datatypes/attribute_map.hpp"
#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/errors/schema_error.hpp"
#include "core/quorvel/schema/shared_map.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Declaration order is the serialised variant order.
enum class AttributeType : uint8_t { Categorical, Continuous, Temporal, Unstructured };
enum class SchemaType : uint8_t { Inferred, Provided };

std::string_view attribute_type_name(AttributeType type);
std::string_view schema_type_name(SchemaType type);

struct AttributeDataType {
  DataType data_type;
  AttributeType attribute_type = AttributeType::Unstructured;

  friend bool operator==(const AttributeDataType&, const AttributeDataType&) = default;
};

// Maps keyed by identifiers hash with fresh random keys per map, so their
// iteration order (and with it which offending attribute an error names) varies.
using AttributeSchema = HashMap<AttributeName, AttributeDataType, IdentifierHash, IdentifierEq>;

struct GroupSchema {
  AttributeSchema nodes;
  AttributeSchema edges;

  friend bool operator==(const GroupSchema&, const GroupSchema&) = default;
};

// Shared between schema copies: a change that writes one group's schema copies
// the path to it, not every group's.
using GroupSchemaMap = SharedIdentifierMap<GroupSchema>;

struct Schema {
  GroupSchemaMap groups;
  GroupSchema ungrouped;  // the nodes and edges that belong to no group
  SchemaType schema_type = SchemaType::Inferred;  // stored under the field name "type"

  friend bool operator==(const Schema&, const Schema&) = default;
};

// Attribute types and entries.

// Options are looked through; a union joins the types of its two members.
AttributeType infer_attribute_type(DataTypeRef type);
// Unstructured wins, then Categorical; Continuous with Temporal is Unstructured.
AttributeType combine_attribute_types(AttributeType a, AttributeType b);
// Continuous needs Int, Float or Null in every member, Temporal DateTime,
// Duration or Null; Categorical and Unstructured take every data type.
Result<void, SchemaError> check_attribute_type(DataTypeRef type, AttributeType attribute_type);
Result<AttributeDataType, SchemaError> attribute_data_type_new(DataType type, AttributeType attribute_type);
AttributeDataType inferred_attribute_data_type(DataType type);
// Widens `target` so that it also covers `other`; the result is not checked again.
void merge_attribute_data_type(AttributeDataType& target, const AttributeDataType& other);

// Checks: ok or the first refusal; nothing changes.

// A type mismatch of a present attribute comes first, then a missing required
// (non-Option) attribute, then the names outside the schema.
Result<void, SchemaError> validate_attributes(const AttributeSchema& schema, const AttributeMap& attributes,
                                              const NodeIndex& node_index);
Result<void, SchemaError> validate_attributes(const AttributeSchema& schema, const AttributeMap& attributes,
                                              const EdgeIndex& edge_index);
// Against the group's schema (GroupNotInSchema when it has none), or the
// ungrouped one when `group` is null.
Result<void, SchemaError> validate_node(const Schema& schema, const NodeIndex& node_index,
                                        const AttributeMap& attributes, const GroupIndex* group = nullptr);
Result<void, SchemaError> validate_edge(const Schema& schema, const EdgeIndex& edge_index,
                                        const AttributeMap& attributes, const GroupIndex* group = nullptr);
Result<void, SchemaError> validate_node(const GroupSchema& schema, const NodeIndex& node_index,
                                        const AttributeMap& attributes);
Result<void, SchemaError> validate_edge(const GroupSchema& schema, const EdgeIndex& edge_index,
                                        const AttributeMap& attributes);
Result<const GroupSchema*, SchemaError> group_schema(const Schema& schema, const GroupIndex& group);

// Edits, on a schema the caller owns exclusively. A refused edit changes nothing.

// The group's schema, inserted empty when the schema has none.
GroupSchema& group_schema_entry(Schema& schema, const GroupIndex& group);
Result<void, SchemaError> add_group(Schema& schema, GroupIndex group, GroupSchema group_schema);
void remove_group(Schema& schema, const GroupIndex& group);
// Insert or replace the entry (the group's schema is created when missing).
Result<void, SchemaError> set_node_attribute(Schema& schema, const AttributeName& name, DataType type,
                                             AttributeType attribute_type, const GroupIndex* group = nullptr);
Result<void, SchemaError> set_edge_attribute(Schema& schema, const AttributeName& name, DataType type,
                                             AttributeType attribute_type, const GroupIndex* group = nullptr);
// Insert the entry, or widen a present one to cover it.
Result<void, SchemaError> update_node_attribute(Schema& schema, const AttributeName& name, DataType type,
                                                AttributeType attribute_type, const GroupIndex* group = nullptr);
Result<void, SchemaError> update_edge_attribute(Schema& schema, const AttributeName& name, DataType type,
                                                AttributeType attribute_type, const GroupIndex* group = nullptr);
// An absent group or name is no error; an absent group is not created.
void remove_node_attribute(Schema& schema, const AttributeName& name, const GroupIndex* group = nullptr);
void remove_edge_attribute(Schema& schema, const AttributeName& name, const GroupIndex* group = nullptr);

// Inference: folding entities' attribute maps into a schema.

// The count of required entries (neither optional nor Any) of each part that a
// run of folds writes, so that an entity lacking none of them is folded without
// a walk over the whole part: the run then costs what its entities hold, not
// their number times the part's size. Valid while every change to those parts
// goes through folds given this memo.
class FoldMemo {
 public:
  // None until a fold has counted the part.
  std::optional<std::size_t>& required(const GroupIndex* group, bool nodes);

 private:
  struct Part {
    std::optional<GroupIndex> group;
    bool nodes;
    std::optional<std::size_t> required;
  };
  std::deque<Part> parts_;
};

// Entries the entity lacks become optional; its attributes widen their entries or
// are added, optional unless the entity is the first one folded (`first_entity`).
// `required`, when given, is the part's count of required entries (see FoldMemo).
void update_attribute_schema(AttributeSchema& schema, const AttributeMap& attributes, bool first_entity,
                             std::optional<std::size_t>* required = nullptr);
// Whether folding the entity in would leave the schema as it is (nothing
// widened, added or made optional; the group's schema present), so that a
// shared schema need not be copied for it.
bool attribute_schema_kept(const AttributeSchema& schema, const AttributeMap& attributes);
bool node_schema_kept(const Schema& schema, const AttributeMap& attributes, const GroupIndex* group);
bool edge_schema_kept(const Schema& schema, const AttributeMap& attributes, const GroupIndex* group);
// Into the group's schema (created when missing), or the ungrouped one.
void update_node_schema(Schema& schema, const AttributeMap& attributes, const GroupIndex* group,
                        bool first_entity, FoldMemo* memo = nullptr);
void update_edge_schema(Schema& schema, const AttributeMap& attributes, const GroupIndex* group,
                        bool first_entity, FoldMemo* memo = nullptr);
// One entity's part in the fold of one attribute: the data type kind of its
// value (String .. Null), or kAbsentAttribute when it holds none.
inline constexpr std::uint8_t kAbsentAttribute = 7;
// Folds many entities into one attribute's entry (none: the part lacks the
// name), in order, giving what update_attribute_schema gives one entity at a
// time for that name; `first_entity` concerns the first input alone. Entries of
// different names never meet in the fold, so each name folds on its own.
void fold_attribute_inputs(std::optional<AttributeDataType>& entry, std::span<const std::uint8_t> inputs,
                           bool first_entity);
// The same entry, data types compared as stored: union sides in their order.
bool same_attribute_entry(const std::optional<AttributeDataType>& a, const std::optional<AttributeDataType>& b);
// Folds the lists in order, each starting from an empty map.
GroupSchema infer_group_schema(std::span<const AttributeMap> node_attributes,
                               std::span<const AttributeMap> edge_attributes);

// The same operations under the names the record's callers use.
inline void merge_attribute_data_types(AttributeDataType& target, const AttributeDataType& other) {
  merge_attribute_data_type(target, other);
}
inline void infer_attributes(AttributeSchema& schema, const AttributeMap& attributes, bool first_entity) {
  update_attribute_schema(schema, attributes, first_entity);
}

}  // namespace rozodudo
