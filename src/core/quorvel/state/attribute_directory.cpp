/*
 * Keeps columns in a vector ordered by attribute name, so one binary search serves both lookup and
 * insertion. Single writes insert a missing column on demand, while the bulk add merges many in
 * one pass. Adding or pruning a column shifts those after it, so earlier positions go stale.
 */
#include "core/quorvel/state/attribute_directory.hpp"

#include <algorithm>

namespace rozodudo {

AttributePosition attribute_position(const AttributeDirectory& directory, const AttributeName& name) {
  const auto& columns = directory.attributes;
  if (columns.empty()) return {false, 0};
  std::size_t base = 0;
  std::size_t size = columns.size();
  // The last name <= `name`, if there is one, stays within [base, base + size). Searching 10, 20,
  // 30 for 25 moves base to 1, rejects 30, and 20 < 25 then gives position 2.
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
  // After the insertion at.position names the new column, so the write below serves both cases.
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

bool add_attribute_columns(AttributeDirectory& directory, std::vector<const AttributeName*> names) {
  std::erase_if(names, [&](const AttributeName* name) { return attribute_position(directory, *name).found; });
  if (names.empty()) return false;
  const auto less = [](const AttributeName* a, const AttributeName* b) { return *a < *b; };
  std::sort(names.begin(), names.end(), less);
  // Only adjacent repeats are dropped, so the sort must come first; a repeat left in would make
  // two columns of one name.
  names.erase(std::unique(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a == *b; }),
              names.end());
  auto& columns = directory.attributes;
  std::vector<std::pair<AttributeName, AttributeColumn>> merged;
  merged.reserve(columns.size() + names.size());
  auto old = columns.begin();
  for (const AttributeName* name : names) {
    // Names already present were filtered out, so no old column ties with a new one.
    for (; old != columns.end() && old->first < *name; ++old) merged.push_back(std::move(*old));
    merged.emplace_back(*name, AttributeColumn{});
  }
  for (; old != columns.end(); ++old) merged.push_back(std::move(*old));
  columns = std::move(merged);
  return true;
}

void prune_empty_columns(AttributeDirectory& directory) {
  std::erase_if(directory.attributes, [](const auto& column) { return column.second.empty(); });
}

}  // namespace rozodudo
