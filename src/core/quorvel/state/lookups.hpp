#pragma once
// Single-entity reads of a state: one descent of one tree and a presence test.
// Required lookups take addresses that the caller got from the same state and
// stop with a fixed text when nothing is there; optional ones give none. The
// cursors descend at once and read their one slot only when iterated.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/edge_direction.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

inline constexpr const char* kNodeMustExist = "Node must exist.";
inline constexpr const char* kEdgeMustExist = "Edge must exist.";
inline constexpr const char* kGroupMustExist = "Group must exist.";
inline constexpr const char* kAttributeMustExist = "Attribute must exist.";

// Entities.
IdentifierRef node_index_at(const GraphState& state, NodeAddress address);
// The keys of many existing nodes: out[i] is the key of addresses[i]. The reads
// of neighbouring addresses overlap their cache misses.
void node_indices_at(const GraphState& state, std::span<const NodeAddress> addresses, std::span<IdentifierRef> out);
// The same for bulk readers, without the UTF-8 check of each text (keys enter
// only as checked text or from a state checked whole on load).
void stored_node_indices_at(const GraphState& state, std::span<const std::uint32_t> addresses,
                            std::span<IdentifierRef> out);
EdgeIndex edge_index_at(const GraphState& state, EdgeAddress address);
// The same for an address read from the state's own adjacency or group members,
// which lists only present edges: the epoch alone names it.
EdgeIndex listed_edge_index_at(const GraphState& state, EdgeAddress address);
EdgeEndpoints edge_endpoints_at(const GraphState& state, EdgeAddress address);
const GroupIndex& group_record(const GraphState& state, GroupAddress address);
std::uint64_t group_node_member_count(const GraphState& state, GroupAddress address);
std::uint64_t group_edge_member_count(const GraphState& state, GroupAddress address);
std::optional<GroupIndex> group_index_at(const GraphState& state, GroupAddress address);
IdentifierRef edge_source_index(const GraphState& state, EdgeAddress address);
IdentifierRef edge_target_index(const GraphState& state, EdgeAddress address);

// The members of one group; empty when the address holds no group.
class GroupMembersCursor {
 public:
  GroupMembersCursor() = default;
  explicit GroupMembersCursor(Shared<GroupRecord> record) : record_(std::move(record)) {}

  const GroupRecord* record() const { return record_.get(); }
  CursorRange<ColumnScan<PresenceBitmap, PresenceSlots>> node_members() const;
  CursorRange<ColumnScan<PresenceBitmap, PresenceSlots>> edge_members() const;

 private:
  Shared<GroupRecord> record_;
};

GroupMembersCursor group_members_cursor(const GraphState& state, GroupAddress address);

// Attributes by their position in the entity kind's directory.
std::optional<ValueRef> node_attribute_value(const GraphState& state, NodeAddress address, std::uint32_t position);
std::optional<ValueRef> edge_attribute_value(const GraphState& state, EdgeAddress address, std::uint32_t position);
const std::pair<AttributeName, AttributeColumn>& node_attribute_column(const GraphState& state,
                                                                       std::uint32_t position);
const std::pair<AttributeName, AttributeColumn>& edge_attribute_column(const GraphState& state,
                                                                       std::uint32_t position);

// The group addresses of one entity, in stored order.
class MembershipCursor {
 public:
  MembershipCursor() = default;
  MembershipCursor(const MembershipChunk* leaf, std::uint32_t address) : leaf_(leaf), address_(address) {}

  std::span<const GroupAddress> groups() const {
    if (leaf_ == nullptr) return {};
    return memberships_at(*leaf_, slot_of(address_));
  }
  std::optional<GroupAddress> next() {
    if (!started_) {
      rest_ = groups();
      started_ = true;
    }
    if (rest_.empty()) return std::nullopt;
    const GroupAddress group = rest_.front();
    rest_ = rest_.subspan(1);
    return group;
  }
  CursorRange<MembershipCursor> range() const { return CursorRange(*this); }

 private:
  const MembershipChunk* leaf_ = nullptr;
  std::uint32_t address_ = 0;
  std::span<const GroupAddress> rest_;
  bool started_ = false;
};

MembershipCursor node_membership_chunk(const GraphState& state, NodeAddress address);
MembershipCursor edge_membership_chunk(const GraphState& state, EdgeAddress address);
AdjacencyCursor outgoing_adjacency_chunk(const GraphState& state, NodeAddress address);
AdjacencyCursor incoming_adjacency_chunk(const GraphState& state, NodeAddress address);
AdjacencyPair adjacency_chunk_pair(const GraphState& state, NodeAddress address);
AdjacencyPair adjacency_pair_of(const GraphState& state, NodeAddress address);

// The groups of an entity as their indices, for views that show keys.
class GroupsCursor {
 public:
  GroupsCursor(const GraphState& state, MembershipCursor groups) : state_(&state), groups_(groups) {}

  const GroupIndex* next() {
    auto group = groups_.next();
    return group ? &group_record(*state_, *group) : nullptr;
  }
  const GraphState& state() const { return *state_; }

 private:
  const GraphState* state_;
  MembershipCursor groups_;
};

GroupsCursor node_groups_cursor(const GraphState& state, NodeAddress address);
GroupsCursor edge_groups_cursor(const GraphState& state, EdgeAddress address);

// A group's members together with the state that turns them into keys.
struct GroupViewRecord {
  const GraphState* state;
  GroupMembersCursor members;
};

GroupViewRecord group_view_record(const GraphState& state, GroupAddress address);

// The distinct incident edges of a node: incoming, outgoing, or outgoing then
// incoming for any other byte; a self-loop once.
std::vector<EdgeAddress> node_edge_addresses(const GraphState& state, NodeAddress address, std::uint8_t direction);

// Resolution of user keys.
std::optional<NodeAddress> lookup_node(const GraphState& state, const IdentifierRef& key, std::uint64_t hash);
std::optional<NodeAddress> lookup_node(const GraphState& state, const IdentifierRef& key);
std::optional<NodeAddress> lookup_node(const GraphState& state, const NodeIndex& key);
// Many keys at once: out[i] is the node of keys[i], none when absent. The
// walks of neighbouring keys overlap their cache misses.
void lookup_nodes(const GraphState& state, std::span<const NodeIndex* const> keys,
                  std::span<std::optional<NodeAddress>> out);
void lookup_nodes(const GraphState& state, std::span<const IdentifierRef> keys,
                  std::span<std::optional<NodeAddress>> out);
// The nodes of `indices` in order, up to the first absent one (at the size of
// the answer, where it is shorter).
std::vector<NodeAddress> node_address_prefix(const GraphState& state, std::span<const NodeIndex> indices);

struct NodeHandle {
  SharedState state;
  NodeAddress address;
};
struct EdgeHandle {
  SharedState state;
  EdgeAddress address;
};
struct GroupHandle {
  SharedState state;
  GroupAddress address;
};

Result<NodeHandle, QuorvelError> node_address(const SharedState& state, const NodeIndex& key);
Result<NodeHandle, QuorvelError> node_address(const SharedState& state, NodeIndex&& key);
Result<GroupHandle, QuorvelError> group_address(const SharedState& state, const GroupIndex& key);
Result<GroupHandle, QuorvelError> group_address(const SharedState& state, GroupIndex&& key);
Result<EdgeHandle, QuorvelError> edge_handle(const SharedState& state, const EdgeIndex& index);
std::optional<EdgeAddress> edge_address_of(const GraphState& state, const EdgeIndex& index);
bool edge_exists(const GraphState& state, const EdgeIndex& index);

}  // namespace rozodudo
