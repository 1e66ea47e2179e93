#include "core/arrow/builder.hpp"

#include <cstring>

namespace rozodudo::arrow {

void ValidityBuilder::materialise(int64_t valid_rows) {
  bits_.resize(bitmap_bytes(valid_rows), /*zero=*/true);
  if (valid_rows >= 8) std::memset(bits_.data(), 0xFF, size_t(valid_rows / 8));
  for (int64_t i = valid_rows / 8 * 8; i < valid_rows; ++i) set_bit(bits_.data(), i);
}

BufferRef ValidityBuilder::finish(int64_t length) {
  if (null_count_ == 0) return nullptr;
  bits_.resize(bitmap_bytes(length), /*zero=*/true);
  null_count_ = 0;
  return bits_.finish();
}

ArrayRef BooleanBuilder::finish() {
  values_.resize(bitmap_bytes(length_), /*zero=*/true);
  ArrayData data{.type = DataType::of(TypeId::Boolean), .length = length_, .null_count = validity_.null_count()};
  data.validity = validity_.finish(length_);
  data.values = values_.finish();
  return std::make_shared<const ArrayData>(std::move(data));
}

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

Result<ArrayRef, ArrowError> Utf8ViewBuilder::finish() {
  if (total_ > Utf8Builder::kMaxBytes) return Err{ArrowError{Utf8Builder::kOverflowText}};
  ArrayData data{.type = DataType::of(TypeId::Utf8View), .length = length_, .null_count = validity_.null_count()};
  data.validity = validity_.finish(length_);
  data.values = views_.finish();
  data.data = data_.finish();
  return std::make_shared<const ArrayData>(std::move(data));
}

}  // namespace rozodudo::arrow
