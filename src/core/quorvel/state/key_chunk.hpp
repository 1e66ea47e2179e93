#pragma once
// Leaf of the node key column. Integer keys are stored as their 64 bits; text
// keys share one byte buffer per chunk and store their span (start << 32 | end)
// in the same word, so a key costs no allocation of its own and reads borrow.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {

struct KeyChunk {
  PresenceBitmap present;
  PresenceBitmap holds_string;
  std::vector<std::uint64_t> packed_keys;
  std::vector<std::uint8_t> bytes;
};

// Writes the key into an absent slot; a present slot keeps its key.
void insert_key(KeyChunk& chunk, Slot slot, const IdentifierRef& key);
void insert_key(KeyChunk& chunk, Slot slot, const Identifier& key);
// Gives whether the slot held a key. Removing a text closes its gap in the buffer.
bool remove_key(KeyChunk& chunk, Slot slot);

// The key of a present slot from its packed word; a text borrows the chunk's bytes.
IdentifierRef key_at(const KeyChunk& chunk, Slot slot, std::uint64_t packed);
// The text of a text key for bulk readers, without the UTF-8 check (keys enter only
// as checked text or from a state checked whole on load); bounds still hold.
// Inline: a bulk reader calls it once a key.
inline std::string_view stored_key_text(const KeyChunk& chunk, std::uint64_t packed) {
  const auto start = static_cast<std::uint32_t>(packed >> 32), end = static_cast<std::uint32_t>(packed);
  ensure(start <= end && end <= chunk.bytes.size(), "Key span must lie within the key bytes.");
  return {reinterpret_cast<const char*>(chunk.bytes.data()) + start, end - start};
}

// The key of a slot, none when it is absent.
inline std::optional<IdentifierRef> key_of(const KeyChunk& chunk, Slot slot) {
  if (!presence_contains(chunk.present, slot)) return std::nullopt;
  return key_at(chunk, slot, chunk.packed_keys[presence_rank(chunk.present, slot)]);
}

struct KeyCell {
  Slot slot;
  std::uint64_t packed;
};

// Present slots in ascending order with their packed words; read keys through key_at.
class KeyChunkCells {
 public:
  explicit KeyChunkCells(const KeyChunk& chunk) : slots_(chunk.present), word_(chunk.packed_keys.data()) {}

  std::optional<KeyCell> next() {
    auto slot = slots_.next();
    if (!slot) return std::nullopt;
    return KeyCell{*slot, *word_++};
  }

 private:
  PresenceSlots slots_;
  const std::uint64_t* word_;
};

inline CursorRange<KeyChunkCells> key_chunk_cells(const KeyChunk& chunk) {
  return CursorRange(KeyChunkCells(chunk));
}

}  // namespace rozodudo
