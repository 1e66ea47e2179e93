#include "core/quorvel/state/dictionary.hpp"
#include "core/quorvel/state/dictionary_fill.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/quorvel/state/presence.hpp"
#include "core/thread_record.hpp"

namespace rozodudo {
namespace {

constexpr const char* kDistinctHashesSplit = "Distinct hashes must part within 64 bits.";

static_assert(sizeof(TrieSlot) == 16);
static_assert(sizeof(TrieBranch) % alignof(TrieSlot) == 0);

unsigned digit_at(std::uint64_t hash, unsigned depth) { return (hash >> (6 * depth)) & 63; }
std::uint64_t bit_of(unsigned digit) { return std::uint64_t{1} << digit; }
std::size_t position_of(std::uint64_t bitmap, unsigned digit) {
  return popcount64(bitmap & (bit_of(digit) - 1));
}

void prefetch(const void* p) { __builtin_prefetch(p, 1, 3); }

void retain(TrieNode* node) { node->count.fetch_add(1, std::memory_order_relaxed); }
void release(TrieNode* node) noexcept;

// The digits whose child is a node, and those of them the branch counts itself.
std::uint64_t node_digits(const TrieBranch& branch) { return branch.bitmap & ~branch.inline_bitmap; }
std::uint64_t owned_digits(const TrieBranch& branch) { return node_digits(branch) & ~branch.borrowed; }

// Runs `op` on the node child of every digit in `digits`. Their counts sit in
// as many cache lines, and each atomic waits for its line: fetching a window
// of lines ahead keeps several misses in flight while the atomics go one by one.
template <class Op>
void for_each_node_child(const TrieBranch& branch, std::uint64_t digits, Op&& op) {
  constexpr std::size_t kAhead = 12;
  TrieNode* nodes[64];
  std::size_t count = 0;
  std::size_t position = 0;
  for (std::uint64_t bits = branch.bitmap; bits != 0; bits &= bits - 1, ++position)
    if ((digits >> std::countr_zero(bits)) & 1) nodes[count++] = branch.slots()[position].node;
  for (std::size_t i = 0; i < std::min(count, kAhead); ++i) prefetch(nodes[i]);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) prefetch(nodes[i + kAhead]);
    op(nodes[i]);
  }
}

// Branch capacities come in a few classes, so that freed branches fit later ones.
constexpr std::array<std::uint8_t, 11> kCapacities = {1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64};

std::size_t capacity_for(std::size_t needed) {
  for (std::uint8_t c : kCapacities)
    if (c >= needed) return c;
  return 64;
}

// Branch memory by capacity, kept in the thread's record: a batch frees about
// as many branches (the older state's copies) as the next batch makes, and the
// general allocator would sort through its bins for each of them. Freeing
// allocates nothing it cannot do without: a branch whose list cannot grow is
// freed at once, and a thread that has no pool (none made yet, or its record
// gone at its end) frees without making one.
class BranchPool : public ThreadPart {
 public:
  ~BranchPool() override {
    for (auto& list : free_)
      for (void* block : list) ::operator delete(block);
  }
  void* take(std::size_t capacity) {
    auto& list = free_[capacity];
    if (list.empty()) return ::operator new(bytes(capacity));
    void* block = list.back();
    list.pop_back();
    return block;
  }
  void give(void* block, std::size_t capacity) noexcept {
    auto& list = free_[capacity];
    if (list.size() * bytes(capacity) < kKeptBytes) {
      try {
        list.push_back(block);
        return;
      } catch (const std::bad_alloc&) {
        // no room to list it: freed below
      }
    }
    ::operator delete(block);
  }

 private:
  // Per capacity; what a batch of thousands of inserts frees, not much more.
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  static std::size_t bytes(std::size_t capacity) { return sizeof(TrieBranch) + capacity * sizeof(TrieSlot); }
  std::array<std::vector<void*>, 65> free_;
};

TrieBranch* new_branch(std::size_t capacity) {
  void* memory = thread_part<BranchPool>(thread_record().branch_pool).take(capacity);
  return new (memory) TrieBranch(static_cast<std::uint8_t>(capacity));
}

// A thread that has made no branch has nothing to keep them for.
void free_branch(TrieBranch* branch) noexcept {
  const std::size_t capacity = branch->capacity;
  branch->~TrieBranch();
  ThreadRecord* record = find_thread_record();
  if (record == nullptr || record->branch_pool == nullptr) {
    ::operator delete(branch);
    return;
  }
  static_cast<BranchPool&>(*record->branch_pool).give(branch, capacity);
}

void destroy(TrieNode* node) noexcept {
  if (node->kind == TrieKind::Leaf) {
    delete static_cast<TrieLeaf*>(node);
    return;
  }
  auto* branch = static_cast<TrieBranch*>(node);
  for_each_node_child(*branch, owned_digits(*branch), [](TrieNode* child) { release(child); });
  if (branch->base != nullptr) release(branch->base);
  free_branch(branch);
}

void release(TrieNode* node) noexcept {
  if (node != nullptr && node->count.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    destroy(node);
  }
}

bool unique(const TrieNode* node) { return node->count.load(std::memory_order_acquire) == 1; }

// Copies of branches with at least this many node children borrow them.
constexpr int kBorrowFrom = 8;
// A copy whose source counts more of its children itself counts all of them,
// so that a base does not keep many replaced children alive.
constexpr int kOwnedAtMost = 16;

// A branch with the same children and room for `extra` more. When `share`, the
// copy holds the children too: through `from` (or `from`'s base) as borrowed,
// counting only what that base does not; else they move over from `from`.
TrieBranch* moved_branch(const TrieBranch& from, std::size_t extra, bool share) {
  const std::size_t size = from.size();
  TrieBranch* to = new_branch(capacity_for(size + extra));
  to->bitmap = from.bitmap;
  to->inline_bitmap = from.inline_bitmap;
  std::memcpy(static_cast<void*>(to->slots()), from.slots(), size * sizeof(TrieSlot));
  const auto count_all = [&] { for_each_node_child(*to, node_digits(*to), [](TrieNode* c) { retain(c); }); };
  if (!share) {
    to->borrowed = from.borrowed;
    to->base = from.base;
  } else if (from.base == nullptr) {
    if (std::popcount(node_digits(from)) < kBorrowFrom) {
      count_all();
    } else {
      to->base = const_cast<TrieBranch*>(&from);
      retain(to->base);
      to->borrowed = node_digits(from);
    }
  } else if (std::popcount(owned_digits(from)) <= kOwnedAtMost) {
    // Bases have no base of their own: the copy borrows from the same one.
    to->base = from.base;
    retain(to->base);
    to->borrowed = from.borrowed;
    for_each_node_child(*to, owned_digits(from), [](TrieNode* c) { retain(c); });
  } else {
    count_all();
  }
  return to;
}

// The place of a node in the trie: the root, or the slot of `digit` in `parent`.
struct Link {
  TrieNode** node;
  TrieBranch* parent;
  unsigned digit;

  // The parent holds the node through its base, without a count of its own.
  bool borrowed() const { return parent != nullptr && ((parent->borrowed >> digit) & 1); }
  void own() const {
    if (parent != nullptr) parent->borrowed &= ~bit_of(digit);
  }
  // The node in the slot gives way to `replacement`, which the parent counts.
  void replace(TrieNode* replacement) const {
    if (borrowed()) {
      own();
    } else {
      release(*node);
    }
    *node = replacement;
  }
};

// Write access to the branch at `link`, with room for `extra` more children:
// copied when another holder shares it (a borrowed one always is), moved when full.
TrieBranch* writable_branch(const Link& link, std::size_t extra) {
  auto* branch = static_cast<TrieBranch*>(*link.node);
  if (!link.borrowed() && unique(branch)) {
    if (branch->size() + extra <= branch->capacity) return branch;
    TrieBranch* grown = moved_branch(*branch, extra, false);
    free_branch(branch);
    *link.node = grown;
    return grown;
  }
  TrieBranch* copy = moved_branch(*branch, extra, true);
  link.replace(copy);
  return copy;
}

TrieLeaf* writable_leaf(const Link& link) {
  auto* leaf = static_cast<TrieLeaf*>(*link.node);
  if (!link.borrowed() && unique(leaf)) return leaf;
  auto* copy = new TrieLeaf;
  copy->hash = leaf->hash;
  copy->addresses = leaf->addresses;
  link.replace(copy);
  return copy;
}

TrieLeaf* new_leaf(std::uint64_t hash, std::uint32_t address) {
  auto* leaf = new TrieLeaf;
  leaf->hash = hash;
  leaf->addresses.push_back(address);
  return leaf;
}

TrieSlot inline_slot(std::uint64_t hash, std::uint32_t address) {
  TrieSlot slot;
  slot.hash = hash;
  slot.address = address;
  return slot;
}

TrieSlot node_slot(TrieNode* node) {
  TrieSlot slot;
  slot.hash = 0;
  slot.node = node;
  return slot;
}

// The branch has room for one more child.
void put_slot(TrieBranch& branch, unsigned digit, const TrieSlot& slot, bool is_inline) {
  const std::size_t at = position_of(branch.bitmap, digit);
  TrieSlot* slots = branch.slots();
  std::memmove(static_cast<void*>(slots + at + 1), slots + at, (branch.size() - at) * sizeof(TrieSlot));
  slots[at] = slot;
  branch.bitmap |= bit_of(digit);
  if (is_inline) branch.inline_bitmap |= bit_of(digit);
}

void take_slot(TrieBranch& branch, unsigned digit) {
  const std::size_t at = position_of(branch.bitmap, digit);
  TrieSlot* slots = branch.slots();
  std::memmove(static_cast<void*>(slots + at), slots + at + 1, (branch.size() - at - 1) * sizeof(TrieSlot));
  branch.bitmap &= ~bit_of(digit);
  branch.inline_bitmap &= ~bit_of(digit);
  branch.borrowed &= ~bit_of(digit);
}

// Branches from depth `depth` down to the first digit where the old leaf's hash
// and the new hash part, then both leaves. The old leaf moves down unchanged
// (a node stays shared with older states).
TrieNode* split_leaf(const TrieSlot& old, bool old_inline, std::uint64_t old_hash, std::uint64_t hash,
                     std::uint32_t address, unsigned depth) {
  ensure(depth <= kTrieMaxDepth, kDistinctHashesSplit);
  const unsigned old_digit = digit_at(old_hash, depth);
  const unsigned digit = digit_at(hash, depth);
  if (old_digit == digit) {
    TrieBranch* branch = new_branch(1);
    put_slot(*branch, digit, node_slot(split_leaf(old, old_inline, old_hash, hash, address, depth + 1)), false);
    return branch;
  }
  TrieBranch* branch = new_branch(2);
  put_slot(*branch, old_digit, old, old_inline);
  put_slot(*branch, digit, inline_slot(hash, address), true);
  return branch;
}

// Replaces the leaf node at `link` (whose hash differs) by the split subtree.
// Below a branch a single address goes inline, so the node is let go then;
// otherwise it moves down, counted by its new parent.
void split_leaf_node(const Link& link, std::uint64_t hash, std::uint32_t address, unsigned depth) {
  auto* leaf = static_cast<TrieLeaf*>(*link.node);
  const std::uint64_t old_hash = leaf->hash;
  if (leaf->addresses.size() == 1) {
    const TrieSlot old = inline_slot(old_hash, leaf->addresses.front());
    link.replace(split_leaf(old, true, old_hash, hash, address, depth));
    return;
  }
  if (link.borrowed()) {
    retain(leaf);
    link.own();
  }
  *link.node = split_leaf(node_slot(leaf), false, old_hash, hash, address, depth);
}

void insert_unlisted(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address) {
  Link link{&dictionary.root.slot(), nullptr, 0};
  if (*link.node == nullptr) {
    *link.node = new_leaf(hash, address);
    return;
  }
  for (unsigned depth = 0;; ++depth) {
    if ((*link.node)->kind == TrieKind::Leaf) {
      if (static_cast<TrieLeaf*>(*link.node)->hash == hash) {
        writable_leaf(link)->addresses.push_back(address);
      } else {
        split_leaf_node(link, hash, address, depth);
      }
      return;
    }
    const unsigned digit = digit_at(hash, depth);
    const bool present = (static_cast<TrieBranch*>(*link.node)->bitmap >> digit) & 1;
    TrieBranch* branch = writable_branch(link, present ? 0 : 1);
    if (!present) {
      put_slot(*branch, digit, inline_slot(hash, address), true);
      return;
    }
    TrieSlot& slot = branch->slots()[position_of(branch->bitmap, digit)];
    if (!branch->holds_inline(digit)) {
      link = Link{&slot.node, branch, digit};
      continue;
    }
    const TrieSlot old = slot;
    // A second address under one hash makes the leaf a node of its own.
    slot = node_slot(old.hash == hash ? new_leaf(hash, old.address)
                                      : split_leaf(old, true, old.hash, hash, address, depth + 1));
    if (old.hash == hash) static_cast<TrieLeaf*>(slot.node)->addresses.push_back(address);
    branch->inline_bitmap &= ~bit_of(digit);
    return;
  }
}

// Gives whether the node at `link` is left empty; the address is known to be listed.
bool remove_below(const Link& link, std::uint64_t hash, std::uint32_t address, unsigned depth) {
  if ((*link.node)->kind == TrieKind::Leaf) {
    auto& addresses = writable_leaf(link)->addresses;
    addresses.erase(std::find(addresses.begin(), addresses.end(), address));
    return addresses.empty();
  }
  TrieBranch* branch = writable_branch(link, 0);
  const unsigned digit = digit_at(hash, depth);
  if (branch->holds_inline(digit)) {
    take_slot(*branch, digit);
    return branch->bitmap == 0;
  }
  TrieSlot& slot = branch->slots()[position_of(branch->bitmap, digit)];
  const Link child{&slot.node, branch, digit};
  if (slot.node->kind == TrieKind::Leaf) {
    // Leaf nodes below a branch hold two addresses or more; one left goes inline.
    auto& addresses = writable_leaf(child)->addresses;
    addresses.erase(std::find(addresses.begin(), addresses.end(), address));
    if (addresses.size() == 1) {
      const TrieSlot rest = inline_slot(hash, addresses.front());
      release(slot.node);
      slot = rest;
      branch->inline_bitmap |= bit_of(digit);
    }
    return false;
  }
  // Written below, the child is the branch's own now.
  if (!remove_below(child, hash, address, depth + 1)) return false;
  release(slot.node);
  take_slot(*branch, digit);
  return branch->bitmap == 0;
}

bool listed(std::span<const std::uint32_t> bucket, std::uint32_t address) {
  return std::find(bucket.begin(), bucket.end(), address) != bucket.end();
}

std::span<const std::uint32_t> leaf_bucket(const TrieNode* node, std::uint64_t hash) {
  const auto* leaf = static_cast<const TrieLeaf*>(node);
  if (leaf->hash != hash) return {};
  return {leaf->addresses.data(), leaf->addresses.size()};
}

std::span<const std::uint32_t> slot_bucket(const TrieSlot& slot, std::uint64_t hash) {
  return slot.hash == hash ? std::span<const std::uint32_t>(&slot.address, 1) : std::span<const std::uint32_t>();
}

}  // namespace

TrieRoot::TrieRoot(const TrieRoot& other) noexcept : node_(other.node_) {
  if (node_ != nullptr) retain(node_);
}

TrieRoot& TrieRoot::operator=(const TrieRoot& other) noexcept {
  if (other.node_ != nullptr) retain(other.node_);
  release(std::exchange(node_, other.node_));
  return *this;
}

TrieRoot& TrieRoot::operator=(TrieRoot&& other) noexcept {
  if (this != &other) release(std::exchange(node_, std::exchange(other.node_, nullptr)));
  return *this;
}

TrieRoot::~TrieRoot() { release(node_); }

void TrieRoot::reset() noexcept { release(std::exchange(node_, nullptr)); }

std::span<const std::uint32_t> dictionary_bucket(const Dictionary& dictionary, std::uint64_t hash) {
  const TrieNode* node = dictionary.root.get();
  for (unsigned depth = 0; node != nullptr; ++depth) {
    if (node->kind == TrieKind::Leaf) return leaf_bucket(node, hash);
    const auto* branch = static_cast<const TrieBranch*>(node);
    const unsigned digit = digit_at(hash, depth);
    if (!((branch->bitmap >> digit) & 1)) return {};
    const TrieSlot& slot = branch->slots()[position_of(branch->bitmap, digit)];
    if (branch->holds_inline(digit)) return slot_bucket(slot, hash);
    node = slot.node;
  }
  return {};
}

void dictionary_buckets(const Dictionary& dictionary, std::span<const std::uint64_t> hashes,
                        std::span<std::span<const std::uint32_t>> out) {
  constexpr std::size_t kGroup = 16;
  // Each walk alternates between reading a node's header (to find its slot) and
  // reading the slot (to find the child); every step prefetches the next read.
  struct Walk {
    const TrieNode* node;
    const TrieSlot* slot;
    bool slot_inline;
    unsigned depth;
  };
  for (std::size_t base = 0; base < hashes.size(); base += kGroup) {
    const std::size_t count = std::min(kGroup, hashes.size() - base);
    Walk walks[kGroup];
    for (std::size_t i = 0; i < count; ++i) {
      walks[i] = Walk{dictionary.root.get(), nullptr, false, 0};
      out[base + i] = {};
    }
    for (bool active = true; active;) {
      active = false;
      for (std::size_t i = 0; i < count; ++i) {
        Walk& w = walks[i];
        const std::uint64_t hash = hashes[base + i];
        if (w.slot != nullptr) {
          if (w.slot_inline) {
            out[base + i] = slot_bucket(*w.slot, hash);
            w.node = nullptr;
          } else {
            w.node = w.slot->node;
            prefetch(w.node);
            active = true;
          }
          w.slot = nullptr;
          continue;
        }
        if (w.node == nullptr) continue;
        if (w.node->kind == TrieKind::Leaf) {
          out[base + i] = leaf_bucket(w.node, hash);
          w.node = nullptr;
          continue;
        }
        const auto* branch = static_cast<const TrieBranch*>(w.node);
        const unsigned digit = digit_at(hash, w.depth++);
        if (!((branch->bitmap >> digit) & 1)) {
          w.node = nullptr;
          continue;
        }
        w.slot = &branch->slots()[position_of(branch->bitmap, digit)];
        w.slot_inline = branch->holds_inline(digit);
        prefetch(w.slot);
        active = true;
      }
    }
  }
}

namespace {

bool one_hash(std::span<const HashedAddress> items) {
  for (const HashedAddress& item : items)
    if (item.hash != items.front().hash) return false;
  return true;
}

TrieLeaf* leaf_of(std::span<const HashedAddress> items) {
  TrieLeaf* leaf = new_leaf(items.front().hash, items.front().address);
  for (const HashedAddress& item : items.subspan(1)) leaf->addresses.push_back(item.address);
  return leaf;
}

// Dictionaries of this many entries are filled on worker threads.
constexpr std::size_t kFilledInParallelFrom = std::size_t{1} << 15;

// The branch over `items` (of two hashes at least, equal in the digits above
// `depth`): the items placed by their digit (stably, through `scratch`), a
// single one inline, one hash as a leaf node, more as a branch below: the
// shape inserting them one by one gives.
TrieBranch* build_branch(std::span<HashedAddress> items, std::span<HashedAddress> scratch, unsigned depth) {
  ensure(depth <= kTrieMaxDepth, kDistinctHashesSplit);
  std::array<std::uint32_t, 65> starts{};
  for (const HashedAddress& item : items) ++starts[digit_at(item.hash, depth) + 1];
  std::size_t children = 0;
  for (unsigned d = 0; d < 64; ++d) children += starts[d + 1] != 0;
  for (unsigned d = 1; d <= 64; ++d) starts[d] += starts[d - 1];
  std::array<std::uint32_t, 64> next;
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (const HashedAddress& item : items) scratch[next[digit_at(item.hash, depth)]++] = item;
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(items.size()), items.begin());
  // Below the root of a large dictionary the children are built on worker
  // threads (each over its own stretch of the items), then placed in order.
  std::array<TrieBranch*, 64> below{};
  if (depth == 0 && items.size() >= kFilledInParallelFrom) {
    loops::parallel_for(0u, 64u, [&](unsigned d) {
      const std::size_t count = starts[d + 1] - starts[d];
      const auto group = items.subspan(starts[d], count);
      if (count > 1 && !one_hash(group)) below[d] = build_branch(group, scratch.subspan(starts[d], count), depth + 1);
    });
  }
  TrieBranch* branch = new_branch(capacity_for(children));
  for (unsigned d = 0; d < 64; ++d) {
    const std::size_t count = starts[d + 1] - starts[d];
    if (count == 0) continue;
    const auto group = items.subspan(starts[d], count);
    if (count == 1) put_slot(*branch, d, inline_slot(group.front().hash, group.front().address), true);
    else if (below[d] != nullptr) put_slot(*branch, d, node_slot(below[d]), false);
    else if (one_hash(group)) put_slot(*branch, d, node_slot(leaf_of(group)), false);
    else put_slot(*branch, d, node_slot(build_branch(group, scratch.subspan(starts[d], count), depth + 1)), false);
  }
  return branch;
}

}  // namespace

void dictionary_fill(Dictionary& dictionary, std::vector<HashedAddress> items) {
  ensure(!dictionary.root, "Only an empty dictionary is filled whole.");
  if (items.empty()) return;
  if (one_hash(items)) {
    dictionary.root.slot() = leaf_of(items);
    return;
  }
  std::vector<HashedAddress> scratch(items.size());
  dictionary.root.slot() = build_branch(items, scratch, 0);
}

bool dictionary_insert(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address) {
  // A repeat changes nothing, so it copies nothing either.
  if (listed(dictionary_bucket(dictionary, hash), address)) return false;
  insert_unlisted(dictionary, hash, address);
  return true;
}

void dictionary_insert_fresh(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address) {
  insert_unlisted(dictionary, hash, address);
}

bool dictionary_remove(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address) {
  // Probing first keeps a miss from copying the path.
  if (!listed(dictionary_bucket(dictionary, hash), address)) return false;
  if (remove_below(Link{&dictionary.root.slot(), nullptr, 0}, hash, address, 0)) dictionary.root.reset();
  return true;
}

TrieChildView trie_child(const TrieBranch& branch, std::size_t position) {
  std::uint64_t bits = branch.bitmap;
  for (std::size_t i = 0; i < position; ++i) bits &= bits - 1;
  const auto digit = static_cast<unsigned>(std::countr_zero(bits));
  const TrieSlot& slot = branch.slots()[position];
  if (branch.holds_inline(digit)) return TrieChildView{nullptr, slot.hash, {&slot.address, 1}, nullptr};
  if (slot.node->kind == TrieKind::Branch)
    return TrieChildView{static_cast<const TrieBranch*>(slot.node), 0, {}, slot.node};
  const auto* leaf = static_cast<const TrieLeaf*>(slot.node);
  return TrieChildView{nullptr, leaf->hash, {leaf->addresses.data(), leaf->addresses.size()}, slot.node};
}

}  // namespace rozodudo
