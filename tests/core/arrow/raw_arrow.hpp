/*
 * Plain value descriptions (RawArray, RawSchema, RawStream) are turned into live C structs here.
 * Each make function moves its description into a heap holder kept in private_data, points the
 * struct's fields into that holder, and installs a release callback that deletes it. The pointers
 * therefore stay valid until release, even if the struct itself is moved. A stream builds a fresh
 * array or schema from copies on each successful callback, so what it hands out outlives it.
 * Nothing is cross-checked, so lengths, counts and buffers may contradict each other.
 */
#pragma once
// Hand-built foreign Arrow structures for the tests: they own their bytes,
// count their releases, and can be as malformed as a test needs.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/c_abi.hpp"

namespace rozodudo::arrow::testing {

using Bytes = std::vector<uint8_t>;

// Copies the values in host byte order, so two int32_t values give 8 bytes.
template <class T>
Bytes bytes_of(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bits given least significant first, e.g. bitmap({1, 0, 1}).
inline Bytes bitmap(std::initializer_list<int> bits) {
  // Rounds up to whole bytes, then adds 8 zero bytes: 3 bits take 1 + 8 = 9 bytes. Bits past the
  // given ones read as 0.
  Bytes out((bits.size() + 7) / 8 + 8, 0);
  size_t i = 0;
  for (int bit : bits) {
    // Bit 9 lands in byte 1 with mask 2.
    if (bit) out[i / 8] |= uint8_t(1u << (i % 8));
    ++i;
  }
  return out;
}

// One 16-byte view of a string view array.
inline Bytes inline_view(std::string_view text) {
  // Layout: the length in bytes 0 to 3, the text from byte 4, zeros after it. The text must be at
  // most 12 bytes, which is all that fits behind the length.
  Bytes view(16, 0);
  int32_t length = int32_t(text.size());
  std::memcpy(view.data(), &length, 4);
  std::memcpy(view.data() + 4, text.data(), text.size());
  return view;
}

// The form for text kept in a separate buffer: length, first 4 bytes of the text, buffer index,
// offset into that buffer. The text needs at least 4 bytes because the prefix copy always reads 4.
// The index and offset are written as given, so a test may point them anywhere.
inline Bytes ref_view(std::string_view text, int32_t buffer, int32_t offset) {
  Bytes view(16, 0);
  int32_t length = int32_t(text.size());
  std::memcpy(view.data(), &length, 4);
  std::memcpy(view.data() + 4, text.data(), 4);
  std::memcpy(view.data() + 8, &buffer, 4);
  std::memcpy(view.data() + 12, &offset, 4);
  return view;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Copying a RawArray copies its buffers and children but shares the dictionary description.
struct RawArray {
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  std::vector<std::optional<Bytes>> buffers{};  // nullopt: a null pointer
  std::vector<RawArray> children{};
  std::shared_ptr<RawArray> dictionary{};
};

struct RawSchema {
  std::string format{};
  std::string name{};
  int64_t flags = 0;
  std::vector<RawSchema> children{};
  std::shared_ptr<RawSchema> dictionary{};
  // Exports a null format pointer whatever `format` holds; an empty `format` alone still exports a
  // valid pointer to "".
  bool null_format = false;
};

namespace detail {

// Owns everything an exported ArrowArray points to. `pointers` refers into the buffers of
// `layout`, and `child_pointers` into `children`, so neither target may be resized once the
// pointers are taken. `releases` is borrowed, may be null, and must outlive the array.
struct ArrayHolder {
  RawArray layout;
  std::vector<const void*> pointers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<ArrowArray> dictionary;
  int* releases;
};

struct SchemaHolder {
  RawSchema layout;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<ArrowSchema> dictionary;
  int* releases;
};

// Releases children and dictionary before deleting the holder, because their structs live inside
// it. One whose release is already null was released or moved out by the consumer and is skipped.
// Clearing the array's own release at the end marks it as released, as the C data interface
// requires.
inline void release_array(ArrowArray* array) {
  auto* holder = static_cast<ArrayHolder*>(array->private_data);
  for (ArrowArray& child : holder->children) {
    if (child.release) child.release(&child);
  }
  if (holder->dictionary && holder->dictionary->release) holder->dictionary->release(holder->dictionary.get());
  if (holder->releases) ++*holder->releases;
  delete holder;
  array->release = nullptr;
}

// Same order as release_array: nested schemas first, then the count, then the holder with the
// strings that format and name point to.
inline void release_schema(ArrowSchema* schema) {
  auto* holder = static_cast<SchemaHolder*>(schema->private_data);
  for (ArrowSchema& child : holder->children) {
    if (child.release) child.release(&child);
  }
  if (holder->dictionary && holder->dictionary->release) holder->dictionary->release(holder->dictionary.get());
  if (holder->releases) ++*holder->releases;
  delete holder;
  schema->release = nullptr;
}

}  // namespace detail

// Only the top-level structure counts into `releases`.
inline ArrowArray make_array(RawArray layout, int* releases = nullptr) {
  auto holder = new detail::ArrayHolder{std::move(layout), {}, {}, {}, {}, releases};
  // A nullopt buffer becomes a null pointer but still counts towards n_buffers.
  for (auto& buffer : holder->layout.buffers) holder->pointers.push_back(buffer ? buffer->data() : nullptr);
  // child_pointers takes the address of each element below, so the vector must not reallocate
  // while it is filled.
  holder->children.reserve(holder->layout.children.size());
  for (RawArray& child : holder->layout.children) {
    // The child is copied and gets no counter, so its holder is independent of the parent's.
    holder->children.push_back(make_array(child));
    holder->child_pointers.push_back(&holder->children.back());
  }
  if (holder->layout.dictionary) holder->dictionary = std::make_unique<ArrowArray>(make_array(*holder->layout.dictionary));
  // Buffer and child counts come from the vectors, while length, null_count and offset pass
  // through unchecked.
  return ArrowArray{
      .length = holder->layout.length,
      .null_count = holder->layout.null_count,
      .offset = holder->layout.offset,
      .n_buffers = int64_t(holder->pointers.size()),
      .n_children = int64_t(holder->children.size()),
      .buffers = holder->pointers.empty() ? nullptr : holder->pointers.data(),
      .children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
      .dictionary = holder->dictionary.get(),
      .release = detail::release_array,
      .private_data = holder,
  };
}

inline ArrowSchema make_schema(RawSchema layout, int* releases = nullptr) {
  auto holder = new detail::SchemaHolder{std::move(layout), {}, {}, {}, releases};
  // Reserved for the same reason as in make_array: the addresses of the elements are kept.
  holder->children.reserve(holder->layout.children.size());
  for (RawSchema& child : holder->layout.children) {
    holder->children.push_back(make_schema(child));
    holder->child_pointers.push_back(&holder->children.back());
  }
  if (holder->layout.dictionary) {
    holder->dictionary = std::make_unique<ArrowSchema>(make_schema(*holder->layout.dictionary));
  }
  // The string pointers are taken after the move into the holder; a short string may keep its
  // characters inside the object, so an earlier pointer would dangle.
  return ArrowSchema{
      .format = holder->layout.null_format ? nullptr : holder->layout.format.c_str(),
      .name = holder->layout.name.c_str(),
      .metadata = nullptr,
      .flags = holder->layout.flags,
      .n_children = int64_t(holder->children.size()),
      .children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
      .dictionary = holder->dictionary.get(),
      .release = detail::release_schema,
      .private_data = holder,
  };
}

// A stream over batches of one schema; it can fail at the schema or at a batch.
struct RawStream {
  RawSchema schema{};
  std::vector<RawArray> batches{};
  bool fail_schema = false;
  // The default -1 never matches, as batches count from 0. A value equal to the number of batches
  // fails where the end would have been reported.
  int fail_at_batch = -1;  // get_next fails when this batch is asked for
  std::string error = "producer failed";
};

namespace detail {

// `next` is the index of the batch to hand out next and moves on only when one is handed out.
struct StreamHolder {
  RawStream layout;
  size_t next = 0;
  int* releases;
};

// On failure `out` is left untouched. The schema is copied, so it can be asked for repeatedly.
inline int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  if (holder->layout.fail_schema) return 5;  // EIO
  *out = make_schema(holder->layout.schema);
  return 0;
}

inline int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  // Tested before the end of the stream, and without advancing, so asking again fails again.
  if (int(holder->next) == holder->layout.fail_at_batch) return 22;  // EINVAL
  if (holder->next == holder->layout.batches.size()) {
    // The end is a success with a null release; the other fields of `out` are not set. Further
    // calls report the end again.
    out->release = nullptr;
    return 0;
  }
  *out = make_array(holder->layout.batches[holder->next++]);
  return 0;
}

// An empty error stands for a producer that gives no message. Otherwise the text belongs to the
// holder and lasts until the stream is released.
inline const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  return holder->layout.error.empty() ? nullptr : holder->layout.error.c_str();
}

// Arrays and schemas already handed out have their own holders and are unaffected.
inline void stream_release(ArrowArrayStream* stream) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  if (holder->releases) ++*holder->releases;
  delete holder;
  stream->release = nullptr;
}

}  // namespace detail

inline ArrowArrayStream make_stream(RawStream layout, int* releases = nullptr) {
  return ArrowArrayStream{
      .get_schema = detail::stream_get_schema,
      .get_next = detail::stream_get_next,
      .get_last_error = detail::stream_get_last_error,
      .release = detail::stream_release,
      .private_data = new detail::StreamHolder{std::move(layout), 0, releases},
  };
}

// Flat arrays in their usual shape.
inline RawArray fixed(int64_t length, Bytes values, std::optional<Bytes> validity = std::nullopt,
                      int64_t null_count = 0, int64_t offset = 0) {
  // Buffers are validity, then values. null_count is taken as given, not counted from the validity
  // bits.
  return RawArray{length, null_count, offset, {std::move(validity), std::move(values)}, {}, {}};
}

inline RawArray strings32(std::initializer_list<int32_t> offsets, std::string_view data,
                          std::optional<Bytes> validity = std::nullopt, int64_t null_count = 0, int64_t offset = 0) {
  // n offsets bound n - 1 strings, and `offset` skips some of them: offsets {0, 1, 3, 6} with
  // offset 1 give 4 - 1 - 1 = 2.
  int64_t length = int64_t(offsets.size()) - 1 - offset;
  return RawArray{length, null_count, offset, {std::move(validity), bytes_of(offsets), text_bytes(data)}, {}, {}};
}

// As strings32, but with 64-bit offsets.
inline RawArray strings64(std::initializer_list<int64_t> offsets, std::string_view data,
                          std::optional<Bytes> validity = std::nullopt, int64_t null_count = 0, int64_t offset = 0) {
  int64_t length = int64_t(offsets.size()) - 1 - offset;
  return RawArray{length, null_count, offset, {std::move(validity), bytes_of(offsets), text_bytes(data)}, {}, {}};
}

// A struct array has a single buffer, its validity, null here. `rows` is not compared with the
// column lengths, so a column can be made too short.
inline RawArray batch(int64_t rows, std::vector<RawArray> columns, int64_t offset = 0) {
  return RawArray{rows, 0, offset, {std::nullopt}, std::move(columns), {}};
}

// "+s" is Arrow's format string for a struct.
inline RawSchema struct_schema(std::vector<RawSchema> fields) { return RawSchema{"+s", "", 0, std::move(fields), {}}; }

}  // namespace rozodudo::arrow::testing
