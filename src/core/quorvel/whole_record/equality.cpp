/*
 * Decides whether two records hold the same graph by walking one state and looking each of its
 * entities up in the other. The cheap checks come first, the schema and three counts, followed by
 * group indices, nodes and edges; the first difference ends the comparison. Because the counts
 * already agree, finding each entity of the first state in the second is enough, and nodes and
 * edges are walked in one direction only. An address has meaning only within its own state, so
 * entities are matched by index and each address is used with the state it came from.
 */
#include "core/quorvel/whole_record/equality.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/hash_table.hpp"
#include <absl/container/inlined_vector.h>

#include "core/quorvel/whole_record/column_match.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo {
namespace {

using IndexSet = HashSet<IdentifierRef, IdentifierHash, IdentifierEq>;

// Most entities are in at most a few groups: those compare by a scan, without
// a hash set per entity.
constexpr std::size_t kScannedGroups = 16;

// Keeps references to both states, so they must outlive it. The column positions run from a to b
// only and are indexed by a's column order.
class Comparison {
 public:
  Comparison(const GraphState& a, const GraphState& b)
      : a_(a),
        b_(b),
        node_columns_(column_positions(a.node_attributes, b.node_attributes)),
        edge_columns_(column_positions(a.edge_attributes, b.edge_attributes)) {}

  bool equal() const {
    if (!(*a_.schema == *b_.schema)) return false;
    // The walks below rely on these counts: with 3 nodes in a and 4 in b, a walk over a alone
    // would miss the extra node.
    if (a_.node_count != b_.node_count || a_.edge_count != b_.edge_count ||
        a_.groups.group_count != b_.groups.group_count)
      return false;
    return same_groups() && same_nodes() && same_edges();
  }

 private:
  // With equal counts, every index of b in a makes the sets equal.
  bool same_groups() const {
    IndexSet in_a;
    for (const GroupIndex& index : all_group_refs(a_)) in_a.insert(IdentifierRef::borrowed(index));
    for (const GroupIndex& index : all_group_refs(b_))
      if (!in_a.contains(IdentifierRef::borrowed(index))) return false;
    return true;
  }

  bool same_nodes() const {
    for (const auto& item : nodes_iter(a_)) {
      const auto na = lookup_node(a_, item.cell.key);
      const auto nb = lookup_node(b_, item.cell.key);
      if (!na || !nb) return false;
      if (!same_attributes(a_.node_attributes, b_.node_attributes, node_columns_, na->value, nb->value)) return false;
      if (!same_memberships(groups_of<NodeSide>(a_, *na), groups_of<NodeSide>(b_, *nb)))
        return false;
    }
    return true;
  }

  bool same_edges() const {
    for (const auto& item : edges_iter(a_)) {
      // The address is valid in a only, so it is turned into an edge index, which can then be
      // resolved in b.
      const EdgeIndex index = edge_index_at(a_, EdgeAddress{item.address});
      const auto ea = edge_address(a_, index);
      const auto eb = edge_address(b_, index);
      if (!ea || !eb) return false;
      // Endpoints are compared by node index, since the same node can sit at different addresses
      // in the two states.
      if (!(edge_source_index(a_, *ea) == edge_source_index(b_, *eb))) return false;
      if (!(edge_target_index(a_, *ea) == edge_target_index(b_, *eb))) return false;
      if (!same_attributes(a_.edge_attributes, b_.edge_attributes, edge_columns_, ea->value, eb->value)) return false;
      if (!same_memberships(groups_of<EdgeSide>(a_, *ea), groups_of<EdgeSide>(b_, *eb)))
        return false;
    }
    return true;
  }

  // Every value of a's entity has an equal value under the same name in b, and
  // b's entity holds no more values than that.
  static bool same_attributes(const AttributeDirectory& a, const AttributeDirectory& b,
                              const std::vector<std::optional<std::uint32_t>>& b_positions, std::uint32_t address_a,
                              std::uint32_t address_b) {
    std::uint64_t count = 0;
    for (std::uint32_t p = 0; p < a.attributes.size(); ++p) {
      const auto value = attribute_value_at(a, p, address_a);
      if (!value) continue;
      // A column that b lacks matters only once a's entity holds a value in it; the skip above
      // lets unused columns pass.
      if (!b_positions[p]) return false;
      const auto other = attribute_value_at(b, *b_positions[p], address_b);
      if (!other || !value_eq(*value, *other)) return false;
      ++count;
    }
    // Catches values under names that a lacks: with {x: 1} in a and {x: 1, y: 2} in b, the loop
    // above passes with count 1, but count_b is 2.
    std::uint64_t count_b = 0;
    for (std::uint32_t p = 0; p < b.attributes.size(); ++p)
      if (attribute_value_at(b, p, address_b)) ++count_b;
    return count == count_b;
  }

  // The groups of a's entity as a set of indices; b's entity is in as many
  // groups, each of them in the set.
  bool same_memberships(std::span<const GroupAddress> in_a, std::span<const GroupAddress> in_b) const {
    if (in_a.size() <= kScannedGroups) {
      // Holds pointers to indices inside a's group records, so nothing is copied. 16 groups still
      // fit here; 17 take the hash set below.
      absl::InlinedVector<const GroupIndex*, kScannedGroups> set;
      for (GroupAddress g : in_a) {
        const GroupIndex* index = &group_record(a_, g);
        if (std::none_of(set.begin(), set.end(), [&](const GroupIndex* s) { return *s == *index; }))
          set.push_back(index);
      }
      // Without the equal count, an entity in groups A and B in a but only in A in b would pass
      // the loop below.
      if (memberships_count(b_, in_b) != set.size()) return false;
      for (GroupAddress g : in_b) {
        const GroupIndex& index = group_record(b_, g);
        if (std::none_of(set.begin(), set.end(), [&](const GroupIndex* s) { return *s == index; })) return false;
      }
      return true;
    }
    IndexSet set;
    for (GroupAddress g : in_a) set.insert(IdentifierRef::borrowed(group_record(a_, g)));
    if (memberships_count(b_, in_b) != set.size()) return false;
    for (GroupAddress g : in_b)
      if (!set.contains(IdentifierRef::borrowed(group_record(b_, g)))) return false;
    return true;
  }

  const GraphState& a_;
  const GraphState& b_;
  const std::vector<std::optional<std::uint32_t>> node_columns_;
  const std::vector<std::optional<std::uint32_t>> edge_columns_;
};

}  // namespace

bool records_equal(const Quorvel& a, const Quorvel& b) {
  if (a.state == b.state) return true;
  return Comparison(*a.state, *b.state).equal();
}

}  // namespace rozodudo
