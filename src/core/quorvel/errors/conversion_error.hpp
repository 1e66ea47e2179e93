/*
 * Describes each failed conversion as a struct that carries its own message template, field names
 * and a tuple of references to its data. ErrorOf combines these structs into ConversionError.
 * Where the message needs something other than the bare fields, a struct adds text_args() to fill
 * the placeholders. QuorvelError wraps a ConversionError in its Conversion variant.
 */
#pragma once
// Failures to convert values, identifiers and table columns.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/errors/error_text.hpp"

namespace rozodudo {
namespace conversion_error {

struct ValueToIdentifier {
  static constexpr std::string_view variant_name = "ValueToIdentifier";
  static constexpr std::string_view text = "Cannot convert `{}` into `Identifier`";
  // The names stand in the order in which fields() ties the members, so a new member goes into
  // both at the same place.
  static constexpr std::array<std::string_view, 1> field_names{"value"};
  Value value;
  // The tuple refers to the member instead of copying it, so it must not outlive this struct.
  auto fields() const { return std::tie(value); }
};
// Holds text instead of a Value, since the failure is that the cell could not become a Value.
struct UnsupportedFrameValue {
  static constexpr std::string_view variant_name = "UnsupportedFrameValue";
  static constexpr std::string_view text = "Cannot convert `{}` into `Value`";
  static constexpr std::array<std::string_view, 1> field_names{"value"};
  std::string value;  // the cell's text
  auto fields() const { return std::tie(value); }
};
struct TimestampOutOfRange {
  static constexpr std::string_view variant_name = "TimestampOutOfRange";
  static constexpr std::string_view text = "Cannot convert timestamp `{}` into a datetime";
  static constexpr std::array<std::string_view, 1> field_names{"timestamp"};
  // The raw number is kept because there is no DateTime to store in this case.
  int64_t timestamp = 0;
  auto fields() const { return std::tie(timestamp); }
};
struct ColumnNotFound {
  static constexpr std::string_view variant_name = "ColumnNotFound";
  static constexpr std::string_view text = "Cannot find column with name `{}` in dataframe";
  static constexpr std::array<std::string_view, 1> field_names{"column_name"};
  std::string column_name;
  auto fields() const { return std::tie(column_name); }
};
struct ReservedAttributeName {
  static constexpr std::string_view variant_name = "ReservedAttributeName";
  static constexpr std::string_view text = "Attribute name `{}` is reserved";
  static constexpr std::array<std::string_view, 1> field_names{"attribute_name"};
  AttributeName attribute_name;
  auto fields() const { return std::tie(attribute_name); }
};
struct MixedColumnTypes {
  static constexpr std::string_view variant_name = "MixedColumnTypes";
  // The second placeholder has no backticks of its own; the types are handed over as a Ticked
  // list.
  static constexpr std::string_view text = "Cannot build column `{}` from mixed types {}";
  static constexpr std::array<std::string_view, 2> field_names{"column_name", "data_types"};
  std::string column_name;
  std::vector<DataType> data_types;  // in first-seen order
  auto fields() const { return std::tie(column_name, data_types); }
  auto text_args() const {
    // The tuple type is spelled out so that the name stays a reference. Deduction would copy the
    // string, and it cannot work out a type from the braces.
    return std::tuple<const std::string&, Ticked<DataType>>(column_name, {data_types});
  }
};
// None is the ungrouped remainder.
struct NodeDataFrameCreation {
  static constexpr std::string_view variant_name = "NodeDataFrameCreation";
  static constexpr std::string_view text = "Failed to create node DataFrame for group `{}`";
  static constexpr std::array<std::string_view, 1> field_names{"group_index"};
  std::optional<GroupIndex> group_index;
  auto fields() const { return std::tie(group_index); }
  // The wrapper replaces the bare optional in the message only; fields() still gives the optional
  // itself.
  auto text_args() const { return std::tuple(GroupOrUngrouped{group_index}); }
};
// Built like NodeDataFrameCreation: an empty group_index is a regular case here, not a missing
// argument.
struct EdgeDataFrameCreation {
  static constexpr std::string_view variant_name = "EdgeDataFrameCreation";
  static constexpr std::string_view text = "Failed to create edge DataFrame for group `{}`";
  static constexpr std::array<std::string_view, 1> field_names{"group_index"};
  std::optional<GroupIndex> group_index;
  auto fields() const { return std::tie(group_index); }
  auto text_args() const { return std::tuple(GroupOrUngrouped{group_index}); }
};

}  // namespace conversion_error

// Variants in discriminant order.
class ConversionError
    : public ErrorOf<conversion_error::ValueToIdentifier, conversion_error::UnsupportedFrameValue,
                     conversion_error::TimestampOutOfRange, conversion_error::ColumnNotFound,
                     conversion_error::ReservedAttributeName, conversion_error::MixedColumnTypes,
                     conversion_error::NodeDataFrameCreation, conversion_error::EdgeDataFrameCreation> {
 public:
  using ErrorOf::ErrorOf;
};

}  // namespace rozodudo
