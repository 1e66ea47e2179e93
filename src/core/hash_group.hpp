#pragma once
// The control bytes of the hash tables and their probing, sixteen at a time.
//
// Each slot has one control byte: empty, deleted (a tombstone), the sentinel
// that ends the array, or, when the slot is full, the low 7 bits of its key's
// hash (the tag). A group is sixteen consecutive bytes, compared with one
// instruction each on SSE2 (the x86-64 baseline); other targets compare byte
// by byte.
#include <bit>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace rozodudo::hash_table_detail {

using Ctrl = std::int8_t;
// Full bytes are 0..127 (the tag); the others are negative, so one sign test
// tells a full slot. Empty and deleted are below the sentinel.
inline constexpr Ctrl kEmpty = -128;
inline constexpr Ctrl kDeleted = -2;
inline constexpr Ctrl kSentinel = -1;
inline constexpr std::size_t kGroupWidth = 16;

inline bool is_full(Ctrl c) { return c >= 0; }

// The positions of a group's bytes that matched, lowest first.
class BitMask {
 public:
  explicit BitMask(std::uint32_t bits) : bits_(bits) {}
  explicit operator bool() const { return bits_ != 0; }
  unsigned lowest() const { return static_cast<unsigned>(std::countr_zero(bits_)); }
  // The matches in a row from the group's start.
  unsigned leading_set() const { return static_cast<unsigned>(std::countr_one(bits_)); }
  // The bytes before the first match, from the group's start and from its end.
  unsigned leading_unmatched() const { return bits_ == 0 ? kGroupWidth : lowest(); }
  unsigned trailing_unmatched() const {
    return bits_ == 0 ? kGroupWidth : static_cast<unsigned>(std::countl_zero(bits_)) - 16;
  }

  class Iterator {
   public:
    explicit Iterator(std::uint32_t bits) : bits_(bits) {}
    unsigned operator*() const { return static_cast<unsigned>(std::countr_zero(bits_)); }
    Iterator& operator++() {
      bits_ &= bits_ - 1;
      return *this;
    }
    bool operator!=(const Iterator& that) const { return bits_ != that.bits_; }

   private:
    std::uint32_t bits_;
  };
  Iterator begin() const { return Iterator(bits_); }
  Iterator end() const { return Iterator(0); }

 private:
  std::uint32_t bits_;
};

#ifdef __SSE2__
class Group {
 public:
  explicit Group(const Ctrl* at) : bytes_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))) {}
  BitMask match(Ctrl tag) const { return mask(_mm_cmpeq_epi8(_mm_set1_epi8(tag), bytes_)); }
  BitMask empties() const { return mask(_mm_cmpeq_epi8(_mm_set1_epi8(kEmpty), bytes_)); }
  BitMask free() const { return mask(_mm_cmpgt_epi8(_mm_set1_epi8(kSentinel), bytes_)); }
  BitMask full() const { return BitMask(~static_cast<std::uint32_t>(_mm_movemask_epi8(bytes_)) & 0xFFFFu); }

 private:
  static BitMask mask(__m128i bytes) { return BitMask(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes))); }
  __m128i bytes_;
};
#else
class Group {
 public:
  explicit Group(const Ctrl* at) : at_(at) {}
  BitMask match(Ctrl tag) const {
    return select([tag](Ctrl c) { return c == tag; });
  }
  BitMask empties() const {
    return select([](Ctrl c) { return c == kEmpty; });
  }
  BitMask free() const {
    return select([](Ctrl c) { return c < kSentinel; });
  }
  BitMask full() const {
    return select([](Ctrl c) { return is_full(c); });
  }

 private:
  template <class Test>
  BitMask select(Test test) const {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < kGroupWidth; ++i) bits |= static_cast<std::uint32_t>(test(at_[i])) << i;
    return BitMask(bits);
  }
  const Ctrl* at_;
};
#endif

// The control bytes of a table with no slot: a sentinel, then empty bytes, so
// that a lookup misses and an iteration ends at once.
alignas(kGroupWidth) inline constexpr Ctrl kNoSlots[kGroupWidth] = {
    kSentinel, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
    kEmpty,    kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty};

// The groups a key visits, from the one its hash names, by triangular steps
// over a ring of a power of two positions, which meet every group once.
class ProbeSequence {
 public:
  ProbeSequence(std::size_t hash1, std::size_t mask) : mask_(mask), offset_(hash1 & mask) {}
  std::size_t offset() const { return offset_; }
  std::size_t offset(unsigned i) const { return (offset_ + i) & mask_; }
  void next() {
    step_ += kGroupWidth;
    offset_ = (offset_ + step_) & mask_;
  }

 private:
  std::size_t mask_;
  std::size_t offset_;
  std::size_t step_ = 0;
};

}  // namespace rozodudo::hash_table_detail
