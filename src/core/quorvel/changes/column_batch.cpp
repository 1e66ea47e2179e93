/*
 * Reads typed columns one cell at a time and turns whole column batches back into row records.
 * Both `rows_of` overloads walk the rows in order, take the keys from their key columns and let
 * `row_attributes` gather the rest. That in turn asks each column for its state and then, through
 * `TypedColumn::value`, for the cell itself.
 */
#include "core/quorvel/changes/column_batch.hpp"

namespace rozodudo {

ValueRef TypedColumn::value(std::size_t row) const {
  // Must come before any cell access, because a Null or Absent row holds only a placeholder. Both
  // give the same empty ref, so a caller that must tell them apart checks `state` first.
  if (state(row) != CellState::Value) return ValueRef();
  // `kind()` is the variant index cast to the enum, so the enum order and the `std::get` numbers
  // must change together.
  switch (kind()) {
    case AttributeChunkKind::Int:
      return ValueRef(std::in_place_type<std::int64_t>, std::get<0>(cells)[row]);
    case AttributeChunkKind::Float:
      return ValueRef(std::in_place_type<double>, std::get<1>(cells)[row]);
    case AttributeChunkKind::Bool:
      return ValueRef(std::in_place_type<bool>, std::get<2>(cells)[row] != 0);
    case AttributeChunkKind::DateTime:
      return ValueRef(std::in_place_type<DateTime>, std::get<3>(cells)[row]);
    case AttributeChunkKind::Duration:
      return ValueRef(std::in_place_type<Duration>, std::get<4>(cells)[row]);
    case AttributeChunkKind::String:
      return ValueRef::borrowed_text(std::get<5>(cells).at(row));
    case AttributeChunkKind::Mixed:
      break;
  }
  return value_view(std::get<6>(cells)[row]);
}

AttributeMap row_attributes(std::span<const TypedColumn> columns, std::size_t row) {
  AttributeMap map;
  map.reserve(columns.size());
  for (const TypedColumn& column : columns)
    if (column.state(row) != CellState::Absent) map.insert_or_assign(column.name, value_ref_to_owned(column.value(row)));
  return map;
}

// Expects the key column and each attribute column to cover `rows` rows, as lengths are not
// compared here.
std::vector<NodeEntry> rows_of(const NodeColumns& columns) {
  std::vector<NodeEntry> out;
  out.reserve(columns.rows);
  for (std::size_t row = 0; row < columns.rows; ++row)
    out.push_back(NodeEntry{key_into_owned(columns.keys.at(row)), row_attributes(columns.attributes, row)});
  return out;
}

std::vector<EdgeEntry> rows_of(const EdgeColumns& columns) {
  std::vector<EdgeEntry> out;
  out.reserve(columns.rows);
  for (std::size_t row = 0; row < columns.rows; ++row)
    out.push_back(EdgeEntry{key_into_owned(columns.sources.at(row)), key_into_owned(columns.targets.at(row)),
                            row_attributes(columns.attributes, row)});
  return out;
}

}  // namespace rozodudo
