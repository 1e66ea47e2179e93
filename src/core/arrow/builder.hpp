#pragma once
// Typed builders of exported columns. Callers switch on the column's type once
// and append every row to one concrete builder: no virtual call and no
// allocation per row beyond the buffers' geometric growth.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/arrow/array_data.hpp"
#include "core/arrow/bits.hpp"
#include "core/arrow/buffer.hpp"
#include "core/arrow/error.hpp"
#include "core/fault.hpp"
#include "core/result.hpp"

namespace rozodudo::arrow {

// The validity bitmap exists only once a null arrives; the rows before it are
// then marked valid, so columns without nulls carry no bitmap.
class ValidityBuilder {
 public:
  // `row` is the row being appended; rows arrive in order.
  [[gnu::always_inline]] void append_valid(int64_t row) {
    if (null_count_ == 0) return;
    room_for(row);
    set_bit(bits_.data(), row);
  }
  void append_valid_run(int64_t row, int64_t count) {
    if (null_count_ == 0) return;
    for (int64_t i = 0; i < count; ++i) append_valid(row + i);
  }
  void append_null(int64_t row) {
    if (null_count_ == 0) materialise(row);
    room_for(row);
    ++null_count_;
  }
  int64_t null_count() const { return null_count_; }
  // The `rows` rows of `block`, numbered from 0 there, as rows `row` on
  // (a multiple of 8) here.
  void append_block(ValidityBuilder& block, int64_t row, int64_t rows);
  BufferRef finish(int64_t length);

 private:
  void room_for(int64_t row) {
    int64_t needed = (row >> 3) + 1;
    if (needed > bits_.size()) bits_.resize(needed, /*zero=*/true);
  }
  void materialise(int64_t valid_rows);

  BufferBuilder bits_;
  int64_t null_count_ = 0;
};

// Fixed-width values of C type T: integers, floats, timestamps, durations.
// A null row holds a zero slot.
template <class T>
class FixedWidthBuilder {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit FixedWidthBuilder(DataType type, int64_t capacity = 0) : type_(std::move(type)) {
    ensure(fixed_width_bytes(type_) == int(sizeof(T)), "Builder type must match its value width.");
    values_.reserve(capacity * int64_t(sizeof(T)));
  }

  // Inlined: it runs once per row of every fixed-width column.
  [[gnu::always_inline]] void append(T value) {
    values_.append(&value, sizeof value);
    validity_.append_valid(length_++);
  }
  // Many valid values at once.
  void append_values(const T* values, int64_t count) {
    values_.append(values, count * int64_t(sizeof(T)));
    validity_.append_valid_run(length_, count);
    length_ += count;
  }
  // Room for `count` valid values, written by the caller before the next append.
  T* append_slots(int64_t count) {
    const int64_t size = values_.size();
    values_.resize(size + count * int64_t(sizeof(T)));
    validity_.append_valid_run(length_, count);
    length_ += count;
    return reinterpret_cast<T*>(values_.data() + size);
  }
  void append_null() {
    T zero{};
    values_.append(&zero, sizeof zero);
    validity_.append_null(length_++);
  }
  int64_t length() const { return length_; }

  ArrayRef finish() {
    ArrayData data{.type = std::move(type_), .length = length_, .null_count = validity_.null_count()};
    data.validity = validity_.finish(length_);
    data.values = values_.finish();
    return std::make_shared<const ArrayData>(std::move(data));
  }

 private:
  DataType type_;
  BufferBuilder values_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
};

struct Int64Builder : FixedWidthBuilder<int64_t> {
  explicit Int64Builder(int64_t capacity = 0) : FixedWidthBuilder(DataType::of(TypeId::Int64), capacity) {}
};

struct Float64Builder : FixedWidthBuilder<double> {
  explicit Float64Builder(int64_t capacity = 0) : FixedWidthBuilder(DataType::of(TypeId::Float64), capacity) {}
};

struct TimestampBuilder : FixedWidthBuilder<int64_t> {
  explicit TimestampBuilder(TimeUnit unit, int64_t capacity = 0)
      : FixedWidthBuilder(DataType::timestamp(unit), capacity) {}
};

struct DurationBuilder : FixedWidthBuilder<int64_t> {
  explicit DurationBuilder(TimeUnit unit, int64_t capacity = 0)
      : FixedWidthBuilder(DataType::duration(unit), capacity) {}
};

// One value bit and one validity bit per row; a null row holds false.
class BooleanBuilder {
 public:
  explicit BooleanBuilder(int64_t capacity = 0) { values_.reserve(bitmap_bytes(capacity)); }

  void append(bool value) {
    room_for(length_);
    if (value) set_bit(values_.data(), length_);
    validity_.append_valid(length_++);
  }
  void append_null() {
    room_for(length_);
    validity_.append_null(length_++);
  }
  int64_t length() const { return length_; }
  ArrayRef finish();

 private:
  void room_for(int64_t row) {
    int64_t needed = (row >> 3) + 1;
    if (needed > values_.size()) values_.resize(needed, /*zero=*/true);
  }

  BufferBuilder values_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
};

// Utf8 with 32-bit offsets. A null row repeats the last offset.
class Utf8Builder {
 public:
  static constexpr int64_t kMaxBytes = 2147483647;
  static constexpr const char* kOverflowText = "byte array offset overflow";

  explicit Utf8Builder(int64_t capacity = 0);

  [[gnu::always_inline]] void append(std::string_view text) {
    if (int64_t(text.size()) > kMaxBytes - data_.size()) {
      overflowed_ = true;  // reported by finish; nothing more is copied
    } else {
      data_.append(text.data(), int64_t(text.size()));
    }
    push_offset();
    validity_.append_valid(length_++);
  }
  // `count` texts laid end to end in `bytes`; `end(i)` is where text i ends in it.
  template <class End>
  void append_packed(std::string_view bytes, int64_t count, End end) {
    if (int64_t(bytes.size()) > kMaxBytes - data_.size()) {
      for (int64_t i = 0; i < count; ++i) {
        const int64_t from = i == 0 ? 0 : int64_t(end(i - 1));
        append(bytes.substr(size_t(from), size_t(int64_t(end(i)) - from)));
      }
      return;
    }
    const int64_t base = data_.size();
    data_.append(bytes.data(), int64_t(bytes.size()));
    offsets_.reserve(offsets_.size() + count * int64_t(sizeof(int32_t)));
    auto* offsets = reinterpret_cast<int32_t*>(offsets_.data() + offsets_.size());
    for (int64_t i = 0; i < count; ++i) offsets[i] = int32_t(base + int64_t(end(i)));
    offsets_.resize(offsets_.size() + count * int64_t(sizeof(int32_t)));
    validity_.append_valid_run(length_, count);
    length_ += count;
  }
  void append_null() {
    push_offset();
    validity_.append_null(length_++);
  }
  int64_t length() const { return length_; }
  // Room for `bytes` of text, so that the text buffer never grows by copying.
  void reserve_text(int64_t bytes) { data_.reserve(bytes); }
  // Fails when the text of all rows exceeds what 32-bit offsets can address.
  Result<ArrayRef, ArrowError> finish();

 private:
  void push_offset() {
    int32_t end = int32_t(data_.size());
    offsets_.append(&end, sizeof end);
  }

  BufferBuilder offsets_;
  BufferBuilder data_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
  bool overflowed_ = false;
};

namespace detail {

// Views of texts (16 bytes each: the length, then the text itself up to 12
// bytes, else its first 4 bytes, buffer 0 and its offset there); longer texts
// go behind one another in `data`.
struct ViewTexts {
  static constexpr int64_t kInline = 12;

  BufferBuilder data;
  int64_t total = 0;       // bytes of every text written, short or long
  int64_t long_texts = 0;  // texts whose bytes went to `data`

  // `count` texts, `text(i)` each, all lying in memory that ends at `last`.
  template <class Text>
  [[gnu::always_inline]] void write_all(uint8_t* view, int64_t count, const char* last, Text text) {
    // Counted in a local: the views' byte stores would otherwise reload and
    // store the member on every row.
    int64_t bytes = 0;
    for (int64_t i = 0; i < count; ++i, view += 16) {
      const std::string_view t = text(i);
      const auto size = uint32_t(t.size());
      // Short texts with 12 readable bytes behind them take fixed-size moves.
      if (size <= kInline && t.data() + kInline <= last) [[likely]] {
        bytes += size;
        write_inline(view, t.data(), size);
      } else {
        total += bytes;
        bytes = 0;
        write(view, t);
      }
    }
    total += bytes;
  }

  // The view of `text` at `view`, its bytes behind the others when it is long.
  [[gnu::always_inline]] void write(uint8_t* view, std::string_view text) {
    const auto size = int64_t(text.size());
    total += size;
    std::memset(view, 0, 16);
    const auto length = int32_t(size);
    std::memcpy(view, &length, 4);
    if (size <= kInline) {
      if (size > 0) std::memcpy(view + 4, text.data(), size_t(size));
      return;
    }
    if (total > kMaxTextBytes) return;  // reported by finish; nothing more is read
    std::memcpy(view + 4, text.data(), 4);
    const auto offset = int32_t(data.size());
    std::memcpy(view + 12, &offset, 4);
    data.append(text.data(), size);
    ++long_texts;
  }

  // The view of a text of `size` <= 12 bytes, read as 12 bytes and masked.
  [[gnu::always_inline]] static void write_inline(uint8_t* view, const char* text, uint32_t size) {
    uint32_t head;
    uint64_t tail;
    std::memcpy(&head, text, 4);
    std::memcpy(&tail, text + 4, 8);
    const uint32_t tail_size = size > 4 ? size - 4 : 0;
    head &= size >= 4 ? ~uint32_t{0} : (uint32_t{1} << (8 * size)) - 1;
    tail &= tail_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * tail_size)) - 1;
    std::memcpy(view, &size, 4);
    std::memcpy(view + 4, &head, 4);
    std::memcpy(view + 8, &tail, 8);
  }

  static constexpr int64_t kMaxTextBytes = 2147483647;
};

}  // namespace detail

// A stretch of rows of a Utf8ViewBuilder written on a task of its own: its
// views go straight into the builder's buffer, its long texts into a buffer of
// its own that the builder lays behind the ones before it when it takes the
// block in. Appends as Utf8ViewBuilder does, at most the rows it was made for.
class Utf8ViewBlock {
 public:
  Utf8ViewBlock(uint8_t* views, int64_t rows) : views_(views), rows_(rows) {}

  [[gnu::always_inline]] void append(std::string_view text) {
    texts_.write(views_ + length_ * 16, text);
    validity_.append_valid(length_++);
  }
  template <class Text>
  void append_texts(int64_t count, const char* last, Text text) {
    texts_.write_all(views_ + length_ * 16, count, last, text);
    validity_.append_valid_run(length_, count);
    length_ += count;
  }
  void append_null() {
    std::memset(views_ + length_ * 16, 0, 16);
    validity_.append_null(length_++);
  }
  int64_t length() const { return length_; }

 private:
  friend class Utf8ViewBuilder;

  uint8_t* views_;
  int64_t rows_;
  int64_t length_ = 0;
  detail::ViewTexts texts_;
  ValidityBuilder validity_;
};

// Utf8View: 16 bytes per row (see detail::ViewTexts); longer texts go to one
// data buffer. Consumers that keep texts this way take the column without a
// copy. The bound on all texts is Utf8's, so both layouts refuse the same columns.
class Utf8ViewBuilder {
 public:
  static constexpr int64_t kInline = detail::ViewTexts::kInline;
  static_assert(detail::ViewTexts::kMaxTextBytes == Utf8Builder::kMaxBytes);

  explicit Utf8ViewBuilder(int64_t capacity = 0) : views_(capacity * 16) {}

  [[gnu::always_inline]] void append(std::string_view text) {
    const int64_t at = views_.size();
    views_.resize(at + 16);
    texts_.write(views_.data() + at, text);
    validity_.append_valid(length_++);
  }
  // The Utf8Builder interface: `count` texts end to end in `bytes`.
  template <class End>
  void append_packed(std::string_view bytes, int64_t count, End end) {
    append_texts(count, bytes.data() + bytes.size(), [&](int64_t i) {
      const int64_t from = i == 0 ? 0 : int64_t(end(i - 1));
      return bytes.substr(size_t(from), size_t(int64_t(end(i)) - from));
    });
  }
  // `count` texts, `text(i)` each, all lying in memory that ends at `last`.
  template <class Text>
  void append_texts(int64_t count, const char* last, Text text) {
    const int64_t first = views_.size();
    views_.resize(first + count * 16);
    texts_.write_all(views_.data() + first, count, last, text);
    validity_.append_valid_run(length_, count);
    length_ += count;
  }
  void append_null() {
    views_.resize(views_.size() + 16, /*zero=*/true);
    validity_.append_null(length_++);
  }
  int64_t length() const { return length_; }
  // Room for `bytes` of long texts, so that their buffer never grows by copying.
  void reserve_text(int64_t bytes) { texts_.data.reserve(bytes); }

  // Blocks covering the next `rows` rows, `block_rows` each (a multiple of 8;
  // the last may be shorter), each to be filled on a task of its own and then
  // taken in by join_blocks; nothing else is appended meanwhile.
  std::vector<Utf8ViewBlock> blocks(int64_t rows, int64_t block_rows);
  // Takes the filled blocks in, in order: the same column as appending their
  // rows here one after another. `each(n, fn)` runs fn(0) .. fn(n - 1) in any
  // order, at once if it likes.
  template <class Each>
  void join_blocks(std::span<Utf8ViewBlock> blocks, Each each) {
    std::vector<int64_t> bases(blocks.size());
    int64_t end = texts_.data.size();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ensure(blocks[i].length_ == blocks[i].rows_, "A block must fill every row it was made for.");
      bases[i] = end;
      end += blocks[i].texts_.data.size();
      texts_.total += blocks[i].texts_.total;
      texts_.long_texts += blocks[i].texts_.long_texts;
    }
    if (texts_.total <= Utf8Builder::kMaxBytes) {  // else finish refuses the column
      texts_.data.resize(end);
      uint8_t* data = texts_.data.data();
      each(blocks.size(), [&](std::size_t i) {
        Utf8ViewBlock& block = blocks[i];
        if (block.texts_.long_texts == 0) return;
        if (bases[i] != 0) rebase(block.views_, block.rows_, bases[i]);
        std::memcpy(data + bases[i], block.texts_.data.data(), size_t(block.texts_.data.size()));
      });
    }
    for (Utf8ViewBlock& block : blocks) {
      validity_.append_block(block.validity_, length_, block.rows_);
      length_ += block.rows_;
    }
  }
  Result<ArrayRef, ArrowError> finish();

 private:
  // Moves the long texts among `rows` views `base` bytes further on.
  static void rebase(uint8_t* views, int64_t rows, int64_t base);

  BufferBuilder views_;
  detail::ViewTexts texts_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
};

}  // namespace rozodudo::arrow
