#pragma once
// Key dictionaries: a persistent hash trie from the 64-bit hash of a key to the
// addresses whose keys have that hash. It stores no keys; a lookup compares the
// key stored at each candidate address. Nodes are shared between states and
// copied on write along one root-to-leaf path.
//
// Layout: a branch is one allocation holding its children inline, one 16-byte
// slot per set bit of its bitmap. A leaf with a single address (nearly every
// leaf) lives in its parent's slot as (hash, address); only a leaf of several
// addresses, or a leaf at the root, is a node of its own. So a lookup touches
// one cache line per level and an insert allocates nothing but the path it copies.
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "core/hash/siphash.hpp"
#include "core/quorvel/datatypes/identity.hpp"

namespace rozodudo {

enum class TrieKind : std::uint8_t { Branch, Leaf };

// The shared header of both node kinds; the count lives beside the bits it guards.
struct TrieNode {
  std::atomic<std::uint32_t> count{1};
  TrieKind kind;

  explicit TrieNode(TrieKind k) : kind(k) {}
};

// A leaf as a node: one full hash, its addresses in insertion order, no repeats.
struct TrieLeaf : TrieNode {
  TrieLeaf() : TrieNode(TrieKind::Leaf) {}
  std::uint64_t hash = 0;
  absl::InlinedVector<std::uint32_t, 2> addresses;
};

// A child of a branch: an inline leaf (hash, address) or a shared node.
struct TrieSlot {
  std::uint64_t hash;
  union {
    TrieNode* node;
    std::uint32_t address;
  };
};

// One child per set bit of `bitmap`, ordered by digit, in the slots that follow
// the header; `inline_bitmap` marks the digits whose child is an inline leaf.
// A copy of a wide branch does not count its node children one by one: it
// holds the branch it was copied from (`base`, which counts them) and marks
// those children `borrowed` until it replaces them.
struct TrieBranch : TrieNode {
  explicit TrieBranch(std::uint8_t slot_capacity) : TrieNode(TrieKind::Branch), capacity(slot_capacity) {}
  std::uint8_t capacity;
  std::uint64_t bitmap = 0;
  std::uint64_t inline_bitmap = 0;
  std::uint64_t borrowed = 0;
  TrieBranch* base = nullptr;

  std::size_t size() const { return static_cast<std::size_t>(std::popcount(bitmap)); }
  TrieSlot* slots() { return reinterpret_cast<TrieSlot*>(this + 1); }
  const TrieSlot* slots() const { return reinterpret_cast<const TrieSlot*>(this + 1); }
  bool holds_inline(unsigned digit) const { return (inline_bitmap >> digit) & 1; }
};

// An owning handle to the root node; copying shares it.
class TrieRoot {
 public:
  TrieRoot() = default;
  TrieRoot(const TrieRoot& other) noexcept;
  TrieRoot(TrieRoot&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  TrieRoot& operator=(const TrieRoot& other) noexcept;
  TrieRoot& operator=(TrieRoot&& other) noexcept;
  ~TrieRoot();

  explicit operator bool() const { return node_ != nullptr; }
  const TrieNode* get() const { return node_; }
  void reset() noexcept;

  // For the trie's own operations: the slot that holds the root node.
  TrieNode*& slot() { return node_; }

 private:
  TrieNode* node_ = nullptr;
};

// Branches exist at depths 0..10; depth d dispatches on hash bits 6d..6d+5.
inline constexpr unsigned kTrieMaxDepth = 10;

struct Dictionary {
  SipKeys keys;
  TrieRoot root;
};

inline std::uint64_t dictionary_hash(const Dictionary& dictionary, const IdentifierRef& key) {
  return identifier_hash(dictionary.keys, key);
}
inline std::uint64_t dictionary_hash(const Dictionary& dictionary, const Identifier& key) {
  return identifier_hash(dictionary.keys, key);
}

// The addresses listed under the hash, in insertion order; empty when none.
std::span<const std::uint32_t> dictionary_bucket(const Dictionary& dictionary, std::uint64_t hash);
// The buckets of many hashes at once, walked level by level so that their
// cache misses overlap; out[i] is the bucket of hashes[i].
void dictionary_buckets(const Dictionary& dictionary, std::span<const std::uint64_t> hashes,
                        std::span<std::span<const std::uint32_t>> out);
// False when the address is already listed under the hash.
bool dictionary_insert(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address);
// The same for an address the caller knows is listed nowhere (a fresh one):
// no probe ahead of the write.
void dictionary_insert_fresh(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address);
// False when the address is not listed under the hash. Emptied leaves and
// branches go; a branch left with one child stays.
bool dictionary_remove(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address);

// One child of a branch as layout checks see it: a branch, or a leaf's hash and
// addresses; `node` is null for an inline leaf, which has no identity of its own.
struct TrieChildView {
  const TrieBranch* branch = nullptr;
  std::uint64_t hash = 0;
  std::span<const std::uint32_t> addresses;
  const TrieNode* node = nullptr;
};
// The child at `position` (0 .. size() - 1) of a branch.
TrieChildView trie_child(const TrieBranch& branch, std::size_t position);
// The root as a branch; null when the root is absent or a leaf.
inline const TrieBranch* trie_root_branch(const Dictionary& dictionary) {
  const TrieNode* root = dictionary.root.get();
  return root != nullptr && root->kind == TrieKind::Branch ? static_cast<const TrieBranch*>(root) : nullptr;
}

}  // namespace rozodudo
