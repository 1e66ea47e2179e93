/*
 * Writes, removes and converts the cells of one attribute leaf. Two bitmaps tell whether a slot is
 * absent, null or valued; valued slots own cells packed in slot order, except booleans, which sit
 * in a bitmap by slot. A write compares the value's kind with the chunk's, turns the chunk Mixed
 * on a mismatch and stores through the setter for that kind. Cells and bitmaps must change
 * together, because a cell's position is worked out from the bitmaps each time.
 */
#include "core/quorvel/state/attribute_chunk.hpp"

#include <array>
#include <limits>
#include <string>
#include <type_traits>

#include "core/fault.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

constexpr const char* kVariantMatchesValue =
    "internal error: entered unreachable code: Chunk variant must match the value or be Mixed.";
constexpr const char* kStringBytesFitU32 = "String bytes must fit in u32.";
constexpr const char* kStringBytesUtf8 = "String bytes must be valid UTF-8.";

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

// The chunk kind a value of each value kind needs (by ValueKind number).
constexpr std::array<AttributeChunkKind, 7> kChunkKindOf = {
    AttributeChunkKind::String,   AttributeChunkKind::Int,      AttributeChunkKind::Float,
    AttributeChunkKind::Bool,     AttributeChunkKind::DateTime, AttributeChunkKind::Duration,
    AttributeChunkKind::Mixed,
};

AttributeChunkKind chunk_kind_of(ValueKind kind) { return kChunkKindOf[static_cast<std::size_t>(kind)]; }

template <class Cells>
bool has_cell(const Cells& cells, Slot slot) {
  return presence_contains(cells.present, slot) && !presence_contains(cells.null, slot);
}

// Also gives the place for a slot with no cell yet. With slots 2, 5 and 9 present and 5 null, slot
// 9 has index 2 - 1 = 1, and a new slot 7 would go in at 1 too.
template <class Cells>
std::size_t dense_index(const Cells& cells, Slot slot) {
  return attribute_cell_index(cells, slot);
}

template <class Cell>
void remove_cell(ScalarCells<Cell>& cells, std::size_t index) {
  cells.cells.erase(cells.cells.begin() + static_cast<std::ptrdiff_t>(index));
}
void remove_cell(StringCells& cells, std::size_t index) { string_cells_remove(cells, index); }
void remove_cell(BoolCells&, std::size_t) {}

// The cells of one non-null slot as owned values, in dense order.
template <class Cell>
void append_values(const ScalarCells<Cell>& cells, std::vector<Value>& out) {
  for (const Cell& cell : cells.cells) out.emplace_back(std::in_place_type<Cell>, cell);
}
void append_values(const ScalarCells<Value>& cells, std::vector<Value>& out) {
  for (const Value& cell : cells.cells) out.push_back(cell);
}
void append_values(const StringCells& cells, std::vector<Value>& out) {
  for (std::size_t i = 0; i < cells.spans.size(); ++i) out.emplace_back(std::string(string_cells_text(cells, i)));
}
void append_values(const BoolCells& cells, std::vector<Value>& out) {
  // Walks the slots in order and leaves out nulls, so the values match the packed order of the
  // other kinds.
  for (Slot slot : presence_slots_without(cells.present, cells.null))
    out.emplace_back(std::in_place_type<bool>, presence_contains(cells.truth, slot));
}

void turn_mixed(AttributeChunk& chunk) {
  // Built aside, since the values are still read from `chunk`. Both bitmaps carry over unchanged
  // because append_values keeps the packed order, so each value keeps its index.
  ScalarCells<Value> mixed{chunk.present(), chunk.null(), {}};
  std::visit([&](const auto& cells) { append_values(cells, mixed.cells); }, chunk);
  chunk = AttributeChunk(std::move(mixed));
}

template <class Cell, class V>
void scalar_set(ScalarCells<Cell>& cells, Slot slot, V&& value) {
  // Read before the bitmaps change: afterwards the slot counts as valued either way, and a
  // replacement would look like an insertion.
  const bool had = has_cell(cells, slot);
  const std::size_t at = dense_index(cells, slot);
  presence_insert(cells.present, slot);
  presence_remove(cells.null, slot);
  if (had) {
    cells.cells[at] = Cell(std::forward<V>(value));
  } else {
    cells.cells.insert(cells.cells.begin() + static_cast<std::ptrdiff_t>(at), Cell(std::forward<V>(value)));
  }
}

void bool_set(BoolCells& cells, Slot slot, bool value) {
  presence_insert(cells.present, slot);
  presence_remove(cells.null, slot);
  // Written for false as well, as a slot that was null may still carry an old true bit.
  presence_assign(cells.truth, slot, value);
}

// A replaced text moves to the end of the buffer.
void string_set(StringCells& cells, Slot slot, std::string_view text) {
  const bool had = has_cell(cells, slot);
  const std::size_t at = dense_index(cells, slot);
  presence_insert(cells.present, slot);
  presence_remove(cells.null, slot);
  if (had) string_cells_remove(cells, at);
  // Taken after the old text is cut out, which shortens the buffer. Replacing the middle of spans
  // 0-2, 2-5 and 5-6 with a two-byte text gives 0-2, 3-5 and 2-3: slot order, not byte order.
  const std::uint64_t start = cells.bytes.size();
  // Testing `start` first keeps the subtraction from wrapping; the end offset then fits 32 bits
  // too.
  ensure(start <= kMaxOffset && text.size() <= kMaxOffset - start, kStringBytesFitU32);
  cells.bytes.insert(cells.bytes.end(), text.begin(), text.end());
  const StringSpan span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(cells.bytes.size())};
  cells.spans.insert(cells.spans.begin() + static_cast<std::ptrdiff_t>(at), span);
}

template <class Cells>
Cells& cells_of(AttributeChunk& chunk) {
  Cells* cells = std::get_if<Cells>(&chunk);
  ensure(cells != nullptr, kVariantMatchesValue);
  return *cells;
}

}  // namespace

AttributeChunk new_attribute_chunk(const ValueRef& value) {
  switch (chunk_kind_of(value.kind())) {
    case AttributeChunkKind::Int: return AttributeChunk(ScalarCells<std::int64_t>{});
    case AttributeChunkKind::Float: return AttributeChunk(ScalarCells<double>{});
    case AttributeChunkKind::Bool: return AttributeChunk(BoolCells{});
    case AttributeChunkKind::DateTime: return AttributeChunk(ScalarCells<DateTime>{});
    case AttributeChunkKind::Duration: return AttributeChunk(ScalarCells<Duration>{});
    case AttributeChunkKind::String: return AttributeChunk(StringCells{});
    case AttributeChunkKind::Mixed: break;
  }
  return AttributeChunk(ScalarCells<Value>{});
}

// A borrowed text in `value` must not view this chunk's own bytes, because turning Mixed or
// cutting out the old text moves or frees them.
void attribute_chunk_set(AttributeChunk& chunk, Slot slot, const ValueRef& value) {
  if (value.is_null()) {
    // Bool chunks keep the slot's truth bit; it is meaningless while null.
    std::visit(
        [slot](auto& cells) {
          // The cell goes first, while the bitmaps still say where it is. The chunk keeps its
          // kind, since a null needs no cell.
          if (has_cell(cells, slot)) remove_cell(cells, dense_index(cells, slot));
          presence_insert(cells.present, slot);
          presence_insert(cells.null, slot);
        },
        chunk);
    return;
  }
  const AttributeChunkKind wanted = chunk_kind_of(value.kind());
  if (chunk.kind() != wanted && chunk.kind() != AttributeChunkKind::Mixed) turn_mixed(chunk);
  if (chunk.kind() == AttributeChunkKind::Mixed) {
    scalar_set(cells_of<ScalarCells<Value>>(chunk), slot, value_ref_to_owned(value));
    return;
  }
  switch (value.kind()) {
    case ValueKind::Int: return scalar_set(cells_of<ScalarCells<std::int64_t>>(chunk), slot, value.as_int());
    case ValueKind::Float: return scalar_set(cells_of<ScalarCells<double>>(chunk), slot, value.as_float());
    case ValueKind::DateTime:
      return scalar_set(cells_of<ScalarCells<DateTime>>(chunk), slot, value.as_datetime());
    case ValueKind::Duration:
      return scalar_set(cells_of<ScalarCells<Duration>>(chunk), slot, value.as_duration());
    case ValueKind::Bool: return bool_set(cells_of<BoolCells>(chunk), slot, value.as_bool());
    case ValueKind::String: return string_set(cells_of<StringCells>(chunk), slot, value.text());
    case ValueKind::Null: break;
  }
  // Null has already returned above, so getting here means a value kind that the switch does not
  // cover.
  fault(kVariantMatchesValue);
}

bool attribute_chunk_remove(AttributeChunk& chunk, Slot slot) {
  return std::visit(
      [slot](auto& cells) {
        if (!presence_contains(cells.present, slot)) return false;
        if (has_cell(cells, slot)) remove_cell(cells, dense_index(cells, slot));
        presence_remove(cells.present, slot);
        presence_remove(cells.null, slot);
        // Only boolean cells have `truth`, so the choice is made at compile time for the other
        // kinds to build.
        if constexpr (std::is_same_v<std::decay_t<decltype(cells)>, BoolCells>) presence_remove(cells.truth, slot);
        return true;
      },
      chunk);
}

// The view points into the chunk's bytes and holds only until they next change.
std::string_view string_cells_text(const StringCells& cells, std::size_t index) {
  const std::string_view text = string_cells_stored_text(cells, index);
  ensure(is_valid_utf8(text), kStringBytesUtf8);
  return text;
}

void string_cells_remove(StringCells& cells, std::size_t index) {
  ensure(index < cells.spans.size(), kStringSpanInBuffer);
  const StringSpan span = cells.spans[index];
  ensure(span.start <= span.end && span.end <= cells.bytes.size(), kStringSpanInBuffer);
  cells.spans.erase(cells.spans.begin() + static_cast<std::ptrdiff_t>(index));
  cells.bytes.erase(cells.bytes.begin() + span.start, cells.bytes.begin() + span.end);
  const std::uint32_t length = span.end - span.start;
  for (StringSpan& s : cells.spans) {
    // Spans need not be in byte order, so starts are compared, not indexes. Cutting 2-5 moves 5-6
    // to 2-3; another span starting at 2 can only be empty and stays.
    if (s.start > span.start) {
      s.start -= length;
      s.end -= length;
    }
  }
}

}  // namespace rozodudo
