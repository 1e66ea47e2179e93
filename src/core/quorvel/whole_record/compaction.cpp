#include "core/quorvel/whole_record/compaction.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/fault.hpp"
#include "core/hash/siphash.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"

namespace rozodudo {
namespace {

constexpr const char* kNoEntryFound = "no entry found for key";
constexpr const char* kGroupNamesUnique = "Group names must remain unique.";

// Old address to new: the new address is the position in the ascending list.
class AddressMap {
 public:
  template <class Address>
  explicit AddressMap(const std::vector<Address>& old) {
    map_.reserve(old.size());
    for (std::uint32_t i = 0; i < old.size(); ++i) map_.emplace(old[i].value, i);
  }
  std::uint32_t operator()(std::uint32_t old) const {
    auto found = map_.find(old);
    ensure(found != map_.end(), kNoEntryFound);
    return found->second;
  }
  const std::uint32_t* find(std::uint32_t old) const {
    auto found = map_.find(old);
    return found != map_.end() ? &found->second : nullptr;
  }

 private:
  HashMap<std::uint32_t, std::uint32_t> map_;
};

// Writes a fresh tree in ascending address order: each leaf is created once and
// kept at hand until the addresses move past it. Fresh nodes are unique, so no
// descent copies the leaf away from under the pointer.
template <class T>
class LeafWriter {
 public:
  explicit LeafWriter(ChunkTree<T>& tree) : tree_(tree) {}

  template <class Factory>
  T& at(std::uint32_t address, Factory&& factory) {
    const std::uint32_t chunk = chunk_number_of(address);
    if (leaf_ == nullptr || chunk != chunk_) {
      leaf_ = &tree_.ensure_leaf(chunk, std::forward<Factory>(factory));
      chunk_ = chunk;
    }
    return *leaf_;
  }
  T& at(std::uint32_t address) {
    return at(address, [] { return T{}; });
  }

 private:
  ChunkTree<T>& tree_;
  T* leaf_ = nullptr;
  std::uint32_t chunk_ = 0;
};

// The groups of an old cell, mapped, into the fresh cell at `address`; gives
// whether there was any.
bool copy_memberships(LeafWriter<MembershipChunk>& cells, std::uint32_t address,
                      std::span<const GroupAddress> old_groups, const AddressMap& group_map) {
  if (old_groups.empty()) return false;
  MembershipChunk& leaf = cells.at(address);
  for (GroupAddress group : old_groups) add_membership(leaf, slot_of(address), GroupAddress{group_map(group.value)});
  return true;
}

// Column by column in ascending address order, which writes every leaf in the
// same order as node by node would; a column exists afterwards exactly when
// some entity holds a value in it.
AttributeDirectory compact_attributes(const AttributeDirectory& old, const AddressMap& map) {
  AttributeDirectory out;
  for (const auto& [name, column] : old.attributes) {
    AttributeColumn rebuilt;
    LeafWriter<AttributeChunk> leaves(rebuilt);
    for (const auto& leaf : chunk_tree_leaves(column)) {
      for (const AttributeCell& cell : attribute_chunk_cells(*leaf.leaf)) {
        // A cell without an entity is never read, so it is not carried over.
        const std::uint32_t* address = map.find(address_of(leaf.chunk_number, cell.slot));
        if (address == nullptr) continue;
        AttributeChunk& target = leaves.at(*address, [&] { return new_attribute_chunk(cell.value); });
        attribute_chunk_set(target, slot_of(*address), cell.value);
      }
    }
    if (!rebuilt.empty()) out.attributes.emplace_back(name, std::move(rebuilt));
  }
  return out;
}

// Each node's (neighbour, edge) pairs in edge order: a counting sort by node.
struct NodeEntries {
  std::vector<std::uint32_t> start;
  std::vector<AdjacencyEntry> entries;

  std::span<AdjacencyEntry> of(std::uint32_t node) {
    return std::span(entries).subspan(start[node], start[node + 1] - start[node]);
  }
};

NodeEntries entries_by_node(std::size_t node_count, const std::vector<EdgeEndpoints>& edges, bool outgoing) {
  NodeEntries out;
  out.start.assign(node_count + 1, 0);
  for (const EdgeEndpoints& e : edges) ++out.start[(outgoing ? e.source_address : e.target_address).value + 1];
  for (std::size_t i = 0; i < node_count; ++i) out.start[i + 1] += out.start[i];
  out.entries.resize(edges.size());
  std::vector<std::uint32_t> next(out.start.begin(), out.start.end() - 1);
  for (std::uint32_t j = 0; j < edges.size(); ++j) {
    const EdgeEndpoints& e = edges[j];
    const NodeAddress here = outgoing ? e.source_address : e.target_address;
    const NodeAddress there = outgoing ? e.target_address : e.source_address;
    out.entries[next[here.value]++] = AdjacencyEntry{there.value, j};
  }
  return out;
}

// Fills an adjacency tree cell by cell in ascending node order, with the layout
// that inserting the edges one by one in edge order gives: short cells sorted
// inline, a cell past the inline limit split into spill chunks as it grew.
class AdjacencyWriter {
 public:
  explicit AdjacencyWriter(ChunkTree<AdjacencyChunk>& tree) : leaves_(tree) {}
  ~AdjacencyWriter() { close_leaf(); }

  void write_cell(std::uint32_t node, std::span<AdjacencyEntry> in_edge_order) {
    if (in_edge_order.empty()) return;
    AdjacencyChunk& leaf = leaves_.at(node);
    if (&leaf != leaf_) {
      close_leaf();
      leaf_ = &leaf;
      next_cell_ = 0;
    }
    const Slot cell = slot_of(node);
    fill_offsets(cell);
    if (in_edge_order.size() <= kInlineAdjacencyLimit) {
      std::sort(in_edge_order.begin(), in_edge_order.end());
      leaf.entries.insert(leaf.entries.end(), in_edge_order.begin(), in_edge_order.end());
    } else {
      AdjacencyChunk grown;
      for (const AdjacencyEntry& e : in_edge_order) adjacency_insert(grown, 0, e.neighbor_address, e.edge_address);
      leaf.spills.push_back(SpillEntry{cell, std::move(grown.spills.front().chunks)});
    }
    leaf.offsets[cell + 1] = static_cast<std::uint16_t>(leaf.entries.size());
    next_cell_ = cell + 1u;
  }

 private:
  // Cells up to `cell` that got no entries end where the entries end so far.
  void fill_offsets(unsigned cell) {
    for (unsigned k = next_cell_ + 1; k <= cell; ++k)
      leaf_->offsets[k] = static_cast<std::uint16_t>(leaf_->entries.size());
  }
  void close_leaf() {
    if (leaf_ != nullptr) fill_offsets(256);
  }

  LeafWriter<AdjacencyChunk> leaves_;
  AdjacencyChunk* leaf_ = nullptr;
  unsigned next_cell_ = 0;
};

void compact_adjacency(ChunkTree<AdjacencyChunk>& tree, std::size_t node_count,
                       const std::vector<EdgeEndpoints>& edges, bool outgoing) {
  NodeEntries cells = entries_by_node(node_count, edges, outgoing);
  AdjacencyWriter writer(tree);
  for (std::uint32_t node = 0; node < node_count; ++node) writer.write_cell(node, cells.of(node));
}

void compact_members(GroupMembers& fresh, const GroupMembers& old, const AddressMap& map) {
  for (const auto& item : entries_iter(old.members)) add_member(fresh, map(item.address));
}

}  // namespace

void compact_state(GraphState& state) {
  const GraphState& old = state;
  const std::vector<NodeAddress> nodes = node_addresses(old);
  const std::vector<EdgeAddress> edges = edge_addresses(old);
  const std::vector<GroupAddress> groups = group_addresses(old);
  const AddressMap node_map(nodes);
  const AddressMap edge_map(edges);
  const AddressMap group_map(groups);

  GraphState fresh;
  fresh.node_dictionary.keys = random_sip_keys();
  fresh.groups = empty_group_directory();

  {
    LeafWriter<KeyChunk> keys(fresh.node_keys);
    LeafWriter<MembershipChunk> memberships(fresh.node_memberships);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
      const IdentifierRef key = node_index_at(old, nodes[i]);
      dictionary_insert(fresh.node_dictionary, dictionary_hash(fresh.node_dictionary, key), i);
      insert_key(keys.at(i), slot_of(i), key);
      if (!copy_memberships(memberships, i, groups_of<NodeSide>(old, nodes[i]), group_map))
        ++fresh.groups.ungrouped_node_count;
    }
  }
  fresh.node_attributes = compact_attributes(old.node_attributes, node_map);

  std::vector<EdgeEndpoints> endpoints;
  endpoints.reserve(edges.size());
  {
    LeafWriter<EndpointChunk> cells(fresh.edge_endpoints);
    LeafWriter<MembershipChunk> memberships(fresh.edge_memberships);
    for (std::uint32_t j = 0; j < edges.size(); ++j) {
      const EdgeEndpoints was = edge_endpoints_at(old, edges[j]);
      const EdgeEndpoints now{NodeAddress{node_map(was.source_address.value)},
                              NodeAddress{node_map(was.target_address.value)}};
      set_endpoints(cells.at(j), slot_of(j), now.source_address, now.target_address);
      endpoints.push_back(now);
      if (!copy_memberships(memberships, j, groups_of<EdgeSide>(old, edges[j]), group_map))
        ++fresh.groups.ungrouped_edge_count;
    }
  }
  compact_adjacency(fresh.adjacency_outgoing, nodes.size(), endpoints, true);
  compact_adjacency(fresh.adjacency_incoming, nodes.size(), endpoints, false);
  fresh.edge_attributes = compact_attributes(old.edge_attributes, edge_map);

  for (GroupAddress group : groups) {
    const Shared<GroupRecord>* was = group_at(old.groups, group);
    ensure(was != nullptr, kGroupMustExist);
    const std::optional<GroupAddress> now = insert_group(fresh.groups, (*was)->group_index);
    ensure(now.has_value(), kGroupNamesUnique);
    GroupRecord* record = group_record_mut(fresh.groups, *now);
    ensure(record != nullptr, kGroupMustExist);
    compact_members(record->node_members, (*was)->node_members, node_map);
    compact_members(record->edge_members, (*was)->edge_members, edge_map);
  }

  if (!edges.empty())
    fresh.edge_epochs.push_back(
        new_epoch(EdgeEpochs{}, EdgeAddress{0}, static_cast<std::uint32_t>(edges.size())));
  fresh.next_node_address = NodeAddress{static_cast<std::uint32_t>(nodes.size())};
  fresh.node_count = nodes.size();
  fresh.next_edge_address = EdgeAddress{static_cast<std::uint32_t>(edges.size())};
  fresh.edge_count = edges.size();
  fresh.groups.next_group_address = GroupAddress{static_cast<std::uint32_t>(groups.size())};
  fresh.groups.group_count = groups.size();

  fresh.schema = std::move(state.schema);
  fresh.version = state.version;
  state = std::move(fresh);
}

Quorvel compact(const Quorvel& record) {
  GraphState copy = *record.state;
  compact_state(copy);
  copy.version = take_version_stamp();
  return Quorvel{SharedState::make(std::move(copy)), record.plugins};
}

}  // namespace rozodudo
