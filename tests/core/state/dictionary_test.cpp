#include "core/quorvel/state/dictionary.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace rozodudo {
namespace {

std::vector<std::uint32_t> bucket(const Dictionary& d, std::uint64_t h) {
  auto b = dictionary_bucket(d, h);
  return {b.begin(), b.end()};
}

const TrieBranch& branch_of(const Shared<TrieNode>& node) { return std::get<TrieBranch>(*node); }

TEST(Dictionary, EmptyDictionaryHasNothing) {
  Dictionary d;
  EXPECT_TRUE(bucket(d, 0).empty());
  EXPECT_TRUE(bucket(d, ~0ull).empty());
  EXPECT_FALSE(dictionary_remove(d, 5, 1));
  EXPECT_FALSE(d.root);
}

TEST(Dictionary, RepeatsAreRefusedAndCollisionsShareALeaf) {
  Dictionary d;
  EXPECT_TRUE(dictionary_insert(d, 42, 7));
  const TrieNode* root = d.root.get();
  EXPECT_FALSE(dictionary_insert(d, 42, 7));
  EXPECT_EQ(d.root.get(), root);
  EXPECT_TRUE(dictionary_insert(d, 42, 3));
  EXPECT_EQ(bucket(d, 42), (std::vector<std::uint32_t>{7, 3}));
  EXPECT_TRUE(bucket(d, 43).empty());
  EXPECT_TRUE(dictionary_insert(d, 43, 7));  // same address, other hash
  EXPECT_EQ(bucket(d, 43), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(bucket(d, 42), (std::vector<std::uint32_t>{7, 3}));
}

// Hashes that agree in their low 60 bits part only at depth 10.
TEST(Dictionary, TopBitDifferenceMakesAChainOfSingleChildBranches) {
  const std::uint64_t low = 0x0123456789ABCDEFull;
  const std::uint64_t high = low | (1ull << 63);
  Dictionary d;
  ASSERT_TRUE(dictionary_insert(d, high, 1));
  ASSERT_TRUE(dictionary_insert(d, low, 2));

  const Shared<TrieNode>* node = &d.root;
  for (unsigned depth = 0; depth < 10; ++depth) {
    const TrieBranch& b = branch_of(*node);
    ASSERT_EQ(b.children.size(), 1u) << depth;
    EXPECT_EQ(b.bitmap, 1ull << ((low >> (6 * depth)) & 63));
    node = &b.children[0];
  }
  const TrieBranch& last = branch_of(*node);
  ASSERT_EQ(last.children.size(), 2u);
  EXPECT_EQ(std::get<TrieLeaf>(*last.children[0]).hash, low);  // digit 0 before digit 8
  EXPECT_EQ(std::get<TrieLeaf>(*last.children[1]).hash, high);
  EXPECT_EQ(bucket(d, low), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(bucket(d, high), (std::vector<std::uint32_t>{1}));

  EXPECT_TRUE(dictionary_remove(d, high, 1));
  EXPECT_TRUE(dictionary_remove(d, low, 2));
  EXPECT_FALSE(d.root);
}

TEST(Dictionary, RemovalDropsEmptyNodesButNeverCollapsesBranches) {
  Dictionary d;
  dictionary_insert(d, 0, 1);   // digits 0, 0, ...
  dictionary_insert(d, 64, 2);  // digits 0, 1, ...
  dictionary_insert(d, 5, 3);   // digit 5 at the root
  ASSERT_EQ(branch_of(d.root).children.size(), 2u);

  EXPECT_TRUE(dictionary_remove(d, 64, 2));
  const TrieBranch& inner = branch_of(branch_of(d.root).children[0]);
  EXPECT_EQ(inner.children.size(), 1u);  // kept with its single child
  EXPECT_EQ(bucket(d, 0), (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(dictionary_remove(d, 64, 2));
  EXPECT_FALSE(dictionary_remove(d, 0, 9));

  EXPECT_TRUE(dictionary_remove(d, 0, 1));
  EXPECT_EQ(branch_of(d.root).children.size(), 1u);
  EXPECT_EQ(branch_of(d.root).bitmap, 1ull << 5);
  EXPECT_TRUE(dictionary_remove(d, 5, 3));
  EXPECT_FALSE(d.root);
}

TEST(Dictionary, CopiesShareEverythingOffTheChangedPath) {
  Dictionary old_dict;
  for (std::uint32_t i = 0; i < 64; ++i) dictionary_insert(old_dict, i, i);  // one leaf per root digit
  Dictionary copy = old_dict;

  ASSERT_TRUE(dictionary_insert(copy, 3 + 64, 100));  // splits the leaf under digit 3
  ASSERT_TRUE(dictionary_remove(copy, 9, 9));
  EXPECT_NE(copy.root.get(), old_dict.root.get());
  const TrieBranch& old_root = branch_of(old_dict.root);
  const TrieBranch& new_root = branch_of(copy.root);
  EXPECT_EQ(new_root.children.size(), 63u);
  EXPECT_EQ(new_root.children[0].get(), old_root.children[0].get());
  EXPECT_EQ(new_root.children[9].get(), old_root.children[10].get());
  // The split leaf moved down unchanged and is still shared.
  EXPECT_EQ(branch_of(new_root.children[3]).children[0].get(), old_root.children[3].get());

  EXPECT_EQ(bucket(old_dict, 9), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(bucket(old_dict, 67).empty());
  EXPECT_EQ(bucket(copy, 67), (std::vector<std::uint32_t>{100}));
  EXPECT_TRUE(bucket(copy, 9).empty());
}

TEST(Dictionary, AnIntegerAndATextCanShareABucket) {
  Dictionary d{SipKeys{1, 2}, {}};
  const unsigned char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xFF};
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[i];
  const Identifier as_int(static_cast<std::int64_t>(bits));
  const Identifier as_text("abcdefg");
  ASSERT_EQ(dictionary_hash(d, as_int), dictionary_hash(d, as_text));
  dictionary_insert(d, dictionary_hash(d, as_int), 4);
  dictionary_insert(d, dictionary_hash(d, IdentifierRef::borrowed(as_text)), 9);
  EXPECT_EQ(bucket(d, dictionary_hash(d, as_text)), (std::vector<std::uint32_t>{4, 9}));
}

// Random work on hashes that collide often in their digits, against an ordered map,
// with snapshots that must never see later changes.
TEST(Dictionary, AgreesWithAnOrderedMap) {
  std::mt19937_64 rng(3);
  auto random_hash = [&] {
    // Few distinct digits, bits spread over the whole word, so paths share and split deep.
    std::uint64_t h = 0;
    for (int bit : {0, 7, 13, 31, 59, 60, 63}) h |= (rng() & 1) << bit;
    return h;
  };
  Dictionary d;
  std::map<std::uint64_t, std::vector<std::uint32_t>> model;
  std::vector<std::pair<Dictionary, std::map<std::uint64_t, std::vector<std::uint32_t>>>> snapshots;
  for (int step = 0; step < 5000; ++step) {
    if (step % 1000 == 0) snapshots.emplace_back(d, model);
    const std::uint64_t h = random_hash();
    const std::uint32_t a = static_cast<std::uint32_t>(rng() % 6);
    auto& list = model[h];
    const auto at = std::find(list.begin(), list.end(), a);
    if (rng() % 2) {
      ASSERT_EQ(dictionary_insert(d, h, a), at == list.end());
      if (at == list.end()) list.push_back(a);
    } else {
      ASSERT_EQ(dictionary_remove(d, h, a), at != list.end());
      if (at != list.end()) list.erase(at);
    }
  }
  snapshots.emplace_back(d, model);
  for (const auto& [dict, then] : snapshots)
    for (const auto& [h, list] : then) EXPECT_EQ(bucket(dict, h), list);
}

}  // namespace
}  // namespace rozodudo
