/*
 * Checks the chunk that stores keys by slot, where a key is a 64-bit integer or a text. Each
 * present slot has one 64-bit word, in slot order: an integer's own bits, or a text's start and
 * end offsets into a byte buffer the whole chunk shares. The holds_string bitmap tells the two
 * apart, because the word alone cannot. Most cases write with insert_key and remove_key, then read
 * keys back or look at the raw words and bytes. The last ones use a ChunkTree to check snapshots
 * and scan order.
 */
#include "core/quorvel/state/key_chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/quorvel/state/chunk_tree.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"

namespace rozodudo {
namespace {

// Start offset in the high half, end offset (exclusive) in the low half: 2ull << 32 | 5 gives {2,
// 5}. The slot must be present and hold a text, as an integer's halves are not offsets.
std::pair<std::uint32_t, std::uint32_t> span_of(const KeyChunk& chunk, Slot slot) {
  const std::uint64_t w = chunk.packed_keys[presence_rank(chunk.present, slot)];
  return {static_cast<std::uint32_t>(w >> 32), static_cast<std::uint32_t>(w)};
}

std::string buffer(const KeyChunk& chunk) { return std::string(chunk.bytes.begin(), chunk.bytes.end()); }

// Dereferences the result unchecked, so the slot must be present.
Identifier read(const KeyChunk& chunk, Slot slot) { return key_into_owned(*key_of(chunk, slot)); }

TEST(KeyChunk, TextKeysShareOneBufferInWriteOrder) {
  KeyChunk chunk;
  insert_key(chunk, 7, Identifier("ab"));
  insert_key(chunk, 2, Identifier("cde"));
  insert_key(chunk, 9, Identifier("f"));
  EXPECT_EQ(buffer(chunk), "abcdef");
  EXPECT_EQ(span_of(chunk, 7), std::make_pair(0u, 2u));
  EXPECT_EQ(span_of(chunk, 2), std::make_pair(2u, 5u));
  EXPECT_EQ(span_of(chunk, 9), std::make_pair(5u, 6u));
  // Words in slot order 2, 7, 9.
  EXPECT_EQ(chunk.packed_keys, (std::vector<std::uint64_t>{2ull << 32 | 5, 0ull << 32 | 2, 5ull << 32 | 6}));

  // Taking out the two bytes of "ab" closes the gap, so spans behind it move down by 2: 2..5
  // becomes 0..3 and 5..6 becomes 3..4.
  EXPECT_TRUE(remove_key(chunk, 7));
  EXPECT_EQ(buffer(chunk), "cdef");
  EXPECT_EQ(span_of(chunk, 2), std::make_pair(0u, 3u));
  EXPECT_EQ(span_of(chunk, 9), std::make_pair(3u, 4u));
  EXPECT_EQ(read(chunk, 2), Identifier("cde"));
  EXPECT_EQ(read(chunk, 9), Identifier("f"));
}

TEST(KeyChunk, IntegerZeroAndEmptyTextAreDifferentKeys) {
  KeyChunk chunk;
  // Moves the buffer's end to 2, so the empty text below gets the span 2..2. In an empty buffer
  // its word would be 0, the same as integer zero.
  insert_key(chunk, 1, Identifier("xy"));
  insert_key(chunk, 3, Identifier(std::int64_t{0}));
  insert_key(chunk, 4, Identifier(""));
  EXPECT_EQ(read(chunk, 3), Identifier(std::int64_t{0}));
  EXPECT_EQ(read(chunk, 4), Identifier(""));
  EXPECT_EQ(span_of(chunk, 4), std::make_pair(2u, 2u));
  EXPECT_TRUE(presence_contains(chunk.holds_string, 4));
  EXPECT_FALSE(presence_contains(chunk.holds_string, 3));
}

TEST(KeyChunk, NegativeKeysKeepTheirBits) {
  KeyChunk chunk;
  insert_key(chunk, 0, Identifier(std::int64_t{-1}));
  EXPECT_EQ(read(chunk, 0), Identifier(std::int64_t{-1}));
  EXPECT_EQ(chunk.packed_keys[0], 18446744073709551615ull);
}

TEST(KeyChunk, KeysAreNeverReplacedAndAbsentRemovalsChangeNothing) {
  KeyChunk chunk;
  insert_key(chunk, 5, Identifier("old"));
  insert_key(chunk, 5, Identifier("new"));
  // A key of the other kind is refused too, and no refused text may leave bytes in the buffer.
  insert_key(chunk, 5, Identifier(std::int64_t{3}));
  EXPECT_EQ(read(chunk, 5), Identifier("old"));
  EXPECT_EQ(buffer(chunk), "old");

  const KeyChunk before = chunk;
  EXPECT_FALSE(remove_key(chunk, 6));
  EXPECT_EQ(chunk.present, before.present);
  EXPECT_EQ(chunk.packed_keys, before.packed_keys);
  EXPECT_EQ(chunk.bytes, before.bytes);

  EXPECT_TRUE(remove_key(chunk, 5));
  EXPECT_TRUE(presence_is_empty(chunk.present));
  // A bit left behind would mark a later integer in slot 5 as a text.
  EXPECT_TRUE(presence_is_empty(chunk.holds_string));
  EXPECT_TRUE(chunk.packed_keys.empty());
  EXPECT_TRUE(chunk.bytes.empty());
}

TEST(KeyChunk, MixedRemovalsKeepEveryOtherKeyReadable) {
  KeyChunk chunk;
  std::vector<Identifier> keys(256);
  for (int s = 0; s < 256; ++s) {
    // 37 is odd, so s * 37 modulo 256 hits each slot exactly once; s = 7 gives 259, which is slot
    // 3.
    const Slot slot = static_cast<Slot>((s * 37) & 0xFF);  // scattered write order
    // The accented letter takes more than one byte in UTF-8, so spans must count bytes, not
    // characters.
    keys[slot] = s % 3 == 0 ? Identifier(std::int64_t{-s}) : Identifier(std::string(s % 7, 'a' + s % 26) + "é");
    insert_key(chunk, slot, keys[slot]);
  }
  for (int slot = 0; slot < 256; slot += 3) EXPECT_TRUE(remove_key(chunk, static_cast<Slot>(slot)));
  std::size_t text_bytes = 0;
  for (KeyCell cell : key_chunk_cells(chunk)) {
    ASSERT_NE(cell.slot % 3, 0);
    const IdentifierRef key = key_at(chunk, cell.slot, cell.packed);
    EXPECT_TRUE(key == keys[cell.slot]) << int(cell.slot);
    if (!key.is_int()) text_bytes += key.text().size();
  }
  EXPECT_EQ(text_bytes, chunk.bytes.size());  // no dead bytes
}

TEST(KeyChunk, BrokenStoredBytesStopTheRead) {
  KeyChunk chunk;
  insert_key(chunk, 0, Identifier("ab"));
  // 0xFF never occurs in valid UTF-8, so the span is still in range but its text is not readable.
  chunk.bytes[1] = 0xFF;
  try {
    (void)key_of(chunk, 0);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Key bytes must be valid UTF-8.");
  }
}

TEST(KeyChunk, SnapshotsReadTheirOwnChunk) {
  ChunkTree<KeyChunk> tree;
  insert_key(tree.ensure_leaf(0), 1, Identifier("one"));
  const ChunkTree<KeyChunk> snapshot = tree;
  // The leaf is shared with the snapshot here, so this write must go to a copy; the removal below
  // then works on that copy.
  insert_key(tree.ensure_leaf(0), 2, Identifier("two"));
  remove_key(*tree.chunk_at_mut(0), 1);
  EXPECT_EQ(read(*snapshot.chunk_at(0), 1), Identifier("one"));
  EXPECT_FALSE(key_of(*snapshot.chunk_at(0), 2));
  EXPECT_FALSE(key_of(*tree.chunk_at(0), 1));
  EXPECT_EQ(read(*tree.chunk_at(0), 2), Identifier("two"));
}

TEST(KeyChunk, NodeScanGivesAddressesInOrder) {
  ChunkTree<KeyChunk> tree;
  for (std::uint32_t address : {257u, 3u, 256u}) insert_key(tree.ensure_leaf(chunk_number_of(address)), slot_of(address), Identifier(std::int64_t(address) * 10));
  std::vector<std::pair<std::uint32_t, std::int64_t>> seen;
  for (auto item : column_scan<KeyChunkCells>(tree)) {
    // The scanned cell carries only slot and word; a text's offsets would mean nothing without the
    // leaf they belong to.
    const KeyChunk& leaf = *tree.chunk_at(chunk_number_of(item.address));
    seen.emplace_back(item.address, key_at(leaf, item.cell.slot, item.cell.packed).as_int());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{3, 30}, {256, 2560}, {257, 2570}}));
}

}  // namespace
}  // namespace rozodudo
