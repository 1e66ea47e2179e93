/*
 * Turns addresses into keys, records, values and cursors, and keys back into addresses. Reads by
 * address find the chunk by number and then the slot within it; some stop with a fault when the
 * entity is missing, others give none or an empty cursor. A node key is first tried as its own
 * address and then searched in the dictionary, where the stored key decides between candidates.
 * The bulk forms do the same steps for a group of keys at a time, so that memory is fetched ahead
 * of its use.
 */
#include "core/quorvel/state/lookups.hpp"

#include <algorithm>
#include <type_traits>

#include "core/fault.hpp"
#include "core/lasting.hpp"

namespace rozodudo {
namespace {

// Stands in for the member tree of a group without a record, so that a walk over it ends at once.
// It is static because the cursors made from it go on reading after the call that made them.
const ChunkTree<PresenceBitmap>& no_members() {
  static const Lasting<ChunkTree<PresenceBitmap>> empty;
  return *empty;
}

// The faulting way to a group's record, for callers whose address must name a group;
// group_index_at and group_members_cursor accept a missing one.
const GroupRecord& record_at(const GraphState& state, GroupAddress address) {
  const Shared<GroupRecord>* record = group_at(state.groups, address);
  ensure(record != nullptr, kGroupMustExist);
  return **record;
}

const std::pair<AttributeName, AttributeColumn>& column_at(const AttributeDirectory& directory,
                                                           std::uint32_t position) {
  ensure(position < directory.attributes.size(), kAttributeMustExist);
  return directory.attributes[position];
}

// A position past the last attribute counts as having no value, whereas column_at faults on it.
std::optional<ValueRef> value_at(const AttributeDirectory& directory, std::uint32_t position,
                                 std::uint32_t address) {
  if (position >= directory.attributes.size()) return std::nullopt;
  return attribute_value_at(directory, position, address);
}

// Hands on a null chunk when the tree has none for this address, so the cursor carries an absent
// chunk as null.
MembershipCursor membership_cursor(const ChunkTree<MembershipChunk>& tree, std::uint32_t address) {
  return MembershipCursor(tree.chunk_at(chunk_number_of(address)), address);
}

AdjacencyCursor adjacency_cursor(const ChunkTree<AdjacencyChunk>& tree, NodeAddress address) {
  return AdjacencyCursor{tree.chunk_at(chunk_number_of(address.value)), address.value};
}

// Integer keys are often the very address they were given (nodes numbered from 0
// and added in order), so that slot is read before the dictionary: keys are
// unique, so a slot holding the key is its node.
bool in_address_range(const GraphState& state, std::int64_t key) {
  // Passing this makes the cast to a 32-bit address lossless. With next_node_address at 100, key
  // 99 is tried as an address, while 100 and -1 go to the dictionary.
  return key >= 0 && key < static_cast<std::int64_t>(state.next_node_address.value);
}

// None means that the guess did not answer, not that the key is absent: key 7 may well belong to
// the node at address 3. Callers have to go on to the dictionary.
std::optional<NodeAddress> node_at_key_address(const GraphState& state, const IdentifierRef& key) {
  if (!key.is_int() || !in_address_range(state, key.as_int())) return std::nullopt;
  const auto address = static_cast<std::uint32_t>(key.as_int());
  const KeyChunk* leaf = state.node_keys.chunk_at(chunk_number_of(address));
  if (leaf == nullptr) return std::nullopt;
  const Slot slot = slot_of(address);
  // The word of a text slot is a span and must not be read as a number, so such a slot ends the
  // guess.
  if (!presence_contains(leaf->present, slot) || presence_contains(leaf->holds_string, slot)) return std::nullopt;
  if (key_at(*leaf, slot, leaf->packed_keys[presence_rank(leaf->present, slot)]) != key) return std::nullopt;
  return NodeAddress{address};
}

// Different keys can share a hash, so each candidate's stored key is compared with the wanted one.
// A candidate without a stored key is passed over.
std::optional<NodeAddress> node_in_bucket(const GraphState& state, const IdentifierRef& key, std::uint64_t hash) {
  for (std::uint32_t candidate : dictionary_bucket(state.node_dictionary, hash)) {
    auto stored = node_key(state, NodeAddress{candidate});
    if (stored && *stored == key) return NodeAddress{candidate};
  }
  return std::nullopt;
}

}  // namespace

IdentifierRef node_index_at(const GraphState& state, NodeAddress address) {
  auto key = node_key(state, address);
  ensure(key.has_value(), kNodeMustExist);
  return std::move(*key);
}

namespace {

// The keys of many existing nodes, `read(leaf, slot, packed)` making each.
template <class Address, class Read>
void read_node_indices(const GraphState& state, std::span<const Address> addresses, std::span<IdentifierRef> out,
                       const Read& read) {
  constexpr std::size_t kGroup = 32;
  const KeyChunk* leaves[kGroup];
  const auto address_at = [&](std::size_t i) -> std::uint32_t {
    // One body serves both address forms, the typed NodeAddress and the bare 32-bit number.
    if constexpr (std::is_same_v<Address, NodeAddress>) return addresses[i].value;
    else return addresses[i];
  };
  for (std::size_t base = 0; base < addresses.size(); base += kGroup) {
    const std::size_t count = std::min(kGroup, addresses.size() - base);
    // Each leaf, then its key word, fetched ahead before any is read.
    for (std::size_t i = 0; i < count; ++i) {
      leaves[i] = state.node_keys.chunk_at(chunk_number_of(address_at(base + i)));
      ensure(leaves[i] != nullptr, kNodeMustExist);
      __builtin_prefetch(leaves[i]);
      __builtin_prefetch(reinterpret_cast<const char*>(leaves[i]) + 64);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Slot slot = slot_of(address_at(base + i));
      ensure(presence_contains(leaves[i]->present, slot), kNodeMustExist);
      // The rank is computed here for the prefetch and again in the last pass; it touches only the
      // leaf fetched in the first pass.
      __builtin_prefetch(leaves[i]->packed_keys.data() + presence_rank(leaves[i]->present, slot));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Slot slot = slot_of(address_at(base + i));
      const KeyChunk& leaf = *leaves[i];
      out[base + i] = read(leaf, slot, leaf.packed_keys[presence_rank(leaf.present, slot)]);
    }
  }
}

}  // namespace

// Reads through key_at, so a text key has its UTF-8 checked here. Texts borrow the chunks' bytes
// and are good for as long as those chunks stay unchanged.
void node_indices_at(const GraphState& state, std::span<const NodeAddress> addresses, std::span<IdentifierRef> out) {
  read_node_indices(state, addresses, out, [](const KeyChunk& leaf, Slot slot, std::uint64_t packed) {
    return key_at(leaf, slot, packed);
  });
}

// Differs from node_indices_at in taking texts through stored_key_text, which checks the bounds of
// the span but not its UTF-8.
void stored_node_indices_at(const GraphState& state, std::span<const std::uint32_t> addresses,
                            std::span<IdentifierRef> out) {
  read_node_indices(state, addresses, out, [](const KeyChunk& leaf, Slot slot, std::uint64_t packed) {
    if (!presence_contains(leaf.holds_string, slot)) return IdentifierRef(static_cast<std::int64_t>(packed));
    return IdentifierRef::borrowed_text(stored_key_text(leaf, packed));
  });
}

EdgeIndex edge_index_at(const GraphState& state, EdgeAddress address) {
  auto index = edge_index_of(state, address);
  ensure(index.has_value(), kEdgeMustExist);
  return *index;
}

// Works from the epochs alone and does not look at the edge's endpoints; it is meant for addresses
// taken from a list of present edges. For an epoch that starts at 100 with 20 edges, address 107
// gives the epoch's tag and 7, while 120 faults because 20 is not below the count. The epoch
// starts at or before the address, so the subtraction cannot wrap.
EdgeIndex listed_edge_index_at(const GraphState& state, EdgeAddress address) {
  const EdgeEpoch* epoch = state.edge_epochs.last_starting_at_or_before(address.value);
  ensure(epoch != nullptr && address.value - epoch->first_address.value < epoch->edge_count, kEdgeMustExist);
  return EdgeIndex{epoch->tag, address.value - epoch->first_address.value};
}

EdgeEndpoints edge_endpoints_at(const GraphState& state, EdgeAddress address) {
  const EdgeEndpoints* endpoints = edge_endpoints_of(state, address);
  ensure(endpoints != nullptr, kEdgeMustExist);
  return *endpoints;
}

// Gives the group's index rather than its whole record, as a reference into the state;
// group_index_at is the copying form that accepts a missing group.
const GroupIndex& group_record(const GraphState& state, GroupAddress address) {
  return record_at(state, address).group_index;
}

// Reads the stored count without walking the members, and faults when the group has no record.
std::uint64_t group_node_member_count(const GraphState& state, GroupAddress address) {
  return record_at(state, address).node_members.member_count;
}

std::uint64_t group_edge_member_count(const GraphState& state, GroupAddress address) {
  return record_at(state, address).edge_members.member_count;
}

std::optional<GroupIndex> group_index_at(const GraphState& state, GroupAddress address) {
  const GroupIndex* index = group_key_at(state.groups, address);
  if (index == nullptr) return std::nullopt;
  return *index;
}

// Two steps that can each fault: first on a missing edge, then on a source address that has no
// node key.
IdentifierRef edge_source_index(const GraphState& state, EdgeAddress address) {
  return node_index_at(state, edge_endpoints_at(state, address).source_address);
}

IdentifierRef edge_target_index(const GraphState& state, EdgeAddress address) {
  return node_index_at(state, edge_endpoints_at(state, address).target_address);
}

// A cursor made without a record walks the shared empty tree, so callers need no test of their own
// for a missing group.
CursorRange<ColumnScan<PresenceBitmap, PresenceSlots>> GroupMembersCursor::node_members() const {
  return entries_iter(record_ ? record_->node_members.members : no_members());
}

CursorRange<ColumnScan<PresenceBitmap, PresenceSlots>> GroupMembersCursor::edge_members() const {
  return entries_iter(record_ ? record_->edge_members.members : no_members());
}

// A missing group gives an empty cursor, unlike the member counts above, which fault on it.
GroupMembersCursor group_members_cursor(const GraphState& state, GroupAddress address) {
  const Shared<GroupRecord>* record = group_at(state.groups, address);
  return record != nullptr ? GroupMembersCursor(*record) : GroupMembersCursor();
}

std::optional<ValueRef> node_attribute_value(const GraphState& state, NodeAddress address, std::uint32_t position) {
  return value_at(state.node_attributes, position, address.value);
}

std::optional<ValueRef> edge_attribute_value(const GraphState& state, EdgeAddress address, std::uint32_t position) {
  return value_at(state.edge_attributes, position, address.value);
}

const std::pair<AttributeName, AttributeColumn>& node_attribute_column(const GraphState& state,
                                                                       std::uint32_t position) {
  return column_at(state.node_attributes, position);
}

const std::pair<AttributeName, AttributeColumn>& edge_attribute_column(const GraphState& state,
                                                                       std::uint32_t position) {
  return column_at(state.edge_attributes, position);
}

MembershipCursor node_membership_chunk(const GraphState& state, NodeAddress address) {
  return membership_cursor(state.node_memberships, address.value);
}

MembershipCursor edge_membership_chunk(const GraphState& state, EdgeAddress address) {
  return membership_cursor(state.edge_memberships, address.value);
}

AdjacencyCursor outgoing_adjacency_chunk(const GraphState& state, NodeAddress address) {
  return adjacency_cursor(state.adjacency_outgoing, address);
}

AdjacencyCursor incoming_adjacency_chunk(const GraphState& state, NodeAddress address) {
  return adjacency_cursor(state.adjacency_incoming, address);
}

// Finds each direction's chunk by its own descent; either one may be null when that tree has no
// chunk for the node.
AdjacencyPair adjacency_chunk_pair(const GraphState& state, NodeAddress address) {
  return AdjacencyPair{outgoing_adjacency_chunk(state, address), incoming_adjacency_chunk(state, address)};
}

AdjacencyPair adjacency_pair_of(const GraphState& state, NodeAddress address) {
  return adjacency_pair_at(state, address);
}

GroupsCursor node_groups_cursor(const GraphState& state, NodeAddress address) {
  return GroupsCursor(state, node_membership_chunk(state, address));
}

GroupsCursor edge_groups_cursor(const GraphState& state, EdgeAddress address) {
  return GroupsCursor(state, edge_membership_chunk(state, address));
}

// Stores the address of `state`, so the state has to outlive the returned record.
GroupViewRecord group_view_record(const GraphState& state, GroupAddress address) {
  return GroupViewRecord{&state, group_members_cursor(state, address)};
}

// Take node 5 with a loop 5 to 5 and an edge 3 to 5. Both lists the loop from the outgoing cell,
// skips it in the incoming one and adds the other edge, so each edge appears once. Incoming alone
// keeps the loop, since the outgoing cell is not read then.
std::vector<EdgeAddress> node_edge_addresses(const GraphState& state, NodeAddress address, std::uint8_t direction) {
  const AdjacencyPair pair = adjacency_pair_at(state, address);
  std::vector<EdgeAddress> out;
  // An edge stands once in each cell; only a self-loop stands in both of one
  // node's cells, and its incoming entry names the node itself.
  auto take = [&](const AdjacencyCursor& cursor, bool skip_self_loops) {
    for (const AdjacencyEntry& entry : cursor.range())
      if (!skip_self_loops || entry.neighbor_address != address.value) out.push_back(EdgeAddress{entry.edge_address});
  };
  switch (edge_direction_of(direction)) {
    case EdgeDirection::Incoming:
      take(pair.incoming, false);
      break;
    case EdgeDirection::Outgoing:
      take(pair.outgoing, false);
      break;
    case EdgeDirection::Both:
      take(pair.outgoing, false);
      take(pair.incoming, true);
      break;
  }
  return out;
}

// `hash` must come from this state's node dictionary, as dictionary_hash gives it. It is used only
// after the address guess fails, so a wrong hash may go unnoticed for integer keys that equal
// their address.
std::optional<NodeAddress> lookup_node(const GraphState& state, const IdentifierRef& key, std::uint64_t hash) {
  if (auto found = node_at_key_address(state, key)) return found;
  return node_in_bucket(state, key, hash);
}

// Hashes the key only once the guess has failed; an integer key that is its own address costs no
// hash.
std::optional<NodeAddress> lookup_node(const GraphState& state, const IdentifierRef& key) {
  if (auto found = node_at_key_address(state, key)) return found;
  return node_in_bucket(state, key, dictionary_hash(state.node_dictionary, key));
}

std::optional<NodeAddress> lookup_node(const GraphState& state, const NodeIndex& key) {
  const IdentifierRef ref = IdentifierRef::borrowed(key);
  if (auto found = node_at_key_address(state, ref)) return found;
  return node_in_bucket(state, ref, dictionary_hash(state.node_dictionary, key));
}

namespace {

// The guess of node_at_key_address for a group of keys (`key(i)` the i-th), the
// leaves fetched ahead; the positions it leaves unanswered go to `missed`.
template <class KeyAt>
std::size_t guess_key_addresses(const GraphState& state, std::size_t count, const KeyAt& key,
                                std::span<std::optional<NodeAddress>> out, std::uint32_t* missed) {
  constexpr std::size_t kGroupMax = 64;
  const KeyChunk* leaves[kGroupMax];
  std::int64_t ints[kGroupMax];
  for (std::size_t i = 0; i < count; ++i) {
    const IdentifierRef k = key(i);
    const bool guessed = k.is_int() && in_address_range(state, k.as_int());
    // The 0 is a filler: the leaf is null in that case, and the later passes skip the key.
    ints[i] = guessed ? k.as_int() : 0;
    leaves[i] = guessed ? state.node_keys.chunk_at(chunk_number_of(static_cast<std::uint32_t>(ints[i]))) : nullptr;
    if (leaves[i] != nullptr) {
      __builtin_prefetch(leaves[i]);
      __builtin_prefetch(reinterpret_cast<const char*>(leaves[i]) + 64);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (leaves[i] == nullptr) continue;
    const Slot slot = slot_of(static_cast<std::uint32_t>(ints[i]));
    if (presence_contains(leaves[i]->present, slot) && !presence_contains(leaves[i]->holds_string, slot))
      __builtin_prefetch(leaves[i]->packed_keys.data() + presence_rank(leaves[i]->present, slot));
    else
      leaves[i] = nullptr;
  }
  std::size_t misses = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i].reset();
    if (leaves[i] != nullptr) {
      const auto address = static_cast<std::uint32_t>(ints[i]);
      const Slot slot = slot_of(address);
      const std::uint64_t packed = leaves[i]->packed_keys[presence_rank(leaves[i]->present, slot)];
      // Comparing the bare word is enough, because text slots were dropped in the pass before.
      if (static_cast<std::int64_t>(packed) == ints[i]) {
        out[i] = NodeAddress{address};
        continue;
      }
    }
    missed[misses++] = static_cast<std::uint32_t>(i);
  }
  return misses;
}

// Groups of keys walked level by level: the address guesses, then the hashes,
// the dictionary's buckets, each first candidate's key leaf and its key word,
// each level's misses in flight together before the next level reads them.
template <class KeyAt>
void lookup_node_keys(const GraphState& state, std::size_t n, const KeyAt& key,
                      std::span<std::optional<NodeAddress>> out) {
  constexpr std::size_t kGroup = 64;
  std::uint32_t missed[kGroup];
  std::uint64_t hashes[kGroup];
  std::span<const std::uint32_t> buckets[kGroup];
  const KeyChunk* leaves[kGroup];
  for (std::size_t base = 0; base < n; base += kGroup) {
    // The last group may be short: 150 keys make groups of 64, 64 and 22.
    const std::size_t group = std::min(kGroup, n - base);
    const auto key_in_group = [&](std::size_t i) { return key(base + i); };
    const std::size_t count = guess_key_addresses(state, group, key_in_group, out.subspan(base, group), missed);
    // When each key of the group was its own address, hashing and the dictionary are skipped
    // altogether.
    if (count == 0) continue;
    // From here on the arrays are indexed by miss, not by key; `missed[i]` leads back to the key's
    // place within the group.
    for (std::size_t i = 0; i < count; ++i) hashes[i] = dictionary_hash(state.node_dictionary, key(base + missed[i]));
    dictionary_buckets(state.node_dictionary, std::span(hashes, count), std::span(buckets, count));
    for (std::size_t i = 0; i < count; ++i) {
      leaves[i] = buckets[i].empty() ? nullptr : state.node_keys.chunk_at(chunk_number_of(buckets[i].front()));
      if (leaves[i] != nullptr) {
        // The bitmaps and the key list's pointer span two lines.
        __builtin_prefetch(leaves[i]);
        __builtin_prefetch(reinterpret_cast<const char*>(leaves[i]) + 64);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const KeyChunk* leaf = leaves[i];
      // Slot 0 is a filler for an empty bucket, whose leaf is null and so fails the next test.
      const Slot slot = buckets[i].empty() ? 0 : slot_of(buckets[i].front());
      if (leaf != nullptr && presence_contains(leaf->present, slot))
        __builtin_prefetch(leaf->packed_keys.data() + presence_rank(leaf->present, slot));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const IdentifierRef wanted = key(base + missed[i]);
      // Already cleared by guess_key_addresses, so a key that matches no candidate stays none.
      std::optional<NodeAddress>& found = out[base + missed[i]];
      for (std::size_t c = 0; c < buckets[i].size(); ++c) {
        const std::uint32_t candidate = buckets[i][c];
        // The first candidate's leaf is at hand; others (full collisions) descend again.
        const KeyChunk* leaf = c == 0 ? leaves[i] : state.node_keys.chunk_at(chunk_number_of(candidate));
        if (leaf == nullptr) continue;
        auto stored = key_of(*leaf, slot_of(candidate));
        if (stored && *stored == wanted) {
          found = NodeAddress{candidate};
          break;
        }
      }
    }
  }
}

}  // namespace

// Each pointer is dereferenced, possibly more than once, so none may be null and the keys must
// stay in place during the call. `out` needs an entry for each key.
void lookup_nodes(const GraphState& state, std::span<const NodeIndex* const> keys,
                  std::span<std::optional<NodeAddress>> out) {
  lookup_node_keys(state, keys.size(), [&](std::size_t i) { return IdentifierRef::borrowed(*keys[i]); }, out);
}

// Hands out references to the caller's keys, where the pointer form above makes a fresh borrowed
// reference each time.
void lookup_nodes(const GraphState& state, std::span<const IdentifierRef> keys,
                  std::span<std::optional<NodeAddress>> out) {
  lookup_node_keys(state, keys.size(), [&](std::size_t i) -> const IdentifierRef& { return keys[i]; }, out);
}

// Gives the addresses up to the first key without a node. With the second of three keys unknown
// the result holds one address, so its size is the position of the missing key, and a size equal
// to that of `indices` means that each was found. The whole list is looked up in bulk before the
// cut is made.
std::vector<NodeAddress> node_address_prefix(const GraphState& state, std::span<const NodeIndex> indices) {
  std::vector<const NodeIndex*> keys;
  keys.reserve(indices.size());
  for (const NodeIndex& key : indices) keys.push_back(&key);
  std::vector<std::optional<NodeAddress>> found(keys.size());
  lookup_nodes(state, keys, found);
  std::vector<NodeAddress> addresses;
  addresses.reserve(found.size());
  for (const std::optional<NodeAddress>& address : found) {
    if (!address) break;
    addresses.push_back(*address);
  }
  return addresses;
}

// `state` must not be null, as it is dereferenced for the lookup. The key is copied into the
// error, and just when no node has it.
Result<NodeHandle, QuorvelError> node_address(const SharedState& state, const NodeIndex& key) {
  if (auto found = lookup_node(*state, key)) return NodeHandle{state, *found};
  return Err{quorvel_error::NodeNotFound{key}};
}

// For a key the caller gives up: it is moved into the error after the lookup has read it, and is
// left untouched when the node is found.
Result<NodeHandle, QuorvelError> node_address(const SharedState& state, NodeIndex&& key) {
  if (auto found = lookup_node(*state, key)) return NodeHandle{state, *found};
  return Err{quorvel_error::NodeNotFound{std::move(key)}};
}

Result<GroupHandle, QuorvelError> group_address(const SharedState& state, const GroupIndex& key) {
  if (auto found = find_group(state->groups, key)) return GroupHandle{state, *found};
  return Err{quorvel_error::GroupNotFound{key}};
}

// Moves the key on failure alone, in the same way as the node form.
Result<GroupHandle, QuorvelError> group_address(const SharedState& state, GroupIndex&& key) {
  if (auto found = find_group(state->groups, key)) return GroupHandle{state, *found};
  return Err{quorvel_error::GroupNotFound{std::move(key)}};
}

// Pairs the found address with the state it was looked up in, since an address means something
// only together with its state.
Result<EdgeHandle, QuorvelError> edge_handle(const SharedState& state, const EdgeIndex& index) {
  if (auto found = edge_address(*state, index)) return EdgeHandle{state, *found};
  return Err{quorvel_error::EdgeNotFound{index}};
}

std::optional<EdgeAddress> edge_address_of(const GraphState& state, const EdgeIndex& index) {
  return edge_address(state, index);
}

bool edge_exists(const GraphState& state, const EdgeIndex& index) { return edge_address(state, index).has_value(); }

}  // namespace rozodudo
