/*
 * Renders overviews as text tables, one for nodes and one for edges. Each table starts as a frame
 * holding the title, the header cells and the layout settings; rows are then appended to the same
 * flat cell list, and the finished table is moved into the drawing routine. Whole overviews get a
 * leading group column, while the tables of a single group or side do without it. The Details cell
 * of a row is formatted from the kind of data its attribute holds.
 */
#include "overview/overview_text.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <vector>

#include "overview/text_table.hpp"

namespace rozodudo::overview {
namespace {

enum class Side { Nodes, Edges };

constexpr std::string_view title_of(Side side) { return side == Side::Nodes ? "Node Overview" : "Edge Overview"; }
constexpr std::string_view count_header(Side side) { return side == Side::Nodes ? "Node Count" : "Edge Count"; }

// The size of this array also sets the column count of the frame and the number of placeholders in
// a row without attributes.
constexpr std::array<std::string_view, 4> kAttributeHeaders = {"Attribute", "Attribute Type", "Data Type",
                                                               "Details"};
constexpr std::string_view kPlaceholder = "-";

// Hash-map order carries no meaning; rows follow the keys' order so that one
// overview always prints the same.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  // The entries are pointers into the map, which spares copying the summaries; they hold only
  // while the map lives and is not changed.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// Adds the rows of one side; `label` is the group cell, absent in side tables.
void add_side_rows(TextTable& table, const std::string* label, const GroupSideOverview& side) {
  // A side with neither members nor attributes adds no row. One with members but no attributes
  // still gets a single row, so its count stays visible, while one with attributes but a count of
  // 0 lists them as usual.
  if (side.attributes.empty() && side.count == 0) return;
  std::string count = std::to_string(side.count);
  // Starts a row with the cells that repeat for every attribute of the side. The frame names these
  // same columns as merged, and the label must be present exactly when the frame has a group
  // column, or later cells would shift.
  auto begin_row = [&] {
    if (label != nullptr) table.cells.push_back(*label);
    table.cells.push_back(count);
  };
  if (side.attributes.empty()) {
    begin_row();
    for (std::size_t i = 0; i < kAttributeHeaders.size(); ++i) table.cells.emplace_back(kPlaceholder);
    return;
  }
  for (const auto* entry : sorted_entries(side.attributes)) {
    const auto& [name, attribute] = *entry;
    begin_row();
    table.cells.push_back(identifier_to_string(name));
    table.cells.emplace_back(attribute_type_name(attribute_type_of(attribute.data)));
    table.cells.push_back(data_type_display(attribute.data_type));
    table.cells.push_back(format_details(attribute));
  }
}

TextTable table_frame(Side side, bool with_group, std::optional<uint64_t> truncate_details) {
  TextTable table;
  table.title = title_of(side);
  // Four attribute headers plus the count make 5 columns, or 6 with the group. Cells are stored
  // row after row without separators, so the header and each added row must supply exactly this
  // many.
  table.columns = kAttributeHeaders.size() + (with_group ? 2 : 1);
  if (with_group) table.cells.emplace_back("Group");
  table.cells.emplace_back(count_header(side));
  for (std::string_view header : kAttributeHeaders) table.cells.emplace_back(header);
  // Column 0 is the group and column 1 the count; without a group column the count moves to 0.
  table.merged_columns = with_group ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{0};
  table.last_column_limit = truncate_details;
  return table;
}

template <Side kSide>
const GroupSideOverview& side_of(const GroupOverview& group) {
  if constexpr (kSide == Side::Nodes) {
    return group.node_overview;
  } else {
    return group.edge_overview;
  }
}

template <Side kSide>
void render_overview_table(const Overview& overview, std::string& out) {
  TextTable table = table_frame(kSide, true, overview.truncate_details);
  // The ungrouped part is added before the sorted groups, so it leads the table whatever the
  // groups are called.
  const std::string ungrouped = "Ungrouped";
  add_side_rows(table, &ungrouped, side_of<kSide>(overview.ungrouped_overview));
  for (const auto* entry : sorted_entries(overview.grouped_overviews)) {
    std::string label = identifier_to_string(entry->first);
    add_side_rows(table, &label, side_of<kSide>(entry->second));
  }
  draw_text_table(std::move(table), out);
  out += '\n';
}

void render_side(Side side, const GroupSideOverview& overview, std::string& out) {
  TextTable table = table_frame(side, false, overview.truncate_details);
  add_side_rows(table, nullptr, overview);
  draw_text_table(std::move(table), out);
  out += '\n';
}

// Takes pointers so that values are not copied into the list; they need to last only for this
// call. Labels after the first carry their own line break, which puts each statistic on its own
// line within one cell.
void write_values(std::string& out, std::initializer_list<std::pair<std::string_view, const Value*>> items) {
  for (const auto& [label, value] : items) {
    out += label;
    value_display(*value, out);
  }
}

}  // namespace

// Values are written in full here; the width limit is handed to the table separately, as the limit
// of its last column.
std::string format_details(const AttributeOverview& attribute) {
  std::string out;
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, CategoricalData>) {
          out += "Distinct values: [";
          for (std::size_t i = 0; i < data.distinct_values.size(); ++i) {
            if (i > 0) out += ", ";
            value_display(data.distinct_values[i], out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ContinuousData>) {
          write_values(out, {{"Min: ", &data.min}, {"\nMean: ", &data.mean}, {"\nMax: ", &data.max}});
        } else if constexpr (std::is_same_v<T, TemporalData>) {
          write_values(out, {{"Min: ", &data.min}, {"\nMax: ", &data.max}});
        } else {
          out += "Distinct value count: ";
          out += std::to_string(data.distinct_count);
        }
      },
      attribute.data);
  return out;
}

void render_overview(const Overview& overview, std::string& out) {
  render_overview_table<Side::Nodes>(overview, out);
  render_overview_table<Side::Edges>(overview, out);
}

void render_node_group_overview(const NodeGroupOverview& side, std::string& out) {
  render_side(Side::Nodes, side, out);
}

void render_edge_group_overview(const EdgeGroupOverview& side, std::string& out) {
  render_side(Side::Edges, side, out);
}

// Adds one more line break after each table than the whole-record form does, the last table
// included.
void render_group_overview(const GroupOverview& group, std::string& out) {
  render_node_group_overview(group.node_overview, out);
  out += '\n';
  render_edge_group_overview(group.edge_overview, out);
  out += '\n';
}

std::string record_counts_text(uint64_t nodes, uint64_t edges, uint64_t groups) {
  return "PyQuorvel(nodes=" + std::to_string(nodes) + ", edges=" + std::to_string(edges) +
         ", groups=" + std::to_string(groups) + ")";
}

}  // namespace rozodudo::overview
