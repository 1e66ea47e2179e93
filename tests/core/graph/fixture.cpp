/*
 * Renders a graph state as plain text, so that two states can be compared as strings. One pass
 * prints the nodes, edges, groups and edge epochs in turn, and a last line prints the stored
 * counters, the next free addresses and the schema type. The helpers append to the one string that
 * is passed along.
 */
#include "fixture.hpp"

#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo::testing {
namespace {

void dump_attributes(std::string& out, CursorRange<AttributeEntries> entries) {
  out += " {";
  for (const AttributeEntry& entry : entries) {
    identifier_display(*entry.name, out);
    out += ": ";
    value_display(entry.value, out);
    out += ", ";
  }
  out += "}";
}

void dump_groups(std::string& out, GroupsCursor groups) {
  out += " in [";
  for (const GroupIndex& g : CursorRange(groups)) {
    identifier_display(g, out);
    out += ", ";
  }
  out += "]";
}

}  // namespace

std::string dump_state(const GraphState& state) {
  std::string out;
  for (const auto& item : nodes_iter(state)) {
    const NodeAddress n{item.address};
    out += "node " + std::to_string(n.value) + " ";
    identifier_display(item.cell.key, out);
    dump_attributes(out, node_attribute_entries(state, n));
    dump_groups(out, node_groups_cursor(state, n));
    // The last argument picks the direction: 1 is printed as outgoing, 0 as incoming.
    out += " out " + std::to_string(node_degree(state, n, 1)) + " in " + std::to_string(node_degree(state, n, 0));
    out += "\n";
  }
  for (const auto& item : edges_iter(state)) {
    const EdgeAddress e{item.address};
    // The edge index includes its batch's tag, so the same edges inserted twice dump differently;
    // comparisons across separate inserts must mask the tag.
    out += "edge " + std::to_string(e.value) + " " + edge_index_to_string(edge_index_at(state, e)) + " ";
    out += std::to_string(item.cell.endpoints->source_address.value) + "->" +
           std::to_string(item.cell.endpoints->target_address.value);
    dump_attributes(out, edge_attribute_entries(state, e));
    dump_groups(out, edge_groups_cursor(state, e));
    out += "\n";
  }
  for (const auto& item : groups_iter(state)) {
    const GroupRecord& record = **item.cell.record;
    out += "group " + std::to_string(item.address) + " ";
    identifier_display(record.group_index, out);
    out += " nodes";
    for (NodeAddress n : node_member_addresses(record)) out.append(" ").append(std::to_string(n.value));
    // The stored count is printed beside the addresses walked from the members, so a count that
    // drifts from its set becomes visible.
    out += " (" + std::to_string(record.node_members.member_count) + ") edges";
    for (EdgeAddress e : edge_member_addresses(record)) out.append(" ").append(std::to_string(e.value));
    out += " (" + std::to_string(record.edge_members.member_count) + ")\n";
  }
  for (const EdgeEpoch& epoch : state.edge_epochs)
    out += "epoch " + std::to_string(epoch.first_address.value) + "+" + std::to_string(epoch.edge_count) + "\n";
  // The next addresses make removed entities count too: states with equal contents can still dump
  // differently if one of them once held more.
  out += "counts " + std::to_string(state.node_count) + " " + std::to_string(state.edge_count) + " " +
         std::to_string(state.groups.group_count) + " ungrouped " + std::to_string(state.groups.ungrouped_node_count) +
         " " + std::to_string(state.groups.ungrouped_edge_count) + " next " +
         std::to_string(state.next_node_address.value) + " " + std::to_string(state.next_edge_address.value) + " " +
         std::to_string(state.groups.next_group_address.value) + " schema " +
         std::string(schema_type_name(state.schema->schema_type)) + "\n";
  return out;
}

}  // namespace rozodudo::testing
