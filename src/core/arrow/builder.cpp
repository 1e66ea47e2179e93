/*
 * Turns what the builders have gathered into immutable arrays, and supports filling a Utf8View
 * column in blocks. blocks sizes the shared views buffer and hands out stretches of it;
 * join_blocks then uses rebase and append_block to merge long texts and validity. Text beyond the
 * 32-bit limit is reported by finish, not by the append that met it.
 */
#include "core/arrow/builder.hpp"

#include <algorithm>
#include <cstring>

namespace rozodudo::arrow {

// For 11 rows, the first byte becomes 0xFF and bits 8 to 10 are set singly; the rest stays zero,
// which reads as null until set.
void ValidityBuilder::materialise(int64_t valid_rows) {
  bits_.resize(bitmap_bytes(valid_rows), /*zero=*/true);
  if (valid_rows >= 8) std::memset(bits_.data(), 0xFF, size_t(valid_rows / 8));
  for (int64_t i = valid_rows / 8 * 8; i < valid_rows; ++i) set_bit(bits_.data(), i);
}

void ValidityBuilder::append_block(ValidityBuilder& block, int64_t row, int64_t rows) {
  // Lets the block's bitmap be copied bytewise, without shifting bits.
  ensure(row % 8 == 0, "A block of rows must start on a whole byte.");
  if (rows == 0 || (null_count_ == 0 && block.null_count_ == 0)) return;
  // The first null of the column lies in this block, so the rows before it need their valid bits
  // now.
  if (null_count_ == 0) materialise(row);
  room_for(row + rows - 1);
  uint8_t* bits = bits_.data() + row / 8;
  if (block.null_count_ == 0) {
    std::memset(bits, 0xFF, size_t(rows / 8));
    for (int64_t i = rows / 8 * 8; i < rows; ++i) set_bit(bits, i);
    return;
  }
  // The block's bitmap reaches its last row: every row after its first null set a bit or left it clear.
  block.room_for(rows - 1);
  std::memcpy(bits, block.bits_.data(), size_t(bitmap_bytes(rows)));
  null_count_ += block.null_count_;
}

BufferRef ValidityBuilder::finish(int64_t length) {
  if (null_count_ == 0) return nullptr;
  bits_.resize(bitmap_bytes(length), /*zero=*/true);
  null_count_ = 0;
  return bits_.finish();
}

ArrayRef BooleanBuilder::finish() {
  values_.resize(bitmap_bytes(length_), /*zero=*/true);
  // The null count is read before validity_.finish, which resets it to zero.
  ArrayData data{.type = DataType::of(TypeId::Boolean), .length = length_, .null_count = validity_.null_count()};
  data.validity = validity_.finish(length_);
  data.values = values_.finish();
  return std::make_shared<const ArrayData>(std::move(data));
}

// One offset more than rows, starting with 0, so that row i spans offsets i to i + 1.
Utf8Builder::Utf8Builder(int64_t capacity) : offsets_((capacity + 1) * 4), data_(1024) {
  int32_t start = 0;
  offsets_.append(&start, sizeof start);
}

Result<ArrayRef, ArrowError> Utf8Builder::finish() {
  if (overflowed_) return Err{ArrowError{kOverflowText}};
  ArrayData data{.type = DataType::of(TypeId::Utf8), .length = length_, .null_count = validity_.null_count()};
  data.validity = validity_.finish(length_);
  data.values = offsets_.finish();
  data.data = data_.finish();
  return std::make_shared<const ArrayData>(std::move(data));
}

std::vector<Utf8ViewBlock> Utf8ViewBuilder::blocks(int64_t rows, int64_t block_rows) {
  ensure(block_rows > 0 && block_rows % 8 == 0 && length_ % 8 == 0, "Blocks of rows must start on whole bytes.");
  const int64_t first = views_.size();
  // Sized in full before pointers are handed out: growing views_ later could move it and leave the
  // blocks writing to freed memory.
  views_.resize(first + rows * 16);
  std::vector<Utf8ViewBlock> blocks;
  // Rounded up: 20 rows in blocks of 8 make three blocks, of 8, 8 and 4 rows.
  blocks.reserve(size_t((rows + block_rows - 1) / block_rows));
  for (int64_t row = 0; row < rows; row += block_rows)
    blocks.emplace_back(views_.data() + first + row * 16, std::min(block_rows, rows - row));
  return blocks;
}

void Utf8ViewBuilder::rebase(uint8_t* views, int64_t rows, int64_t base) {
  for (int64_t i = 0; i < rows; ++i, views += 16) {
    int32_t size;
    std::memcpy(&size, views, 4);
    // Short texts sit inside the view and have no offset to move.
    if (size <= kInline) continue;
    int32_t offset;
    std::memcpy(&offset, views + 12, 4);
    // An offset of 40 in a block laid at base 1000 becomes 1040. The sum fits 32 bits because
    // join_blocks rebases only while the total is within the limit.
    offset = int32_t(offset + base);
    std::memcpy(views + 12, &offset, 4);
  }
}

Result<ArrayRef, ArrowError> Utf8ViewBuilder::finish() {
  // The total includes short texts held inline, so a column can be refused though its data buffer
  // is small.
  if (texts_.total > Utf8Builder::kMaxBytes) return Err{ArrowError{Utf8Builder::kOverflowText}};
  ArrayData data{.type = DataType::of(TypeId::Utf8View), .length = length_, .null_count = validity_.null_count()};
  data.validity = validity_.finish(length_);
  data.values = views_.finish();
  data.data = texts_.data.finish();
  return std::make_shared<const ArrayData>(std::move(data));
}

}  // namespace rozodudo::arrow
