/*
 * Edits the attribute entries of a schema and works out, checks and merges the attribute types
 * they carry. Setting and updating share one path: check the attribute type against the data type,
 * find the node or edge map of the group or the ungrouped part, then write. Setting replaces an
 * entry, while updating widens it through merge_attribute_data_type. Questions about nested data
 * types are answered from their flat tag list, without recursion.
 */
#include "core/quorvel/schema/schema.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "absl/container/inlined_vector.h"

namespace rozodudo {
namespace {

enum class Side { Nodes, Edges };

AttributeSchema& side_of(GroupSchema& group, Side side) {
  return side == Side::Nodes ? group.nodes : group.edges;
}

// The group's map (its schema created when missing), or the ungrouped one.
AttributeSchema& target_map(Schema& schema, const GroupIndex* group, Side side) {
  // Merely asking for a group's map creates the group, so callers must finish their checks before
  // they come here.
  return side_of(group ? group_schema_entry(schema, *group) : schema.ungrouped, side);
}

Result<void, SchemaError> set_attribute(Schema& schema, const AttributeName& name, DataType type,
                                        AttributeType attribute_type, const GroupIndex* group, Side side) {
  // Checked before target_map, which would otherwise leave an empty group behind after a refusal.
  RZ_CHECK(check_attribute_type(type, attribute_type));
  target_map(schema, group, side).insert_or_assign(name, AttributeDataType{std::move(type), attribute_type});
  return {};
}

Result<void, SchemaError> update_attribute(Schema& schema, const AttributeName& name, DataType type,
                                           AttributeType attribute_type, const GroupIndex* group, Side side) {
  RZ_CHECK(check_attribute_type(type, attribute_type));
  AttributeDataType entry{std::move(type), attribute_type};
  AttributeSchema& map = target_map(schema, group, side);
  if (auto it = map.find(name); it != map.end()) {
    // Both the data type and the attribute type of the present entry may change here, so the
    // stored attribute type can differ from the one passed in.
    merge_attribute_data_type(it->second, entry);
  } else {
    map.emplace(name, std::move(entry));
  }
  return {};
}

void remove_attribute(Schema& schema, const AttributeName& name, const GroupIndex* group, Side side) {
  if (!group) {
    side_of(schema.ungrouped, side).erase(name);
    return;
  }
  // Uses find_mut because group_schema_entry would insert the group. The group stays in the schema
  // even when its last attribute goes.
  if (GroupSchema* entry = schema.groups.find_mut(*group)) side_of(*entry, side).erase(name);
}

// Every member (through unions and options) must be one of the allowed kinds.
bool members_within(DataTypeRef type, std::initializer_list<DataTypeKind> allowed) {
  for (DataTypeKind kind : type.tags()) {
    // Wrappers are skipped because their members have tags of their own: for an Option around a
    // Union of Int and Float, just Int and Float are looked up.
    if (kind == DataTypeKind::Union || kind == DataTypeKind::Option) continue;
    if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) return false;
  }
  return true;
}

}  // namespace

std::string_view attribute_type_name(AttributeType type) {
  // Indexed by the enumerator's value, so the names must keep the declaration order of
  // AttributeType, and a new enumerator needs a name here.
  static constexpr std::array<std::string_view, 4> kNames = {"Categorical", "Continuous", "Temporal",
                                                             "Unstructured"};
  return kNames[static_cast<std::size_t>(type)];
}

std::string_view schema_type_name(SchemaType type) {
  return type == SchemaType::Inferred ? "Inferred" : "Provided";
}

AttributeType infer_attribute_type(DataTypeRef type) {
  // Bottom-up over the flat form (members before their union), so depth costs no stack.
  absl::InlinedVector<AttributeType, 16> inferred;
  auto tags = type.tags();
  // Reading from the back meets members before the Union or Option that holds them. A plain kind
  // pushes one entry, an Option leaves the stack alone and a Union turns two into one, so a
  // complete type ends with exactly one entry. The type needs at least one tag, or the final
  // back() has nothing to read.
  for (std::size_t i = tags.size(); i-- > 0;) {
    switch (tags[i]) {
      case DataTypeKind::Bool:
        inferred.push_back(AttributeType::Categorical);
        break;
      case DataTypeKind::Int:
      case DataTypeKind::Float:
        inferred.push_back(AttributeType::Continuous);
        break;
      case DataTypeKind::DateTime:
      case DataTypeKind::Duration:
        inferred.push_back(AttributeType::Temporal);
        break;
      case DataTypeKind::String:
      case DataTypeKind::Null:
      case DataTypeKind::Any:
        inferred.push_back(AttributeType::Unstructured);
        break;
      case DataTypeKind::Option:
        break;  // the inner type's attribute type stays on top
      case DataTypeKind::Union: {
        // The left member was read last, so it is on top. For a Union of Int and Option of Bool,
        // Bool pushes Categorical, the Option changes nothing, Int pushes Continuous, and the two
        // combine to Categorical.
        AttributeType left = inferred.back();
        inferred.pop_back();
        inferred.back() = combine_attribute_types(left, inferred.back());
        break;
      }
    }
  }
  return inferred.back();
}

AttributeType combine_attribute_types(AttributeType a, AttributeType b) {
  using A = AttributeType;
  if (a == A::Unstructured || b == A::Unstructured) return A::Unstructured;
  if (a == A::Categorical || b == A::Categorical) return A::Categorical;
  // Just Continuous and Temporal can get this far, so two different types here are one of each.
  if (a == b) return a;
  return A::Unstructured;
}

Result<void, SchemaError> check_attribute_type(DataTypeRef type, AttributeType attribute_type) {
  using K = DataTypeKind;
  switch (attribute_type) {
    case AttributeType::Continuous:
      // Null is allowed so that nullable numbers pass: a Union of Float and Null is accepted, a
      // Union of Int and String refused. Any is not in the list, so it is refused too.
      if (!members_within(type, {K::Int, K::Float, K::Null}))
        return Err{SchemaError(schema_error::ContinuousAttributeNotNumeric{})};
      return {};
    case AttributeType::Temporal:
      if (!members_within(type, {K::DateTime, K::Duration, K::Null}))
        return Err{SchemaError(schema_error::TemporalAttributeNotTemporal{})};
      return {};
    case AttributeType::Categorical:
    case AttributeType::Unstructured:
      return {};
  }
  return {};
}

Result<AttributeDataType, SchemaError> attribute_data_type_new(DataType type, AttributeType attribute_type) {
  RZ_CHECK(check_attribute_type(type, attribute_type));
  return AttributeDataType{std::move(type), attribute_type};
}

AttributeDataType inferred_attribute_data_type(DataType type) {
  // Inferred before the next line moves `type` away.
  AttributeType attribute_type = infer_attribute_type(type);
  return AttributeDataType{std::move(type), attribute_type};
}

void merge_attribute_data_type(AttributeDataType& target, const AttributeDataType& other) {
  // Only the top-level kind counts: an Option around Null is not Null.
  bool target_was_null = target.data_type.is(DataTypeKind::Null);
  // The merge is skipped when the target already covers the other type. The null flag above has to
  // be read before this, since widening can turn a Null target into something else.
  if (!data_type_contains(target.data_type, other.data_type))
    target.data_type = merge_data_type(target.data_type, other.data_type);
  // A Null side has no say in the attribute type. Null with Unstructured merged with Int as
  // Continuous gives Continuous, where combining would give Unstructured. When both are Null, the
  // other entry's attribute type is taken.
  if (target_was_null) {
    target.attribute_type = other.attribute_type;
  } else if (!other.data_type.is(DataTypeKind::Null)) {
    target.attribute_type = combine_attribute_types(target.attribute_type, other.attribute_type);
  }
}

Result<const GroupSchema*, SchemaError> group_schema(const Schema& schema, const GroupIndex& group) {
  auto it = schema.groups.find(group);
  if (it == schema.groups.end()) return Err{SchemaError(schema_error::GroupNotInSchema{group})};
  // Points into the schema's own map, so it must not be used after the schema is gone or the group
  // removed.
  return &it->second;
}

GroupSchema& group_schema_entry(Schema& schema, const GroupIndex& group) { return schema.groups[group]; }

Result<void, SchemaError> add_group(Schema& schema, GroupIndex group, GroupSchema group_schema) {
  // A present group is refused, not merged or replaced. `group` is moved into the error only on
  // this returning path, so the emplace below still has it.
  if (schema.groups.contains(group)) return Err{SchemaError(schema_error::GroupAlreadyInSchema{std::move(group)})};
  schema.groups.emplace(std::move(group), std::move(group_schema));
  return {};
}

void remove_group(Schema& schema, const GroupIndex& group) { schema.groups.erase(group); }

// A null group means the ungrouped part, here and in the functions below, which differ in the side
// they pass on.
Result<void, SchemaError> set_node_attribute(Schema& schema, const AttributeName& name, DataType type,
                                             AttributeType attribute_type, const GroupIndex* group) {
  return set_attribute(schema, name, std::move(type), attribute_type, group, Side::Nodes);
}
Result<void, SchemaError> set_edge_attribute(Schema& schema, const AttributeName& name, DataType type,
                                             AttributeType attribute_type, const GroupIndex* group) {
  return set_attribute(schema, name, std::move(type), attribute_type, group, Side::Edges);
}
// Repeated calls add up: Int as Continuous followed by Bool as Categorical leaves the entry
// Categorical.
Result<void, SchemaError> update_node_attribute(Schema& schema, const AttributeName& name, DataType type,
                                                AttributeType attribute_type, const GroupIndex* group) {
  return update_attribute(schema, name, std::move(type), attribute_type, group, Side::Nodes);
}
Result<void, SchemaError> update_edge_attribute(Schema& schema, const AttributeName& name, DataType type,
                                                AttributeType attribute_type, const GroupIndex* group) {
  return update_attribute(schema, name, std::move(type), attribute_type, group, Side::Edges);
}
// An edge attribute of the same name in the same group is left alone, as the two sides are
// separate maps.
void remove_node_attribute(Schema& schema, const AttributeName& name, const GroupIndex* group) {
  remove_attribute(schema, name, group, Side::Nodes);
}
void remove_edge_attribute(Schema& schema, const AttributeName& name, const GroupIndex* group) {
  remove_attribute(schema, name, group, Side::Edges);
}

}  // namespace rozodudo
