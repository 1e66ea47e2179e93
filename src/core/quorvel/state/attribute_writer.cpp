/*
 * Writes each map through a per-column cache of the current leaf, then compares the map's sorted
 * shape with the previous one.
 */
#include "core/quorvel/state/attribute_writer.hpp"

#include <algorithm>

#include "core/quorvel/datatypes/data_type.hpp"

namespace rozodudo {

void AttributeWriter::write(std::uint32_t address, const AttributeMap& attributes) {
  const bool previous_valid = shape_valid_;
  previous_.swap(shape_);
  shape_.clear();
  bool column_added = false;
  const std::uint32_t chunk = chunk_number_of(address);
  for (const auto& [name, value] : attributes) {
    const AttributePosition at = attribute_position(directory_, name);
    auto& entries = directory_.attributes;
    if (!at.found) {
      entries.emplace(entries.begin() + at.position, name, AttributeColumn{});
      // Inserted at the same index as in the directory, so one position serves both vectors.
      columns_.emplace(columns_.begin() + at.position);
      column_added = true;
    }
    const ValueRef view = value_view(value);
    Column& column = columns_[at.position];
    if (column.chunk != chunk) {
      column.leaf = &entries[at.position].second.ensure_leaf(chunk, [&] { return new_attribute_chunk(view); });
      column.chunk = chunk;
    }
    attribute_chunk_set(*column.leaf, slot_of(address), view);
    // The kind fills the low 8 bits and the position sits above: position 3 with kind 2 gives 770.
    shape_.push_back(std::uint64_t{at.position} << 8 | static_cast<std::uint8_t>(data_type_kind_of_value(value)));
  }
  // A new column moves the positions after it, so the shape taken is not comparable.
  shape_valid_ = !column_added;
  // The next write reports no match either, since it finds this shape marked invalid.
  if (!shape_valid_) {
    same_ = false;
    return;
  }
  // Sorting makes the comparison independent of the map's iteration order.
  std::sort(shape_.begin(), shape_.end());
  same_ = previous_valid && shape_ == previous_;
}

}  // namespace rozodudo
