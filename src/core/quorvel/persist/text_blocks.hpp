#pragma once
// A long text built in blocks of uninitialised memory: written through a cursor
// with room asked for ahead, never moved once written, and handed to a file one
// block at a time. Texts made apart (on other threads) are spliced in whole.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rozodudo {

class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(TextBlocks&&) noexcept = default;
  TextBlocks& operator=(TextBlocks&&) noexcept = default;

  static TextBlocks of(std::string_view text) {
    TextBlocks out;
    out.append(text);
    out.seal();
    return out;
  }

  // A cursor with at least `n` writable bytes after it; `advance` past what was written.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - cursor_) < n) open(n);
    return cursor_;
  }
  void advance(char* to) { cursor_ = to; }

  void put(char c) {
    room(1);
    *cursor_++ = c;
  }
  void append(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    cursor_ += text.size();
  }

  // Every block of `other` after what is written so far.
  void splice(TextBlocks&& other) {
    seal();
    other.seal();
    for (Block& block : other.blocks_) blocks_.push_back(std::move(block));
    other.blocks_.clear();
  }

  // Closes the block being written; later writes open a new one.
  void seal() {
    if (!blocks_.empty() && cursor_ != nullptr) blocks_.back().size = static_cast<std::size_t>(cursor_ - blocks_.back().bytes.get());
    cursor_ = limit_ = nullptr;
  }

  // Each written stretch in order (after seal).
  template <class F>
  void each(F&& visit) const {
    for (const Block& block : blocks_)
      if (block.size > 0) visit(std::string_view(block.bytes.get(), block.size));
  }
  std::size_t block_count() const { return blocks_.size(); }
  std::string_view block(std::size_t i) const { return {blocks_[i].bytes.get(), blocks_[i].size}; }

  std::size_t size() const {
    std::size_t total = 0;
    each([&](std::string_view block) { total += block.size(); });
    return total;
  }
  std::string joined() const {
    std::string out;
    out.reserve(size());
    each([&](std::string_view block) { out += block; });
    return out;
  }

 private:
  // Blocks double from small to large: a short text takes little memory, a
  // long one few blocks.
  static constexpr std::size_t kFirstBlock = std::size_t{1} << 12;
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  void open(std::size_t n) {
    seal();
    std::size_t capacity = blocks_.empty() ? kFirstBlock : std::min(2 * last_capacity_, kLargestBlock);
    if (capacity < n) capacity = n;
    last_capacity_ = capacity;
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0});
    cursor_ = blocks_.back().bytes.get();
    limit_ = cursor_ + capacity;
  }

  std::vector<Block> blocks_;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  std::size_t last_capacity_ = 0;
};

}  // namespace rozodudo
