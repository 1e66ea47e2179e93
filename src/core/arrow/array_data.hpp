#pragma once
// Arrays built by this system for export: immutable, shared, offset zero.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/arrow/buffer.hpp"
#include "core/arrow/data_type.hpp"

namespace rozodudo::arrow {

struct ArrayData;
using ArrayRef = std::shared_ptr<const ArrayData>;

struct ArrayData {
  DataType type;
  int64_t length = 0;
  // Entries marked null in the validity bitmap; a Null-typed array has no
  // bitmap and so reports none.
  int64_t null_count = 0;
  BufferRef validity{};  // absent when nothing is null
  BufferRef values{};    // the values, the offsets of Utf8, the views of Utf8View
  BufferRef data{};      // the bytes of Utf8, the one data buffer of Utf8View
  std::vector<ArrayRef> children{};
};

inline ArrayRef make_null_array(int64_t length) {
  return std::make_shared<const ArrayData>(ArrayData{.type = DataType::of(TypeId::Null), .length = length});
}

}  // namespace rozodudo::arrow
