#pragma once
// Leaf of one attribute column: the values of one attribute for 256 entities.
// A chunk stores the kind of its first value as a flat typed list and turns
// Mixed (one full Value a cell) the first time another kind is written; nulls
// live in a bitmap only. A slot is absent, null, or holds a value.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {

enum class AttributeChunkKind : std::uint8_t {
  Int = 0,
  Float = 1,
  Bool = 2,
  DateTime = 3,
  Duration = 4,
  String = 5,
  Mixed = 6,
};

// A cell per present, non-null slot, at the slot's rank in `present` less its rank in `null`.
template <class Cell>
struct ScalarCells {
  PresenceBitmap present;
  PresenceBitmap null;
  std::vector<Cell> cells;
};

// `truth` is indexed by slot, not by rank.
struct BoolCells {
  PresenceBitmap present;
  PresenceBitmap null;
  PresenceBitmap truth;
};

struct StringSpan {
  std::uint32_t start;
  std::uint32_t end;

  friend bool operator==(const StringSpan&, const StringSpan&) = default;
};

// The spans cover `bytes` exactly; a removed text is cut out and later spans move down.
struct StringCells {
  PresenceBitmap present;
  PresenceBitmap null;
  std::vector<StringSpan> spans;
  std::vector<std::uint8_t> bytes;
};

// Variants in AttributeChunkKind order.
using AttributeChunkVariant = std::variant<ScalarCells<std::int64_t>, ScalarCells<double>, BoolCells,
                                           ScalarCells<DateTime>, ScalarCells<Duration>, StringCells,
                                           ScalarCells<Value>>;

struct AttributeChunk : AttributeChunkVariant {
  using AttributeChunkVariant::AttributeChunkVariant;

  AttributeChunkKind kind() const { return static_cast<AttributeChunkKind>(index()); }
  const PresenceBitmap& present() const {
    return std::visit([](const auto& cells) -> const PresenceBitmap& { return cells.present; }, *this);
  }
  const PresenceBitmap& null() const {
    return std::visit([](const auto& cells) -> const PresenceBitmap& { return cells.null; }, *this);
  }
};

// The empty chunk a first write of `value` creates: its kind, or Mixed for Null.
AttributeChunk new_attribute_chunk(const ValueRef& value);
inline AttributeChunk new_attribute_chunk(const Value& value) { return new_attribute_chunk(value_view(value)); }

inline constexpr const char* kStringSpanInBuffer = "String span must lie within the string bytes.";

std::string_view string_cells_text(const StringCells& cells, std::size_t index);
// The same text for bulk readers, without the UTF-8 check: text enters a leaf only
// as checked text (strings, imports) or from a stored state that was checked whole
// on load, so the check is paid once per text, not on every export. Bounds still hold.
inline std::string_view string_cells_stored_text(const StringCells& cells, std::size_t index) {
  if (index >= cells.spans.size()) [[unlikely]]
    fault(kStringSpanInBuffer);
  const StringSpan span = cells.spans[index];
  if (span.start > span.end || span.end > cells.bytes.size()) [[unlikely]]
    fault(kStringSpanInBuffer);
  return {reinterpret_cast<const char*>(cells.bytes.data()) + span.start, span.end - span.start};
}
void string_cells_remove(StringCells& cells, std::size_t index);

// The cell index of a present, non-null slot: its rank among the non-null slots.
template <class Cells>
std::size_t attribute_cell_index(const Cells& cells, Slot slot) {
  const std::size_t rank = presence_rank(cells.present, slot);
  // Most chunks hold no null; their null rank is zero.
  return presence_is_empty(cells.null) ? rank : rank - presence_rank(cells.null, slot);
}

// The view of cell `index`, the cell of non-null slot `slot`.
template <class Cell>
ValueRef attribute_cell_at(const ScalarCells<Cell>& cells, std::size_t index, Slot) {
  return ValueRef(std::in_place_type<Cell>, cells.cells[index]);
}
inline ValueRef attribute_cell_at(const ScalarCells<Value>& cells, std::size_t index, Slot) {
  return value_view(cells.cells[index]);
}
inline ValueRef attribute_cell_at(const BoolCells& cells, std::size_t, Slot slot) {
  return ValueRef(std::in_place_type<bool>, presence_contains(cells.truth, slot));
}
inline ValueRef attribute_cell_at(const StringCells& cells, std::size_t index, Slot) {
  return ValueRef::borrowed_text(string_cells_text(cells, index));
}

// None when the slot is absent; Null when it is present and null. Texts are borrowed.
inline std::optional<ValueRef> attribute_chunk_value(const AttributeChunk& chunk, Slot slot) {
  return std::visit(
      [slot](const auto& cells) -> std::optional<ValueRef> {
        if (!presence_contains(cells.present, slot)) return std::nullopt;
        if (presence_contains(cells.null, slot)) return ValueRef();
        return attribute_cell_at(cells, attribute_cell_index(cells, slot), slot);
      },
      chunk);
}

// Adds or replaces the slot's entry; a value of another kind turns the chunk Mixed.
void attribute_chunk_set(AttributeChunk& chunk, Slot slot, const ValueRef& value);
inline void attribute_chunk_set(AttributeChunk& chunk, Slot slot, const Value& value) {
  attribute_chunk_set(chunk, slot, value_view(value));
}

// Gives whether the slot was present. The kind never changes back, even when empty.
bool attribute_chunk_remove(AttributeChunk& chunk, Slot slot);

inline bool attribute_chunk_is_empty(const AttributeChunk& chunk) { return presence_is_empty(chunk.present()); }

struct AttributeCell {
  Slot slot;
  ValueRef value;
};

// Present slots in ascending order with their values (Null included); the cells
// are taken in order, so no slot needs a rank.
class AttributeChunkCells {
 public:
  explicit AttributeChunkCells(const AttributeChunk& chunk) : chunk_(&chunk), slots_(chunk.present()) {}

  std::optional<AttributeCell> next() {
    auto slot = slots_.next();
    if (!slot) return std::nullopt;
    return std::visit(
        [&](const auto& cells) {
          if (presence_contains(cells.null, *slot)) return AttributeCell{*slot, ValueRef()};
          return AttributeCell{*slot, attribute_cell_at(cells, next_cell_++, *slot)};
        },
        *chunk_);
  }

 private:
  const AttributeChunk* chunk_;
  PresenceSlots slots_;
  std::size_t next_cell_ = 0;
};

inline CursorRange<AttributeChunkCells> attribute_chunk_cells(const AttributeChunk& chunk) {
  return CursorRange(AttributeChunkCells(chunk));
}

}  // namespace rozodudo
