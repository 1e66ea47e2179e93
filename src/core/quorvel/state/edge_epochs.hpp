#pragma once
// The edge epochs of a state: runs of edge addresses that share one edge index
// tag, one run per edge batch, in increasing first address. Every batch appends
// one, so all states of a lineage share one append-only buffer: the state at the
// buffer's end appends in place and only a fork copies, which keeps many small
// batches linear. A derived index from tag to position spares tag draws and
// index lookups a scan of the list.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "core/quorvel/state/address.hpp"
#include "core/quorvel/state/dictionary.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

struct EdgeEpoch {
  std::uint64_t tag = 0;
  EdgeAddress first_address;
  std::uint32_t edge_count = 0;

  friend bool operator==(const EdgeEpoch&, const EdgeEpoch&) = default;
};

// Storage that never moves what it holds: segment k holds 2^k epochs. The slots
// up to a state's length are read-only; the next slot belongs to whichever state
// claims it first, so a state never writes where another state reads.
struct EpochBuffer {
  static constexpr unsigned kSegments = 32;

  EpochBuffer() = default;
  EpochBuffer(const EpochBuffer&) = delete;
  EpochBuffer& operator=(const EpochBuffer&) = delete;
  ~EpochBuffer();

  mutable std::atomic<std::uint32_t> claimed{0};
  mutable std::array<EdgeEpoch*, kSegments> segments{};
};

class EdgeEpochs {
 public:
  class iterator;

  EdgeEpochs() = default;
  // The list as stored, for the loaders and compaction.
  static EdgeEpochs from_list(std::span<const EdgeEpoch> epochs);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const EdgeEpoch& operator[](std::size_t i) const;
  std::vector<EdgeEpoch> to_vector() const;
  iterator begin() const;
  iterator end() const;

  // The first epoch that bears the tag, or null.
  const EdgeEpoch* find_tag(std::uint64_t tag) const;
  // The last epoch whose first address is at most `address`, or null.
  const EdgeEpoch* last_starting_at_or_before(std::uint32_t address) const;

  void push_back(const EdgeEpoch& epoch);

  friend bool operator==(const EdgeEpochs& a, const EdgeEpochs& b);

 private:
  EdgeEpoch& slot(std::size_t i) const;
  void fork();

  Shared<EpochBuffer> buffer_;
  std::uint32_t size_ = 0;
  // Tag to position. Tags are random already, so they serve as their own hash.
  Dictionary tags_;
};

class EdgeEpochs::iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = EdgeEpoch;
  using difference_type = std::ptrdiff_t;
  using pointer = const EdgeEpoch*;
  using reference = const EdgeEpoch&;

  iterator() = default;
  iterator(const EdgeEpochs* list, std::size_t at) : list_(list), at_(at) {}
  const EdgeEpoch& operator*() const { return (*list_)[at_]; }
  const EdgeEpoch* operator->() const { return &(*list_)[at_]; }
  iterator& operator++() {
    ++at_;
    return *this;
  }
  iterator operator++(int) {
    iterator old = *this;
    ++at_;
    return old;
  }
  friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

 private:
  const EdgeEpochs* list_ = nullptr;
  std::size_t at_ = 0;
};

inline EdgeEpochs::iterator EdgeEpochs::begin() const { return iterator(this, 0); }
inline EdgeEpochs::iterator EdgeEpochs::end() const { return iterator(this, size_); }

// A random 64-bit tag from the per-thread seeded source of the hash keys.
std::uint64_t random_epoch_tag();

// An epoch whose tag no epoch of `epochs` bears; `draw` gives 64-bit tags.
template <class Draw>
EdgeEpoch new_epoch(const EdgeEpochs& epochs, EdgeAddress first_address, std::uint32_t edge_count, Draw&& draw) {
  for (;;) {
    const std::uint64_t tag = draw();
    if (!epochs.find_tag(tag)) return EdgeEpoch{tag, first_address, edge_count};
  }
}

inline EdgeEpoch new_epoch(const EdgeEpochs& epochs, EdgeAddress first_address, std::uint32_t edge_count) {
  return new_epoch(epochs, first_address, edge_count, random_epoch_tag);
}

}  // namespace rozodudo
