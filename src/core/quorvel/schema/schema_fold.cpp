/*
 * Grows attribute schemas from entities' attribute maps, one entity at a time: value types are
 * merged into existing entries, new names are added, and required entries an entity lacks become
 * optional. update_attribute_schema does this for a whole map, fold_attribute_inputs does it for
 * one name over a run of entities, and attribute_schema_kept tells beforehand whether a non-first
 * entity would leave the schema as it is. The three must agree on what one step does. A FoldMemo
 * can carry the number of required entries between updates of the same part, which spares walks
 * over the schema.
 */
#include "core/quorvel/schema/schema.hpp"

#include <algorithm>
#include <array>

#include "core/fault.hpp"

namespace rozodudo {
namespace {

// The attribute type of each value's data type, inferred and checked once.
AttributeType value_attribute_type(DataTypeKind kind) {
  // Built on the first call and only read afterwards. The index is not range checked, so kind must
  // be below 7, the size of the table.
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

namespace {

bool is_required(const AttributeDataType& entry) {
  return !entry.data_type.is(DataTypeKind::Any) && !entry.data_type.is(DataTypeKind::Option);
}

}  // namespace

std::optional<std::size_t>& FoldMemo::required(const GroupIndex* group, bool nodes) {
  for (Part& part : parts_)
    if (part.nodes == nodes && part.group.has_value() == (group != nullptr) && (!group || *part.group == *group))
      return part.required;
  // A new part starts with an unset count, which update_attribute_schema takes as unknown and
  // fills in once it has walked the whole schema.
  parts_.push_back(Part{group ? std::optional<GroupIndex>(*group) : std::nullopt, nodes, std::nullopt});
  return parts_.back().required;
}

void update_attribute_schema(AttributeSchema& schema, const AttributeMap& attributes, bool first_entity,
                             std::optional<std::size_t>* required) {
  // The entity's own attributes go first; this touches only entries it holds, so
  // making the entries it lacks optional afterwards gives the same schema.
  std::size_t known_before = schema.size();
  std::size_t matched = 0;
  std::size_t required_held = 0;  // the entity's entries that are required afterwards
  const bool counted = required != nullptr && required->has_value();
  for (const auto& [name, value] : attributes) {
    DataTypeKind kind = data_type_kind_of_value(value);
    AttributeDataType entry{DataType(kind), value_attribute_type(kind)};
    auto it = schema.find(name);
    if (it != schema.end()) {
      const bool was = is_required(it->second);
      merge_attribute_data_type(it->second, entry);
      const bool is = is_required(it->second);
      // Keeps the running total in step with this entry: with 3 required, one that stops being
      // required gives 3 - 1 + 0 = 2. The subtraction cannot wrap as long as the count is exact,
      // because an entry that was required is already in it.
      if (counted) **required = **required - was + is;
      required_held += is;
      ++matched;
      continue;
    }
    // Earlier entities did not have this name, so it can only be required when the first entity
    // brings it.
    if (!first_entity) entry.data_type = optional_data_type(entry.data_type);
    const bool is = is_required(entry);
    if (counted) **required += is;
    required_held += is;
    schema.emplace(name, std::move(entry));
  }
  // All entries that existed before are held by this entity, and so are the ones just added, which
  // leaves nothing to make optional.
  if (matched == known_before) return;
  // Every required entry is the entity's own: none to make optional.
  if (counted && **required == required_held) return;
  for (auto& [name, entry] : schema) {
    if (entry.data_type.is(DataTypeKind::Any) || entry.data_type.is(DataTypeKind::Option)) continue;
    if (!attributes.contains(name)) entry.data_type = DataType::option_of(entry.data_type);
  }
  // After the walk no required entry remains outside the entity, so its own required entries are
  // the total.
  if (required != nullptr) *required = required_held;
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
  // Entries the entity lacks matter only if they are still required: with a required and b
  // optional, an entity holding just a can keep the schema, one holding just b cannot.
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
  // Null for a group without a schema, which makes the kept checks answer false.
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
                        bool first_entity, FoldMemo* memo) {
  GroupSchema& target = group ? group_schema_entry(schema, *group) : schema.ungrouped;
  update_attribute_schema(target.nodes, attributes, first_entity, memo ? &memo->required(group, true) : nullptr);
}

void update_edge_schema(Schema& schema, const AttributeMap& attributes, const GroupIndex* group,
                        bool first_entity, FoldMemo* memo) {
  GroupSchema& target = group ? group_schema_entry(schema, *group) : schema.ungrouped;
  update_attribute_schema(target.edges, attributes, first_entity, memo ? &memo->required(group, false) : nullptr);
}

namespace {

// One entity's step of update_attribute_schema for one name.
void fold_input(std::optional<AttributeDataType>& entry, std::uint8_t input, bool first_entity) {
  if (input == kAbsentAttribute) {
    if (entry && is_required(*entry)) entry->data_type = DataType::option_of(entry->data_type);
    return;
  }
  const auto kind = static_cast<DataTypeKind>(input);
  AttributeDataType added{DataType(kind), value_attribute_type(kind)};
  if (entry) {
    merge_attribute_data_type(*entry, added);
    return;
  }
  if (!first_entity) added.data_type = optional_data_type(added.data_type);
  entry = std::move(added);
}

}  // namespace

bool same_attribute_entry(const std::optional<AttributeDataType>& a, const std::optional<AttributeDataType>& b) {
  if (!a || !b) return !a && !b;
  const auto x = a->data_type.tags();
  const auto y = b->data_type.tags();
  // The four-iterator form also compares lengths, so a tag list that only gained tags at its end
  // counts as different.
  return a->attribute_type == b->attribute_type && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

void fold_attribute_inputs(std::optional<AttributeDataType>& entry, std::span<const std::uint8_t> inputs,
                           bool first_entity) {
  if (inputs.empty()) return;
  fold_input(entry, inputs[0], first_entity);
  // The inputs whose step leaves the entry as it is: until the entry changes,
  // a step of theirs would leave it again, so it is not taken. An entry changes
  // only a few times (a type joins its union, it turns optional), so the run
  // costs a bit test an entity.
  unsigned fixed = 0;
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    // The input is a shift count, so it must be less than the bit width of unsigned. For inputs 1,
    // 1, 1, 2: if the second leaves the entry alone, fixed becomes 2 and the third is skipped; if
    // the 2 then changes the entry, fixed returns to 0.
    const unsigned bit = 1u << inputs[i];
    if (fixed & bit) continue;
    std::optional<AttributeDataType> next = entry;
    fold_input(next, inputs[i], false);
    if (same_attribute_entry(next, entry)) {
      fixed |= bit;
    } else {
      entry = std::move(next);
      // A step that did nothing to the old entry may act on the new one, so the marks start over.
      fixed = 0;
    }
  }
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
