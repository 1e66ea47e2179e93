#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "core/kept_blocks.hpp"

namespace rozodudo {
namespace {

struct Block {
  std::size_t bytes = 0;
  int id = 0;
};
std::size_t bytes_of(const Block& block) { return block.bytes; }
std::vector<int> freed;
void free_block(Block&& block) noexcept {
  if (block.bytes != 0) freed.push_back(block.id);
}

// At most 3 blocks and `most` bytes; keeping frees, oldest first, what the
// bounds leave no room for, and a block larger than `most` itself. Taking
// finds the smallest fit, of equal fits the newest.
struct KeepCase {
  const char* name;
  std::size_t most;
  std::vector<std::size_t> kept;  // the sizes kept, ids 1, 2, ...
  std::vector<int> freed;
  std::size_t asked;
  std::optional<int> taken;
};

TEST(KeptBlocks, KeepingFreesWhatTheBoundsLeaveNoRoomForAndTakingFindsTheSmallestFitNewestFirst) {
  const KeepCase cases[] = {
      {"within both bounds", 100, {8, 5, 6}, {}, 5, 2},
      {"past the bytes, oldest first", 10, {4, 4, 4}, {1}, 4, 3},
      {"past the slots", 100, {1, 1, 1, 1}, {1}, 1, 4},
      {"the newest of equal fits, not a larger one", 100, {6, 5, 5, 9}, {1}, 5, 3},
      {"larger than all", 10, {4, 11}, {2}, 4, 1},
      {"none of about the size", 100, {8, 20}, {}, 6, std::nullopt},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    freed.clear();
    KeptBlocks<Block, &bytes_of, &free_block, 3> kept(c.most);
    for (std::size_t i = 0; i < c.kept.size(); ++i) kept.keep(Block{c.kept[i], static_cast<int>(i) + 1});
    EXPECT_EQ(freed, c.freed);
    const std::optional<Block> taken = kept.take(c.asked);
    EXPECT_EQ(taken ? std::optional<int>(taken->id) : std::nullopt, c.taken);
  }
}

}  // namespace
}  // namespace rozodudo
