#pragma once
// The attribute columns of one entity kind, sorted by attribute name. A column
// is a chunk tree of attribute chunks and exists only while some entity has a
// value (Null included) for its attribute. A column's place in the list is
// its attribute position.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/state/attribute_chunk.hpp"
#include "core/quorvel/state/chunk_tree.hpp"

namespace rozodudo {

using AttributeColumn = ChunkTree<AttributeChunk>;

// Copying shares every column tree; writes then copy on write.
struct AttributeDirectory {
  std::vector<std::pair<AttributeName, AttributeColumn>> attributes;
};

struct AttributePosition {
  bool found;
  // The column's position when found, else where a column of that name would go.
  std::uint32_t position;
};

// Names in identifier order: integers by value, then texts by bytes.
AttributePosition attribute_position(const AttributeDirectory& directory, const AttributeName& name);

// Writes the value at the address, creating the column when it is missing.
void attribute_directory_set(AttributeDirectory& directory, const AttributeName& name, std::uint32_t address,
                             const ValueRef& value);
inline void attribute_directory_set(AttributeDirectory& directory, const AttributeName& name,
                                    std::uint32_t address, const Value& value) {
  attribute_directory_set(directory, name, address, value_view(value));
}

// None when the column or the address's value is absent.
std::optional<ValueRef> attribute_value_by_name(const AttributeDirectory& directory, const AttributeName& name,
                                                std::uint32_t address);

// The value of the column at a position, none when the address has none there.
inline std::optional<ValueRef> attribute_value_at(const AttributeDirectory& directory, std::uint32_t position,
                                                  std::uint32_t address) {
  const AttributeChunk* leaf = directory.attributes[position].second.chunk_at(chunk_number_of(address));
  if (!leaf) return std::nullopt;
  return attribute_chunk_value(*leaf, slot_of(address));
}

// Drops the columns whose tree became empty; later positions shift down.
void prune_empty_columns(AttributeDirectory& directory);

// Ascending positions of the columns whose names are not in `names` (any set with contains()).
template <class NameSet>
std::vector<std::uint32_t> positions_not_in(const AttributeDirectory& directory, const NameSet& names) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < directory.attributes.size(); ++i)
    if (!names.contains(directory.attributes[i].first)) out.push_back(i);
  return out;
}

}  // namespace rozodudo
