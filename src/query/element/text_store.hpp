#pragma once
// The texts a value column owns: produced texts (the rewrites of string
// operations) are written end to end into a few blocks that never move, so a
// String column can hold views into them as it holds views into the state.
// Clearing keeps the blocks: a stream that reuses its batches stops allocating
// once the blocks are large enough.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace rozodudo::query {

class TextStore {
 public:
  // `n` writable bytes after everything written so far; what is not committed
  // is given back by the next reserve.
  char* reserve(std::size_t n) {
    if (block_ < blocks_.size() && blocks_[block_].size - used_ >= n) return blocks_[block_].bytes.get() + used_;
    // The next block that fits, else a new one.
    for (std::size_t b = block_ + 1; b < blocks_.size(); ++b) {
      if (blocks_[b].size >= n) {
        std::swap(blocks_[b], blocks_[block_ + 1]);
        block_ = block_ + 1;
        used_ = 0;
        return blocks_[block_].bytes.get();
      }
    }
    const std::size_t size = std::max(n, kBlock);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(block_ + 1, blocks_.size())),
                   Block{std::make_unique<char[]>(size), size});
    block_ = blocks_.size() == 1 ? 0 : block_ + 1;
    used_ = 0;
    return blocks_[block_].bytes.get();
  }
  // Keeps the first `n` bytes of the last reserve and gives their view.
  std::string_view commit(std::size_t n) {
    const char* at = blocks_[block_].bytes.get() + used_;
    used_ += n;
    in_use_ = true;
    return {at, n};
  }
  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    std::memcpy(reserve(text.size()), text.data(), text.size());
    return commit(text.size());
  }
  // Whether a view may point into the store.
  bool in_use() const { return in_use_; }
  void clear() {
    block_ = 0;
    used_ = 0;
    in_use_ = false;
  }

 private:
  static constexpr std::size_t kBlock = 16 * 1024;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t block_ = 0;  // the block written now
  std::size_t used_ = 0;   // bytes written into it
  bool in_use_ = false;
};

}  // namespace rozodudo::query
