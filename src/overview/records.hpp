#pragma once
// The records of an overview: per group and for the ungrouped part, the node and
// edge counts and one summary per declared attribute. Plain owned values, built
// once and never changed; they hold no reference into a state.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/hash_table.hpp"
#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/schema/schema.hpp"

namespace rozodudo::overview {

// Every distinct value, Null included, in ascending total order.
struct CategoricalData {
  std::vector<Value> distinct_values;
};
// Null where there was no value to take a statistic from.
struct ContinuousData {
  Value min;
  Value mean;
  Value max;
};
struct TemporalData {
  Value min;
  Value max;
};
// All Nulls count as one value.
struct UnstructuredData {
  uint64_t distinct_count = 0;
};

// The variant follows the declared attribute type alone, in the order of
// AttributeType, so `index()` is that type.
using AttributeOverviewData = std::variant<CategoricalData, ContinuousData, TemporalData, UnstructuredData>;

inline AttributeType attribute_type_of(const AttributeOverviewData& data) {
  return static_cast<AttributeType>(data.index());
}

struct AttributeOverview {
  DataType data_type;  // as declared by the schema, never derived from the values
  AttributeOverviewData data;
};

using AttributeOverviewMap =
    HashMap<AttributeName, AttributeOverview, IdentifierHash, IdentifierEq>;

// One side (nodes or edges) of a group or of the ungrouped part.
struct GroupSideOverview {
  std::optional<uint64_t> truncate_details;  // the call's value; read only by the text tables
  AttributeOverviewMap attributes;           // every attribute the schema side declares
  uint64_t count = 0;
};

struct NodeGroupOverview : GroupSideOverview {};
struct EdgeGroupOverview : GroupSideOverview {};

struct GroupOverview {
  NodeGroupOverview node_overview;
  EdgeGroupOverview edge_overview;
};

using GroupOverviewMap = HashMap<GroupIndex, GroupOverview, IdentifierHash, IdentifierEq>;

struct Overview {
  GroupOverview ungrouped_overview;  // members of no group
  std::optional<uint64_t> truncate_details;
  GroupOverviewMap grouped_overviews;  // one entry per group of the record
};

using GroupDataTypes = HashMap<GroupIndex, DataType, IdentifierHash, IdentifierEq>;

// One attribute summarised across every group that declares it with this
// attribute type: the unit of parallel work of a whole-record overview.
struct GroupedAttributeTask {
  AttributeType attribute_type = AttributeType::Unstructured;
  AttributeName attribute_name;
  GroupDataTypes data_types;
};

// Sorts the distinct values ascending by the total order of values; values
// that compare equal keep their order.
CategoricalData categorical_data(std::vector<Value> values);

}  // namespace rozodudo::overview
