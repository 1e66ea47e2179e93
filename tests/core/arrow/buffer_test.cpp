#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/arrow/buffer.hpp"
#include "core/arrow/builder.hpp"

namespace rozodudo::arrow {
namespace {

// Large enough to be a mapping of its own; an odd size, so that no other test's
// released buffer is taken instead.
constexpr int64_t kLarge = (int64_t{10} << 20) + 3 * 4096;

// A released buffer of `bytes` whose every byte was 0xFF; its address.
const uint8_t* release_dirty(int64_t bytes) {
  BufferBuilder dirty(bytes);
  std::memset(dirty.data(), 0xFF, size_t(dirty.capacity()));
  const uint8_t* at = dirty.data();
  dirty.finish().reset();
  return at;
}

TEST(ArrowBuffer, LargeReleasedBufferIsTakenByTheNextOfAboutItsSize) {
  const uint8_t* released = release_dirty(kLarge);
  BufferBuilder same(kLarge);
  EXPECT_EQ(same.data(), released);
  same.finish().reset();
  // A somewhat smaller request takes it whole; a far smaller one does not.
  BufferBuilder somewhat_smaller(kLarge - kLarge / 8);
  EXPECT_EQ(somewhat_smaller.data(), released);
  EXPECT_GE(somewhat_smaller.capacity(), kLarge);
  somewhat_smaller.finish().reset();
  BufferBuilder half(kLarge / 2);
  EXPECT_NE(half.data(), released);
}

// Builders write every byte they hand out: memory taken from a released buffer
// full of 0xFF gives the same arrays as fresh memory.
TEST(ArrowBuffer, BuildersOverReusedMemoryWriteNullSlotsViewsAndPaddingAsZeros) {
  struct Case {
    const char* name;
    int64_t rows;
    int64_t row_bytes;
  };
  for (const Case& c : {Case{"int64", kLarge / 8, 8}, Case{"utf8view", kLarge / 16, 16}}) {
    SCOPED_TRACE(c.name);
    const uint8_t* released = release_dirty(c.rows * c.row_bytes);
    ArrayRef array;
    if (c.row_bytes == 8) {
      Int64Builder builder(c.rows);
      for (int64_t row = 0; row < c.rows; ++row) {
        if (row % 1000 == 7) builder.append_null();
        else builder.append(row);
      }
      array = builder.finish();
    } else {
      Utf8ViewBuilder builder(c.rows);
      for (int64_t row = 0; row < c.rows; ++row) {
        if (row % 1000 == 7) builder.append_null();
        else builder.append(row % 2 == 0 ? "ab" : "");
      }
      array = builder.finish().value();
    }
    ASSERT_EQ(array->values->data(), released);
    ASSERT_EQ(array->length, c.rows);
    const uint8_t* values = array->values->data();
    for (int64_t row = 0; row < c.rows; ++row) {
      const uint8_t* slot = values + row * c.row_bytes;
      const bool valid = (array->validity->data()[row / 8] >> (row % 8)) & 1;
      ASSERT_EQ(valid, row % 1000 != 7) << row;
      std::string expected(size_t(c.row_bytes), '\0');
      if (c.row_bytes == 8 && valid) std::memcpy(expected.data(), &row, 8);
      if (c.row_bytes == 16 && valid && row % 2 == 0) expected.replace(0, 6, std::string("\x02\0\0\0ab", 6));
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(slot), size_t(c.row_bytes)), expected) << row;
    }
  }
}

}  // namespace
}  // namespace rozodudo::arrow
