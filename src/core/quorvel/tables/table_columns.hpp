#pragma once
// What the state supplies to the node and edge tables of the exports: the rows
// of every table, the walk over the groups, and the column sources that read
// one column of a table out of the chunk trees. A source answers, per row, the
// kind of the row's value (none for a missing or null value) and, once the
// column's one kind is known, the payload of that kind. The leaf of a row is
// found by one descent per chunk, not per row, as rows come in address order.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/fault.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/attribute_chunk.hpp"
#include "core/quorvel/state/attribute_directory.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/state/key_chunk.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "core/result.hpp"

namespace rozodudo {

inline constexpr const char* kColumnValuesMatchType =
    "internal error: entered unreachable code: Column values must match the common type.";

// The payload a column of one value kind reads per row.
template <ValueKind K>
struct KindPayload;
template <>
struct KindPayload<ValueKind::String> {
  using type = std::string_view;
};
template <>
struct KindPayload<ValueKind::Int> {
  using type = std::int64_t;
};
template <>
struct KindPayload<ValueKind::Float> {
  using type = double;
};
template <>
struct KindPayload<ValueKind::Bool> {
  using type = bool;
};
template <>
struct KindPayload<ValueKind::DateTime> {
  using type = DateTime;
};
template <>
struct KindPayload<ValueKind::Duration> {
  using type = Duration;
};
template <ValueKind K>
using KindPayloadT = typename KindPayload<K>::type;

// The payload of a stored value, read after the column's kind was checked.
template <ValueKind K>
KindPayloadT<K> value_payload(const Value& value) {
  if (value.kind() != K) fault(kColumnValuesMatchType);
  if constexpr (K == ValueKind::String) {
    return value.text();
  } else {
    return std::get<KindPayloadT<K>>(value);
  }
}

// The leaf of the chunk that holds an address, remembered while rows stay in it.
template <class Leaf>
class LeafCache {
 public:
  explicit LeafCache(const ChunkTree<Leaf>* tree) : tree_(tree) {}

  const Leaf* leaf_of(std::uint32_t address) {
    const std::uint32_t chunk = chunk_number_of(address);
    if (chunk != chunk_ || !cached_) {
      leaf_ = tree_ != nullptr ? tree_->chunk_at(chunk) : nullptr;
      chunk_ = chunk;
      cached_ = true;
    }
    return leaf_;
  }

 private:
  const ChunkTree<Leaf>* tree_;
  const Leaf* leaf_ = nullptr;
  std::uint32_t chunk_ = 0;
  bool cached_ = false;
};

// Set bits of the slots below `end` (0 to 256).
constexpr std::uint32_t presence_count_below(const PresenceBitmap& bitmap, std::uint32_t end) {
  std::uint32_t count = 0;
  for (std::uint32_t word = 0; word < 4 && end > 64 * word; ++word) {
    const std::uint32_t bits = end - 64 * word;
    count += popcount64(bits >= 64 ? bitmap.words[word] : bitmap.words[word] & ((std::uint64_t{1} << bits) - 1));
  }
  return count;
}

// How many rows from `row` on are exactly the present slots of their chunk's
// leaf, ascending (as a table's rows are when every entity of the leaf is in
// it and holds the column): the leaf's cells are then the rows' cells in
// order. None otherwise.
template <class Address>
std::size_t rows_filling(std::span<const Address> rows, std::size_t row, const PresenceBitmap& present) {
  const std::size_t count = presence_count(present);
  if (count == 0 || rows.size() - row < count) return 0;
  // Row i must be the address of the i-th present slot.
  const std::uint32_t base = rows[row].value - slot_of(rows[row].value);
  const Address* at = rows.data() + row;
  bool same = true;
  for (unsigned w = 0; w < 4; ++w)
    for (std::uint64_t bits = present.words[w]; bits != 0; bits &= bits - 1)
      same &= (at++)->value == base + w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
  return same ? count : 0;
}

// Consecutive texts of one text leaf, read by position in the run.
struct TextRun {
  const StringCells* cells = nullptr;
  std::size_t start = 0;
  std::size_t length = 0;

  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }
  std::string_view operator[](std::size_t i) const { return string_cells_stored_text(*cells, start + i); }
  std::string_view operator()(std::int64_t i) const { return (*this)[static_cast<std::size_t>(i)]; }
  // Where the leaf's text bytes end: every text of the run lies before.
  const char* end_of_bytes() const {
    return reinterpret_cast<const char*>(cells->bytes.data()) + cells->bytes.size();
  }

  // The run's texts as one stretch of bytes when they lie end to end in the
  // leaf (as texts written in order do); none otherwise.
  std::optional<std::string_view> packed() const {
    const StringSpan* spans = cells->spans.data() + start;
    for (std::size_t i = 0; i < length; ++i)
      if (spans[i].start > spans[i].end || (i > 0 && spans[i].start != spans[i - 1].end)) return std::nullopt;
    if (spans[length - 1].end > cells->bytes.size()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(cells->bytes.data()) + spans[0].start,
                            spans[length - 1].end - spans[0].start);
  }
  // The end of text `i` within packed().
  std::uint32_t packed_end(std::size_t i) const { return cells->spans[start + i].end - cells->spans[start].start; }
};

// One attribute's values at a list of addresses; a null column reads every row as missing.
template <class Address>
class AttributeColumnSource {
 public:
  // `ascending`: the rows are strictly ascending addresses (as every table's
  // rows are), so a run is found by its last row alone.
  AttributeColumnSource(const AttributeColumn* column, std::span<const Address> rows, bool ascending = false)
      : column_(column), leaves_(column), rows_(rows), ascending_(ascending) {}

  std::size_t size() const { return rows_.size(); }
  // The rows [from, from + count) on their own, for a task of their own.
  AttributeColumnSource slice(std::size_t from, std::size_t count) const {
    return AttributeColumnSource(column_, rows_.subspan(from, count), ascending_);
  }

  // The kind of every non-null row when all leaves are of one typed kind and
  // some row holds a value; none sends the caller through kind() row by row.
  std::optional<ValueKind> uniform_kind() {
    if (column_ == nullptr) return std::nullopt;
    std::optional<AttributeChunkKind> shared;
    for (ChunkEntry<AttributeChunk> entry : chunk_tree_leaves(*column_)) {
      const AttributeChunkKind kind = entry.leaf->kind();
      if (kind == AttributeChunkKind::Mixed || (shared && *shared != kind)) return std::nullopt;
      shared = kind;
    }
    for (std::size_t row = 0; row < rows_.size(); ++row)
      if (auto kind = this->kind(row)) return kind;
    return std::nullopt;
  }

  // The stored cells of the rows from `row` on, as long as they are consecutive
  // addresses of one leaf of kind K whose slots all hold a value, or are from
  // the chunk's first row all the leaf's slots, each holding a value: whole
  // leaves are copied, not read cell by cell. Empty when `row` starts no such run.
  template <ValueKind K>
  auto stored_run(std::size_t row) {
    constexpr std::size_t kTyped = typed_index<K>();
    static_assert(kTyped <= 5 && K != ValueKind::Bool);
    using Run = std::conditional_t<K == ValueKind::String, TextRun, std::span<const KindPayloadT<K>>>;
    const std::uint32_t first = rows_[row].value;
    const AttributeChunk* leaf = leaves_.leaf_of(first);
    if (leaf == nullptr || leaf->index() != kTyped) return Run{};
    const auto& cells = std::get<kTyped>(*leaf);
    if (!presence_is_empty(cells.null)) return Run{};
    if (row == 0 || chunk_number_of(rows_[row - 1].value) != chunk_number_of(first)) {
      if (const std::size_t filled = rows_filling(rows_, row, cells.present)) {
        if constexpr (K == ValueKind::String) {
          return TextRun{&cells, 0, filled};
        } else {
          return Run{cells.cells.data(), filled};
        }
      }
    }
    const Slot slot = slot_of(first);
    const std::size_t limit = std::min<std::size_t>(rows_.size() - row, 256 - slot);
    std::size_t length = 1;
    if (ascending_ && rows_[row + limit - 1].value == first + limit - 1) length = limit;
    while (length < limit && rows_[row + length].value == first + length) ++length;
    const std::uint32_t start = presence_count_below(cells.present, slot);
    if (presence_count_below(cells.present, static_cast<std::uint32_t>(slot + length)) - start != length) return Run{};
    if constexpr (K == ValueKind::String) {
      return TextRun{&cells, start, length};
    } else {
      return Run{cells.cells.data() + start, length};
    }
  }

  // Whether rows [row, row + count) are all the rows from `row` on in its chunk.
  bool ends_chunk(std::size_t row, std::size_t count) const {
    const std::size_t next = row + count;
    return next == rows_.size() || chunk_number_of(rows_[next].value) != chunk_number_of(rows_[row].value);
  }

  // The rows from `row` on whose addresses lie in its chunk, read from the
  // chunk's leaf when it holds cells of kind K (or nothing): `value(payload)`
  // or `missing()` per row, with the leaf's words read once for all of them.
  // Returns the rows read; none when the leaf holds another kind of cells.
  template <ValueKind K, class OnValue, class OnMissing>
  std::size_t read_chunk_rows(std::size_t row, OnValue&& value, OnMissing&& missing) {
    constexpr std::size_t kTyped = typed_index<K>();
    static_assert(kTyped <= 5);
    const std::uint32_t chunk = chunk_number_of(rows_[row].value);
    const AttributeChunk* leaf = leaves_.leaf_of(rows_[row].value);
    std::size_t end = row;
    if (leaf == nullptr) {
      for (; end < rows_.size() && chunk_number_of(rows_[end].value) == chunk; ++end) missing();
      return end - row;
    }
    if (leaf->index() != kTyped) return 0;
    const auto& cells = std::get<kTyped>(*leaf);
    if (const std::size_t filled = rows_filling(rows_, row, cells.present)) {
      // Each row's value is the next cell, unless the row is null.
      std::size_t index = 0;
      for (end = row; end < row + filled; ++end) {
        const Slot slot = slot_of(rows_[end].value);
        if (presence_contains(cells.null, slot)) {
          missing();
        } else if constexpr (K == ValueKind::Bool) {
          value(presence_contains(cells.truth, slot));
        } else if constexpr (K == ValueKind::String) {
          value(string_cells_stored_text(cells, index++));
        } else {
          value(cells.cells[index++]);
        }
      }
      return filled;
    }
    // Per word: the slots holding a value, and the cells of the words below.
    std::array<std::uint64_t, 4> stored{};
    std::array<std::size_t, 4> below{};
    std::size_t cells_below = 0;
    for (std::size_t w = 0; w < 4; ++w) {
      stored[w] = cells.present.words[w] & ~cells.null.words[w];
      below[w] = cells_below;
      cells_below += popcount64(cells.present.words[w]) - popcount64(cells.null.words[w]);
    }
    for (; end < rows_.size(); ++end) {
      const std::uint32_t address = rows_[end].value;
      if (chunk_number_of(address) != chunk) break;
      const Slot slot = slot_of(address);
      const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
      if ((stored[slot >> 6] & bit) == 0) {
        missing();
        continue;
      }
      if constexpr (K == ValueKind::Bool) {
        value(presence_contains(cells.truth, slot));
      } else {
        const std::uint64_t low = bit - 1;
        const std::size_t index = below[slot >> 6] + popcount64(cells.present.words[slot >> 6] & low) -
                                  popcount64(cells.null.words[slot >> 6] & low);
        if constexpr (K == ValueKind::String) value(string_cells_stored_text(cells, index));
        else value(cells.cells[index]);
      }
    }
    return end - row;
  }

  // The kind of the values of the rows from `row` on in its chunk, when its
  // leaf holds typed cells (or nothing): none when none of them holds a value.
  // Returns the rows looked at; none for a leaf of mixed cells.
  std::size_t chunk_rows_kind(std::size_t row, std::optional<ValueKind>& kind) {
    const std::uint32_t chunk = chunk_number_of(rows_[row].value);
    const AttributeChunk* leaf = leaves_.leaf_of(rows_[row].value);
    kind.reset();
    if (leaf != nullptr && leaf->kind() == AttributeChunkKind::Mixed) return 0;
    std::size_t end = row;
    if (leaf == nullptr) {
      while (end < rows_.size() && chunk_number_of(rows_[end].value) == chunk) ++end;
      return end - row;
    }
    std::array<std::uint64_t, 4> stored{};
    std::visit(
        [&](const auto& cells) {
          for (std::size_t w = 0; w < 4; ++w) stored[w] = cells.present.words[w] & ~cells.null.words[w];
        },
        *leaf);
    bool any = false;
    for (; end < rows_.size(); ++end) {
      const std::uint32_t address = rows_[end].value;
      if (chunk_number_of(address) != chunk) break;
      const Slot slot = slot_of(address);
      any = any || ((stored[slot >> 6] >> (slot & 63)) & 1) != 0;
    }
    if (any) {
      constexpr std::array<ValueKind, 6> kTypedKinds{ValueKind::Int,      ValueKind::Float,    ValueKind::Bool,
                                                     ValueKind::DateTime, ValueKind::Duration, ValueKind::String};
      kind = kTypedKinds[leaf->index()];
    }
    return end - row;
  }

  std::optional<ValueKind> kind(std::size_t row) {
    const std::uint32_t address = rows_[row].value;
    const AttributeChunk* leaf = leaves_.leaf_of(address);
    if (leaf == nullptr) return std::nullopt;
    const Slot slot = slot_of(address);
    switch (leaf->kind()) {
      case AttributeChunkKind::Int:
        return typed_kind<0>(*leaf, slot, ValueKind::Int);
      case AttributeChunkKind::Float:
        return typed_kind<1>(*leaf, slot, ValueKind::Float);
      case AttributeChunkKind::Bool:
        return typed_kind<2>(*leaf, slot, ValueKind::Bool);
      case AttributeChunkKind::DateTime:
        return typed_kind<3>(*leaf, slot, ValueKind::DateTime);
      case AttributeChunkKind::Duration:
        return typed_kind<4>(*leaf, slot, ValueKind::Duration);
      case AttributeChunkKind::String:
        return typed_kind<5>(*leaf, slot, ValueKind::String);
      case AttributeChunkKind::Mixed: {
        const auto& cells = std::get<6>(*leaf);
        auto index = stored_cell(cells, slot);
        if (!index || cells.cells[*index].is_null()) return std::nullopt;
        return cells.cells[*index].kind();
      }
    }
    return std::nullopt;
  }

  template <ValueKind K>
  std::optional<KindPayloadT<K>> read(std::size_t row) {
    const std::uint32_t address = rows_[row].value;
    const AttributeChunk* leaf = leaves_.leaf_of(address);
    if (leaf == nullptr) return std::nullopt;
    const Slot slot = slot_of(address);
    constexpr std::size_t kTyped = typed_index<K>();
    if (leaf->index() == kTyped) {
      const auto& cells = std::get<kTyped>(*leaf);
      auto index = stored_cell(cells, slot);
      if (!index) return std::nullopt;
      if constexpr (K == ValueKind::Bool) {
        return presence_contains(cells.truth, slot);
      } else if constexpr (K == ValueKind::String) {
        return string_cells_stored_text(cells, *index);
      } else {
        return cells.cells[*index];
      }
    }
    if (leaf->kind() == AttributeChunkKind::Mixed) {
      const auto& cells = std::get<6>(*leaf);
      auto index = stored_cell(cells, slot);
      if (!index || cells.cells[*index].is_null()) return std::nullopt;
      return value_payload<K>(cells.cells[*index]);
    }
    // A leaf of another kind may still hold nulls for this column's rows.
    if (!std::visit([slot](const auto& cells) { return stored_cell(cells, slot).has_value(); }, *leaf))
      return std::nullopt;
    fault(kColumnValuesMatchType);
  }

 private:
  // The dense cell of a present, non-null slot.
  template <class Cells>
  static std::optional<std::size_t> stored_cell(const Cells& cells, Slot slot) {
    if (!presence_contains(cells.present, slot) || presence_contains(cells.null, slot)) return std::nullopt;
    return attribute_cell_index(cells, slot);
  }

  template <std::size_t I>
  static std::optional<ValueKind> typed_kind(const AttributeChunk& leaf, Slot slot, ValueKind kind) {
    const auto& cells = std::get<I>(leaf);
    if (!presence_contains(cells.present, slot) || presence_contains(cells.null, slot)) return std::nullopt;
    return kind;
  }

  template <ValueKind K>
  static constexpr std::size_t typed_index() {
    switch (K) {
      case ValueKind::Int:
        return 0;
      case ValueKind::Float:
        return 1;
      case ValueKind::Bool:
        return 2;
      case ValueKind::DateTime:
        return 3;
      case ValueKind::Duration:
        return 4;
      case ValueKind::String:
        return 5;
      default:
        return 6;
    }
  }

  const AttributeColumn* column_;
  LeafCache<AttributeChunk> leaves_;
  std::span<const Address> rows_;
  bool ascending_;
};

// Whether addresses rise strictly from row to row.
template <class Address>
bool strictly_ascending(std::span<const Address> rows) {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].value <= rows[i - 1].value) return false;
  return true;
}

// Every node key laid out flat by address (one sequential walk of the key tree),
// when all stored keys share one kind; then reading a row's key costs one read
// that can be prefetched. Nodes numbered from 0 and added in order hold their
// address as their key: then no keys are kept and a row reads its own address.
class NodeKeyLayout {
 public:
  // `extent` is the key tree's.
  NodeKeyLayout(const GraphState& state, PresentExtent extent) : kind_(uniform_key_kind(state.node_keys)) {
    if (!extent.dense_enough()) kind_.reset();
    if (kind_) lay_out(state, extent.end);
  }

  // The kind of every stored key; none when kinds mix or the nodes are spread
  // too far for a table by address (nothing is laid out), or there are no keys.
  std::optional<ValueKind> kind() const { return kind_; }
  bool keys_are_addresses() const { return keys_are_addresses_; }

  bool holds(std::uint32_t address) const {
    if (dense_) return address < addresses_;
    return address / 64 < present_.size() && ((present_[address / 64] >> (address % 64)) & 1);
  }
  // The integer key at a held address (of an Int layout).
  std::int64_t int_key(std::uint32_t address) const {
    return keys_are_addresses_ ? static_cast<std::int64_t>(address) : ints_[address];
  }
  template <ValueKind K>
  KindPayloadT<K> read(std::uint32_t address) const {
    if (!holds(address)) fault(kNodeMustExist);
    if constexpr (K == ValueKind::Int) {
      if (kind_ != ValueKind::Int) fault(kColumnValuesMatchType);
      return int_key(address);
    } else if constexpr (K == ValueKind::String) {
      if (kind_ != ValueKind::String) fault(kColumnValuesMatchType);
      return texts_[address];
    } else {
      fault(kColumnValuesMatchType);
    }
  }
  void prefetch(std::uint32_t address) const {
    if (address < ints_.size()) __builtin_prefetch(&ints_[address]);
    if (address < texts_.size()) __builtin_prefetch(&texts_[address]);
  }

  // Integer keys of node addresses (a fault for an address without a node):
  // `addresses[i]` is read and `out[i]` written, in place when they alias.
  template <class Addresses>
  void write_int_keys(std::size_t count, Addresses addresses, std::int64_t* out) const {
    if (keys_are_addresses_) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t address = addresses(i);
        if (!holds(address)) fault(kNodeMustExist);
        out[i] = static_cast<std::int64_t>(address);
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) __builtin_prefetch(&ints_[std::min<std::size_t>(addresses(i + kAhead), ints_.size() - 1)]);
      const std::uint32_t address = addresses(i);
      if (!holds(address)) fault(kNodeMustExist);
      out[i] = ints_[address];
    }
  }

  static constexpr std::size_t kAhead = 32;

 private:
  static std::optional<ValueKind> uniform_key_kind(const ChunkTree<KeyChunk>& tree) {
    bool texts = false, integers = false;
    for (ChunkEntry<KeyChunk> entry : chunk_tree_leaves(tree)) {
      const KeyChunk& leaf = *entry.leaf;
      texts = texts || !presence_is_empty(leaf.holds_string);
      integers = integers || leaf.holds_string != leaf.present;
      if (texts && integers) return std::nullopt;
    }
    if (texts) return ValueKind::String;
    if (integers) return ValueKind::Int;
    return std::nullopt;
  }

  void lay_out(const GraphState& state, std::size_t addresses) {
    // Read once: the loop's stores may alias the member for all the compiler knows.
    const bool ints = *kind_ == ValueKind::Int;
    present_.assign((addresses + 63) / 64, 0);
    if (ints) ints_.resize(addresses);
    else texts_.resize(addresses);
    bool keys_are_addresses = ints;
    std::size_t held = 0;  // distinct addresses, each below `addresses`
    LeafCache<KeyChunk> leaves(&state.node_keys);
    // The presence word being filled stays in a register: the scan runs by
    // address, and a store and reload per node would chain every step.
    std::size_t word = 0;
    std::uint64_t bits = 0;
    for (const auto& item : column_scan<KeyChunkCells>(state.node_keys)) {
      const std::uint32_t address = item.address;
      if (address >= addresses) fault(kNodeMustExist);
      if (address / 64 != word) {
        present_[word] |= bits;
        word = address / 64;
        bits = 0;
      }
      bits |= std::uint64_t{1} << (address % 64);
      ++held;
      if (ints) {
        ints_[address] = static_cast<std::int64_t>(item.cell.packed);
        keys_are_addresses = keys_are_addresses && item.cell.packed == address;
      } else {
        texts_[address] = stored_key_text(*leaves.leaf_of(address), item.cell.packed);
      }
    }
    if (!present_.empty()) present_[word] |= bits;
    if (keys_are_addresses) {
      keys_are_addresses_ = true;
      ints_ = {};
    }
    // Nodes never removed fill every address below the next: then holding is a comparison.
    addresses_ = addresses;
    dense_ = held == addresses;
  }

  std::optional<ValueKind> kind_;
  bool keys_are_addresses_ = false;
  bool dense_ = false;
  std::size_t addresses_ = 0;
  // Which addresses hold a node, and their keys by address.
  std::vector<std::uint64_t> present_;
  std::vector<std::int64_t> ints_;
  std::vector<std::string_view> texts_;  // borrowed from the key leaves, which outlive the layout
};

// The node key layout of one export, shared by all its tables: laid out once,
// for the first table that reads enough rows to gain from it.
class SharedNodeKeys {
 public:
  explicit SharedNodeKeys(const GraphState& state) : state_(&state) {}

  // The layout for a table of `rows` rows; none when the table is short against
  // the node count or the keys mix kinds (the table then reads the key tree).
  const NodeKeyLayout* for_rows(std::size_t rows) {
    if (rows == 0) return nullptr;
    if (!extent_) extent_ = present_extent(state_->node_keys);
    if (rows * kFlatRatio < extent_->count) return nullptr;
    if (!layout_) layout_.emplace(*state_, *extent_);
    return layout_->kind() ? &*layout_ : nullptr;
  }

 private:
  // Flat keys pay off once a table reads more than this fraction of the nodes.
  static constexpr std::size_t kFlatRatio = 16;

  const GraphState* state_;
  std::optional<PresentExtent> extent_;  // counted from the leaves, never the stored counter
  std::optional<NodeKeyLayout> layout_;
};

// The node keys of a list of rows, each row's node address given by `Project`
// (a node address list, or one end of the edge endpoint pairs). Every row has a
// key: an address without one breaks the state ("Node must exist."). Endpoint
// rows jump around the key tree, so long tables read the flat layout instead.
template <class Row, class Project>
class NodeKeySource {
 public:
  NodeKeySource(const GraphState& state, std::span<const Row> rows, const NodeKeyLayout* layout,
                Project project = {})
      : leaves_(&state.node_keys), rows_(rows), project_(project), layout_(layout) {}

  std::size_t size() const { return rows_.size(); }

  // The kind of every row when all stored keys share one.
  std::optional<ValueKind> uniform_kind() const {
    return layout_ != nullptr ? layout_->kind() : std::nullopt;
  }

  std::optional<ValueKind> kind(std::size_t row) {
    auto [leaf, slot] = locate(row);
    return presence_contains(leaf->holds_string, slot) ? ValueKind::String : ValueKind::Int;
  }

  template <ValueKind K>
  std::optional<KindPayloadT<K>> read(std::size_t row) {
    if (layout_ != nullptr) return layout_->template read<K>(project_(rows_[row]).value);
    auto [leaf, slot] = locate(row);
    const std::uint64_t packed = leaf->packed_keys[presence_rank(leaf->present, slot)];
    const bool is_text = presence_contains(leaf->holds_string, slot);
    if constexpr (K == ValueKind::Int) {
      if (is_text) fault(kColumnValuesMatchType);
      return static_cast<std::int64_t>(packed);
    } else if constexpr (K == ValueKind::String) {
      if (!is_text) fault(kColumnValuesMatchType);
      return stored_key_text(*leaf, packed);  // borrowed from the chunk, which outlives the source
    } else {
      fault(kColumnValuesMatchType);
    }
  }

  // Whether the integer keys are laid out flat, so that copy_int_keys can write every row.
  bool int_keys_flat() const { return layout_ != nullptr && layout_->kind() == ValueKind::Int; }
  // Every row's integer key written to `out` in one loop.
  void copy_int_keys(std::int64_t* out) const {
    layout_->write_int_keys(rows_.size(), [this](std::size_t i) { return project_(rows_[i]).value; }, out);
  }

  void prefetch(std::size_t row) {
    if (layout_ == nullptr || row + NodeKeyLayout::kAhead >= rows_.size()) return;
    layout_->prefetch(project_(rows_[row + NodeKeyLayout::kAhead]).value);
  }

 private:
  std::pair<const KeyChunk*, Slot> locate(std::size_t row) {
    const std::uint32_t address = project_(rows_[row]).value;
    const KeyChunk* leaf = leaves_.leaf_of(address);
    const Slot slot = slot_of(address);
    if (leaf == nullptr || !presence_contains(leaf->present, slot)) fault(kNodeMustExist);
    return {leaf, slot};
  }

  LeafCache<KeyChunk> leaves_;
  std::span<const Row> rows_;
  Project project_;
  const NodeKeyLayout* layout_;
};

struct SameAddress {
  NodeAddress operator()(NodeAddress address) const { return address; }
};
struct SourceEnd {
  NodeAddress operator()(const EdgeEndpoints& e) const { return e.source_address; }
};
struct TargetEnd {
  NodeAddress operator()(const EdgeEndpoints& e) const { return e.target_address; }
};

inline auto node_key_values(const GraphState& state, std::span<const NodeAddress> rows, const NodeKeyLayout* layout) {
  return NodeKeySource<NodeAddress, SameAddress>(state, rows, layout);
}
inline auto source_key_values(const GraphState& state, std::span<const EdgeEndpoints> pairs,
                              const NodeKeyLayout* layout) {
  return NodeKeySource<EdgeEndpoints, SourceEnd>(state, pairs, layout);
}
inline auto target_key_values(const GraphState& state, std::span<const EdgeEndpoints> pairs,
                              const NodeKeyLayout* layout) {
  return NodeKeySource<EdgeEndpoints, TargetEnd>(state, pairs, layout);
}

// The source and target keys of every edge row written straight from the
// endpoint leaves (Int layouts only), one pass for both columns.
void write_endpoint_keys(const GraphState& state, std::span<const EdgeAddress> addresses,
                         const NodeKeyLayout& layout, std::int64_t* sources, std::int64_t* targets);

// The source and target of every edge, in list order ("Edge must exist." for an
// address without endpoints).
std::vector<EdgeEndpoints> edge_endpoint_pairs(const GraphState& state, std::span<const EdgeAddress> addresses);

// The column of an attribute in a directory, null when no entity holds it.
const AttributeColumn* attribute_column_of(const AttributeDirectory& directory, const AttributeName& name);

inline AttributeColumnSource<NodeAddress> node_attribute_values(const GraphState& state,
                                                                std::span<const NodeAddress> rows,
                                                                const AttributeName& name) {
  return {attribute_column_of(state.node_attributes, name), rows};
}
inline AttributeColumnSource<EdgeAddress> edge_attribute_values(const GraphState& state,
                                                                std::span<const EdgeAddress> rows,
                                                                const AttributeName& name) {
  return {attribute_column_of(state.edge_attributes, name), rows};
}

// An integer name in decimal digits, a text name as it is.
std::string attribute_name_text(const AttributeName& name);

struct NamedAttribute {
  std::string text;
  const AttributeName* name;
};

// The entries of an attribute schema with their text names, ascending by text
// (stable; equal texts only come from names that then fail as duplicates).
std::vector<NamedAttribute> schema_attribute_columns(const AttributeSchema& schema);

// The first of `reserved` that the schema holds as a text attribute name.
std::optional<std::string_view> reserved_attribute(const AttributeSchema& schema,
                                                   std::span<const std::string_view> reserved);

// The node and edge table of one part of the record.
template <class Table>
struct TablePair {
  Table nodes;
  Table edges;
};

// Group index to the tables of that group; random keys, so no order.
template <class Table>
using GroupTableMap = HashMap<GroupIndex, TablePair<Table>, IdentifierHash, IdentifierEq>;

template <class Table>
struct RecordTables {
  TablePair<Table> ungrouped;
  GroupTableMap<Table> groups;
};

// Builds the tables of every group in ascending group address into `out`. The
// builders take (state, attribute schema, addresses, group index). The first
// error ends the walk; groups inserted before it stay in `out`.
template <class Table, class NodeBuilder, class EdgeBuilder>
Result<void, QuorvelError> group_tables(const GraphState& state, const GroupSchemaMap& schemas,
                                        const GroupSchema& empty, GroupTableMap<Table>& out,
                                        NodeBuilder&& node_builder, EdgeBuilder&& edge_builder) {
  for (auto item : groups_iter(state)) {
    const GroupIndex* found = group_index_of(state, GroupAddress{item.address});
    if (found == nullptr) fault(kGroupMustExist);
    std::optional<GroupIndex> index = *found;
    const GroupSchema* schema = &empty;
    if (!schemas.empty()) {
      if (auto entry = schemas.find(*index); entry != schemas.end()) schema = &entry->second;
    }
    const GroupRecord& record = **item.cell.record;
    std::vector<NodeAddress> nodes = node_member_addresses(record);
    std::vector<EdgeAddress> edges = edge_member_addresses(record);
    Table node_table = RZ_TRY(node_builder(state, schema->nodes, std::span<const NodeAddress>(nodes), index));
    Table edge_table = RZ_TRY(edge_builder(state, schema->edges, std::span<const EdgeAddress>(edges), index));
    out.insert_or_assign(std::move(*index), TablePair<Table>{std::move(node_table), std::move(edge_table)});
  }
  return {};
}

// The whole export: the ungrouped node table, the ungrouped edge table, then every group.
template <class Table, class NodeBuilder, class EdgeBuilder>
Result<RecordTables<Table>, QuorvelError> record_tables(const GraphState& state, NodeBuilder&& node_builder,
                                                        EdgeBuilder&& edge_builder) {
  const Schema& schema = *state.schema;
  const std::optional<GroupIndex> none;
  std::vector<NodeAddress> nodes = ungrouped_node_addresses(state);
  std::vector<EdgeAddress> edges = ungrouped_edge_addresses(state);
  Table node_table = RZ_TRY(node_builder(state, schema.ungrouped.nodes, std::span<const NodeAddress>(nodes), none));
  Table edge_table = RZ_TRY(edge_builder(state, schema.ungrouped.edges, std::span<const EdgeAddress>(edges), none));
  const GroupSchema empty;
  GroupTableMap<Table> groups;
  RZ_CHECK(group_tables<Table>(state, schema.groups, empty, groups, node_builder, edge_builder));
  return RecordTables<Table>{{std::move(node_table), std::move(edge_table)}, std::move(groups)};
}

}  // namespace rozodudo
