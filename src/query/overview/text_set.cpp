#include "query/overview/text_set.hpp"

#include <algorithm>
#include <cstring>

#include "core/fault.hpp"
#include "core/hash/mix.hpp"
#include "query/dynamic/lane_keys.hpp"

namespace rozodudo::query {
namespace {

using mixhash::short_text_words;

// Texts are hashed and probed this many at a time.
constexpr std::size_t kRun = 64;

}  // namespace

std::uint64_t text_hash(std::string_view text, std::uint64_t seed) { return mixhash::text_hash(text, seed); }

// Short texts compare as two overlapping loads each, without a call.
bool TextSet::same(const Entry& e, std::string_view text) const {
  const std::size_t n = text.size();
  if (e.size != n) return false;
  const char* a = arena_.data() + e.offset;
  const char* b = text.data();
  if (n <= 16) return short_text_words(a, n) == short_text_words(b, n);
  return std::memcmp(a, b, n) == 0;
}

TextSet::TextSet() : TextSet(new_table_state().v0) {}

TextSet::TextSet(std::uint64_t seed) : seed_(seed), slots_(16, 0) {}

void TextSet::reserve_for(std::size_t more) {
  // At most half full once the run is in.
  const std::size_t needed = 2 * (entries_.size() + more);
  if (needed <= slots_.size()) return;
  std::size_t capacity = slots_.size();
  while (capacity < needed) capacity *= 2;
  std::vector<std::uint64_t> slots(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const std::uint64_t hash = entries_[e].hash;
    std::size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (hash >> 32 << 32) | (e + 1);
  }
  slots_ = std::move(slots);
}

std::uint32_t TextSet::probe_insert(std::string_view text, std::uint64_t hash) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash >> 32 << 32;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t word = slots_[i];
    if (word == 0) {
      ensure(entries_.size() < 0xFFFFFFFFu, "a text set outgrew its entry numbers");
      entries_.push_back(Entry{hash, arena_.size(), text.size()});
      arena_.append(text);
      slots_[i] = tag | entries_.size();
      return static_cast<std::uint32_t>(entries_.size() - 1);
    }
    if ((word & ~std::uint64_t{0xFFFFFFFF}) == tag && same(entries_[(word & 0xFFFFFFFF) - 1], text))
      return static_cast<std::uint32_t>((word & 0xFFFFFFFF) - 1);
  }
}

std::size_t TextSet::few_bucket(const mixhash::TextWords& w, std::size_t n) {
  return ((w.a * 0x9E3779B97F4A7C15ull) ^ (w.b * 0xC2B2AE3D27D4EB4Full) ^ (n * 0x165667B19E3779F9ull)) >> 58;
}

std::size_t TextSet::few_misses(std::span<const std::string_view> run, std::uint32_t* numbers,
                               std::string_view* missed, std::uint32_t* missed_at) const {
  // One loop with the test in its body (a call per text costs more than the
  // test), and one slot tested per text, the one of its bucket: which of the
  // few a category's text is, is as random as the texts, so a scan of every
  // slot or a branch per slot costs more than the hash.
  std::size_t m = 0;
  for (std::size_t k = 0; k < run.size(); ++k) {
    const std::string_view text = run[k];
    const std::size_t n = text.size();
    if (n <= kFewBytes) {
      // The two loads cover every byte, so equal words and length are equal texts.
      const mixhash::TextWords w = short_text_words(text.data(), n);
      const unsigned held = few_buckets_[few_bucket(w, n)];
      const unsigned slot = held & (kFew - 1);
      const mixhash::TextWords& f = few_words_[slot];
      if (held != 0 && ((f.a ^ w.a) | (f.b ^ w.b) | (few_sizes_[slot] ^ n)) == 0) {
        if (numbers != nullptr) numbers[k] = few_numbers_[slot];
        continue;
      }
    }
    missed_at[m] = static_cast<std::uint32_t>(k);
    missed[m++] = text;
  }
  return m;
}

void TextSet::insert(std::span<const std::string_view> texts, std::uint32_t* numbers) {
  std::uint64_t hashes[kRun];
  std::string_view missed[kRun];
  std::uint32_t missed_at[kRun];
  for (std::size_t from = 0; from < texts.size(); from += kRun) {
    std::size_t n = std::min(kRun, texts.size() - from);
    std::span<const std::string_view> run = texts.subspan(from, n);
    std::uint32_t* run_numbers = numbers == nullptr ? nullptr : numbers + from;
    bool gathered = false;
    if (few_open_) {
      // Only the texts the few do not hold go on to the table.
      const std::size_t m = few_misses(run, run_numbers, missed, missed_at);
      run = std::span<const std::string_view>(missed, m);
      n = m;
      gathered = true;
    }
    reserve_for(n);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = mixhash::text_hash(run[k], seed_);
      __builtin_prefetch(&slots_[hashes[k] & mask]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t before = entries_.size();
      const std::uint32_t number = probe_insert(run[k], hashes[k]);
      if (run_numbers != nullptr) run_numbers[gathered ? missed_at[k] : k] = number;
      if (!few_open_ || entries_.size() == before || run[k].size() > kFewBytes) continue;
      // A text whose bucket another of the few holds stays in the table alone.
      const mixhash::TextWords w = short_text_words(run[k].data(), run[k].size());
      std::uint8_t& bucket = few_buckets_[few_bucket(w, run[k].size())];
      if (few_ < kFew && bucket == 0) {
        bucket = static_cast<std::uint8_t>(kFewHeld | few_);
        few_words_[few_] = w;
        few_sizes_[few_] = static_cast<std::uint8_t>(run[k].size());
        few_numbers_[few_] = number;
        ++few_;
      }
    }
    if (entries_.size() > 4 * kFew) few_open_ = false;
  }
}

bool TextSet::contains(std::string_view text) const {
  const std::uint64_t hash = mixhash::text_hash(text, seed_);
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash >> 32 << 32;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t word = slots_[i];
    if (word == 0) return false;
    if ((word & ~std::uint64_t{0xFFFFFFFF}) == tag && same(entries_[(word & 0xFFFFFFFF) - 1], text)) return true;
  }
}

}  // namespace rozodudo::query
