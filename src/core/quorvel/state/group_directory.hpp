#pragma once
// All groups of a state: records by group address, the derived dictionary from
// group index to address, the group counter and the ungrouped counts. Which
// groups an entity is in lives on the entity's side (the membership columns);
// a record holds the other side, its member sets.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/state/address.hpp"
#include "core/quorvel/state/chunk_tree.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/dictionary.hpp"
#include "core/quorvel/state/presence.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

// A set of entity addresses: one bare bitmap per 256 addresses holding a member.
struct GroupMembers {
  ChunkTree<PresenceBitmap> members;
  std::uint64_t member_count = 0;
};

struct GroupRecord {
  GroupIndex group_index;
  GroupMembers node_members;
  GroupMembers edge_members;
};

// Records are shared one allocation each, so a change to one group copies that
// record alone, never its neighbours in the chunk.
struct GroupChunk {
  PresenceBitmap present;
  std::vector<Shared<GroupRecord>> cells;
};

struct GroupDirectory {
  ChunkTree<GroupChunk> records;
  GroupAddress next_group_address;
  std::uint64_t group_count = 0;
  std::uint64_t ungrouped_node_count = 0;
  std::uint64_t ungrouped_edge_count = 0;
  // Derived, never stored: rebuilt from the records after a load.
  Dictionary dictionary;
};

// No groups, counts 0, an empty dictionary with fresh hash keys.
GroupDirectory empty_group_directory();

// The new group's address, or none when a group with an equal key exists. The
// caller makes sure the counter is not exhausted.
std::optional<GroupAddress> insert_group(GroupDirectory& directory, GroupIndex key);
// Takes the group out and gives its record; null when the address holds none.
// The members' membership cells are the caller's to update.
Shared<GroupRecord> remove_group_record(GroupDirectory& directory, GroupAddress address);

const Shared<GroupRecord>* group_at(const GroupDirectory& directory, GroupAddress address);
const GroupIndex* group_key_at(const GroupDirectory& directory, GroupAddress address);
// The group whose index equals the key (an Int never equals a text).
std::optional<GroupAddress> find_group(const GroupDirectory& directory, const GroupIndex& key);
std::optional<GroupAddress> find_group(const GroupDirectory& directory, const IdentifierRef& key);

// Puts a fresh record into the slot, replacing a present one.
void set_group_record(GroupChunk& chunk, Slot slot, GroupRecord record);
// Write access to the slot's record, copied first when another state shares it.
GroupRecord* group_record_mut(GroupChunk& chunk, Slot slot);
// The same from the directory, copying the path to the record; null when absent.
GroupRecord* group_record_mut(GroupDirectory& directory, GroupAddress address);

// False when the address was a member already.
bool add_member(GroupMembers& members, std::uint32_t address);
// False when the address was not a member; an emptied leaf is pruned.
bool remove_member(GroupMembers& members, std::uint32_t address);
bool has_member(const GroupMembers& members, std::uint32_t address);

struct GroupCell {
  Slot slot;
  const Shared<GroupRecord>* record;
};

class GroupChunkCells {
 public:
  explicit GroupChunkCells(const GroupChunk& chunk) : slots_(chunk.present), cell_(chunk.cells.data()) {}

  std::optional<GroupCell> next() {
    auto slot = slots_.next();
    if (!slot) return std::nullopt;
    return GroupCell{*slot, cell_++};
  }

 private:
  PresenceSlots slots_;
  const Shared<GroupRecord>* cell_;
};

inline CursorRange<GroupChunkCells> group_chunk_cells(const GroupChunk& chunk) {
  return CursorRange(GroupChunkCells(chunk));
}

// Every group in ascending address order.
inline CursorRange<ColumnScan<GroupChunk, GroupChunkCells>> groups_iter(const GroupDirectory& directory) {
  return column_scan<GroupChunkCells>(directory.records);
}

}  // namespace rozodudo
