#pragma once
// SharedIdentifierMap<V>: an identifier-keyed map that snapshots share. It is a
// hash trie of 16-way branches over the key's hash, each node shared through
// Shared<T>: copying the map copies its root handle, and a write copies the
// nodes along the one path it takes. A schema with many groups is copied by
// every change that writes it, so this keeps such a change from costing the
// size of the whole map.
//
// The hash keys are fresh per map (and copied with it), so the iteration order
// varies between maps as with the other identifier-keyed maps.
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

template <class V>
class SharedIdentifierMap {
 public:
  using key_type = Identifier;
  using mapped_type = V;
  using value_type = std::pair<const Identifier, V>;

 private:
  // Digits of 4 bits: depth d dispatches on hash bits 4d..4d+3, so 16 levels
  // use every bit; keys of one full hash share a leaf. A copied branch counts
  // each child it holds, and each child sits on a cache line of its own: a
  // narrow branch keeps a write's copies to a few dozen counts.
  static constexpr unsigned kDepths = 16;

  struct Leaf {
    std::uint64_t hash = 0;
    absl::InlinedVector<value_type, 1> entries;
  };
  struct Branch;
  // Exactly one of the two is set.
  struct Child {
    Shared<Branch> branch;
    Shared<Leaf> leaf;
  };
  struct Branch {
    std::uint64_t bitmap = 0;
    std::vector<Child> children;  // one per set bit, by digit
  };

  static unsigned digit(std::uint64_t hash, unsigned depth) {
    return static_cast<unsigned>((hash >> (4 * depth)) & 15);
  }
  static std::uint64_t bit(unsigned d) { return std::uint64_t{1} << d; }
  static std::size_t position(const Branch& b, unsigned d) {
    return static_cast<std::size_t>(std::popcount(b.bitmap & (bit(d) - 1)));
  }

 public:
  class const_iterator {
   public:
    using value_type = SharedIdentifierMap::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;

    reference operator*() const { return leaf_->entries[entry_]; }
    pointer operator->() const { return &leaf_->entries[entry_]; }
    const_iterator& operator++() {
      if (++entry_ < leaf_->entries.size()) return *this;
      entry_ = 0;
      leaf_ = nullptr;
      // Up to the nearest branch with a child left, then down its first leaves.
      while (depth_ > 0) {
        Frame& top = frames_[depth_ - 1];
        if (++top.child < top.branch->children.size()) {
          descend();
          return *this;
        }
        --depth_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.leaf_ == b.leaf_ && a.entry_ == b.entry_;
    }

   private:
    friend class SharedIdentifierMap;
    struct Frame {
      const Branch* branch;
      std::size_t child;
    };

    // From the child the top frame names down to the first leaf below it.
    void descend() {
      for (;;) {
        const Frame& top = frames_[depth_ - 1];
        const Child& c = top.branch->children[top.child];
        if (c.leaf) {
          leaf_ = c.leaf.get();
          return;
        }
        frames_[depth_++] = Frame{c.branch.get(), 0};
      }
    }

    std::array<Frame, kDepths> frames_{};
    unsigned depth_ = 0;
    const Leaf* leaf_ = nullptr;
    std::size_t entry_ = 0;
  };
  using iterator = const_iterator;

  SharedIdentifierMap() = default;
  SharedIdentifierMap(const SharedIdentifierMap&) = default;
  SharedIdentifierMap& operator=(const SharedIdentifierMap&) = default;
  // A map moved from is empty, its count included.
  SharedIdentifierMap(SharedIdentifierMap&& other) noexcept
      : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)), hash_(other.hash_) {}
  SharedIdentifierMap& operator=(SharedIdentifierMap&& other) noexcept {
    root_ = std::move(other.root_);
    size_ = std::exchange(other.size_, 0);
    hash_ = other.hash_;
    return *this;
  }
  SharedIdentifierMap(std::initializer_list<std::pair<Identifier, V>> entries) {
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Entries are allocated one by one: there is nothing to reserve.
  void reserve(std::size_t) {}
  void clear() {
    root_.reset();
    size_ = 0;
  }

  const_iterator begin() const {
    const_iterator it;
    if (size_ == 0) return it;
    it.frames_[0] = {root_.get(), 0};
    it.depth_ = 1;
    it.descend();
    return it;
  }
  const_iterator end() const { return {}; }

  const_iterator find(const Identifier& key) const {
    const_iterator it;
    if (!root_) return it;
    const std::uint64_t h = hash_(key);
    const Branch* b = root_.get();
    for (unsigned depth = 0;; ++depth) {
      const unsigned d = digit(h, depth);
      if (!(b->bitmap & bit(d))) return {};
      const std::size_t at = position(*b, d);
      it.frames_[it.depth_++] = {b, at};
      const Child& c = b->children[at];
      if (c.branch) {
        b = c.branch.get();
        continue;
      }
      if (c.leaf->hash != h) return {};
      for (std::size_t e = 0; e < c.leaf->entries.size(); ++e) {
        if (key == c.leaf->entries[e].first) {
          it.leaf_ = c.leaf.get();
          it.entry_ = e;
          return it;
        }
      }
      return {};
    }
  }
  bool contains(const Identifier& key) const {
    return find(key) != end();
  }
  const V& at(const Identifier& key) const {
    const_iterator it = find(key);
    ensure(it != end(), "The key must be in the map.");
    return it->second;
  }

  // Write access to the key's value, copying the path to it; null when absent
  // (and then nothing is copied).
  V* find_mut(const Identifier& key) {
    if (!contains(key)) return nullptr;
    return &slot_of(key, nullptr).second;
  }
  // The key's value, inserted default-made when absent.
  V& operator[](const Identifier& key) {
    bool fresh = false;
    return slot_of(key, &fresh).second;
  }
  // False, changing nothing, when the key is present.
  bool emplace(Identifier key, V value) {
    if (contains(key)) return false;
    insert_fresh(std::move(key), std::move(value));
    return true;
  }
  void insert_or_assign(Identifier key, V value) {
    if (V* held = find_mut(key)) {
      *held = std::move(value);
      return;
    }
    insert_fresh(std::move(key), std::move(value));
  }
  // The count of entries taken out: 0 or 1.
  std::size_t erase(const Identifier& key) {
    if (!contains(key)) return 0;
    erase_present(hash_(key), key);
    --size_;
    return 1;
  }

  // Equal by content; the hash keys and the layout do not count.
  friend bool operator==(const SharedIdentifierMap& a, const SharedIdentifierMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    for (const auto& [key, value] : a) {
      const_iterator it = b.find(key);
      if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
  }

 private:
  // The entry of the key, copying every shared node on the way; a missing key
  // is inserted with a default value when `fresh` is given (and set).
  value_type& slot_of(const Identifier& key, bool* fresh) {
    const std::uint64_t h = hash_(key);
    if (!root_) root_ = Shared<Branch>::make();
    Branch* b = &root_.make_mut();
    for (unsigned depth = 0;; ++depth) {
      const unsigned d = digit(h, depth);
      if (!(b->bitmap & bit(d))) {
        ensure(fresh != nullptr, "The key must be in the map.");
        *fresh = true;
        return place_leaf(*b, d, h, key, V{});
      }
      Child& c = b->children[position(*b, d)];
      if (c.branch) {
        b = &c.branch.make_mut();
        continue;
      }
      if (c.leaf->hash == h) {
        Leaf& leaf = c.leaf.make_mut();
        for (value_type& entry : leaf.entries)
          if (entry.first == key) return entry;
        ensure(fresh != nullptr, "The key must be in the map.");
        value_type& entry = leaf.entries.emplace_back(key, V{});  // counted once it is made
        *fresh = true;
        ++size_;
        return entry;
      }
      ensure(fresh != nullptr, "The key must be in the map.");
      // Another hash holds the place: both move one level down.
      split(c, depth + 1);
      b = &c.branch.make_mut();
    }
  }

  void insert_fresh(Identifier key, V value) {
    bool fresh = false;
    slot_of(key, &fresh).second = std::move(value);
  }

  value_type& place_leaf(Branch& b, unsigned d, std::uint64_t h, const Identifier& key, V value) {
    Shared<Leaf> leaf = Shared<Leaf>::make();
    Leaf& fresh = leaf.make_mut();
    fresh.hash = h;
    fresh.entries.emplace_back(key, std::move(value));
    b.children.insert(b.children.begin() + static_cast<std::ptrdiff_t>(position(b, d)), Child{{}, std::move(leaf)});
    b.bitmap |= bit(d);
    ++size_;
    return fresh.entries.back();
  }

  // Replaces a leaf child by a branch one level down that holds it.
  static void split(Child& c, unsigned depth) {
    ensure(depth < kDepths, "Distinct hashes must part before the last digit.");
    Shared<Branch> branch = Shared<Branch>::make();
    Branch& b = branch.make_mut();
    b.bitmap = bit(digit(c.leaf->hash, depth));
    b.children.push_back(Child{{}, std::move(c.leaf)});
    c.branch = std::move(branch);
  }

  // Takes a present key out; emptied leaves and branches go.
  void erase_present(std::uint64_t h, const Identifier& key) {
    std::array<std::pair<Branch*, unsigned>, kDepths> path{};
    unsigned depth = 0;
    Branch* b = &root_.make_mut();
    for (;; ++depth) {
      const unsigned d = digit(h, depth);
      path[depth] = {b, d};
      Child& c = b->children[position(*b, d)];
      if (c.branch) {
        b = &c.branch.make_mut();
        continue;
      }
      if (c.leaf->entries.size() > 1) {
        // Rebuilt, since a key of an entry cannot be assigned over.
        Leaf rest;
        rest.hash = h;
        for (const value_type& entry : c.leaf->entries)
          if (!(key == entry.first)) rest.entries.push_back(entry);
        c.leaf = Shared<Leaf>::make(std::move(rest));
        return;
      }
      break;
    }
    // Each emptied branch is taken out of its parent in turn.
    for (;;) {
      auto [branch, d] = path[depth];
      branch->children.erase(branch->children.begin() + static_cast<std::ptrdiff_t>(position(*branch, d)));
      branch->bitmap &= ~bit(d);
      if (branch->bitmap != 0) return;
      if (depth == 0) {
        root_.reset();
        return;
      }
      --depth;
    }
  }

  Shared<Branch> root_;
  std::size_t size_ = 0;
  IdentifierHash hash_;
};

}  // namespace rozodudo
