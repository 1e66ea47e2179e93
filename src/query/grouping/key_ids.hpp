#pragma once
// The tables that find a grouping key's id: open addressing with the keys
// inline (no allocation per key), under a multiply-mix hash seeded per table.
// The caller hands out ids in first-seen order; a table only remembers them,
// so the hash never decides an order.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/hash/mix.hpp"
#include "query/dynamic/lane_keys.hpp"

namespace rozodudo::query {

namespace key_ids_detail {

// A seed drawn once per table.
inline std::uint64_t draw_seed() {
  const LaneHasher::State s = new_table_state();
  return s.v0 ^ s.v3;
}

// Grows an open table to `n` slots (a power of two), each kept key moved to
// the first free slot from its home.
template <class Slot, class Home>
void regrow(std::vector<Slot>& slots, std::size_t& mask, std::size_t n, std::uint32_t none, Home home) {
  std::vector<Slot> old(n);
  old.swap(slots);
  mask = n - 1;
  for (const Slot& s : old) {
    if (s.id == none) continue;
    std::size_t i = home(s) & mask;
    while (slots[i].id != none) i = (i + 1) & mask;
    slots[i] = s;
  }
}

}  // namespace key_ids_detail

// Integer keys (Ints, and Floats holding one).
class IntKeyIds {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // With room for `expected` keys, entered without growing.
  explicit IntKeyIds(std::size_t expected = 0) : seed_(key_ids_detail::draw_seed()) { rehash(slots_for(expected)); }
  void expect(std::size_t keys) {
    if (slots_for(keys) > slots_.size()) rehash(slots_for(keys));
  }

  // The id of `key`, or kNone after entering it with `fresh`.
  std::uint32_t find_or_add(std::int64_t key, std::uint32_t fresh) { return find_or_add(key, hash(key), fresh); }

  // A batch hashes its keys first and fetches their slots ahead of probing.
  std::uint64_t hash(std::int64_t key) const {
    return mixhash::mix(static_cast<std::uint64_t>(key) ^ seed_, mixhash::kOdd1);
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  std::uint32_t find_or_add(std::int64_t key, std::uint64_t hash, std::uint32_t fresh) {
    std::size_t i = hash & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = {key, fresh};
        if (++size_ * 2 > slots_.size()) rehash(slots_.size() * 2);
        return kNone;
      }
      if (s.key == key) return s.id;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::int64_t key = 0;
    std::uint32_t id = kNone;
  };
  void rehash(std::size_t n) {
    key_ids_detail::regrow(slots_, mask_, n, kNone, [this](const Slot& s) { return hash(s.key); });
  }
  // At most half full, so a probe ends soon.
  static std::size_t slots_for(std::size_t keys) { return std::bit_ceil(std::max<std::size_t>(16, keys * 2)); }

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Text keys, by their bytes. A text of at most 16 bytes is told apart by its
// length and two words read from it, so such keys are compared without
// reading their bytes again; longer ones by hash, length and bytes.
class TextKeyIds {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  TextKeyIds() : seed_(key_ids_detail::draw_seed()) { rehash(16); }

  // The id of `text`, or kNone after entering it with `fresh`. The view must
  // stay valid while the table is used.
  std::uint32_t find_or_add(std::string_view text, std::uint32_t fresh) {
    return find_or_add(text, fresh, [&] { return text; });
  }
  // The same, entering the view `keep()` gives (a copy that stays valid).
  template <class Keep>
  std::uint32_t find_or_add(std::string_view text, std::uint32_t fresh, Keep&& keep) {
    const mixhash::TextProbe p = mixhash::text_probe(text, seed_);
    std::size_t i = p.hash & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = {p.words, p.hash, keep().data(), static_cast<std::uint32_t>(text.size()), fresh};
        if (++size_ * 2 > slots_.size()) rehash(slots_.size() * 2);
        return kNone;
      }
      if (s.hash == p.hash && s.words == p.words && s.length == text.size() &&
          (text.size() <= 16 || std::memcmp(s.data, text.data(), text.size()) == 0))
        return s.id;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    mixhash::TextWords words;
    std::uint64_t hash = 0;
    const char* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t id = kNone;
  };

  void rehash(std::size_t n) {
    key_ids_detail::regrow(slots_, mask_, n, kNone, [](const Slot& s) { return s.hash; });
  }

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace rozodudo::query
