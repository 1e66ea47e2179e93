#pragma once
// Which of the 256 slots of a leaf chunk are occupied. Leaves keep one dense
// cell per set bit, in slot order, at the slot's rank.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "core/quorvel/state/cursor.hpp"

namespace rozodudo {

// The slot of an address within its leaf; 8 bits, so it can never exceed 255.
using Slot = std::uint8_t;

constexpr std::uint32_t chunk_number_of(std::uint32_t address) { return address >> 8; }
constexpr Slot slot_of(std::uint32_t address) { return static_cast<Slot>(address & 0xFF); }
constexpr std::uint32_t address_of(std::uint32_t chunk_number, Slot slot) {
  return (chunk_number << 8) | slot;
}

// Population count of one word. Without the popcnt instruction enabled, the
// standard one becomes a library call per word; the bit-parallel count stays inline.
constexpr std::uint32_t popcount64(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<std::uint32_t>(std::popcount(x));
#else
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
#endif
}

struct PresenceBitmap {
  std::array<std::uint64_t, 4> words{};

  friend bool operator==(const PresenceBitmap&, const PresenceBitmap&) = default;
};

constexpr bool presence_contains(const PresenceBitmap& bitmap, Slot slot) {
  return (bitmap.words[slot >> 6] >> (slot & 63)) & 1;
}

constexpr std::uint32_t presence_rank(const PresenceBitmap& bitmap, Slot slot) {
  const unsigned word = slot >> 6;
  std::uint32_t rank = 0;
  for (unsigned i = 0; i < word; ++i) rank += popcount64(bitmap.words[i]);
  const std::uint64_t below = (std::uint64_t{1} << (slot & 63)) - 1;
  return rank + popcount64(bitmap.words[word] & below);
}

// Both give the rank, which is the same before and after the slot's own bit changes.
constexpr std::uint32_t presence_insert(PresenceBitmap& bitmap, Slot slot) {
  const std::uint32_t rank = presence_rank(bitmap, slot);
  bitmap.words[slot >> 6] |= std::uint64_t{1} << (slot & 63);
  return rank;
}

constexpr std::uint32_t presence_remove(PresenceBitmap& bitmap, Slot slot) {
  const std::uint32_t rank = presence_rank(bitmap, slot);
  bitmap.words[slot >> 6] &= ~(std::uint64_t{1} << (slot & 63));
  return rank;
}

constexpr bool presence_is_empty(const PresenceBitmap& bitmap) {
  return (bitmap.words[0] | bitmap.words[1] | bitmap.words[2] | bitmap.words[3]) == 0;
}

constexpr std::uint32_t presence_count(const PresenceBitmap& bitmap) {
  std::uint32_t n = 0;
  for (std::uint64_t w : bitmap.words) n += popcount64(w);
  return n;
}

// Sets or clears one bit; for flag sets indexed by slot rather than by rank.
constexpr void presence_assign(PresenceBitmap& bitmap, Slot slot, bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
  auto& word = bitmap.words[slot >> 6];
  word = on ? (word | bit) : (word & ~bit);
}

// The set slots in ascending order, one lowest-bit step per slot.
class PresenceSlots {
 public:
  explicit constexpr PresenceSlots(const PresenceBitmap& bitmap) : rest_(bitmap.words) {}

  constexpr std::optional<Slot> next() {
    while (word_ < 4) {
      std::uint64_t& bits = rest_[word_];
      if (bits != 0) {
        const unsigned bit = std::countr_zero(bits);
        bits &= bits - 1;
        return static_cast<Slot>(word_ * 64 + bit);
      }
      ++word_;
    }
    return std::nullopt;
  }

 private:
  std::array<std::uint64_t, 4> rest_;
  unsigned word_ = 0;
};

inline CursorRange<PresenceSlots> presence_slots(const PresenceBitmap& bitmap) {
  return CursorRange(PresenceSlots(bitmap));
}

// Slots set in `bitmap` and clear in `other`; the non-null slots of a cell group.
inline CursorRange<PresenceSlots> presence_slots_without(const PresenceBitmap& bitmap,
                                                         const PresenceBitmap& other) {
  PresenceBitmap rest;
  for (unsigned i = 0; i < 4; ++i) rest.words[i] = bitmap.words[i] & ~other.words[i];
  return CursorRange(PresenceSlots(rest));
}

}  // namespace rozodudo
