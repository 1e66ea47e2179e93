#pragma once
// The distinct texts of a lane, for counting them: each new text copied end to
// end into one arena, a table of words (a hash tag and the text's entry)
// probed linearly. A run of texts is hashed first and its slots fetched
// ahead, so a large set costs about one memory fetch per text, and a known
// text is compared only when its tag matches.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/mix.hpp"

namespace rozodudo::query {

// A seeded 64-bit hash of a text's bytes (equal bytes, equal hash).
std::uint64_t text_hash(std::string_view text, std::uint64_t seed);

class TextSet {
 public:
  // The seed is the set's own; a fresh random one when none is given.
  TextSet();
  explicit TextSet(std::uint64_t seed);

  // Adds every text (equal ones once).
  void insert(std::span<const std::string_view> texts) { insert(texts, nullptr); }
  // The same, writing each text's number (0, 1, ... in order of first insertion) to `numbers`.
  void insert(std::span<const std::string_view> texts, std::uint32_t* numbers);
  void insert(std::string_view text) { insert(std::span<const std::string_view>(&text, 1)); }
  bool contains(std::string_view text) const;
  std::uint64_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t offset;
    std::uint64_t size;
  };
  void reserve_for(std::size_t more);
  // The text's number.
  std::uint32_t probe_insert(std::string_view text, std::uint64_t hash);
  bool same(const Entry& e, std::string_view text) const;

  // Texts of sixteen bytes or fewer already in the set, as (words, length):
  // a set of few short texts (categories) answers most texts from here
  // without hashing them in full. Given up once the set holds many texts.
  static constexpr std::size_t kFew = 8;
  static constexpr std::size_t kFewBytes = 16;
  // Gathers the run's texts the few do not hold into `missed` (their positions
  // in the run into `missed_at`) and returns how many; writes the number of
  // each text they hold to `numbers`, when given.
  std::size_t few_misses(std::span<const std::string_view> run, std::uint32_t* numbers, std::string_view* missed,
                         std::uint32_t* missed_at) const;
  // Each of the few is found through one bucket of a small table, which holds
  // kFewHeld | its slot, or 0.
  static constexpr std::uint8_t kFewHeld = 0x80;
  static std::size_t few_bucket(const mixhash::TextWords& w, std::size_t n);
  std::uint8_t few_buckets_[64] = {};
  mixhash::TextWords few_words_[kFew] = {};
  std::uint32_t few_numbers_[kFew] = {};
  std::uint8_t few_sizes_[kFew] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::size_t few_ = 0;
  bool few_open_ = true;

  std::uint64_t seed_;
  std::vector<std::uint64_t> slots_;  // 0: empty; else (hash >> 32) << 32 | (entry + 1)
  std::vector<Entry> entries_;
  std::string arena_;
};

}  // namespace rozodudo::query
