#include "core/quorvel/state/column_insert.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"
#include <tbb/blocked_range.h>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/dictionary_fill.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {
namespace {

constexpr std::size_t kLeafSlots = 256;
constexpr std::uint32_t kMissing = kExhaustedAddress;
// Rows a task takes at least, so that small batches stay on one thread.
constexpr std::size_t kGrain = 16384;

template <class Body>
void for_row_blocks(std::size_t rows, Body&& body) {
  loops::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// The smallest row any block reports; `rows` when none does.
class FirstRow {
 public:
  explicit FirstRow(std::size_t rows) : row_(rows) {}
  void offer(std::size_t row) {
    std::size_t seen = row_.load(std::memory_order_relaxed);
    while (row < seen && !row_.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
    }
  }
  std::size_t get() const { return row_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> row_;
};

void set_bit(PresenceBitmap& bitmap, unsigned slot) { bitmap.words[slot >> 6] |= std::uint64_t{1} << (slot & 63); }

void set_bits(PresenceBitmap& bitmap, unsigned first, unsigned count) {
  for (unsigned slot = first; slot < first + count; ++slot) set_bit(bitmap, slot);
}

// ---- attribute columns ----

// Rows [from, to) of a column into a leaf of its kind whose present slots all
// lie below `first` (new addresses only grow): flags set, cells appended.
template <class Cell>
void append_cells(ScalarCells<Cell>& leaf, const std::vector<Cell>& cells, const TypedColumn& column,
                  std::size_t from, std::size_t to, unsigned first) {
  if (column.states.empty()) {
    set_bits(leaf.present, first, static_cast<unsigned>(to - from));
    leaf.cells.insert(leaf.cells.end(), cells.begin() + static_cast<std::ptrdiff_t>(from),
                      cells.begin() + static_cast<std::ptrdiff_t>(to));
    return;
  }
  leaf.cells.reserve(leaf.cells.size() + (to - from));
  for (std::size_t row = from; row < to; ++row) {
    const unsigned slot = first + static_cast<unsigned>(row - from);
    const CellState state = column.states[row];
    if (state == CellState::Absent) continue;
    set_bit(leaf.present, slot);
    if (state == CellState::Null) set_bit(leaf.null, slot);
    else leaf.cells.push_back(cells[row]);
  }
}

void append_cells(BoolCells& leaf, const std::vector<std::uint8_t>& cells, const TypedColumn& column,
                  std::size_t from, std::size_t to, unsigned first) {
  for (std::size_t row = from; row < to; ++row) {
    const unsigned slot = first + static_cast<unsigned>(row - from);
    const CellState state = column.state(row);
    if (state == CellState::Absent) continue;
    set_bit(leaf.present, slot);
    if (state == CellState::Null) set_bit(leaf.null, slot);
    else if (cells[row] != 0) set_bit(leaf.truth, slot);
  }
}

constexpr const char* kStringBytesFitU32 = "String bytes must fit in u32.";

void append_cells(StringCells& leaf, const TextCells& cells, const TypedColumn& column, std::size_t from,
                  std::size_t to, unsigned first) {
  // The texts of the rows lie end to end in the column: one byte copy, spans shifted.
  const std::uint64_t source_start = from == 0 ? 0 : cells.ends[from - 1];
  const std::uint64_t source_end = cells.ends[to - 1];
  const std::uint64_t base = leaf.bytes.size();
  ensure(base + (source_end - source_start) <= 0xFFFFFFFFull, kStringBytesFitU32);
  leaf.bytes.insert(leaf.bytes.end(), cells.bytes.begin() + static_cast<std::ptrdiff_t>(source_start),
                    cells.bytes.begin() + static_cast<std::ptrdiff_t>(source_end));
  leaf.spans.reserve(leaf.spans.size() + (to - from));
  std::uint64_t start = source_start;
  for (std::size_t row = from; row < to; ++row) {
    const std::uint64_t end = cells.ends[row];
    const unsigned slot = first + static_cast<unsigned>(row - from);
    const CellState state = column.state(row);
    if (state != CellState::Absent) {
      set_bit(leaf.present, slot);
      if (state == CellState::Null) {
        set_bit(leaf.null, slot);
      } else {
        leaf.spans.push_back(StringSpan{static_cast<std::uint32_t>(base + start - source_start),
                                        static_cast<std::uint32_t>(base + end - source_start)});
      }
    }
    start = end;
  }
  // Texts of Null and Absent rows are empty, so the bytes copied are the spans' bytes.
}

template <std::size_t Kind>
void append_kind(AttributeChunk& leaf, const TypedColumn& column, std::size_t from, std::size_t to, unsigned first) {
  append_cells(std::get<Kind>(leaf), std::get<Kind>(column.cells), column, from, to, first);
}

void append_block(AttributeChunk& leaf, const TypedColumn& column, std::size_t from, std::size_t to,
                  unsigned first) {
  switch (column.kind()) {
    case AttributeChunkKind::Int: return append_kind<0>(leaf, column, from, to, first);
    case AttributeChunkKind::Float: return append_kind<1>(leaf, column, from, to, first);
    case AttributeChunkKind::Bool: return append_kind<2>(leaf, column, from, to, first);
    case AttributeChunkKind::DateTime: return append_kind<3>(leaf, column, from, to, first);
    case AttributeChunkKind::Duration: return append_kind<4>(leaf, column, from, to, first);
    case AttributeChunkKind::String: return append_kind<5>(leaf, column, from, to, first);
    case AttributeChunkKind::Mixed: break;
  }
  fault("A Mixed column is written cell by cell.");
}

// Rows [from, to) of the column at the slots from `first` of one leaf. A leaf
// of the column's kind takes them as a block; anything else (a Mixed column, a
// leaf of another kind, a new leaf whose first cell is Null) goes cell by cell,
// as single writes do, so the leaf ends up the same.
void write_stretch(AttributeColumn& tree, const TypedColumn& column, std::uint32_t chunk, std::size_t from,
                   std::size_t to, unsigned first) {
  std::size_t lead = from;
  while (lead < to && column.state(lead) == CellState::Absent) ++lead;
  if (lead == to) return;  // no cell here: no leaf either
  ChunkNode<AttributeChunk>& slot = tree.leaf_slot(chunk);
  AttributeChunk fresh;
  AttributeChunk* leaf = &fresh;
  const bool made = !slot;
  if (made) {
    fresh = new_attribute_chunk(column.value(lead));
  } else {
    slot.make_unique();
    leaf = &slot.chunk_mut();
  }
  if (column.kind() != AttributeChunkKind::Mixed && leaf->kind() == column.kind()) {
    append_block(*leaf, column, from, to, first);
  } else {
    for (std::size_t row = lead; row < to; ++row)
      if (column.state(row) != CellState::Absent)
        attribute_chunk_set(*leaf, static_cast<Slot>(first + (row - from)), column.value(row));
  }
  if (made) slot = ChunkNode<AttributeChunk>::chunk(Shared<AttributeChunk>::make(std::move(fresh)));
}

void write_column(AttributeColumn& tree, const TypedColumn& column, std::uint32_t base, std::size_t rows) {
  for (std::size_t from = 0; from < rows;) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(from);
    const std::size_t to = std::min(rows, from + (kLeafSlots - slot_of(address)));
    write_stretch(tree, column, chunk_number_of(address), from, to, slot_of(address));
    from = to;
  }
}

bool holds_cells(const TypedColumn& column) {
  return std::any_of(column.states.begin(), column.states.end(), [](CellState s) { return s != CellState::Absent; }) ||
         column.states.empty();
}

// Every column of the batch into the directory (missing ones created first, so
// positions are final; one without cells makes none), one task per column.
void write_attribute_columns(AttributeDirectory& directory, std::span<const TypedColumn> all,
                             std::uint32_t base, std::size_t rows) {
  std::vector<const TypedColumn*> columns;
  for (const TypedColumn& column : all)
    if (holds_cells(column)) columns.push_back(&column);
  std::vector<const AttributeName*> names;
  names.reserve(columns.size());
  for (const TypedColumn* column : columns) names.push_back(&column->name);
  add_attribute_columns(directory, std::move(names));
  std::vector<AttributeColumn*> trees;
  for (const TypedColumn* column : columns)
    trees.push_back(&directory.attributes[attribute_position(directory, column->name).position].second);
  loops::parallel_for(std::size_t{0}, columns.size(),
                      [&](std::size_t i) { write_column(*trees[i], *columns[i], base, rows); });
}

// ---- the schema step ----

// The row's shape for the schema step: per column, absent or the kind of its
// value. Rows of one shape pass the step alike (it reads nothing else and
// changes nothing the second time), so each shape is admitted once, at its
// first row. The first rows of the shapes, ascending.
std::vector<std::size_t> shape_first_rows(std::span<const TypedColumn> columns, std::size_t rows) {
  if (rows == 0) return {};
  std::vector<const TypedColumn*> varying;
  for (const TypedColumn& column : columns)
    if (!column.states.empty() || column.kind() == AttributeChunkKind::Mixed) varying.push_back(&column);
  if (varying.empty()) return {0};
  constexpr char kAbsent = 8;
  HashSet<std::string> seen;
  std::vector<std::size_t> firsts;
  std::string code(varying.size(), '\0');
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t c = 0; c < varying.size(); ++c) {
      const TypedColumn& column = *varying[c];
      code[c] = column.state(row) == CellState::Absent ? kAbsent : static_cast<char>(column.value(row).kind());
    }
    if (seen.insert(code).second) firsts.push_back(row);
  }
  return firsts;
}

// Admits the shapes whose first row lies below `stop`; `first_in_part`: the
// ungrouped part held no entity of this kind before the batch.
template <class KeyOf>
Result<void, QuorvelError> admit_shapes(GraphState& state, std::span<const TypedColumn> columns, std::size_t rows,
                                        std::size_t stop, bool first_in_part, KeyOf key_of) {
  FoldMemo memo;
  for (std::size_t row : shape_first_rows(columns, rows)) {
    if (row >= stop) break;
    const AttributeMap attributes = row_attributes(columns, row);
    RZ_CHECK(admit_schema(state, key_of(row), nullptr, attributes, first_in_part && row == 0, &memo));
  }
  return {};
}

// ---- node keys ----

// The first row whose key equals an earlier row's; `rows` when none does.
std::size_t first_repeated_key(const KeyColumn& keys, const std::vector<std::uint64_t>& hashes) {
  const std::size_t rows = keys.size();
  if (keys.text_rows.empty()) {
    const auto& ints = keys.integers;
    if (std::adjacent_find(ints.begin(), ints.end(), std::greater_equal<>()) == ints.end()) return rows;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(rows);
  for (std::size_t row = 0; row < rows; ++row) order[row] = {hashes[row], static_cast<std::uint32_t>(row)};
  std::sort(order.begin(), order.end());
  std::size_t first = rows;
  for (std::size_t at = 0; at < rows;) {
    std::size_t end = at + 1;
    while (end < rows && order[end].first == order[at].first) ++end;
    for (std::size_t i = at + 1; i < end; ++i)
      for (std::size_t j = at; j < i; ++j)
        if (keys.at(order[i].second) == keys.at(order[j].second)) {
          first = std::min<std::size_t>(first, order[i].second);
          break;
        }
    at = end;
  }
  return first;
}

// The first row whose key the state holds already; `rows` when none.
std::size_t first_held_key(const GraphState& state, const KeyColumn& keys, const std::vector<std::uint64_t>& hashes) {
  if (state.node_count == 0) return keys.size();
  FirstRow first(keys.size());
  for_row_blocks(keys.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t row = from; row < to && row < first.get(); ++row)
      if (lookup_node(state, keys.at(row), hashes[row])) {
        first.offer(row);
        return;
      }
  });
  return first.get();
}

// The rows in the order of the dictionary trie's first four digits (hash bits
// 0-5 first, then 6-11, ...), so that consecutive inserts walk the same path;
// rows of one hash keep their order (two stable passes of 12 bits).
std::vector<std::uint32_t> trie_order(const std::vector<std::uint64_t>& hashes) {
  auto key = [](std::uint64_t h) {
    return static_cast<std::uint32_t>((h & 63) << 18 | ((h >> 6) & 63) << 12 | ((h >> 12) & 63) << 6 | ((h >> 18) & 63));
  };
  const std::size_t rows = hashes.size();
  std::vector<std::uint32_t> order(rows), scratch(rows);
  for (std::size_t row = 0; row < rows; ++row) order[row] = static_cast<std::uint32_t>(row);
  std::vector<std::uint32_t> counts(4096);
  for (unsigned shift : {0u, 12u}) {
    std::fill(counts.begin(), counts.end(), 0);
    for (std::uint64_t h : hashes) ++counts[(key(h) >> shift) & 4095];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) sum += std::exchange(c, sum);
    for (std::uint32_t row : order) scratch[counts[(key(hashes[row]) >> shift) & 4095]++] = row;
    order.swap(scratch);
  }
  return order;
}

// An empty dictionary is built whole; else the keys go in one by one.
void insert_in_dictionary(Dictionary& dictionary, const std::vector<std::uint64_t>& hashes, std::uint32_t base) {
  if (!dictionary.root) {
    std::vector<HashedAddress> items(hashes.size());
    for (std::size_t row = 0; row < hashes.size(); ++row)
      items[row] = HashedAddress{hashes[row], base + static_cast<std::uint32_t>(row)};
    dictionary_fill(dictionary, std::move(items));
    return;
  }
  for (std::uint32_t row : trie_order(hashes)) dictionary_insert_fresh(dictionary, hashes[row], base + row);
}

void write_keys(GraphState& state, const KeyColumn& keys, std::uint32_t base) {
  const std::size_t rows = keys.size();
  for (std::size_t from = 0; from < rows;) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(from);
    const std::size_t to = std::min(rows, from + (kLeafSlots - slot_of(address)));
    KeyChunk& leaf = state.node_keys.ensure_leaf(chunk_number_of(address));
    leaf.packed_keys.reserve(leaf.packed_keys.size() + (to - from));
    for (std::size_t row = from; row < to; ++row)
      insert_key(leaf, static_cast<Slot>(slot_of(address) + (row - from)), keys.at(row));
    from = to;
  }
}

// ---- edges ----

// Every node of a state by its key, laid out by one walk of the key leaves, for
// a batch that resolves more keys than a few per node: a key is then one probe
// of a flat table (integers in a dense range) or of a hash map, instead of a
// walk down the dictionary and the key tree.
class NodeKeyTable {
 public:
  explicit NodeKeyTable(const GraphState& state) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> integers;
    integers.reserve(state.node_count);
    for (ChunkEntry<KeyChunk> entry : chunk_tree_leaves(state.node_keys)) {
      const KeyChunk& leaf = *entry.leaf;
      for (KeyCell cell : key_chunk_cells(leaf)) {
        const std::uint32_t address = address_of(entry.chunk_number, cell.slot);
        if (presence_contains(leaf.holds_string, cell.slot)) texts_.emplace(stored_key_text(leaf, cell.packed), address);
        else integers.emplace_back(static_cast<std::int64_t>(cell.packed), address);
      }
    }
    if (integers.empty()) return;
    auto [low, high] = std::minmax_element(integers.begin(), integers.end());
    const std::uint64_t span = static_cast<std::uint64_t>(high->first) - static_cast<std::uint64_t>(low->first);
    if (span < 4 * integers.size() + 1024) {
      base_ = low->first;
      dense_.assign(span + 1, kMissing);
      for (const auto& [key, address] : integers) dense_[static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base_)] = address;
    } else {
      sparse_.reserve(integers.size());
      for (const auto& [key, address] : integers) sparse_.emplace(key, address);
    }
  }

  std::uint32_t find(const IdentifierRef& key) const {
    if (key.is_int()) return find(key.as_int());
    auto found = texts_.find(key.text());
    return found == texts_.end() ? kMissing : found->second;
  }
  std::uint32_t find(std::int64_t key) const {
    if (!dense_.empty()) {
      const std::uint64_t at = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base_);
      return at < dense_.size() ? dense_[at] : kMissing;
    }
    auto found = sparse_.find(key);
    return found == sparse_.end() ? kMissing : found->second;
  }

 private:
  std::int64_t base_ = 0;
  std::vector<std::uint32_t> dense_;
  HashMap<std::int64_t, std::uint32_t> sparse_;
  HashMap<std::string_view, std::uint32_t> texts_;  // borrows the key leaves
};

// Each key's node address, kMissing where there is none; a column of
// integers is read without making keys.
template <class Find>
std::vector<std::uint32_t> resolve_keys(const KeyColumn& keys, const Find& find) {
  std::vector<std::uint32_t> out(keys.size());
  for_row_blocks(keys.size(), [&](std::size_t from, std::size_t to) {
    if (keys.text_rows.empty()) {
      for (std::size_t row = from; row < to; ++row) out[row] = find(keys.integers[row]);
      return;
    }
    for (std::size_t row = from; row < to; ++row) out[row] = find(keys.at(row));
  });
  return out;
}

// Both endpoint columns resolved: through a key table when they hold more keys
// than the state holds nodes, else key by key.
void resolve_endpoints(const GraphState& state, const EdgeColumns& batch, std::vector<std::uint32_t>& sources,
                       std::vector<std::uint32_t>& targets) {
  auto resolve_both = [&](const auto& find) {
    loops::parallel_invoke([&] { sources = resolve_keys(batch.sources, find); },
                           [&] { targets = resolve_keys(batch.targets, find); });
  };
  if (2 * batch.rows >= state.node_count) {
    const NodeKeyTable table(state);
    resolve_both([&](const auto& key) { return table.find(key); });
    return;
  }
  resolve_both([&](const auto& key) {
    const auto found = lookup_node(state, IdentifierRef(key));
    return found ? found->value : kMissing;
  });
}

// Cells ascending, batch order within a cell: one counting pass.
void by_cell(std::span<AdjacencyAddition> additions) {
  std::array<std::uint32_t, kLeafSlots + 1> starts{};
  for (const AdjacencyAddition& a : additions) ++starts[a.cell + 1u];
  for (std::size_t c = 1; c <= kLeafSlots; ++c) starts[c] += starts[c - 1];
  std::vector<AdjacencyAddition> sorted(additions.size());
  for (const AdjacencyAddition& a : additions) sorted[starts[a.cell]++] = a;
  std::copy(sorted.begin(), sorted.end(), additions.begin());
}

// One direction of the batch's adjacency: the pairs counted by leaf, placed by
// a counting pass (stable, so pairs keep batch order within a cell), then each
// touched leaf rebuilt once with all of its pairs, the leaves on worker threads.
void add_adjacency(ChunkTree<AdjacencyChunk>& tree, const std::vector<std::uint32_t>& nodes,
                   const std::vector<std::uint32_t>& neighbours, std::uint32_t first_edge, std::uint32_t node_end) {
  const std::size_t count = nodes.size();
  const std::uint32_t max_chunk = chunk_number_of(node_end - 1);
  const std::size_t chunks = std::size_t{max_chunk} + 1;
  // Each block of rows counts and places its own pairs, at offsets that keep
  // the blocks in row order within a leaf.
  const std::size_t blocks = std::clamp<std::size_t>(std::min(count / kGrain, (std::size_t{1} << 22) / chunks), 1, 16);
  const std::size_t block_rows = (count + blocks - 1) / blocks;
  std::vector<std::uint32_t> counts(blocks * chunks, 0);
  loops::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::uint32_t* mine = counts.data() + b * chunks;
    for (std::size_t i = b * block_rows; i < std::min(count, (b + 1) * block_rows); ++i) ++mine[chunk_number_of(nodes[i])];
  });
  std::vector<std::uint32_t> starts(chunks + 1, 0);
  std::uint32_t running = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    starts[c] = running;
    for (std::size_t b = 0; b < blocks; ++b) running += std::exchange(counts[b * chunks + c], running);
  }
  starts[chunks] = running;
  std::unique_ptr<AdjacencyAddition[]> placed(new AdjacencyAddition[count]);
  loops::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::uint32_t* next = counts.data() + b * chunks;
    for (std::size_t i = b * block_rows; i < std::min(count, (b + 1) * block_rows); ++i)
      placed[next[chunk_number_of(nodes[i])]++] =
          AdjacencyAddition{slot_of(nodes[i]), {neighbours[i], first_edge + static_cast<std::uint32_t>(i)}};
  });
  std::vector<std::uint32_t> touched;
  for (std::uint32_t c = 0; c < chunks; ++c)
    if (starts[c + 1] > starts[c]) touched.push_back(c);
  std::vector<AdjacencyChunk> rebuilt(touched.size());
  loops::parallel_for(std::size_t{0}, touched.size(), [&](std::size_t t) {
    const std::uint32_t c = touched[t];
    std::span<AdjacencyAddition> additions(placed.get() + starts[c], starts[c + 1] - starts[c]);
    by_cell(additions);
    rebuilt[t] = adjacency_with(tree.chunk_at(c), additions);
  });
  for (std::size_t t = 0; t < touched.size(); ++t)
    tree.leaf_slot(touched[t]) = ChunkNode<AdjacencyChunk>::chunk(Shared<AdjacencyChunk>::make(std::move(rebuilt[t])));
}

void write_endpoints(GraphState& state, const std::vector<std::uint32_t>& sources,
                     const std::vector<std::uint32_t>& targets, std::uint32_t base) {
  const std::size_t rows = sources.size();
  for (std::size_t from = 0; from < rows;) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(from);
    const std::size_t to = std::min(rows, from + (kLeafSlots - slot_of(address)));
    EndpointChunk& leaf = state.edge_endpoints.ensure_leaf(chunk_number_of(address));
    set_bits(leaf.present, slot_of(address), static_cast<unsigned>(to - from));
    leaf.cells.reserve(leaf.cells.size() + (to - from));
    for (std::size_t row = from; row < to; ++row)
      leaf.cells.push_back(EdgeEndpoints{NodeAddress{sources[row]}, NodeAddress{targets[row]}});
    from = to;
  }
}

}  // namespace

Result<void, QuorvelError> insert_node_columns(GraphState& state, const NodeColumns& batch) {
  const std::size_t rows = batch.rows;
  ensure(batch.keys.size() == rows, "Key column must have a key for every row.");
  if (rows == 0) return {};
  std::vector<std::uint64_t> hashes(rows);
  for_row_blocks(rows, [&](std::size_t from, std::size_t to) {
    for (std::size_t row = from; row < to; ++row) hashes[row] = dictionary_hash(state.node_dictionary, batch.keys.at(row));
  });

  // The row that stops the batch: its key is held or repeated, or no address is left for it.
  const std::size_t bad_key = std::min(first_held_key(state, batch.keys, hashes), first_repeated_key(batch.keys, hashes));
  const std::uint64_t room = std::uint64_t{kExhaustedAddress} - state.next_node_address.value;
  const std::size_t stop = static_cast<std::size_t>(std::min<std::uint64_t>(bad_key, room));
  RZ_CHECK(admit_shapes(state, batch.attributes, rows, stop, state.groups.ungrouped_node_count == 0,
                        [&](std::size_t row) { return key_into_owned(batch.keys.at(row)); }));
  if (stop < rows) {
    if (stop == bad_key) return Err{quorvel_error::NodeAlreadyExists{key_into_owned(batch.keys.at(stop))}};
    return Err{quorvel_error::AddressSpaceExhausted{}};
  }

  const std::uint32_t base = state.next_node_address.value;
  loops::parallel_invoke([&] { write_keys(state, batch.keys, base); },
                         [&] { insert_in_dictionary(state.node_dictionary, hashes, base); },
                         [&] { write_attribute_columns(state.node_attributes, batch.attributes, base, rows); });
  state.next_node_address.value += static_cast<std::uint32_t>(rows);
  state.node_count += rows;
  state.groups.ungrouped_node_count += rows;
  return {};
}

Result<void, QuorvelError> insert_edge_columns(GraphState& state, const EdgeColumns& batch) {
  const std::size_t rows = batch.rows;
  ensure(batch.sources.size() == rows && batch.targets.size() == rows, "Endpoint columns must have a key for every row.");
  if (rows == 0) return {};
  std::vector<std::uint32_t> sources, targets;
  resolve_endpoints(state, batch, sources, targets);
  for (std::size_t row = 0; row < rows; ++row) {
    if (sources[row] == kMissing) return Err{quorvel_error::NodeNotFound{key_into_owned(batch.sources.at(row))}};
    if (targets[row] == kMissing) return Err{quorvel_error::NodeNotFound{key_into_owned(batch.targets.at(row))}};
  }
  if (rows > std::uint64_t{kExhaustedAddress} - state.next_edge_address.value)
    return Err{quorvel_error::AddressSpaceExhausted{}};

  const auto count = static_cast<std::uint32_t>(rows);
  const std::uint32_t base = state.next_edge_address.value;
  const EdgeEpoch epoch = new_epoch(state.edge_epochs, state.next_edge_address, count);
  state.edge_epochs.push_back(epoch);
  RZ_CHECK(admit_shapes(state, batch.attributes, rows, rows, state.groups.ungrouped_edge_count == 0,
                        [&](std::size_t row) { return EdgeIndex{epoch.tag, static_cast<std::uint32_t>(row)}; }));

  const std::uint32_t node_end = state.next_node_address.value;
  loops::parallel_invoke([&] { add_adjacency(state.adjacency_outgoing, sources, targets, base, node_end); },
                         [&] { add_adjacency(state.adjacency_incoming, targets, sources, base, node_end); },
                         [&] { write_endpoints(state, sources, targets, base); },
                         [&] { write_attribute_columns(state.edge_attributes, batch.attributes, base, rows); });
  state.next_edge_address.value += count;
  state.edge_count += rows;
  state.groups.ungrouped_edge_count += rows;
  return {};
}

}  // namespace rozodudo
