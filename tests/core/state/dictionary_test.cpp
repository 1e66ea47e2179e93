#include "core/quorvel/state/dictionary.hpp"
#include "core/quorvel/state/dictionary_fill.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rozodudo {
namespace {

std::vector<std::uint32_t> bucket(const Dictionary& d, std::uint64_t h) {
  auto b = dictionary_bucket(d, h);
  return {b.begin(), b.end()};
}

const TrieBranch& root_branch(const Dictionary& d) {
  const TrieBranch* root = trie_root_branch(d);
  if (root == nullptr) throw std::runtime_error("root is not a branch");
  return *root;
}

const TrieBranch& branch_at(const TrieBranch& branch, std::size_t position) {
  const TrieChildView child = trie_child(branch, position);
  if (child.branch == nullptr) throw std::runtime_error("child is not a branch");
  return *child.branch;
}

std::vector<std::uint32_t> addresses_at(const TrieBranch& branch, std::size_t position) {
  const auto addresses = trie_child(branch, position).addresses;
  return {addresses.begin(), addresses.end()};
}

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

  const TrieBranch* node = &root_branch(d);
  for (unsigned depth = 0; depth < 10; ++depth) {
    ASSERT_EQ(node->size(), 1u) << depth;
    EXPECT_EQ(node->bitmap, 1ull << ((low >> (6 * depth)) & 63));
    node = &branch_at(*node, 0);
  }
  ASSERT_EQ(node->size(), 2u);
  EXPECT_EQ(trie_child(*node, 0).hash, low);  // digit 0 before digit 8
  EXPECT_EQ(trie_child(*node, 1).hash, high);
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
  ASSERT_EQ(root_branch(d).size(), 2u);

  EXPECT_TRUE(dictionary_remove(d, 64, 2));
  const TrieBranch& inner = branch_at(root_branch(d), 0);
  EXPECT_EQ(inner.size(), 1u);  // kept with its single child
  EXPECT_EQ(bucket(d, 0), (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(dictionary_remove(d, 64, 2));
  EXPECT_FALSE(dictionary_remove(d, 0, 9));

  EXPECT_TRUE(dictionary_remove(d, 0, 1));
  EXPECT_EQ(root_branch(d).size(), 1u);
  EXPECT_EQ(root_branch(d).bitmap, 1ull << 5);
  EXPECT_TRUE(dictionary_remove(d, 5, 3));
  EXPECT_FALSE(d.root);
}

TEST(Dictionary, CopiesShareEverythingOffTheChangedPath) {
  Dictionary old_dict;
  // Under every root digit a branch of two inline leaves (digits 0 and 1 at depth 1).
  for (std::uint32_t i = 0; i < 64; ++i) {
    dictionary_insert(old_dict, i, i);
    dictionary_insert(old_dict, i + 64, 100 + i);
  }
  Dictionary copy = old_dict;

  ASSERT_TRUE(dictionary_insert(copy, 3 + 128, 999));  // a third leaf under digit 3
  ASSERT_TRUE(dictionary_remove(copy, 9, 9));
  ASSERT_TRUE(dictionary_remove(copy, 9 + 64, 109));  // empties the branch under digit 9
  EXPECT_NE(copy.root.get(), old_dict.root.get());
  const TrieBranch& old_root = root_branch(old_dict);
  const TrieBranch& new_root = root_branch(copy);
  EXPECT_EQ(new_root.size(), 63u);
  EXPECT_EQ(trie_child(new_root, 0).node, trie_child(old_root, 0).node);
  EXPECT_EQ(trie_child(new_root, 9).node, trie_child(old_root, 10).node);
  EXPECT_NE(trie_child(new_root, 3).node, trie_child(old_root, 3).node);
  EXPECT_EQ(branch_at(new_root, 3).size(), 3u);
  EXPECT_EQ(branch_at(old_root, 3).size(), 2u);

  EXPECT_EQ(bucket(old_dict, 9), (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(bucket(old_dict, 9 + 64), (std::vector<std::uint32_t>{109}));
  EXPECT_TRUE(bucket(old_dict, 3 + 128).empty());
  EXPECT_EQ(bucket(copy, 3 + 128), (std::vector<std::uint32_t>{999}));
  EXPECT_TRUE(bucket(copy, 9).empty());
}

// A single address lives inline in its parent; a second one under the same hash
// makes the leaf a node of its own, and removing back to one puts it inline again.
TEST(Dictionary, LeavesGoInlineWithOneAddressAndOutWithMore) {
  Dictionary d;
  dictionary_insert(d, 2, 7);
  dictionary_insert(d, 1, 1);
  ASSERT_EQ(root_branch(d).size(), 2u);
  EXPECT_EQ(trie_child(root_branch(d), 0).node, nullptr);  // inline
  EXPECT_EQ(addresses_at(root_branch(d), 0), (std::vector<std::uint32_t>{1}));

  Dictionary before = d;
  ASSERT_TRUE(dictionary_insert(d, 1, 2));
  const TrieChildView collided = trie_child(root_branch(d), 0);
  EXPECT_NE(collided.node, nullptr);
  EXPECT_EQ(addresses_at(root_branch(d), 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(bucket(before, 1), (std::vector<std::uint32_t>{1}));

  ASSERT_TRUE(dictionary_remove(d, 1, 1));
  EXPECT_EQ(trie_child(root_branch(d), 0).node, nullptr);
  EXPECT_EQ(bucket(d, 1), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(bucket(before, 1), (std::vector<std::uint32_t>{1}));
}

// A split moves a leaf node of several addresses down unchanged, still shared
// with the state it was copied from.
TEST(Dictionary, SplitMovesASharedLeafNodeDown) {
  Dictionary d;
  dictionary_insert(d, 2, 7);
  dictionary_insert(d, 1, 1);
  dictionary_insert(d, 1, 2);
  Dictionary copy = d;
  const TrieNode* leaf = trie_child(root_branch(d), 0).node;
  ASSERT_NE(leaf, nullptr);

  ASSERT_TRUE(dictionary_insert(copy, 65, 3));  // digit 1 at depth 0, parts from 1 at depth 1
  const TrieBranch& below = branch_at(root_branch(copy), 0);
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(trie_child(below, 0).node, leaf);
  EXPECT_EQ(trie_child(below, 1).hash, 65u);
  EXPECT_EQ(bucket(copy, 1), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(bucket(copy, 65), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(trie_child(root_branch(d), 0).node, leaf);
  EXPECT_TRUE(bucket(d, 65).empty());

  // Writing the shared leaf in the copy copies it; the original keeps its list.
  ASSERT_TRUE(dictionary_insert(copy, 1, 4));
  EXPECT_NE(trie_child(branch_at(root_branch(copy), 0), 0).node, leaf);
  EXPECT_EQ(bucket(copy, 1), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(bucket(d, 1), (std::vector<std::uint32_t>{1, 2}));
}

// Wide branches (every digit used at the two top levels) make copies that
// borrow their children from the branch they were copied from. A lineage of
// copies, forks off older snapshots, and removals must leave every snapshot
// reading exactly what it held.
TEST(Dictionary, SnapshotsOfWideBranchesKeepTheirContents) {
  std::mt19937_64 rng(17);
  auto random_hash = [&] { return (rng() & 63) | ((rng() & 63) << 6) | ((rng() % 3) << 12) | ((rng() & 1) << 40); };
  using Model = std::map<std::uint64_t, std::vector<std::uint32_t>>;
  std::vector<std::pair<Dictionary, Model>> snapshots;
  Dictionary d;
  Model model;
  for (int round = 0; round < 60; ++round) {
    // Every few rounds a fork: carry on from an older snapshot instead.
    if (round % 7 == 6 && !snapshots.empty()) {
      const auto& [older, then] = snapshots[rng() % snapshots.size()];
      d = older;
      model = then;
    }
    for (int step = 0; step < 300; ++step) {
      const std::uint64_t h = random_hash();
      const std::uint32_t a = static_cast<std::uint32_t>(rng() % 3);
      auto& list = model[h];
      const auto at = std::find(list.begin(), list.end(), a);
      if (rng() % 3 != 0) {
        ASSERT_EQ(dictionary_insert(d, h, a), at == list.end());
        if (at == list.end()) list.push_back(a);
      } else {
        ASSERT_EQ(dictionary_remove(d, h, a), at != list.end());
        if (at != list.end()) list.erase(at);
      }
    }
    snapshots.emplace_back(d, model);
  }
  // Dropping some snapshots lets go of branches that others borrowed from.
  for (std::size_t i = 0; i < snapshots.size(); i += 3) snapshots[i].first = Dictionary{};
  for (std::size_t i = 1; i < snapshots.size(); i += 3)
    for (const auto& [h, list] : snapshots[i].second) ASSERT_EQ(bucket(snapshots[i].first, h), list) << i;
  for (std::size_t i = 2; i < snapshots.size(); i += 3)
    for (const auto& [h, list] : snapshots[i].second) ASSERT_EQ(bucket(snapshots[i].first, h), list) << i;
}

// Branch memory is recycled per thread; a trie built on one thread lives on
// and is changed and dropped on another after the first has ended.
TEST(Dictionary, OutlivesTheThreadThatBuiltIt) {
  Dictionary kept;
  std::thread builder([&] {
    Dictionary d;
    for (std::uint64_t h = 0; h < 5000; ++h) dictionary_insert(d, h * 0x9E3779B97F4A7C15ull, static_cast<std::uint32_t>(h));
    kept = d;
    Dictionary changed = d;
    for (std::uint64_t h = 0; h < 5000; h += 2) dictionary_remove(changed, h * 0x9E3779B97F4A7C15ull, static_cast<std::uint32_t>(h));
  });
  builder.join();
  for (std::uint64_t h = 0; h < 5000; h += 3) {
    ASSERT_EQ(bucket(kept, h * 0x9E3779B97F4A7C15ull), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(h)}));
    dictionary_remove(kept, h * 0x9E3779B97F4A7C15ull, static_cast<std::uint32_t>(h));
  }
  EXPECT_TRUE(bucket(kept, 3 * 0x9E3779B97F4A7C15ull).empty());
  EXPECT_EQ(bucket(kept, 4 * 0x9E3779B97F4A7C15ull), (std::vector<std::uint32_t>{4}));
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
  for (const auto& [dict, then] : snapshots) {
    std::vector<std::uint64_t> hashes;
    for (const auto& [h, list] : then) {
      EXPECT_EQ(bucket(dict, h), list);
      hashes.push_back(h);
      hashes.push_back(h ^ (1ull << 62));  // mostly absent
    }
    // The many-hash walk gives exactly the single-hash buckets.
    std::vector<std::span<const std::uint32_t>> many(hashes.size());
    dictionary_buckets(dict, hashes, many);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      const auto one = dictionary_bucket(dict, hashes[i]);
      EXPECT_TRUE(std::equal(one.begin(), one.end(), many[i].begin(), many[i].end())) << hashes[i];
    }
  }
}

// The whole shape of a subtree: branches by digit, inline leaves, leaf nodes and their addresses.
void shape_of(const TrieBranch& branch, std::string& out) {
  out += "[";
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const TrieChildView child = trie_child(branch, i);
    if (child.branch != nullptr) {
      shape_of(*child.branch, out);
      continue;
    }
    out.append(child.node == nullptr ? "i" : "n").append(std::to_string(child.hash)).append(":");
    for (std::uint32_t a : child.addresses) out += std::to_string(a) + ",";
  }
  out += "]";
}

std::string shape_of(const Dictionary& d) {
  std::string out;
  if (const TrieBranch* root = trie_root_branch(d)) shape_of(*root, out);
  else if (d.root) out = "leaf:" + [&] {
    std::string text;
    for (std::uint32_t a : dictionary_bucket(d, static_cast<const TrieLeaf*>(d.root.get())->hash)) text += std::to_string(a) + ",";
    return text;
  }();
  return out;
}

// Filling an empty dictionary whole gives the trie that inserting in order gives.
TEST(Dictionary, FilledWholeEqualsInsertedInOrder) {
  std::mt19937_64 rng(5);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> hashes;
  };
  std::vector<Case> cases = {{"one", {42}}, {"one_hash_twice", {7, 7}}, {"two_deep", {1, 1 | (1ull << 63)}}};
  Case collide{"collisions_and_shared_digits", {}};
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t h = 0;
    for (int bit : {0, 7, 13, 31, 59, 60, 63}) h |= (rng() & 1) << bit;
    collide.hashes.push_back(h);
  }
  cases.push_back(collide);
  Case spread{"spread", {}};
  for (int i = 0; i < 20000; ++i) spread.hashes.push_back(rng());
  cases.push_back(spread);
  // Large enough to be filled on worker threads, with repeated hashes.
  Case large{"large_with_repeats", {}};
  for (int i = 0; i < 50000; ++i) large.hashes.push_back(i % 10 == 9 ? large.hashes[rng() % i] : rng());
  cases.push_back(large);
  for (const Case& c : cases) {
    Dictionary inserted, filled;
    std::vector<HashedAddress> items;
    for (std::uint32_t a = 0; a < c.hashes.size(); ++a) {
      dictionary_insert_fresh(inserted, c.hashes[a], a);
      items.push_back({c.hashes[a], a});
    }
    dictionary_fill(filled, items);
    EXPECT_EQ(shape_of(filled), shape_of(inserted)) << c.name;
    for (std::uint64_t h : c.hashes) EXPECT_EQ(bucket(filled, h), bucket(inserted, h)) << c.name;
    // A filled dictionary takes later writes like any other.
    dictionary_insert_fresh(filled, c.hashes.front() ^ 2, 99999);
    EXPECT_EQ(bucket(filled, c.hashes.front() ^ 2).back(), 99999u) << c.name;
  }
}

}  // namespace
}  // namespace rozodudo
