/*
 * Stores groups in a tree of leaves by address and finds them by key through a hash dictionary
 * that yields candidate addresses. Insertion and removal must change the tree, the dictionary and
 * group_count together, or key lookups and address lookups disagree. Inside a leaf the records are
 * packed in slot order, and the rank of a slot in the presence bitmap is its position in cells.
 * Member sets use bare bitmaps with a separate count that moves only when a bit really changes.
 */
#include "core/quorvel/state/group_directory.hpp"

#include <limits>
#include <utility>

#include "core/fault.hpp"
#include "core/hash/siphash.hpp"
#include "core/quorvel/datatypes/identity.hpp"

namespace rozodudo {
namespace {

constexpr const char* kChunkMustExist = "Chunk must exist.";
constexpr const char* kGroupAddressesLeft = "Group address space must not be exhausted.";

// A template so that a borrowed IdentifierRef can be looked up without first building a
// GroupIndex. Both key types must hash alike for equal values.
template <class Key>
std::optional<GroupAddress> find_group_by(const GroupDirectory& directory, const Key& key) {
  const std::uint64_t hash = dictionary_hash(directory.dictionary, key);
  for (std::uint32_t candidate : dictionary_bucket(directory.dictionary, hash)) {
    const GroupIndex* stored = group_key_at(directory, GroupAddress{candidate});
    // A matching hash only nominates a candidate; comparing with the stored key settles it, so
    // colliding groups stay distinct.
    if (stored != nullptr && key == *stored) return GroupAddress{candidate};
  }
  return std::nullopt;
}

}  // namespace

GroupDirectory empty_group_directory() {
  GroupDirectory directory;
  directory.dictionary.keys = random_sip_keys();
  return directory;
}

std::optional<GroupAddress> insert_group(GroupDirectory& directory, GroupIndex key) {
  // A duplicate is refused before anything is written, so no address is used up.
  if (find_group(directory, key)) return std::nullopt;
  const GroupAddress address = directory.next_group_address;
  ensure(address.value != std::numeric_limits<std::uint32_t>::max(), kGroupAddressesLeft);
  // The counter only moves forward, and removal does not step it back. If group 7 is the newest
  // and is removed, the next group still gets 8.
  directory.next_group_address.value = address.value + 1;
  // Has to come before the record is built, since the key is moved into it below.
  dictionary_insert(directory.dictionary, dictionary_hash(directory.dictionary, key), address.value);
  GroupChunk& leaf = directory.records.ensure_leaf(chunk_number_of(address.value));
  set_group_record(leaf, slot_of(address.value), GroupRecord{std::move(key), {}, {}});
  ++directory.group_count;
  return address;
}

Shared<GroupRecord> remove_group_record(GroupDirectory& directory, GroupAddress address) {
  const Shared<GroupRecord>* found = group_at(directory, address);
  if (found == nullptr) return {};
  // This handle keeps the record alive once its cell is erased; found points into the leaf and
  // must not be used after that.
  Shared<GroupRecord> record = *found;
  dictionary_remove(directory.dictionary, dictionary_hash(directory.dictionary, record->group_index),
                    address.value);
  GroupChunk* leaf = directory.records.chunk_at_mut(chunk_number_of(address.value));
  ensure(leaf != nullptr, kChunkMustExist);
  // The rank is the position of the cell to erase. With slots 2, 5 and 9 present, removing 5 gives
  // rank 1, and the cell of slot 9 moves from position 2 to 1.
  const std::uint32_t rank = presence_remove(leaf->present, slot_of(address.value));
  leaf->cells.erase(leaf->cells.begin() + rank);
  // Comes last because pruning takes the leaf out of the tree, so leaf must not be used
  // afterwards.
  if (leaf->cells.empty()) directory.records.prune_empty_path(chunk_number_of(address.value));
  --directory.group_count;
  return record;
}

const Shared<GroupRecord>* group_at(const GroupDirectory& directory, GroupAddress address) {
  const GroupChunk* leaf = directory.records.chunk_at(chunk_number_of(address.value));
  if (leaf == nullptr) return nullptr;
  const Slot slot = slot_of(address.value);
  if (!presence_contains(leaf->present, slot)) return nullptr;
  // The pointer goes into the cells vector, so inserting or erasing a cell in this leaf can
  // invalidate it.
  return &leaf->cells[presence_rank(leaf->present, slot)];
}

const GroupIndex* group_key_at(const GroupDirectory& directory, GroupAddress address) {
  const Shared<GroupRecord>* record = group_at(directory, address);
  return record != nullptr ? &(*record)->group_index : nullptr;
}

std::optional<GroupAddress> find_group(const GroupDirectory& directory, const GroupIndex& key) {
  return find_group_by(directory, key);
}

std::optional<GroupAddress> find_group(const GroupDirectory& directory, const IdentifierRef& key) {
  return find_group_by(directory, key);
}

void set_group_record(GroupChunk& chunk, Slot slot, GroupRecord record) {
  Shared<GroupRecord> fresh = Shared<GroupRecord>::make(std::move(record));
  // Counts the present slots below this one, which is both the position of an existing cell and
  // the insertion point of a new one. With slots 2 and 9 present, slot 5 has rank 1 and goes
  // between them.
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  if (presence_contains(chunk.present, slot)) {
    chunk.cells[rank] = std::move(fresh);
    return;
  }
  presence_insert(chunk.present, slot);
  chunk.cells.insert(chunk.cells.begin() + rank, std::move(fresh));
}

GroupRecord* group_record_mut(GroupChunk& chunk, Slot slot) {
  if (!presence_contains(chunk.present, slot)) return nullptr;
  return &chunk.cells[presence_rank(chunk.present, slot)].make_mut();
}

GroupRecord* group_record_mut(GroupDirectory& directory, GroupAddress address) {
  // Probe first, so that a miss copies no path.
  if (group_at(directory, address) == nullptr) return nullptr;
  GroupChunk* leaf = directory.records.chunk_at_mut(chunk_number_of(address.value));
  return group_record_mut(*leaf, slot_of(address.value));
}

bool add_member(GroupMembers& members, std::uint32_t address) {
  // A leaf created here cannot stay empty: the address is not yet in it, so the bit is set below.
  PresenceBitmap& leaf = members.members.ensure_leaf(chunk_number_of(address));
  if (presence_contains(leaf, slot_of(address))) return false;
  presence_assign(leaf, slot_of(address), true);
  ++members.member_count;
  return true;
}

bool remove_member(GroupMembers& members, std::uint32_t address) {
  // Probing first means a miss asks for no writable leaf, and a hit guarantees that the pointer
  // below is not null.
  if (!has_member(members, address)) return false;
  PresenceBitmap* leaf = members.members.chunk_at_mut(chunk_number_of(address));
  presence_assign(*leaf, slot_of(address), false);
  --members.member_count;
  if (presence_is_empty(*leaf)) members.members.prune_empty_path(chunk_number_of(address));
  return true;
}

bool has_member(const GroupMembers& members, std::uint32_t address) {
  const PresenceBitmap* leaf = members.members.chunk_at(chunk_number_of(address));
  return leaf != nullptr && presence_contains(*leaf, slot_of(address));
}

}  // namespace rozodudo
