#pragma once
// The text form of an overview: a node table and an edge table of box-drawn
// rows, one row per attribute, the count (and group) cells merged per side.
#include <cstdint>
#include <string>

#include "overview/records.hpp"

namespace rozodudo::overview {

// The Details text of one attribute summary.
std::string format_details(const AttributeOverview& attribute);

// Node table then edge table, each followed by "\n"; the ungrouped part first,
// then every group under its own label.
void render_overview(const Overview& overview, std::string& out);
// The side's table followed by "\n".
void render_node_group_overview(const NodeGroupOverview& side, std::string& out);
void render_edge_group_overview(const EdgeGroupOverview& side, std::string& out);
// The node side's text, "\n", the edge side's text, "\n".
void render_group_overview(const GroupOverview& group, std::string& out);

// What a record prints as when its overview cannot be computed.
std::string record_counts_text(uint64_t nodes, uint64_t edges, uint64_t groups);

}  // namespace rozodudo::overview
