#pragma once
// The attribute columns of one entity kind, sorted by attribute name. A column
// is a chunk tree of attribute chunks and exists only while some entity has a
// value (Null included) for its attribute. A column's place in the list is
// its attribute position.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/quorvel/datatypes/attribute_map.hpp"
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

// An empty column for each name the directory lacks, all merged in at once (a
// column inserted alone shifts every later one), so that the positions stay put
// while the writes that follow fill them; the caller fills or prunes them.
// Names may repeat. Gives whether any column was made.
bool add_attribute_columns(AttributeDirectory& directory, std::vector<const AttributeName*> names);

// The same for every name of the maps that `for_each_map(f)` hands to f; a name
// is looked up once however many maps hold it.
template <class ForEachMap>
bool add_attribute_columns_of(AttributeDirectory& directory, ForEachMap&& for_each_map) {
  struct Hash {
    IdentifierHash hash;
    std::size_t operator()(const AttributeName* name) const { return hash(*name); }
  };
  struct Eq {
    bool operator()(const AttributeName* a, const AttributeName* b) const { return *a == *b; }
  };
  HashSet<const AttributeName*, Hash, Eq> missing;
  for_each_map([&](const AttributeMap& map) {
    for (const auto& entry : map)
      if (!missing.contains(&entry.first) && !attribute_position(directory, entry.first).found)
        missing.insert(&entry.first);
  });
  if (missing.empty()) return false;
  return add_attribute_columns(directory, std::vector<const AttributeName*>(missing.begin(), missing.end()));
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
