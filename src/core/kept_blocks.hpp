#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rozodudo {

// Large blocks of memory released and kept for the next requests of about
// their size: a fresh block costs a page fault and the kernel's zeroing per
// page, which every large export or evaluation would pay again. At most
// `most` bytes are held, the oldest dropped first. The owner advises kept
// pages as free, so the kernel may take them back under memory pressure:
// nothing taken may rely on a block's contents.
template <class Block, std::size_t (*Bytes)(const Block&)>
class KeptBlocks {
 public:
  explicit KeptBlocks(std::size_t most) : most_(most) {}

  // The smallest kept block of at least `bytes` and at most a quarter more.
  std::optional<Block> take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t c = Bytes(kept_[i]);
      if (c >= bytes && c <= bytes + bytes / 4 && (best == kept_.size() || c < Bytes(kept_[best]))) best = i;
    }
    if (best == kept_.size()) return std::nullopt;
    Block found = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    held_ -= Bytes(found);
    return found;
  }

  // Keeps `block`. Answers the blocks to free now (the oldest dropped to
  // stay within the bound, or `block` itself when larger than it), for the
  // caller to free outside the lock.
  std::vector<Block> keep(Block block) {
    std::vector<Block> dropped;
    const std::size_t bytes = Bytes(block);
    if (bytes > most_) {
      dropped.push_back(std::move(block));
      return dropped;
    }
    std::lock_guard lock(mutex_);
    while (held_ + bytes > most_) {
      held_ -= Bytes(kept_.front());
      dropped.push_back(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
    kept_.push_back(std::move(block));
    held_ += bytes;
    return dropped;
  }

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::vector<Block> kept_;  // oldest first
  std::size_t held_ = 0;
};

}  // namespace rozodudo
