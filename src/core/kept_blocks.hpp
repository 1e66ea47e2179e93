#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace rozodudo {

// Large blocks of memory released and kept for the next requests of about
// their size: a fresh block costs a page fault and the kernel's zeroing per
// page, which every large export or evaluation would pay again. At most
// `most` bytes and `Slots` blocks are held, the oldest dropped first. The
// owner advises kept pages as free, so the kernel may take them back under
// memory pressure: nothing taken may rely on a block's contents.
//
// Keeping is a release path, run by destructors when memory may be spent:
// it allocates nothing (the slots are inline) and frees through `Free`.
template <class Block, std::size_t (*Bytes)(const Block&), void (*Free)(Block&&) noexcept, std::size_t Slots>
class KeptBlocks {
 public:
  explicit KeptBlocks(std::size_t most) noexcept : most_(most) {}

  // The smallest kept block of at least `bytes` and at most a quarter more;
  // of equal ones the last kept, the likeliest to be in the caches still.
  std::optional<Block> take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t c = Bytes(kept_[i]);
      if (c >= bytes && c <= bytes + bytes / 4 && (best == count_ || c <= Bytes(kept_[best]))) best = i;
    }
    if (best == count_) return std::nullopt;
    std::optional<Block> found(std::move(kept_[best]));
    remove(best);
    held_ -= Bytes(*found);
    return found;
  }

  // Keeps `block`, dropping the oldest to stay within the bounds, or frees it
  // when larger than they allow. Blocks are freed outside the lock.
  void keep(Block block) noexcept {
    const std::size_t bytes = Bytes(block);
    while (bytes <= most_) {
      Block oldest;
      {
        std::lock_guard lock(mutex_);
        if (held_ + bytes <= most_ && count_ < Slots) {
          kept_[count_++] = std::move(block);
          held_ += bytes;
          return;
        }
        oldest = std::move(kept_[0]);
        remove(0);
        held_ -= Bytes(oldest);
      }
      Free(std::move(oldest));
    }
    Free(std::move(block));
  }

 private:
  void remove(std::size_t at) noexcept {
    std::move(kept_.begin() + static_cast<std::ptrdiff_t>(at) + 1, kept_.begin() + static_cast<std::ptrdiff_t>(count_),
              kept_.begin() + static_cast<std::ptrdiff_t>(at));
    kept_[--count_] = Block{};
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::array<Block, Slots> kept_{};  // oldest first
  std::size_t count_ = 0;
  std::size_t held_ = 0;
};

}  // namespace rozodudo
