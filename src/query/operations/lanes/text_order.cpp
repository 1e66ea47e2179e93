#include "query/operations/lanes/text_order.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <tbb/blocked_range.h>

#include "core/loops.hpp"
#include "core/serial_below.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/operations/lanes/counting_pass.hpp"

namespace rozodudo::query {

namespace {

// A text's eight bytes from byte 8 * depth, as a word in byte order (a short
// rest padded with zeros), and how many bytes it has from there, counted up
// to `kGoesOn`. Texts order as their (word, rest): of equal words, the one with
// fewer bytes left is a prefix of the other; equal words of two texts that go
// on say nothing yet, and the next eight bytes decide.
constexpr std::uint32_t kGoesOn = 9;

struct Item {
  std::uint64_t word;
  std::uint32_t ordinal;  // the text's place in the input
  std::uint32_t rest;
};
static_assert(sizeof(Item) == 2 * sizeof(std::int64_t) && alignof(Item) == alignof(std::int64_t));

bool operator<(const Item& a, const Item& b) {
  if (a.word != b.word) return a.word < b.word;
  if (a.rest != b.rest) return a.rest < b.rest;
  return a.ordinal < b.ordinal;
}

bool same_key(const Item& a, const Item& b) { return a.word == b.word && a.rest == b.rest; }

template <class Word>
Word load_big_endian(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof(Word));
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(Word) == 8) word = __builtin_bswap64(word);
    else word = __builtin_bswap32(word);
  }
  return word;
}

// The first `size` bytes at p (all when eight or more) as a word in byte
// order, padded with zeros; read in whole words, never past the end (short
// texts by two overlapping halves, or by their first, middle and last byte).
std::uint64_t word_at(const char* p, std::size_t size) {
  if (size >= 8) return load_big_endian<std::uint64_t>(p);
  if (size >= 4)
    return std::uint64_t{load_big_endian<std::uint32_t>(p)} << 32 |
           std::uint64_t{load_big_endian<std::uint32_t>(p + size - 4)} << (8 * (8 - size));
  if (size == 0) return 0;
  auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * (7 - i)); };
  return byte(0) | byte(size / 2) | byte(size - 1);
}

void key_at(std::string_view text, std::size_t depth, Item& item) {
  const std::size_t at = 8 * depth;
  const std::size_t rest = text.size() - at;
  item.word = word_at(text.data() + at, rest);
  item.rest = static_cast<std::uint32_t>(std::min<std::size_t>(rest, kGoesOn));
}

// Ranges this short, and ranges of one word, are sorted by comparison.
constexpr std::size_t kCompareUpTo = 16;
// Ranges shorter than this are split by digits of four bits, not eight: a
// short range pays for many empty buckets.
constexpr std::size_t kBytesFrom = 1024;

// Sorts the m items of `cur` by (word, rest, ordinal), leaving them in `cur`
// (`home_is_cur`) or in `other`; their words less `lo` lie below 2^bits. A
// most-significant-digit radix sort on the top digit of that spread, each
// bucket sorted on its own (on the pool when long); a digit that every item
// shares is passed over without moving them.
void split_items(Item* cur, Item* other, std::size_t m, bool home_is_cur, std::uint64_t lo, int bits) {
  for (;;) {
    if (m <= kCompareUpTo || bits == 0) {
      if (m < kPooledSortFrom) std::sort(cur, cur + m);
      else loops::parallel_sort(cur, cur + m);
      if (!home_is_cur) std::copy(cur, cur + m, other);
      return;
    }
    const int digit = std::min(m < kBytesFrom ? 4 : 8, bits);
    const int shift = bits - digit;
    const std::size_t buckets = std::size_t{1} << digit;
    auto digit_of = [&](std::size_t k) { return (cur[k].word - lo) >> shift; };
    std::size_t starts[257] = {};
    if (m < kPooledSortFrom) {
      for (std::size_t k = 0; k < m; ++k) ++starts[digit_of(k) + 1];
      if (std::find(starts + 1, starts + 1 + buckets, m) != starts + 1 + buckets) {
        lo += (digit_of(0) << shift);
        bits = shift;
        continue;
      }
      for (std::size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
      std::size_t at[256];
      std::copy(starts, starts + buckets, at);
      for (std::size_t k = 0; k < m; ++k) other[at[digit_of(k)]++] = cur[k];
    } else {
      counting_pass(
          m, 0, digit_of, [&](std::size_t k, std::size_t to) { other[to] = cur[k]; }, starts + 1);
      for (std::size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    }
    auto bucket = [&](std::size_t b) {
      if (starts[b + 1] != starts[b])
        split_items(other + starts[b], cur + starts[b], starts[b + 1] - starts[b], !home_is_cur,
                    lo + (std::uint64_t{b} << shift), shift);
    };
    if (m < kPooledSortFrom) {
      for (std::size_t b = 0; b < buckets; ++b) bucket(b);
    } else {
      loops::parallel_for(std::size_t{0}, buckets, bucket);
    }
    return;
  }
}

// Sorts the m items of `items` by (word, rest, ordinal) in place, `spare`
// the room to move them through.
void sort_items(Item* items, Item* spare, std::size_t m) {
  using Bounds = std::pair<std::uint64_t, std::uint64_t>;
  auto widen = [&](Bounds b, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) b = {std::min(b.first, items[k].word), std::max(b.second, items[k].word)};
    return b;
  };
  const Bounds none{~std::uint64_t{0}, 0};
  const auto [lo, hi] =
      m < kPooledSortFrom
          ? widen(none, 0, m)
          : loops::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, m, 1 << 14), none,
                [&](const tbb::blocked_range<std::size_t>& r, Bounds b) { return widen(b, r.begin(), r.end()); },
                [](Bounds a, Bounds b) { return Bounds{std::min(a.first, b.first), std::max(a.second, b.second)}; });
  split_items(items, spare, m, true, lo, m == 0 ? 0 : static_cast<int>(std::bit_width(hi - lo)));
}

// The items of an input and the room to move them through: of a few texts
// (a group's, often) in place, else in one column, kept when long so that its
// pages are not faulted in anew at every sort.
class Items {
 public:
  explicit Items(std::size_t n)
      : room_(n <= kCompareUpTo ? 0 : 2 * n, Kept::Any),
        items_(n <= kCompareUpTo ? few_ : room_.data()),
        spare_(items_ + n) {}
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  Item* items() const { return items_; }
  Item* spare() const { return spare_; }

 private:
  Item few_[2 * kCompareUpTo];
  KeptRoom<Item> room_;
  Item* items_;
  Item* spare_;
};

using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Orders runs of texts equal in their words so far by the words that follow.
class Deepening {
 public:
  Deepening(std::span<const std::string_view> texts, const Items& items)
      : texts_(texts), items_(items.items()), spare_(items.spare()) {}

  // Items [from, to) are in order of their words at `depth`: every run of
  // equal words of texts that go on is ordered by the next eight bytes, and
  // deeper, until the runs left are runs of equal texts, appended to `equal`.
  // Long runs are split on the pool; short ones by a work list, since texts
  // may be long.
  void settle(std::uint32_t from, std::uint32_t to, std::size_t depth, Runs& equal) {
    std::vector<Run> work;
    while (to - from >= kPooledSortFrom) {
      work.clear();
      split(from, to, depth, equal, work);
      if (work.size() == 1 && work[0].from == from && work[0].to == to) {
        deepen(work[0]);
        ++depth;
        continue;
      }
      loops::PerThread<Runs> found;
      loops::parallel_for(std::size_t{0}, work.size(), [&](std::size_t k) {
        deepen(work[k]);
        settle(work[k].from, work[k].to, work[k].depth, found.local());
      });
      found.each([&](const Runs& runs) { equal.insert(equal.end(), runs.begin(), runs.end()); });
      return;
    }
    split(from, to, depth, equal, work);
    for (const Run& run : work) deepen(run);
    while (!work.empty()) {
      const Run run = work.back();
      work.pop_back();
      const std::size_t at = work.size();
      split(run.from, run.to, run.depth, equal, work);
      for (std::size_t k = at; k < work.size(); ++k) deepen(work[k]);
    }
  }

 private:
  struct Run {
    std::uint32_t from, to;
    std::size_t depth;
  };

  // Runs of equal words in [from, to): of texts that end, appended to
  // `equal`; of texts that go on, to `deeper`, a word deeper.
  void split(std::uint32_t from, std::uint32_t to, std::size_t depth, Runs& equal, std::vector<Run>& deeper) {
    for (std::uint32_t a = from; a < to;) {
      std::uint32_t b = a + 1;
      while (b < to && same_key(items_[b], items_[a])) ++b;
      if (b - a > 1) {
        if (items_[a].rest < kGoesOn) equal.emplace_back(a, b);
        else deeper.push_back({a, b, depth + 1});
      }
      a = b;
    }
  }

  // Keys a run by its words at its depth, and sorts it by them.
  void deepen(const Run& run) {
    Item* const items = items_ + run.from;
    for_slices(run.to - run.from, kPooledSortFrom, [&](std::size_t a, std::size_t b) {
      // The texts are read out of order: each is fetched a few items ahead.
      constexpr std::size_t kAhead = 8;
      for (std::size_t k = a; k < b; ++k) {
        if (k + kAhead < b) __builtin_prefetch(texts_[items[k + kAhead].ordinal].data() + 8 * run.depth);
        key_at(texts_[items[k].ordinal], run.depth, items[k]);
      }
    });
    sort_items(items, spare_ + run.from, run.to - run.from);
  }

  std::span<const std::string_view> texts_;
  Item* items_;
  Item* spare_;
};

}  // namespace

void order_texts(std::span<const std::string_view> texts, std::uint32_t base, std::vector<std::uint32_t>& order,
                 Runs& equal_runs) {
  const auto n = static_cast<std::uint32_t>(texts.size());
  order.resize(n);
  equal_runs.clear();
  if (n == 0) return;
  const Items held(n);
  Item* const items = held.items();
  for_slices(n, kPooledSortFrom, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      items[k].ordinal = static_cast<std::uint32_t>(k);
      key_at(texts[k], 0, items[k]);
    }
  });
  sort_items(items, held.spare(), n);
  Deepening(texts, held).settle(0, n, 0, equal_runs);
  std::sort(equal_runs.begin(), equal_runs.end());
  for_slices(n, kPooledSortFrom, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) order[k] = base + items[k].ordinal;
  });
}

}  // namespace rozodudo::query
