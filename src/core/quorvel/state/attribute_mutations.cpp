#include "core/quorvel/state/attribute_mutations.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {
namespace {

Result<void, QuorvelError> admit_whole(GraphState& state, NodeAddress address, FoldMemo* memo) {
  return admit_node_in_groups(state, address, node_attributes_of(state, address), memo);
}

Result<void, QuorvelError> admit_whole(GraphState& state, EdgeAddress address, FoldMemo* memo) {
  return admit_edge_in_groups(state, address, edge_attributes_of(state, address), memo);
}

Result<void, QuorvelError> admit_map(GraphState& state, NodeAddress address, const AttributeMap& attributes,
                                     FoldMemo* memo) {
  return admit_node_in_groups(state, address, attributes, memo);
}

Result<void, QuorvelError> admit_map(GraphState& state, EdgeAddress address, const AttributeMap& attributes,
                                     FoldMemo* memo) {
  return admit_edge_in_groups(state, address, attributes, memo);
}

// The positions of the columns holding a leaf at each chunk, by chunk and then
// position, so that an entity's map probes the columns of its own leaf rather
// than every column: a change over many entities then costs what they hold, not
// their number times the columns. Valid until a column is added or pruned.
class LeafColumns {
 public:
  struct Entry {
    std::uint32_t chunk;
    std::uint32_t position;
    const AttributeChunk* leaf;  // while no write follows
  };

  // None when the columns hold more leaves than `budget`: probing every column
  // for each entity then costs less (a few entities of a long record).
  static std::optional<LeafColumns> within(const AttributeDirectory& directory, std::size_t budget) {
    LeafColumns out;
    for (std::uint32_t p = 0; p < directory.attributes.size(); ++p) {
      ChunkTreeIter<AttributeChunk> walk(directory.attributes[p].second);
      while (auto leaf = walk.next()) {
        if (out.entries_.size() == budget) return std::nullopt;
        out.entries_.push_back(Entry{leaf->chunk_number, p, leaf->leaf});
      }
    }
    std::sort(out.entries_.begin(), out.entries_.end(), before);
    return out;
  }

  std::span<const Entry> at(std::uint32_t chunk) const {
    auto first = std::lower_bound(entries_.begin(), entries_.end(), Entry{chunk, 0, nullptr}, before);
    auto last = std::lower_bound(first, entries_.end(), Entry{chunk + 1, 0, nullptr}, before);
    return {first, last};
  }

 private:
  static bool before(const Entry& a, const Entry& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.position < b.position;
  }
  std::vector<Entry> entries_;
};

// Every column probed for each entity: what the index saves.
std::size_t probes(std::size_t entities, const AttributeDirectory& directory) {
  return entities * directory.attributes.size();
}

// What attributes_of gives, in the same (position) order.
AttributeMap attributes_at(const AttributeDirectory& directory, const LeafColumns& leaves, std::uint32_t address) {
  AttributeMap out;
  for (const LeafColumns::Entry& at : leaves.at(chunk_number_of(address)))
    if (auto value = attribute_chunk_value(*at.leaf, slot_of(address)))
      out.emplace(directory.attributes[at.position].first, value_ref_to_owned(std::move(*value)));
  return out;
}

// Every entity is written first and then takes its schema step, in order. That
// is what writing and stepping one entity at a time gives: a step writes only
// the schema, and an entity's map afterwards is the same either way (a repeated
// entity is written the same values twice). Columns emptied by a replacement go
// in one prune at the end, so positions stay valid meanwhile.
template <class Side>
Result<void, QuorvelError> write_many(GraphState& state, std::span<const typename Side::Address> addresses,
                                      const AttributeMap& attributes, bool replace, FoldMemo* memo) {
  if (addresses.empty()) return {};
  AttributeDirectory& directory = Side::attributes(state);
  add_attribute_columns_of(directory, [&](auto&& f) { f(attributes); });
  const auto write = [&](std::uint32_t address) {
    for (const auto& [name, value] : attributes) attribute_directory_set(directory, name, address, value);
  };
  if (replace) {
    // Writes add leaves only to the given columns, which are not removed from;
    // only positions are read from this index, as removals copy leaves.
    const auto before = LeafColumns::within(directory, probes(addresses.size(), directory));
    std::vector<bool> given(directory.attributes.size(), false);
    for (const auto& entry : attributes) given[attribute_position(directory, entry.first).position] = true;
    const auto others = [&](std::uint32_t address, auto&& f) {
      if (!before) {
        for (std::uint32_t p = 0; p < given.size(); ++p)
          if (!given[p]) f(p);
        return;
      }
      for (const LeafColumns::Entry& at : before->at(chunk_number_of(address)))
        if (!given[at.position]) f(at.position);
    };
    for (const auto address : addresses) {
      others(address.value, [&](std::uint32_t p) { remove_attribute_value(directory, p, address.value); });
      write(address.value);
    }
    prune_empty_columns(directory);
  } else {
    for (const auto address : addresses) write(address.value);
  }
  const auto leaves = LeafColumns::within(directory, probes(addresses.size(), directory));
  for (const auto address : addresses) {
    AttributeMap map = leaves ? attributes_at(directory, *leaves, address.value)
                              : Side::attributes_of(state, address);
    RZ_CHECK(admit_map(state, address, map, memo));
  }
  return {};
}

QuorvelError attribute_not_found(const GraphState& state, NodeAddress address, const AttributeName& name) {
  return quorvel_error::NodeAttributeNotFound{key_into_owned(node_index_at(state, address)), name};
}

QuorvelError attribute_not_found(const GraphState& state, EdgeAddress address, const AttributeName& name) {
  auto index = edge_index_of(state, address);
  ensure(index.has_value(), kEdgeInEpoch);
  return quorvel_error::EdgeAttributeNotFound{*index, name};
}

template <class Side>
Result<void, QuorvelError> set_attributes(GraphState& state, typename Side::Address address,
                                          const AttributeMap& attributes, FoldMemo* memo) {
  write_attribute_values(Side::attributes(state), address.value, attributes);
  return admit_whole(state, address, memo);
}

template <class Side>
Result<void, QuorvelError> replace_attributes(GraphState& state, typename Side::Address address,
                                              const AttributeMap& attributes, FoldMemo* memo) {
  AttributeDirectory& directory = Side::attributes(state);
  // Positions stay valid while removing: columns only go in the prune after.
  for (std::uint32_t p : positions_not_in(directory, attributes)) remove_attribute_value(directory, p, address.value);
  prune_empty_columns(directory);
  write_attribute_values(directory, address.value, attributes);
  return admit_whole(state, address, memo);
}

// Emptied columns go in one prune at the end, so positions stay valid. An
// Inferred schema takes one step over what is left: stepping after each removal
// leaves the same schema, since the entity's values are folded in already and the
// entries it lacks become optional either way. A Provided one is checked after
// each removal, so that a refusal names the step that makes it.
template <class Side>
Result<void, QuorvelError> remove_attributes(GraphState& state, typename Side::Address address,
                                             std::span<const AttributeName> names, FoldMemo* memo) {
  AttributeDirectory& directory = Side::attributes(state);
  const bool each = state.schema->schema_type == SchemaType::Provided;
  bool emptied = false;
  for (const AttributeName& name : names) {
    const AttributePosition at = attribute_position(directory, name);
    if (!at.found || !remove_attribute_value(directory, at.position, address.value))
      return Err{attribute_not_found(state, address, name)};
    emptied = emptied || directory.attributes[at.position].second.empty();
    if (each) RZ_CHECK(admit_whole(state, address, memo));
  }
  if (emptied) prune_empty_columns(directory);
  if (each || names.empty()) return {};
  return admit_whole(state, address, memo);
}

}  // namespace

void write_attribute_values(AttributeDirectory& directory, std::uint32_t address, const AttributeMap& attributes) {
  add_attribute_columns_of(directory, [&](auto&& f) { f(attributes); });
  for (const auto& [name, value] : attributes) attribute_directory_set(directory, name, address, value);
}

bool remove_attribute_value(AttributeDirectory& directory, std::uint32_t position, std::uint32_t address) {
  AttributeColumn& column = directory.attributes[position].second;
  const std::uint32_t chunk = chunk_number_of(address);
  // Probe first: a column without the value must not copy its leaf.
  const AttributeChunk* probe = column.chunk_at(chunk);
  if (probe == nullptr || !presence_contains(probe->present(), slot_of(address))) return false;
  AttributeChunk* leaf = column.chunk_at_mut(chunk);
  attribute_chunk_remove(*leaf, slot_of(address));
  if (attribute_chunk_is_empty(*leaf)) column.prune_empty_path(chunk);
  return true;
}

void remove_attribute_values(AttributeDirectory& directory, std::uint32_t address) {
  bool emptied = false;
  for (std::uint32_t p = 0; p < directory.attributes.size(); ++p)
    if (remove_attribute_value(directory, p, address)) emptied |= directory.attributes[p].second.empty();
  if (emptied) prune_empty_columns(directory);
}

Result<void, QuorvelError> set_node_attributes_state(GraphState& state, NodeAddress address,
                                                     const AttributeMap& attributes, FoldMemo* memo) {
  return set_attributes<NodeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> set_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                     const AttributeMap& attributes, FoldMemo* memo) {
  return set_attributes<EdgeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> replace_node_attributes_state(GraphState& state, NodeAddress address,
                                                         const AttributeMap& attributes, FoldMemo* memo) {
  return replace_attributes<NodeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> replace_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                         const AttributeMap& attributes, FoldMemo* memo) {
  return replace_attributes<EdgeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> set_many_node_attributes_state(GraphState& state, std::span<const NodeAddress> addresses,
                                                          const AttributeMap& attributes, bool replace) {
  FoldMemo memo;
  return write_many<NodeSide>(state, addresses, attributes, replace, &memo);
}

Result<void, QuorvelError> set_many_edge_attributes_state(GraphState& state, std::span<const EdgeAddress> addresses,
                                                          const AttributeMap& attributes, bool replace) {
  FoldMemo memo;
  return write_many<EdgeSide>(state, addresses, attributes, replace, &memo);
}

Result<void, QuorvelError> remove_node_attributes_state(GraphState& state, NodeAddress address,
                                                        std::span<const AttributeName> names, FoldMemo* memo) {
  return remove_attributes<NodeSide>(state, address, names, memo);
}

Result<void, QuorvelError> remove_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                        std::span<const AttributeName> names, FoldMemo* memo) {
  return remove_attributes<EdgeSide>(state, address, names, memo);
}

}  // namespace rozodudo
