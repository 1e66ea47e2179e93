/*
 * Exercises a 64-way tree that maps chunk numbers up to 16777215 to leaves and shares nodes
 * between copies. Each level takes one base-64 digit of the number, and the height is the digit
 * count of the largest number held, so ensure_leaf can raise it and prune_empty_path can lower it.
 * Writing calls first copy the shared nodes on their path, which the tests verify through node
 * identities, use counts and snapshots that must not change. Later tests cover hand-built
 * malformed trees, copying from several threads, leaf lifetimes and the ascending walk.
 */
#include "core/quorvel/state/chunk_tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {
namespace {

// Member sets use bare bitmaps as leaves; the simplest real leaf kind.
using Tree = ChunkTree<PresenceBitmap>;

Tree tree_with(std::initializer_list<std::uint32_t> chunk_numbers) {
  Tree t;
  // Each leaf gets one mark, its chunk number cut down to Slot, so leaf 16777215 has slot 255 set.
  for (std::uint32_t n : chunk_numbers) presence_insert(t.ensure_leaf(n), static_cast<Slot>(n));
  return t;
}

const ChunkNode<PresenceBitmap>& child(const ChunkNode<PresenceBitmap>& node, unsigned i) {
  return node.as_branch().children[i];
}

std::vector<std::uint32_t> walked(const Tree& t) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : chunk_tree_leaves(t)) out.push_back(entry.chunk_number);
  return out;
}

TEST(ChunkTree, DigitsOfChunkNumbers) {
  const std::pair<std::uint32_t, unsigned> cases[] = {
      {0, 0}, {1, 1}, {63, 1}, {64, 2}, {4095, 2}, {4096, 3}, {262143, 3}, {262144, 4}, {16777215, 4}};
  for (auto [n, digits] : cases) {
    unsigned k = 0;
    // For 64 the powers 1 and 64 pass and 4096 stops the loop, giving 2 digits. Zero has none,
    // since 1 is already greater, which is why a tree holding leaf 0 alone has height 0.
    for (std::uint64_t p = 1; p <= n; p *= 64) ++k;  // the defining loop
    EXPECT_EQ(chunk_digits(n), digits) << n;
    EXPECT_EQ(k, digits) << n;
  }
}

TEST(ChunkTree, FirstLeafZeroIsTheRoot) {
  Tree t = tree_with({0});
  EXPECT_EQ(t.height, 0);
  ASSERT_TRUE(t.root.is_chunk());
  EXPECT_EQ(t.chunk_at(0), &t.root.as_chunk());
  EXPECT_EQ(t.chunk_at(1), nullptr);
}

TEST(ChunkTree, HeightFollowsTheLargestChunkNumber) {
  struct Case {
    std::vector<std::uint32_t> leaves;
    std::uint8_t height;
  };
  const Case cases[] = {
      {{63}, 1}, {{64}, 2}, {{0, 64}, 2}, {{5, 4095}, 2}, {{4096}, 3}, {{16777215}, 4}, {{16777215, 0, 9}, 4}};
  for (const Case& c : cases) {
    Tree t;
    for (std::uint32_t n : c.leaves) t.ensure_leaf(n);
    EXPECT_EQ(t.height, c.height);
    for (std::uint32_t n : c.leaves) EXPECT_NE(t.chunk_at(n), nullptr) << n;
  }
}

TEST(ChunkTree, GrowingWrapsTheOldRootInSlotZero) {
  Tree t = tree_with({0});
  const void* leaf0 = t.root.identity();
  t.ensure_leaf(64);
  ASSERT_EQ(t.height, 2);
  // Chunk 0 written with two digits is (0, 0), so the old leaf must end up under slot 0 twice, as
  // the same node and not a copy. Chunk 64 is (1, 0).
  EXPECT_EQ(child(child(t.root, 0), 0).identity(), leaf0);
  EXPECT_TRUE(child(child(t.root, 1), 0).is_chunk());
  for (unsigned i = 1; i < 64; ++i) EXPECT_FALSE(child(child(t.root, 0), i));
}

TEST(ChunkTree, TopAddressUsesTheLastSlotAtEveryLevel) {
  Tree t = tree_with({16777215});
  const ChunkNode<PresenceBitmap>* node = &t.root;
  for (int level = 4; level >= 1; --level) node = &child(*node, 63);
  ASSERT_TRUE(node->is_chunk());
  EXPECT_TRUE(presence_contains(node->as_chunk(), 255));
}

TEST(ChunkTree, LookupAboveTheHeightGivesNone) {
  Tree t = tree_with({1, 2});
  EXPECT_EQ(t.height, 1);
  // 64 needs two digits and the height is 1, so the lookup must refuse it; 3 is within reach but
  // has no leaf.
  EXPECT_EQ(t.chunk_at(64), nullptr);
  EXPECT_EQ(t.chunk_at(3), nullptr);
  EXPECT_EQ(Tree{}.chunk_at(0), nullptr);
}

TEST(ChunkTree, ExistingLeafDoesNotCallTheFactory) {
  Tree t = tree_with({70});
  int calls = 0;
  PresenceBitmap& leaf = t.ensure_leaf(70, [&] {
    ++calls;
    return PresenceBitmap{};
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(presence_contains(leaf, 70));
  t.ensure_leaf(71, [&] {
    ++calls;
    return PresenceBitmap{};
  });
  EXPECT_EQ(calls, 1);
}

TEST(ChunkTree, WriteThroughACopyCopiesOnlyThePath) {
  Tree old_tree = tree_with({0, 1, 64, 4096, 4097});
  Tree copy = old_tree;
  ASSERT_EQ(copy.root.identity(), old_tree.root.identity());

  presence_insert(*copy.chunk_at_mut(4097), 200);

  // Path 4097 = digits (1, 0, 1): root, root[1], root[1][0], leaf.
  EXPECT_NE(copy.root.identity(), old_tree.root.identity());
  EXPECT_NE(child(copy.root, 1).identity(), child(old_tree.root, 1).identity());
  EXPECT_NE(child(child(copy.root, 1), 0).identity(), child(child(old_tree.root, 1), 0).identity());
  EXPECT_NE(copy.chunk_at(4097), old_tree.chunk_at(4097));
  // Off the path: the whole subtree of chunk 0..4095 and the sibling leaf 4096.
  EXPECT_EQ(child(copy.root, 0).identity(), child(old_tree.root, 0).identity());
  EXPECT_EQ(copy.chunk_at(4096), old_tree.chunk_at(4096));
  EXPECT_EQ(copy.chunk_at(64), old_tree.chunk_at(64));

  EXPECT_FALSE(presence_contains(*old_tree.chunk_at(4097), 200));
  EXPECT_TRUE(presence_contains(*copy.chunk_at(4097), 200));
  EXPECT_TRUE(presence_contains(*old_tree.chunk_at(4097), static_cast<Slot>(4097)));

  // A second write through the now-unique path copies nothing more.
  const void* leaf = copy.chunk_at(4097);
  presence_insert(*copy.chunk_at_mut(4097), 201);
  EXPECT_EQ(copy.chunk_at(4097), leaf);
}

TEST(ChunkTree, WriteToAMissingLeafCopiesNothing) {
  Tree old_tree = tree_with({0, 64});
  Tree copy = old_tree;
  // 65 is within the height but missing, and 4096 lies above it. Both have to be turned down
  // before a node is copied, or the failed call would detach the copy from the tree it shares.
  EXPECT_EQ(copy.chunk_at_mut(65), nullptr);
  EXPECT_EQ(copy.chunk_at_mut(4096), nullptr);
  EXPECT_FALSE(copy.prune_empty_path(65));
  EXPECT_EQ(copy.root.identity(), old_tree.root.identity());
  EXPECT_EQ(copy.root.use_count(), 2u);
}

TEST(ChunkTree, EnsureLeafThroughACopyKeepsTheOldTree) {
  Tree old_tree = tree_with({3});
  Tree copy = old_tree;
  // 300000 needs four digits, so the copy grows from height 1 to 4, while leaf 3 stays the very
  // node that the old tree holds.
  copy.ensure_leaf(300000);
  EXPECT_EQ(old_tree.height, 1);
  EXPECT_EQ(old_tree.chunk_at(300000), nullptr);
  EXPECT_EQ(walked(old_tree), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(walked(copy), (std::vector<std::uint32_t>{3, 300000}));
  EXPECT_EQ(copy.chunk_at(3), old_tree.chunk_at(3));
}

TEST(ChunkTree, PruningLowersTheHeight) {
  Tree t = tree_with({0, 64});
  // The leaf still has its mark, yet it goes: prune_empty_path does not check for emptiness, so
  // callers must empty a leaf first. With chunk 0 alone left, both branch levels collapse and its
  // leaf becomes the root.
  EXPECT_TRUE(t.prune_empty_path(64));
  EXPECT_EQ(t.height, 0);
  ASSERT_TRUE(t.root.is_chunk());
  EXPECT_TRUE(presence_contains(t.root.as_chunk(), 0));

  EXPECT_TRUE(t.prune_empty_path(0));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.height, 0);
  EXPECT_FALSE(t.prune_empty_path(0));
}

TEST(ChunkTree, PruningKeepsABranchThatStillHoldsALeaf) {
  Tree t = tree_with({64, 65, 4095});
  // Chunks 64 and 65 share the branch at root slot 1. No other tree holds it, so removing 65 must
  // edit that branch in place and keep its identity.
  const void* branch = child(t.root, 1).identity();
  EXPECT_TRUE(t.prune_empty_path(65));
  EXPECT_EQ(t.height, 2);
  EXPECT_EQ(child(t.root, 1).identity(), branch);
  EXPECT_NE(t.chunk_at(64), nullptr);
  EXPECT_TRUE(t.prune_empty_path(4095));
  EXPECT_EQ(t.height, 2);  // 64 still needs two digits
  EXPECT_FALSE(child(t.root, 63));
}

TEST(ChunkTree, PruningASharedTreeLeavesTheOtherIntact) {
  Tree old_tree = tree_with({5, 16777215});
  Tree copy = old_tree;
  EXPECT_TRUE(copy.prune_empty_path(16777215));
  EXPECT_EQ(copy.height, 1);
  EXPECT_EQ(old_tree.height, 4);
  EXPECT_EQ(walked(old_tree), (std::vector<std::uint32_t>{5, 16777215}));
  EXPECT_EQ(walked(copy), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(copy.chunk_at(5), old_tree.chunk_at(5));
}

// Random growth and pruning against an ordered map: shape invariants hold after every step.
TEST(ChunkTree, AgreesWithAnOrderedMap) {
  std::mt19937 rng(11);
  Tree t;
  std::map<std::uint32_t, Slot> model;
  auto random_chunk = [&] {
    // Each range gets a quarter of the draws. Drawing from the full range alone would give a
    // number below 262144 only once in 64, and lower trees would hardly occur.
    switch (rng() % 4) {
      case 0: return static_cast<std::uint32_t>(rng() % 64);
      case 1: return static_cast<std::uint32_t>(rng() % 4096);
      case 2: return static_cast<std::uint32_t>(rng() % 262144);
      default: return static_cast<std::uint32_t>(rng() % 16777216);
    }
  };
  std::vector<std::pair<Tree, std::map<std::uint32_t, Slot>>> snapshots;
  for (int step = 0; step < 400; ++step) {
    if (step % 500 == 0) snapshots.emplace_back(t, model);
    if (!model.empty() && rng() % 3 == 0) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      PresenceBitmap* leaf = t.chunk_at_mut(it->first);
      ASSERT_NE(leaf, nullptr);
      presence_remove(*leaf, it->second);
      ASSERT_TRUE(presence_is_empty(*leaf));
      ASSERT_TRUE(t.prune_empty_path(it->first));
      model.erase(it);
    } else {
      const std::uint32_t n = random_chunk();
      const Slot s = static_cast<Slot>(rng());
      // A chunk already present is skipped, so each leaf holds exactly one slot; the removal above
      // counts on that to empty the leaf before pruning it.
      if (model.count(n)) continue;
      presence_insert(t.ensure_leaf(n), s);
      model[n] = s;
    }
    const unsigned expected_height = model.empty() ? 0 : chunk_digits(model.rbegin()->first);
    ASSERT_EQ(t.height, expected_height);
    ASSERT_EQ(t.empty(), model.empty());
  }
  std::vector<std::uint32_t> keys;
  for (auto [n, s] : model) {
    keys.push_back(n);
    ASSERT_NE(t.chunk_at(n), nullptr);
    EXPECT_TRUE(presence_contains(*t.chunk_at(n), s));
  }
  EXPECT_EQ(walked(t), keys);
  // Later writes never reach into the nodes that the snapshots still hold.
  for (const auto& [snapshot, then] : snapshots) {
    std::vector<std::uint32_t> then_keys;
    for (auto [n, s] : then) {
      then_keys.push_back(n);
      PresenceBitmap only;
      presence_insert(only, s);
      EXPECT_EQ(*snapshot.chunk_at(n), only);
    }
    EXPECT_EQ(walked(snapshot), then_keys);
  }
}

TEST(ChunkTree, MisshapenTreesStopWithTheirTexts) {
  auto expect_fault = [](auto&& call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), text);
    }
  };
  // A leaf where a branch belongs.
  Tree leaf_too_high;
  leaf_too_high.root = ChunkNode<PresenceBitmap>::chunk(Shared<PresenceBitmap>::make());
  leaf_too_high.height = 1;
  // With height 1 the root should be a branch. Reads, writes to existing leaves and pruning treat
  // the leaf found there as a missing chunk, while ensure_leaf would have to go through it and
  // stops with a fault.
  EXPECT_EQ(leaf_too_high.chunk_at(1), nullptr);
  EXPECT_EQ(leaf_too_high.chunk_at_mut(1), nullptr);
  EXPECT_FALSE(leaf_too_high.prune_empty_path(1));
  expect_fault([&] { leaf_too_high.ensure_leaf(1); }, kDescentReachedChunkEarly);

  // A branch where a leaf belongs.
  Tree branch_too_low;
  branch_too_low.root = ChunkNode<PresenceBitmap>::branch(Shared<Branch<PresenceBitmap>>::make());
  // At height 0 the descent is over at once, so a branch there is a fault for all four calls.
  expect_fault([&] { (void)branch_too_low.chunk_at(0); }, kDescentMustTerminate);
  expect_fault([&] { (void)branch_too_low.chunk_at_mut(0); }, kDescentMustTerminate);
  expect_fault([&] { branch_too_low.prune_empty_path(0); }, kDescentMustTerminate);
  expect_fault([&] { branch_too_low.ensure_leaf(0); }, kDescentMustTerminate);
  EXPECT_STREQ(kDescentMustTerminate,
               "internal error: entered unreachable code: Chunk tree descent must terminate at a chunk.");
}

// Writers on several threads copy one shared tree and write through their copies
// while readers walk it: the shared nodes must never be written in place.
TEST(ChunkTree, ConcurrentCopiesNeverWriteSharedNodes) {
  Tree base;
  // This makes 715 leaves at the multiples of 7 up to 4998, each with slot 1 set.
  for (std::uint32_t n = 0; n < 5000; n += 7) presence_insert(base.ensure_leaf(n), 1);
  const std::vector<std::uint32_t> base_leaves = walked(base);

  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock, and they are read after
  // the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int round = 0; round < 300; ++round) {
        if (t % 2 == 0) {
          Tree mine = base;
          const std::uint32_t n = (rng() % 714) * 7;
          presence_insert(mine.ensure_leaf(n), 2);
          // n is a multiple of 7 and n + 1 is not, so there is no such leaf and pruning must
          // report false.
          if (mine.prune_empty_path(n + 1)) ++failures[t];
          if (!presence_contains(*mine.chunk_at(n), 2)) ++failures[t];
        } else {
          std::size_t leaves = 0;
          for (const auto& entry : chunk_tree_leaves(base)) {
            // Slot 1 is bit 1 of the first word, hence 2. A writer that changed a shared leaf
            // would add slot 2, and the word would read 6.
            if (*entry.leaf != PresenceBitmap{{2, 0, 0, 0}}) ++failures[t];
            ++leaves;
          }
          if (leaves != base_leaves.size()) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(walked(base), base_leaves);
  // With the copies destroyed the count must be back at 1; a lost or doubled release would show
  // here.
  EXPECT_EQ(base.root.use_count(), 1u);
}

// A leaf that counts the live instances, so that leaks and double releases show.
struct CountedLeaf {
  static inline int live = 0;
  int value = 0;
  CountedLeaf() { ++live; }
  // Copying counts as a birth, since a write to a shared leaf duplicates it. Declaring this
  // constructor also suppresses the implicit move, so moved leaves are counted too. live is a
  // plain int, which suits use from one thread.
  CountedLeaf(const CountedLeaf& other) : value(other.value) { ++live; }
  CountedLeaf& operator=(const CountedLeaf&) = default;
  ~CountedLeaf() { --live; }
};

// Snapshots written through copies of copies, kept and dropped in random
// order: wide branches (whose copies borrow their children) and narrow ones,
// every way of writing, each snapshot checked against a map after every step.
TEST(ChunkTree, CopiesOfCopiesKeepEverySnapshotAndFreeEverything) {
  using Counted = ChunkTree<CountedLeaf>;
  struct Snapshot {
    Counted tree;
    std::map<std::uint32_t, int> model;
  };
  auto same = [](const Snapshot& s) {
    std::map<std::uint32_t, int> seen;
    // The walk and the lookups are checked separately: comparing the maps catches missing and
    // surplus leaves, and chunk_at must then find the same values.
    for (const auto& entry : chunk_tree_leaves(s.tree)) seen[entry.chunk_number] = entry.leaf->value;
    if (seen != s.model) return false;
    for (const auto& [chunk, value] : s.model)
      if (s.tree.chunk_at(chunk) == nullptr || s.tree.chunk_at(chunk)->value != value) return false;
    return true;
  };
  for (std::uint32_t spread : {5u, 64u, 1024u}) {
    ASSERT_EQ(CountedLeaf::live, 0);
    std::mt19937 rng(spread);
    {
      // The block around kept destroys the snapshots before live is read below, so a count other
      // than 0 there means a leak or a double release.
      std::vector<Snapshot> kept(1);
      for (std::uint32_t n = 0; n < 3 * spread && n < 5000; n += 1 + rng() % 3) {
        kept[0].tree.ensure_leaf(n).value = int(n);
        kept[0].model[n] = int(n);
      }
      for (int step = 0; step < 400; ++step) {
        Snapshot next = kept[rng() % kept.size()];
        const std::uint32_t chunk = rng() % (3 * spread + 10);
        const int value = step + 1;
        switch (rng() % 4) {
          case 0:
            next.tree.ensure_leaf(chunk).value = value;
            next.model[chunk] = value;
            break;
          case 1:
            if (CountedLeaf* leaf = next.tree.chunk_at_mut(chunk)) {
              leaf->value = value;
              next.model[chunk] = value;
            }
            break;
          case 2: {
            // leaf_slot gives the place for the leaf, present or not, and the whole node is
            // replaced. The old leaf must stay alive for snapshots that still share it.
            ChunkNode<CountedLeaf>& slot = next.tree.leaf_slot(chunk);
            CountedLeaf fresh;
            fresh.value = value;
            slot = ChunkNode<CountedLeaf>::chunk(Shared<CountedLeaf>::make(fresh));
            next.model[chunk] = value;
            break;
          }
          default:
            // Both sides run: the tree and the model each drop the chunk, and they must agree on
            // whether it was there.
            EXPECT_EQ(next.tree.prune_empty_path(chunk), next.model.erase(chunk) == 1);
        }
        if (kept.size() < 6 || rng() % 2 == 0) kept.push_back(std::move(next));
        else kept[rng() % kept.size()] = std::move(next);
        if (kept.size() > 1 && rng() % 3 == 0) kept.erase(kept.begin() + std::ptrdiff_t(rng() % kept.size()));
        // Every kept snapshot is compared after each step, since a bad write through one copy
        // would show up in another.
        for (std::size_t k = 0; k < kept.size(); ++k) ASSERT_TRUE(same(kept[k])) << spread << " " << step << " " << k;
      }
    }
    EXPECT_EQ(CountedLeaf::live, 0) << spread;
  }
}

// A copy of a wide branch written once leaves the source as it was and shares
// every child it did not write, however many generations follow.
TEST(ChunkTree, WideCopiesShareWhatTheyDoNotWrite) {
  Tree base;
  // 1024 leaves at the multiples of 4 fill the root's 64 children with 16 leaves each.
  for (std::uint32_t n = 0; n < 4096; n += 4) presence_insert(base.ensure_leaf(n), 1);
  Tree current = base;
  for (std::uint32_t generation = 0; generation < 40; ++generation) {
    Tree next = current;
    // 97 and 1024 have no common factor, so the 40 generations write 40 different leaves; times 4
    // gives the number of a leaf that exists.
    const std::uint32_t written = (generation * 97 % 1024) * 4;
    presence_insert(*next.chunk_at_mut(written), 2);
    for (std::uint32_t n = 0; n < 4096; n += 4)
      if (n != written) { EXPECT_EQ(next.chunk_at(n), current.chunk_at(n)); }
    EXPECT_NE(next.chunk_at(written), current.chunk_at(written));
    EXPECT_TRUE(presence_contains(*next.chunk_at(written), 2));
    current = std::move(next);
  }
  for (std::uint32_t n = 0; n < 4096; n += 4) EXPECT_FALSE(presence_contains(*base.chunk_at(n), 2)) << n;
}

// The chunk walk and the column scan over member sets.
TEST(ChunkTreeWalk, EmptyAndSingleLeafTrees) {
  Tree empty;
  auto walk = chunk_tree_iter(empty);
  EXPECT_FALSE(chunk_tree_iter_next(walk));
  EXPECT_FALSE(chunk_tree_iter_next(walk));
  EXPECT_TRUE(walked(tree_with({0})) == std::vector<std::uint32_t>{0});
  int items = 0;
  for (auto item : entries_iter(empty)) items += item.address != 0 ? 1 : 1;
  EXPECT_EQ(items, 0);
}

TEST(ChunkTreeWalk, LeavesComeInAscendingChunkNumber) {
  EXPECT_EQ(walked(tree_with({4095, 64, 5})), (std::vector<std::uint32_t>{5, 64, 4095}));
  Tree tall = tree_with({16777215, 262144, 0, 4096, 63, 16777214});
  EXPECT_EQ(walked(tall), (std::vector<std::uint32_t>{0, 63, 4096, 262144, 16777214, 16777215}));

  auto walk = chunk_tree_iter(tall);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(chunk_tree_iter_next(walk));
  EXPECT_FALSE(chunk_tree_iter_next(walk));
  EXPECT_FALSE(chunk_tree_iter_next(walk));
}

TEST(ChunkTreeWalk, MemberAddressesAscendWhateverTheInsertOrder) {
  Tree members;
  // 70000 is slot 112 of chunk 273, and 4294967295 is slot 255 of chunk 16777215, the highest
  // 32-bit address. 255 and 256 are neighbours but lie in different leaves.
  const std::uint32_t inserted[] = {70000, 3, 4294967295u, 256, 257, 255, 1u << 20};
  for (std::uint32_t a : inserted) presence_insert(members.ensure_leaf(chunk_number_of(a)), slot_of(a));
  // An emptied leaf left for its caller to prune is walked but yields no address.
  members.ensure_leaf(5000);
  std::vector<std::uint32_t> got;
  for (auto item : entries_iter(members)) got.push_back(item.address);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{3, 255, 256, 257, 70000, 1u << 20, 4294967295u}));
  // Seven addresses fall into five leaves, as 3 shares one with 255 and 256 with 257; the empty
  // leaf 5000 makes six.
  EXPECT_EQ(walked(members).size(), 6u);
}

}  // namespace
}  // namespace rozodudo
