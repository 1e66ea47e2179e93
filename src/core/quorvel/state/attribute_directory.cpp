#include "core/quorvel/state/attribute_directory.hpp"

#include <algorithm>

namespace rozodudo {

AttributePosition attribute_position(const AttributeDirectory& directory, const AttributeName& name) {
  const auto& columns = directory.attributes;
  if (columns.empty()) return {false, 0};
  std::size_t base = 0;
  std::size_t size = columns.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (columns[mid].first <= name) base = mid;
    size -= half;
  }
  const auto order = columns[base].first <=> name;
  if (order == 0) return {true, static_cast<std::uint32_t>(base)};
  return {false, static_cast<std::uint32_t>(order < 0 ? base + 1 : base)};
}

void attribute_directory_set(AttributeDirectory& directory, const AttributeName& name, std::uint32_t address,
                             const ValueRef& value) {
  const AttributePosition at = attribute_position(directory, name);
  auto& columns = directory.attributes;
  if (!at.found) columns.emplace(columns.begin() + at.position, name, AttributeColumn{});
  AttributeChunk& leaf =
      columns[at.position].second.ensure_leaf(chunk_number_of(address), [&] { return new_attribute_chunk(value); });
  attribute_chunk_set(leaf, slot_of(address), value);
}

std::optional<ValueRef> attribute_value_by_name(const AttributeDirectory& directory, const AttributeName& name,
                                                std::uint32_t address) {
  const AttributePosition at = attribute_position(directory, name);
  if (!at.found) return std::nullopt;
  return attribute_value_at(directory, at.position, address);
}

void prune_empty_columns(AttributeDirectory& directory) {
  std::erase_if(directory.attributes, [](const auto& column) { return column.second.empty(); });
}

}  // namespace rozodudo
