/*
 * Merges a second record into a first in two phases. The first compares the states and builds one
 * change list: new nodes, attribute updates, new edges without a group, missing groups and
 * members, and last the new edges bucketed by their first group. The scans run in the order nodes,
 * edges, groups, because later changes refer to nodes and groups introduced by earlier ones. The
 * second phase works on the applied result, where new edges have indices, and adds the remaining
 * groups of edges that belong to several. Both inputs stay as they are; the outcome is a record or
 * an error.
 */
#include "core/quorvel/whole_record/merge.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/fault.hpp"
#include "core/quorvel/whole_record/column_match.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo {
namespace {

constexpr const char* kCandidatesMustExist = "Candidates must exist.";

// Lists per group, in the order the groups were first met.
template <class T>
class GroupLists {
 public:
  // The reference holds only until a call with a group not seen before, which may grow the vector
  // and move its elements. For the same reason the map stores positions, not pointers.
  std::vector<T>& operator[](const GroupIndex& group) {
    auto [at, fresh] = positions_.try_emplace(group, lists_.size());
    if (fresh) lists_.emplace_back(group, std::vector<T>{});
    return lists_[at->second].second;
  }
  std::vector<std::pair<GroupIndex, std::vector<T>>>& lists() { return lists_; }

 private:
  HashMap<GroupIndex, std::size_t, IdentifierHash, IdentifierEq> positions_;
  std::vector<std::pair<GroupIndex, std::vector<T>>> lists_;
};

// A new edge in more than one group of other: it arrives with its first group
// and is found again afterwards, by endpoints and attributes, for the others.
struct PendingMembership {
  GroupIndex first_group;
  NodeIndex source;
  NodeIndex target;
  AttributeMap attributes;
  std::vector<GroupIndex> other_groups;
};

NodeIndex owned_key(const GraphState& state, NodeAddress address) {
  return key_into_owned(node_index_at(state, address));
}

// The first phase: the change list built from three scans of other.
class MergePlan {
 public:
  MergePlan(const GraphState& self, const GraphState& other, OnConflict on_conflict)
      : self_(self), other_(other), on_conflict_(on_conflict) {}

  // Splits other's nodes into unknown ones, taken over with all their attributes, and known ones,
  // for which only the values to be written are collected. Under Raise the first conflict found
  // ends the scan with an error, before any change has been applied.
  Result<void, QuorvelError> scan_nodes() {
    const auto positions = column_positions(other_.node_attributes, self_.node_attributes);
    std::vector<NodeEntry> additions;
    std::vector<std::pair<NodeIndex, AttributeMap>> updates;
    for (const auto& item : nodes_iter(other_)) {
      const NodeAddress theirs{item.address};
      const auto mine = lookup_node(self_, item.cell.key);
      if (!mine) {
        additions.push_back({key_into_owned(item.cell.key), node_attributes_of(other_, theirs)});
        continue;
      }
      AttributeMap update;
      for (std::uint32_t p = 0; p < other_.node_attributes.attributes.size(); ++p) {
        const auto value = attribute_value_at(other_.node_attributes, p, theirs.value);
        if (!value) continue;
        const AttributeName& name = other_.node_attributes.attributes[p].first;
        // A missing column and a column without a value for this node both give no held value, so
        // the incoming value is added without counting as a conflict.
        const auto held = positions[p] ? attribute_value_at(self_.node_attributes, *positions[p], mine->value)
                                       : std::nullopt;
        // With 30 held here, an incoming 30 is skipped in each mode. An incoming 31 is dropped
        // under KeepSelf, is an error under Raise, and otherwise goes into the update and replaces
        // 30.
        if (held && value_eq(*held, *value)) continue;
        if (held && on_conflict_ == OnConflict::KeepSelf) continue;
        if (held && on_conflict_ == OnConflict::Raise)
          return Err{quorvel_error::NodeAttributeConflict{key_into_owned(item.cell.key), name,
                                                          value_ref_to_owned(*held), value_ref_to_owned(*value)}};
        update.emplace(name, value_ref_to_owned(*value));
      }
      if (!update.empty()) updates.emplace_back(key_into_owned(item.cell.key), std::move(update));
    }
    // These come first in the list, so that the edges and memberships pushed later can refer to
    // the new nodes.
    if (!additions.empty()) changes_.push_back(change::AddNodes{make_node_batch(std::move(additions))});
    for (auto& [index, attributes] : updates)
      changes_.push_back(change::SetNodeAttributes{{std::move(index)}, std::move(attributes)});
    return {};
  }

  // Edges this record knows under the same index are the same edge: nothing of
  // them is compared here; only their groups are merged.
  void scan_edges() {
    std::vector<EdgeEntry> ungrouped;
    for (const auto& item : edges_iter(other_)) {
      const EdgeAddress theirs{item.address};
      if (edge_address(self_, edge_index_at(other_, theirs))) continue;
      EdgeEntry entry{owned_key(other_, item.cell.endpoints->source_address),
                      owned_key(other_, item.cell.endpoints->target_address), edge_attributes_of(other_, theirs)};
      const auto groups = groups_of<EdgeSide>(other_, theirs);
      if (groups.empty()) {
        ungrouped.push_back(std::move(entry));
        continue;
      }
      const GroupIndex& first = group_record(other_, groups.front());
      if (groups.size() > 1) {
        // Copies the endpoints and attributes, so it has to be built before the entry is moved
        // into its bucket. An edge in groups A, B and C gets A as first group and B and C as the
        // others.
        PendingMembership later{first, entry.source, entry.target, entry.attributes, {}};
        for (GroupAddress g : groups.subspan(1)) later.other_groups.push_back(group_record(other_, g));
        pending_.push_back(std::move(later));
      }
      // Only collected here: the group may not exist in this record yet, and scan_groups pushes
      // the buckets after its AddGroup changes.
      buckets_[first].push_back(std::move(entry));
    }
    if (!ungrouped.empty()) changes_.push_back(change::AddEdges{make_edge_batch(std::move(ungrouped))});
  }

  // Members of other's groups that this record's group lacks: every node (new
  // nodes arrive first), and only the edges this record knows; new edges reach
  // their groups through the buckets and the second phase.
  void scan_groups() {
    for (const auto& item : groups_iter(other_)) {
      const GroupRecord& theirs = **item.cell.record;
      const GroupIndex& group = theirs.group_index;
      const auto found = find_group(self_.groups, group);
      // Null means this record has no such group; the group is then added, and the membership
      // checks below have nothing to exclude.
      const GroupRecord* mine = found ? group_at(self_.groups, *found)->get() : nullptr;
      if (mine == nullptr) changes_.push_back(change::AddGroup{group});

      std::vector<NodeIndex> nodes;
      for (const auto& member : entries_iter(theirs.node_members.members)) {
        const IdentifierRef key = node_index_at(other_, NodeAddress{member.address});
        const auto held = lookup_node(self_, key);
        // A node this record knows but keeps outside the group is still listed, as is a node that
        // is new to it.
        if (mine != nullptr && held && has_member(mine->node_members, held->value)) continue;
        nodes.push_back(key_into_owned(key));
      }
      if (!nodes.empty()) changes_.push_back(change::AddNodesToGroup{group, std::move(nodes)});

      std::vector<EdgeIndex> edges;
      for (const auto& member : entries_iter(theirs.edge_members.members)) {
        const EdgeIndex index = edge_index_at(other_, EdgeAddress{member.address});
        const auto held = edge_address(self_, index);
        // An edge unknown to this record is skipped, because its index in other does not resolve
        // here; it gets a new one when the change list is applied.
        if (!held || (mine != nullptr && has_member(mine->edge_members, held->value))) continue;
        edges.push_back(index);
      }
      if (!edges.empty()) changes_.push_back(change::AddEdgesToGroup{group, std::move(edges)});
    }
    // Moves the entries out of the buckets, so this scan can run only once, and only after
    // scan_edges has filled them.
    for (auto& [group, entries] : buckets_.lists())
      changes_.push_back(change::AddEdgesInGroup{make_edge_batch(std::move(entries)), group});
  }

  ChangeList& changes() { return changes_; }
  std::vector<PendingMembership>& pending() { return pending_; }

 private:
  const GraphState& self_;
  const GraphState& other_;
  OnConflict on_conflict_;
  ChangeList changes_;
  GroupLists<EdgeEntry> buckets_;
  std::vector<PendingMembership> pending_;
};

// Exactly the given attributes, equal by value equality.
bool edge_attributes_match(const GraphState& state, EdgeAddress edge, const AttributeMap& attributes) {
  // With equal counts, finding each given name with an equal value leaves no room for a further
  // attribute on the edge.
  if (edge_attribute_count(state, edge) != attributes.size()) return false;
  for (const auto& [name, value] : attributes) {
    const auto held = edge_attribute_by_name(state, edge, name);
    if (!held || !value_eq(*held, value)) return false;
  }
  return true;
}

// The second phase: finds each pending edge among the new edges of its first
// group in the merged record and puts it into its further groups.
Result<Quorvel, QuorvelError> add_further_groups(const Quorvel& merged, const GraphState& self,
                                                 std::vector<PendingMembership>& pending) {
  const GraphState& state = *merged.state;
  HashMap<GroupIndex, std::vector<EdgeIndex>, IdentifierHash, IdentifierEq> candidates;
  for (const PendingMembership& p : pending) {
    // One list per first group, shared by the pending edges that name it, so that an edge taken by
    // one is gone for the next.
    if (candidates.contains(p.first_group)) continue;
    const auto group = find_group(state.groups, p.first_group);
    if (!group) return Err{quorvel_error::GroupNotFound{p.first_group}};
    std::vector<EdgeIndex> fresh;
    for (const auto& member : entries_iter((*group_at(state.groups, *group))->edge_members.members)) {
      const EdgeIndex index = edge_index_at(state, EdgeAddress{member.address});
      // Leaves out edges that were there before the merge. Otherwise an old edge with the same
      // endpoints and attributes could be mistaken for the new one and receive its groups.
      if (!edge_address(self, index)) fresh.push_back(index);
    }
    // The search below starts in index order, whatever order the members are stored in.
    std::sort(fresh.begin(), fresh.end());
    candidates.emplace(p.first_group, std::move(fresh));
  }

  GroupLists<EdgeIndex> additions;
  for (const PendingMembership& p : pending) {
    auto found = candidates.find(p.first_group);
    ensure(found != candidates.end(), kCandidatesMustExist);
    std::vector<EdgeIndex>& list = found->second;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const auto edge = edge_address(state, list[k]);
      ensure(edge.has_value(), kEdgeMustExist);
      // Several candidates may match when other holds parallel edges with equal attributes. At
      // this point they differ only in their index, so the first match will do.
      if (!(edge_source_index(state, *edge) == p.source) || !(edge_target_index(state, *edge) == p.target) ||
          !edge_attributes_match(state, *edge, p.attributes))
        continue;
      for (const GroupIndex& group : p.other_groups) additions[group].push_back(list[k]);
      // Removes the taken edge by putting the last one in its place, after its index has been
      // recorded above. Two equal pending edges thus get two different edges; without the removal
      // both would add their groups to the same one.
      list[k] = list.back();
      list.pop_back();
      break;
    }
  }

  ChangeList changes;
  for (auto& [group, edges] : additions.lists())
    changes.push_back(change::AddEdgesToGroup{group, std::move(edges)});
  if (changes.empty()) return merged;
  return apply_changes(merged, std::move(changes));
}

}  // namespace

Result<Quorvel, QuorvelError> merge(const Quorvel& record, const Quorvel& other, OnConflict on_conflict) {
  MergePlan plan(*record.state, *other.state, on_conflict);
  // A conflict returns here, before the other scans and before anything is applied.
  RZ_CHECK(plan.scan_nodes());
  plan.scan_edges();
  plan.scan_groups();
  // Starts as the given record, so a merge that brings no changes returns it as it is.
  Quorvel merged = record;
  if (!plan.changes().empty()) merged = RZ_TRY(apply_changes(record, std::move(plan.changes())));
  if (plan.pending().empty()) return merged;
  // Needs the state from before the merge as well, to tell new edges from old ones.
  return add_further_groups(merged, *record.state, plan.pending());
}

}  // namespace rozodudo
