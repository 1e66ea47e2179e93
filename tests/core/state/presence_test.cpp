/*
 * Checks a 256-slot bitmap against hand-computed ranks, stored words and an ordered-set model.
 * Small builders turn slot lists into bitmaps and walks back into int vectors, so a whole walk
 * compares in one expectation. Insert and remove return the rank of the slot, meaning the number
 * of set slots below it. The random test relies on that by taking the expected rank from the model
 * before it edits either side. The tests share no state and build their own bitmaps.
 */
#include "core/quorvel/state/presence.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace rozodudo {
namespace {

PresenceBitmap bitmap_of(std::initializer_list<int> slots) {
  PresenceBitmap b;
  for (int s : slots) presence_insert(b, static_cast<Slot>(s));
  return b;
}

std::vector<int> slots_of(CursorRange<PresenceSlots> range) {
  std::vector<int> out;
  for (Slot s : range) out.push_back(s);
  return out;
}

PresenceBitmap full_bitmap() {
  PresenceBitmap b;
  for (auto& w : b.words) w = ~std::uint64_t{0};
  return b;
}

// The rank is exclusive: the queried slot does not count, whether it is set or not. With slots 0,
// 1 and 64 set, slot 64 ranks 2 and slot 65 ranks 3, while a full bitmap gives 255 for slot 255,
// not 256.
TEST(PresenceBitmap, RanksCountSetSlotsBelow) {
  struct Case {
    PresenceBitmap bitmap;
    int slot;
    std::uint32_t rank;
  };
  const PresenceBitmap some = bitmap_of({0, 1, 64});
  const Case cases[] = {
      {some, 0, 0},          {some, 1, 1},           {some, 64, 2},
      {some, 65, 3},         {some, 255, 3},         {full_bitmap(), 255, 255},
      {full_bitmap(), 64, 64}, {bitmap_of({5, 200}), 0, 0}, {bitmap_of({5, 200}), 201, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(presence_rank(c.bitmap, static_cast<Slot>(c.slot)), c.rank) << c.slot;
}

TEST(PresenceBitmap, InsertIntoEmptySetsTheSlotBit) {
  PresenceBitmap b;
  EXPECT_EQ(presence_insert(b, 200), 0u);
  // Slot 200 is 3 * 64 + 8, so it lands in word 3 at bit 8.
  EXPECT_EQ(b.words[3], std::uint64_t{1} << 8);
  EXPECT_EQ(b.words[0] | b.words[1] | b.words[2], 0u);
}

TEST(PresenceBitmap, InsertAndRemoveAreSilentOnRepeats) {
  PresenceBitmap b = bitmap_of({0, 1, 64});
  const PresenceBitmap before = b;
  EXPECT_EQ(presence_insert(b, 64), 2u);
  EXPECT_EQ(b, before);
  // Slot 70 is absent, yet the call still reports its rank: 0, 1 and 64 lie below it.
  EXPECT_EQ(presence_remove(b, 70), 3u);
  EXPECT_EQ(b, before);

  EXPECT_EQ(presence_remove(b, 1), 1u);
  EXPECT_EQ(b, bitmap_of({0, 64}));
}

TEST(PresenceBitmap, WordBoundary) {
  PresenceBitmap b;
  presence_insert(b, 63);
  presence_insert(b, 64);
  EXPECT_EQ(b.words[0], std::uint64_t{1} << 63);
  EXPECT_EQ(b.words[1], 1u);
  EXPECT_EQ(presence_rank(b, 64), 1u);
}

TEST(PresenceBitmap, EmptyAfterLastRemoval) {
  PresenceBitmap b = bitmap_of({17, 190});
  presence_remove(b, 17);
  EXPECT_FALSE(presence_is_empty(b));
  presence_remove(b, 190);
  EXPECT_TRUE(presence_is_empty(b));
}

TEST(PresenceBitmap, SlotWalks) {
  EXPECT_TRUE(slots_of(presence_slots(PresenceBitmap{})).empty());
  std::vector<int> all(256);
  for (int i = 0; i < 256; ++i) all[i] = i;
  EXPECT_EQ(slots_of(presence_slots(full_bitmap())), all);
  EXPECT_EQ(slots_of(presence_slots(bitmap_of({200, 3}))), (std::vector<int>{3, 200}));

  const PresenceBitmap some = bitmap_of({3, 64, 130, 255});
  EXPECT_TRUE(slots_of(presence_slots_without(some, some)).empty());
  EXPECT_EQ(slots_of(presence_slots_without(some, PresenceBitmap{})), slots_of(presence_slots(some)));
  // Slot 7 is in the second bitmap but not in the first, so excluding it changes nothing.
  EXPECT_EQ(slots_of(presence_slots_without(some, bitmap_of({64, 7}))), (std::vector<int>{3, 130, 255}));
}

TEST(PresenceBitmap, StoredWordsOfTheFourCorners) {
  const PresenceBitmap b = bitmap_of({0, 63, 64, 255});
  EXPECT_EQ(b.words[0], 0x8000000000000001u);
  EXPECT_EQ(b.words[1], 0x1u);
  EXPECT_EQ(b.words[2], 0x0u);
  EXPECT_EQ(b.words[3], 0x8000000000000000u);
}

// Against an ordered set: every rank, membership and walk agrees after random edits.
TEST(PresenceBitmap, AgreesWithAnOrderedSet) {
  std::mt19937 rng(7);
  PresenceBitmap b;
  std::set<int> model;
  for (int step = 0; step < 4000; ++step) {
    const Slot s = static_cast<Slot>(rng() & 0xFF);
    // lower_bound stops at s or at the next larger member, so the distance counts members strictly
    // below s. Adding or erasing s itself leaves that number unchanged.
    const auto expected_rank = static_cast<std::uint32_t>(std::distance(model.begin(), model.lower_bound(s)));
    if (rng() % 3 == 0) {
      EXPECT_EQ(presence_remove(b, s), expected_rank);
      model.erase(s);
    } else {
      EXPECT_EQ(presence_insert(b, s), expected_rank);
      model.insert(s);
    }
  }
  for (int s = 0; s < 256; ++s) {
    EXPECT_EQ(presence_contains(b, static_cast<Slot>(s)), model.count(s) == 1);
    EXPECT_EQ(presence_rank(b, static_cast<Slot>(s)),
              static_cast<std::uint32_t>(std::distance(model.begin(), model.lower_bound(s))));
  }
  EXPECT_EQ(slots_of(presence_slots(b)), std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(presence_count(b), model.size());
}

}  // namespace
}  // namespace rozodudo
