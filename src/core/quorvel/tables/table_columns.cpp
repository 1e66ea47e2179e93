#include "core/quorvel/tables/table_columns.hpp"

#include <algorithm>

#include "core/loops.hpp"

namespace rozodudo {

namespace {

// Rows of the edge table a task writes the endpoint keys of.
constexpr std::size_t kEndpointBlock = std::size_t{1} << 16;

// `visit(row, cells, count)` for runs of rows in order: rows that are
// consecutive addresses of one leaf, all present, come as one stretch of cells.
template <class Visit>
void for_each_endpoint_run(const GraphState& state, std::span<const EdgeAddress> addresses, Visit visit) {
  LeafCache<EndpointChunk> leaves(&state.edge_endpoints);
  for (std::size_t row = 0; row < addresses.size();) {
    const std::uint32_t first = addresses[row].value;
    const EndpointChunk* leaf = leaves.leaf_of(first);
    const Slot slot = slot_of(first);
    if (leaf == nullptr || !presence_contains(leaf->present, slot)) fault(kEdgeMustExist);
    // Every edge of the leaf, from the chunk's first row: one stretch.
    if (row == 0 || chunk_number_of(addresses[row - 1].value) != chunk_number_of(first)) {
      if (const std::size_t filled = rows_filling(addresses, row, leaf->present)) {
        visit(row, leaf->cells.data(), filled);
        row += filled;
        continue;
      }
    }
    const std::size_t limit = std::min<std::size_t>(addresses.size() - row, 256 - slot);
    std::size_t length = 1;
    while (length < limit && addresses[row + length].value == first + length) ++length;
    const std::uint32_t rank = presence_rank(leaf->present, slot);
    // A gap inside the run: the rows up to it, the rest in later runs.
    if (presence_count_below(leaf->present, static_cast<std::uint32_t>(slot + length)) - rank != length) length = 1;
    visit(row, leaf->cells.data() + rank, length);
    row += length;
  }
}

}  // namespace

std::vector<EdgeEndpoints> edge_endpoint_pairs(const GraphState& state, std::span<const EdgeAddress> addresses) {
  std::vector<EdgeEndpoints> out(addresses.size());
  for_each_endpoint_run(state, addresses, [&out](std::size_t row, const EdgeEndpoints* cells, std::size_t count) {
    std::copy(cells, cells + count, out.begin() + static_cast<std::ptrdiff_t>(row));
  });
  return out;
}

void write_endpoint_keys(const GraphState& state, std::span<const EdgeAddress> addresses,
                         const NodeKeyLayout& layout, std::int64_t* sources, std::int64_t* targets) {
  const bool final_keys = layout.keys_are_addresses();
  // Blocks of rows on worker threads: the rows are independent, and writing
  // fresh pages is most of the cost.
  const std::size_t blocks = (addresses.size() + kEndpointBlock - 1) / kEndpointBlock;
  auto block = [&](std::size_t b) {
    const std::size_t from = b * kEndpointBlock;
    const auto part = addresses.subspan(from, std::min(kEndpointBlock, addresses.size() - from));
    std::int64_t* const out_sources = sources + from;
    std::int64_t* const out_targets = targets + from;
    for_each_endpoint_run(state, part, [&](std::size_t row, const EdgeEndpoints* cells, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t source = cells[i].source_address.value, target = cells[i].target_address.value;
        if (final_keys && (!layout.holds(source) || !layout.holds(target))) fault(kNodeMustExist);
        out_sources[row + i] = source;
        out_targets[row + i] = target;
      }
    });
    if (final_keys) return;
    // The addresses are turned into keys in place.
    for (std::int64_t* column : {out_sources, out_targets}) {
      layout.write_int_keys(
          part.size(), [column](std::size_t i) { return static_cast<std::uint32_t>(column[i]); }, column);
    }
  };
  // Short tables start no threads.
  if (blocks <= 1) {
    if (blocks == 1) block(0);
  } else {
    loops::parallel_for(std::size_t{0}, blocks, block);
  }
}

const AttributeColumn* attribute_column_of(const AttributeDirectory& directory, const AttributeName& name) {
  const AttributePosition at = attribute_position(directory, name);
  return at.found ? &directory.attributes[at.position].second : nullptr;
}

std::string attribute_name_text(const AttributeName& name) {
  return name.is_int() ? std::to_string(name.as_int()) : name.as_string();
}

std::vector<NamedAttribute> schema_attribute_columns(const AttributeSchema& schema) {
  std::vector<NamedAttribute> out;
  out.reserve(schema.size());
  for (const auto& [name, type] : schema) out.push_back(NamedAttribute{attribute_name_text(name), &name});
  std::stable_sort(out.begin(), out.end(),
                   [](const NamedAttribute& a, const NamedAttribute& b) { return a.text < b.text; });
  return out;
}

std::optional<std::string_view> reserved_attribute(const AttributeSchema& schema,
                                                   std::span<const std::string_view> reserved) {
  for (std::string_view name : reserved)
    if (schema.contains(AttributeName(name))) return name;
  return std::nullopt;
}

}  // namespace rozodudo
