#pragma once
// The column storage of a graph state: a radix tree over 24-bit chunk numbers
// (address >> 8) with 64-way branches and leaves of 256 slots. Nodes are shared
// between snapshots and copied on write, only along the path that changes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/fault.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

inline constexpr const char* kDescentMustTerminate =
    "internal error: entered unreachable code: Chunk tree descent must terminate at a chunk.";
inline constexpr const char* kDescentReachedChunkEarly =
    "internal error: entered unreachable code: Chunk tree descent must not reach a chunk early.";
inline constexpr const char* kLeafCreatedOnce = "The leaf must be created exactly once.";
inline constexpr const char* kBranchesAboveLeaves =
    "internal error: entered unreachable code: Nodes above the leaf level must be branches.";

// Base-64 digits of a chunk number: the tree height needed to hold it.
constexpr unsigned chunk_digits(std::uint32_t chunk_number) {
  return (static_cast<unsigned>(std::bit_width(chunk_number)) + 5) / 6;
}

// The child a branch at `level` (1 = just above the leaves) takes for a chunk
// number. Stored trees may be taller than 4; their upper digits are zero.
constexpr unsigned chunk_digit(std::uint32_t chunk_number, unsigned level) {
  const unsigned shift = 6 * (level - 1);
  return shift < 32 ? (chunk_number >> shift) & 63 : 0;
}

template <class T>
struct Branch;

// One slot of the tree: absent, a shared branch or a shared leaf. The kind is
// the low bit of the pointer, so the 64 slots of a branch take 512 bytes.
template <class T>
class ChunkNode {
  using BranchBox = typename Shared<Branch<T>>::Box;
  using LeafBox = typename Shared<T>::Box;
  static constexpr std::uintptr_t kLeafTag = 1;

 public:
  ChunkNode() = default;
  static ChunkNode branch(Shared<Branch<T>> node) {
    return ChunkNode(reinterpret_cast<std::uintptr_t>(std::move(node).leak()));
  }
  static ChunkNode chunk(Shared<T> leaf) {
    return ChunkNode(reinterpret_cast<std::uintptr_t>(std::move(leaf).leak()) | kLeafTag);
  }

  ChunkNode(const ChunkNode& other) noexcept : bits_(other.bits_) { other.retain(); }
  ChunkNode(ChunkNode&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  ChunkNode& operator=(const ChunkNode& other) noexcept {
    other.retain();
    release();
    bits_ = other.bits_;
    return *this;
  }
  ChunkNode& operator=(ChunkNode&& other) noexcept {
    if (this != &other) {
      release();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~ChunkNode() {
    if (bits_ != 0) release();
  }

  explicit operator bool() const { return bits_ != 0; }
  bool is_branch() const { return bits_ != 0 && !(bits_ & kLeafTag); }
  bool is_chunk() const { return (bits_ & kLeafTag) != 0; }

  const Branch<T>& as_branch() const { return branch_box()->value; }
  const T& as_chunk() const { return leaf_box()->value; }
  // Write access; only after make_unique.
  Branch<T>& branch_mut() { return branch_box()->value; }
  T& chunk_mut() { return leaf_box()->value; }

  // Points the slot at a copy of its node unless this slot holds the only reference.
  void make_unique() {
    if (is_chunk()) {
      LeafBox* box = leaf_box();
      if (box->count.load(std::memory_order_acquire) == 1) return;
      bits_ = reinterpret_cast<std::uintptr_t>(new LeafBox(box->value)) | kLeafTag;
      Shared<T>::release(box);
    } else if (bits_ != 0) {
      BranchBox* box = branch_box();
      if (box->count.load(std::memory_order_acquire) == 1) return;
      bits_ = reinterpret_cast<std::uintptr_t>(Branch<T>::copy_of(box));
      Shared<Branch<T>>::release(box);
    }
  }

  void reset() noexcept {
    release();
    bits_ = 0;
  }

  // Node identity, for telling shared nodes from copies.
  const void* identity() const { return reinterpret_cast<const void*>(bits_ & ~kLeafTag); }
  std::uint64_t use_count() const {
    if (is_chunk()) return leaf_box()->count.load(std::memory_order_acquire);
    return bits_ ? branch_box()->count.load(std::memory_order_acquire) : 0;
  }

 private:
  friend struct Branch<T>;
  explicit ChunkNode(std::uintptr_t bits) : bits_(bits) {}
  BranchBox* branch_box() const { return reinterpret_cast<BranchBox*>(bits_); }
  LeafBox* leaf_box() const { return reinterpret_cast<LeafBox*>(bits_ & ~kLeafTag); }
  void retain() const noexcept {
    if (is_chunk()) Shared<T>::retain(leaf_box());
    else if (bits_ != 0) Shared<Branch<T>>::retain(branch_box());
  }
  void release() noexcept {
    if (is_chunk()) Shared<T>::release(leaf_box());
    else if (bits_ != 0) Shared<Branch<T>>::release(branch_box());
  }

  std::uintptr_t bits_ = 0;
};

// Copying a branch shares every child. A writer's copy (copy_of) does not
// count its children one by one: it holds the branch it was copied from
// (`base`, which counts them) and marks those slots `borrowed` until it
// replaces them, so a single write costs a count or two per level instead of
// one per child. Bases never have a base of their own.
template <class T>
struct Branch {
  using Box = typename Shared<Branch>::Box;

  // In a union so that no slot destructor runs: ~Branch releases the children
  // it counts and passes over the rest without touching them.
  union {
    std::array<ChunkNode<T>, 64> children;
  };
  std::uint64_t borrowed = 0;
  // The slots whose children this branch counts itself (a set bit on an empty
  // slot is harmless). Every slot for a branch built in place; a writer's copy
  // marks the slots it counts or has taken with own(). Never overlaps `borrowed`.
  std::uint64_t counted = ~std::uint64_t{0};
  Box* base = nullptr;

  Branch() : children{} {}
  // A copy holding every child of `from` without a count, each slot written
  // once, not zeroed first; copy_of says which of them it counts.
  template <std::size_t... I>
  Branch(const Branch& from, std::index_sequence<I...>)
      : children{ChunkNode<T>(from.children[I].bits_)...}, counted(0) {}
  // A plain copy counts every child itself.
  Branch(const Branch& other) : children(other.children) {}
  Branch(Branch&& other) noexcept
      : children(std::move(other.children)),
        borrowed(std::exchange(other.borrowed, 0)),
        counted(other.counted),
        base(std::exchange(other.base, nullptr)) {}
  Branch& operator=(const Branch&) = delete;
  Branch& operator=(Branch&&) = delete;
  // A writer's copy borrows nearly all its children, so it visits one or two
  // slots here, not 64.
  ~Branch() {
    for (std::uint64_t own = counted; own != 0; own &= own - 1) {
      ChunkNode<T>& child = children[std::countr_zero(own)];
      if (child) child.release();
    }
    Shared<Branch>::release(base);
  }

  // The slot of `digit` holding a count of its own, so that it can be copied
  // on write, reset or replaced like any other.
  ChunkNode<T>& own(unsigned digit) {
    const std::uint64_t bit = std::uint64_t{1} << digit;
    counted |= bit;
    if (borrowed & bit) {
      borrowed &= ~bit;
      children[digit].retain();
      // A branch that counts every child itself needs its base no more.
      if (borrowed == 0) Shared<Branch>::release(std::exchange(base, nullptr));
    }
    return children[digit];
  }

  // A copy whose source counts more of its children itself counts all of
  // them, so that a base keeps few replaced children alive.
  static constexpr int kOwnedAtMost = 16;

  // A writer's copy of the branch in `box`, which stays alive while the copy
  // does. Borrowed bits may stand on empty slots: retaining or releasing an
  // empty slot does nothing.
  static Box* copy_of(Box* box) {
    const Branch& from = box->value;
    Box* to = new Box(from, std::make_index_sequence<64>{});
    Branch& copy = to->value;
    const auto count = [&copy](std::uint64_t bits) {
      for (; bits != 0; bits &= bits - 1) copy.children[std::countr_zero(bits)].retain();
    };
    if (from.base == nullptr && from.borrowed == 0) {
      copy.base = box;
      copy.borrowed = ~std::uint64_t{0};
    } else if (from.base != nullptr && std::popcount(from.counted) <= kOwnedAtMost) {
      copy.base = from.base;
      copy.borrowed = from.borrowed;
      copy.counted = from.counted;
      count(from.counted);
    } else {
      copy.counted = ~std::uint64_t{0};
      count(copy.counted);
    }
    Shared<Branch>::retain(copy.base);
    return to;
  }
};

template <class T>
struct ChunkTree {
  ChunkNode<T> root;
  std::uint8_t height = 0;

  bool empty() const { return !root; }

  const T* chunk_at(std::uint32_t chunk_number) const {
    if (!root || height < chunk_digits(chunk_number)) return nullptr;
    const ChunkNode<T>* node = &root;
    for (unsigned level = height; level >= 1; --level) {
      if (node->is_chunk()) return nullptr;
      node = &node->as_branch().children[chunk_digit(chunk_number, level)];
      if (!*node) return nullptr;
    }
    ensure(node->is_chunk(), kDescentMustTerminate);
    return &node->as_chunk();
  }

  // The probe comes first so that a miss copies nothing.
  T* chunk_at_mut(std::uint32_t chunk_number) {
    if (!chunk_at(chunk_number)) return nullptr;
    ChunkNode<T>* node = &root;
    for (unsigned level = height; level >= 1; --level) {
      node->make_unique();
      node = &node->branch_mut().own(chunk_digit(chunk_number, level));
    }
    node->make_unique();
    return &node->chunk_mut();
  }

  // `factory` makes the empty leaf; it runs only when the leaf is missing.
  template <class Factory>
  T& ensure_leaf(std::uint32_t chunk_number, Factory&& factory) {
    bool made = false;
    auto make_leaf = [&] {
      ensure(!made, kLeafCreatedOnce);
      made = true;
      return ChunkNode<T>::chunk(Shared<T>::make(factory()));
    };
    const unsigned digits = chunk_digits(chunk_number);
    if (!root) {
      height = static_cast<std::uint8_t>(std::max<unsigned>(digits, height));
      root = height >= 1 ? new_branch() : make_leaf();
    } else {
      // Existing chunk numbers are below 64^height, so they move under slot 0.
      while (height < digits) {
        Shared<Branch<T>> wrapper = Shared<Branch<T>>::make();
        Branch<T>& b = wrapper.make_mut();
        b.children[0] = std::move(root);
        root = ChunkNode<T>::branch(std::move(wrapper));
        ++height;
      }
    }
    ChunkNode<T>* node = &root;
    for (unsigned level = height; level >= 1; --level) {
      ensure(!node->is_chunk(), kDescentReachedChunkEarly);
      node->make_unique();
      ChunkNode<T>& child = node->branch_mut().own(chunk_digit(chunk_number, level));
      if (!child) child = level >= 2 ? new_branch() : make_leaf();
      node = &child;
    }
    ensure(node->is_chunk(), kDescentMustTerminate);
    node->make_unique();
    return node->chunk_mut();
  }

  T& ensure_leaf(std::uint32_t chunk_number) {
    return ensure_leaf(chunk_number, [] { return T{}; });
  }

  // The slot of the leaf for `chunk_number` with the path above it made
  // unique; the leaf itself is left as it is (absent, shared or not), for
  // writers that build the new leaf whole and put it in the slot.
  ChunkNode<T>& leaf_slot(std::uint32_t chunk_number) {
    const unsigned digits = chunk_digits(chunk_number);
    if (!root) {
      height = static_cast<std::uint8_t>(std::max<unsigned>(digits, height));
      if (height >= 1) root = new_branch();
    } else {
      while (height < digits) {
        Shared<Branch<T>> wrapper = Shared<Branch<T>>::make();
        wrapper.make_mut().children[0] = std::move(root);
        root = ChunkNode<T>::branch(std::move(wrapper));
        ++height;
      }
    }
    ChunkNode<T>* node = &root;
    for (unsigned level = height; level >= 1; --level) {
      ensure(!node->is_chunk(), kDescentReachedChunkEarly);
      node->make_unique();
      ChunkNode<T>& child = node->branch_mut().own(chunk_digit(chunk_number, level));
      if (!child && level >= 2) child = new_branch();
      node = &child;
    }
    return *node;
  }

  // Removes the leaf (the caller has found it empty), the branches it leaves
  // empty, and lowers the height while the root only uses slot 0.
  bool prune_empty_path(std::uint32_t chunk_number) {
    if (!chunk_at(chunk_number)) return false;
    prune_slot(root, chunk_number, height);
    while (root.is_branch() && only_first_slot(root.as_branch())) {
      ChunkNode<T> first = root.as_branch().children[0];
      root = std::move(first);
      --height;
    }
    if (!root) height = 0;
    return true;
  }

 private:
  static ChunkNode<T> new_branch() { return ChunkNode<T>::branch(Shared<Branch<T>>::make()); }

  static bool only_first_slot(const Branch<T>& branch) {
    for (unsigned i = 1; i < 64; ++i)
      if (branch.children[i]) return false;
    return true;
  }

  static void prune_slot(ChunkNode<T>& slot, std::uint32_t chunk_number, unsigned level) {
    if (level == 0) {
      slot.reset();
      return;
    }
    ensure(slot.is_branch(), kBranchesAboveLeaves);
    slot.make_unique();
    Branch<T>& branch = slot.branch_mut();
    prune_slot(branch.own(chunk_digit(chunk_number, level)), chunk_number, level - 1);
    for (const ChunkNode<T>& child : branch.children)
      if (child) return;
    slot.reset();
  }
};

}  // namespace rozodudo
