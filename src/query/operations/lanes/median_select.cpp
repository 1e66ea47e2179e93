// The medians of the ordering core: the admission of a slice's values
// (`find_median_outlier`) and the selection of its one or two middle values
// without sorting (`median_middles`, `median_middles_of_pieces`): Ints and
// Floats by a radix select over order-preserving words, read from counts
// where their range is narrow, other values with `nth_element`.
#include "query/operations/lanes/ordering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "query/capabilities/compare.hpp"
#include "query/operations/lanes/ordering_detail.hpp"

namespace rozodudo::query {

using namespace ordering_detail;

// ---------------------------------------------------------------- admission

std::optional<std::uint32_t> find_median_outlier(const HeldValues& values, Slice s) {
  if (s.end - s.begin < 2) return std::nullopt;
  if (values.form() == HeldValues::Form::Float) return nan_outlier(values.floats(), s);
  if (values.form() != HeldValues::Form::Dynamic) return std::nullopt;
  const std::vector<DynValue>& v = values.dynamic();
  constexpr const char* kMixed = "registry admitted ValueMedian for mixed dynamic value roles";
  if (v[s.begin].role() == ValueRole::Scalar) return scalar_outlier(v, s, kMixed);
  // Value indices: their values by the scalar order.
  auto held = [&](std::uint32_t i) -> const DynIndexView& {
    if (v[i].role() != ValueRole::Index || v[i].as_index().domain != IndexDomain::Value) stop(kMixed);
    return v[i].as_index();
  };
  const ValueRef& first = held(s.begin).value();
  for (std::uint32_t i = s.begin + 1; i < s.end; ++i)
    if (value_partial_cmp(held(i).value(), first) == PartialOrder::Incomparable) return i;
  return std::nullopt;
}

// ---------------------------------------------------------------- median

namespace {

// The element of rank m and the greatest before it, selected in place.
template <class T, class Less>
std::pair<T, T> select_middles(std::vector<T>& items, std::size_t m, Less less) {
  std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(m), items.end(), less);
  if (m == 0) return {items[0], items[0]};
  // Of equal candidates the last wins.
  std::size_t lower = 0;
  for (std::size_t k = 1; k < m; ++k)
    if (!less(items[k], items[lower])) lower = k;
  return {items[lower], items[m]};
}

// Floats as words in their order, both zeros kept apart (a median may take either).
// Where every Float has one sign, its word is made in one form: the sign set
// (none negative) or every bit flipped (all negative); of both signs, each
// Float's flip is made of its own sign.
template <FloatSigns Signs>
std::uint64_t float_word(std::uint64_t bits) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  if constexpr (Signs == FloatSigns::NonNegative) return bits | kSign;
  else if constexpr (Signs == FloatSigns::Negative) return ~bits;
  else return bits ^ (static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63) | kSign);
}

// `select(word_of)` with the word of the Floats' signs.
template <class Select>
auto with_float_words(FloatSigns signs, Select select) {
  switch (signs) {
    case FloatSigns::NonNegative:
      return select([](std::int64_t cell) { return float_word<FloatSigns::NonNegative>(static_cast<std::uint64_t>(cell)); });
    case FloatSigns::Negative:
      return select([](std::int64_t cell) { return float_word<FloatSigns::Negative>(static_cast<std::uint64_t>(cell)); });
    default:
      return select([](std::int64_t cell) { return float_word<FloatSigns::Mixed>(static_cast<std::uint64_t>(cell)); });
  }
}
double word_float(std::uint64_t w) {
  return std::bit_cast<double>(w >> 63 ? w & ~(std::uint64_t{1} << 63) : ~w);
}

// The words of a selection in parts: `parts` of them, `words(k, fn)` handing
// every word of part k to fn. Parts are read side by side on the pool.
template <class Words>
struct WordParts {
  std::size_t parts;
  Words words;

  // body(k, visit) for every part k, visit(fn) handing fn its words; each
  // part's state is its own (state(k)), merged after by the caller.
  template <class Body>
  void each_part(Body body) const {
    auto visit_part = [&](std::size_t k) { body(k, [&](auto fn) { words(k, fn); }); };
    loops::parallel_pieces(parts, visit_part);
  }
};

template <class Words>
WordParts<Words> word_parts(std::size_t parts, Words words) {
  return {parts, std::move(words)};
}

// The words of ranks r and r + 1 among the `n` words of the parts (`lo` and
// `hi` their least and greatest): a radix select, one histogram a pass over the
// highest bits in which the words still differ, as many as each part has words
// for (8 to 16: a small range is counted whole, in one pass); only the words of
// the chosen bucket are copied. Once the two ranks part into two buckets, the
// lower is the greatest word of its bucket and the upper the least of its own,
// both found in one more pass. The parts' histograms are added up on one
// thread: each part also sums its buckets in runs of about the square root of
// their number, and only the runs and the buckets of the run the rank falls in
// are added across parts (added whole, they were as long as the pass itself:
// about 80 µs of 1,000,000 words in 45 parts).
constexpr const char* kUncounted = "a bucket's words are those its histogram counted";

template <class Parts>
std::pair<std::uint64_t, std::uint64_t> select_ranks(std::size_t r, std::size_t n, std::uint64_t lo, std::uint64_t hi,
                                                     const Parts& all) {
  using Bounds = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<std::uint64_t> candidates;
  bool copied = false;
  // Runs body(k, visit) over the parts, or over the candidates once copied.
  auto each_part = [&](std::size_t& parts, auto body) {
    if (copied) {
      parts = 1;
      body(std::size_t{0}, [&](auto fn) {
        for (std::uint64_t w : candidates) fn(w);
      });
    } else {
      parts = all.parts;
      all.each_part(body);
    }
  };
  std::vector<std::vector<std::uint32_t>> part_counts(all.parts);
  std::vector<std::vector<std::uint32_t>> part_runs(all.parts);
  std::vector<Bounds> part_bounds(all.parts);
  std::vector<std::vector<std::uint64_t>> part_words(all.parts);
  std::vector<std::size_t> runs;
  while (lo != hi) {
    const std::size_t words = copied ? candidates.size() : n / all.parts;
    const int digit = std::clamp(static_cast<int>(std::bit_width(words)) - 1, 8, 16);
    const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - digit);
    const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
    const int run_bits = (digit + 1) / 2;
    const std::size_t run_count = ((buckets - 1) >> run_bits) + 1;
    const std::uint64_t base = lo;
    // Copied into each pass's visitor, never read by reference: a word or a
    // count it writes could be, to the compiler, the base, shift or bucket,
    // read again at every word.
    auto bucket_of = [base, shift](std::uint64_t w) { return static_cast<std::size_t>((w - base) >> shift); };
    std::size_t parts = 0;
    each_part(parts, [&](std::size_t k, auto visit) {
      std::vector<std::uint32_t>& mine = part_counts[k];
      mine.assign(buckets, 0);
      std::uint32_t* c = mine.data();
      visit([c, bucket_of](std::uint64_t w) { ++c[bucket_of(w)]; });
      std::vector<std::uint32_t>& sums = part_runs[k];
      sums.resize(run_count);
      for (std::size_t j = 0; j < run_count; ++j) {
        const std::size_t from = j << run_bits, to = std::min(buckets, from + (std::size_t{1} << run_bits));
        std::uint32_t sum = 0;
        for (std::size_t b = from; b < to; ++b) sum += c[b];
        sums[j] = sum;
      }
    });
    auto count_of = [&](std::size_t b) {
      std::size_t c = 0;
      for (std::size_t k = 0; k < parts; ++k) c += part_counts[k][b];
      return c;
    };
    runs.assign(run_count, 0);
    for (std::size_t k = 0; k < parts; ++k)
      for (std::size_t j = 0; j < run_count; ++j) runs[j] += part_runs[k][j];
    std::size_t run = 0;
    while (r >= runs[run]) r -= runs[run++];
    std::size_t bucket = run << run_bits;
    std::size_t held = count_of(bucket);
    while (r >= held) {
      r -= held;
      held = count_of(++bucket);
    }
    if (r + 1 == held) {
      // Rank r + 1 opens the next non-empty bucket, past the empty runs.
      std::size_t next = bucket + 1;
      for (;;) {
        if ((next & ((std::size_t{1} << run_bits) - 1)) == 0) {
          run = next >> run_bits;
          while (runs[run] == 0) ++run;
          next = run << run_bits;
        }
        if (count_of(next) != 0) break;
        ++next;
      }
      if (shift == 0) return {lo + bucket, lo + next};
      each_part(parts, [&](std::size_t k, auto visit) {
        Bounds b{0, ~std::uint64_t{0}};
        visit([&b, bucket_of, bucket, next](std::uint64_t w) {
          const std::size_t at = bucket_of(w);
          if (at == bucket) b.first = std::max(b.first, w);
          else if (at == next) b.second = std::min(b.second, w);
        });
        part_bounds[k] = b;
      });
      Bounds out{0, ~std::uint64_t{0}};
      for (std::size_t k = 0; k < parts; ++k)
        out = {std::max(out.first, part_bounds[k].first), std::min(out.second, part_bounds[k].second)};
      return out;
    }
    if (shift == 0) return {lo + bucket, lo + bucket};
    each_part(parts, [&](std::size_t k, auto visit) {
      // The histogram counted this part's words of the bucket: written in
      // place, with no check of room a word.
      std::vector<std::uint64_t>& kept = part_words[k];
      kept.resize(part_counts[k][bucket]);
      std::uint64_t* into = kept.data();
      std::uint64_t* const end = into + kept.size();
      Bounds b{~std::uint64_t{0}, 0};
      visit([&b, &into, end, bucket_of, bucket](std::uint64_t w) {
        if (bucket_of(w) != bucket) return;
        if (into == end) stop(kUncounted);
        *into++ = w;
        b = {std::min(b.first, w), std::max(b.second, w)};
      });
      if (into != end) stop(kUncounted);
      part_bounds[k] = b;
    });
    std::vector<std::uint64_t> next;
    next.reserve(held);
    Bounds b{~std::uint64_t{0}, 0};
    for (std::size_t k = 0; k < parts; ++k) {
      next.insert(next.end(), part_words[k].begin(), part_words[k].end());
      b = {std::min(b.first, part_bounds[k].first), std::max(b.second, part_bounds[k].second)};
    }
    candidates.swap(next);
    copied = true;
    lo = b.first;
    hi = b.second;
  }
  return {lo, lo};
}

// The words of the middle ranks of `n` words: the one middle (odd length) as
// `upper`, or the lower and the upper middle; `select(r)` gives the words of
// ranks r and r + 1.
template <class Select>
std::pair<std::uint64_t, std::uint64_t> middles_by(std::size_t n, std::uint64_t lo, std::uint64_t hi, Select select) {
  const std::size_t m = n / 2;
  if (n % 2 == 1) {
    // The rank after the last is never asked for: select m and m + 1 only when it exists.
    if (m + 1 == n) return {lo, hi};
    const std::uint64_t upper = select(m).first;
    return {upper, upper};
  }
  return select(m - 1);
}

template <class Parts>
std::pair<std::uint64_t, std::uint64_t> middle_words(std::size_t n, std::uint64_t lo, std::uint64_t hi, const Parts& all) {
  return middles_by(n, lo, hi, [&](std::size_t r) { return select_ranks(r, n, lo, hi, all); });
}

// The words of ranks r and r + 1, counted whole from `lo` (`counts[i]` the
// words lo + i; rank r + 1, where asked for, exists).
std::pair<std::uint64_t, std::uint64_t> ranks_of_counts(std::size_t r, std::uint64_t lo,
                                                        const std::vector<std::uint32_t>& counts) {
  std::size_t bucket = 0;
  while (r >= counts[bucket]) r -= counts[bucket++];
  if (r + 1 != counts[bucket]) return {lo + bucket, lo + bucket};
  std::size_t next = bucket + 1;
  while (counts[next] == 0) ++next;
  return {lo + bucket, lo + next};
}

// Past these, a range of words is not counted whole beside its bounds: a
// part's counts are added up on one thread, and the whole range's are scanned.
constexpr std::uint64_t kNearPartRange = std::uint64_t{1} << 12;
constexpr std::uint64_t kNearRange = std::uint64_t{1} << 14;

// The same, the least and greatest words found first. In that same loop, a
// part whose words span a small range also counts them; where every part did
// and the whole range is small too (ages, ratings, small codes), the middles
// are read from those counts, with no loop more: the selection's own first
// pass would count the same words whole.
template <class Parts>
std::pair<std::uint64_t, std::uint64_t> middle_words(std::size_t n, const Parts& all) {
  using Bounds = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Bounds> part_bounds(all.parts);
  std::vector<std::vector<std::uint32_t>> part_counts(all.parts);
  // Added up on one thread: a small share of the words' own pass.
  const std::uint64_t near_part = std::min<std::uint64_t>(kNearPartRange, n / 16 / all.parts);
  all.each_part([&](std::size_t k, auto visit) {
    Bounds b{~std::uint64_t{0}, 0};
    visit([&](std::uint64_t w) { b = {std::min(b.first, w), std::max(b.second, w)}; });
    part_bounds[k] = b;
    if (b.first > b.second || b.second - b.first >= near_part) return;
    std::vector<std::uint32_t>& mine = part_counts[k];
    mine.assign(static_cast<std::size_t>(b.second - b.first) + 1, 0);
    std::uint32_t* c = mine.data();
    const std::uint64_t base = b.first;
    visit([&](std::uint64_t w) { ++c[w - base]; });
  });
  Bounds b{~std::uint64_t{0}, 0};
  bool counted = true;
  for (std::size_t k = 0; k < all.parts; ++k) {
    const Bounds& part = part_bounds[k];
    if (part.first > part.second) continue;  // no words
    b = {std::min(b.first, part.first), std::max(b.second, part.second)};
    counted = counted && !part_counts[k].empty();
  }
  if (!counted || b.second - b.first >= kNearRange) return middle_words(n, b.first, b.second, all);
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(b.second - b.first) + 1, 0);
  for (std::size_t k = 0; k < all.parts; ++k) {
    const std::vector<std::uint32_t>& part = part_counts[k];
    if (part.empty()) continue;  // no words, and no bounds
    std::uint32_t* into = counts.data() + (part_bounds[k].first - b.first);
    for (std::size_t i = 0; i < part.size(); ++i) into[i] += part[i];
  }
  return middles_by(n, b.first, b.second, [&](std::size_t r) { return ranks_of_counts(r, b.first, counts); });
}

std::int64_t int_of_word(std::uint64_t w) { return static_cast<std::int64_t>(w ^ (std::uint64_t{1} << 63)); }

template <class T>
Middles middles_of(std::size_t n, T lower, T upper) {
  if (n % 2 == 1) return Middles{DynValue::scalar(ValueRef(upper)), std::nullopt};
  return Middles{DynValue::scalar(ValueRef(lower)), DynValue::scalar(ValueRef(upper))};
}

}  // namespace

Middles median_middles(const HeldValues& values, Slice s) {
  const std::size_t n = s.end - s.begin, m = n / 2;
  ensure(n != 0, "a median selects from a non-empty lane");
  auto middles = [&](DynValue lower, DynValue upper) {
    if (n % 2 == 1) return Middles{std::move(upper), std::nullopt};
    return Middles{std::move(lower), std::move(upper)};
  };
  // Date-times or durations: equal ones are alike, whichever is selected.
  auto cell_middles = [&]<class Cell>(const std::vector<Cell>& cells) {
    std::vector<Cell> items(cells.begin() + s.begin, cells.begin() + s.end);
    auto [lower, upper] = select_middles(items, m, std::less<>());
    if constexpr (std::is_same_v<Cell, DateTime>) return middles(DynValue::scalar_datetime(lower), DynValue::scalar_datetime(upper));
    else return middles(DynValue::scalar_duration(lower), DynValue::scalar_duration(upper));
  };
  switch (values.form()) {
    case HeldValues::Form::Int: {
      const auto& ints = values.ints();
      auto [lower, upper] = middle_words(n, word_parts(1, [&](std::size_t, auto fn) {
        for (std::uint32_t i = s.begin; i < s.end; ++i) fn(int_key(ints[i]));
      }));
      return middles_of(n, int_of_word(lower), int_of_word(upper));
    }
    case HeldValues::Form::Float: {
      // Admitted floats are all NaN, or hold none.
      const auto& floats = values.floats();
      if (std::isnan(floats[s.begin])) return middles_of(n, floats[s.begin], floats[s.begin]);
      std::uint64_t ored = 0, anded = ~std::uint64_t{0};
      for (std::uint32_t i = s.begin; i < s.end; ++i) {
        ored |= std::bit_cast<std::uint64_t>(floats[i]);
        anded &= std::bit_cast<std::uint64_t>(floats[i]);
      }
      auto [lower, upper] = with_float_words(float_signs(ored, anded), [&](auto word_of) {
        return middle_words(n, word_parts(1, [&](std::size_t, auto fn) {
          for (std::uint32_t i = s.begin; i < s.end; ++i) fn(word_of(std::bit_cast<std::int64_t>(floats[i])));
        }));
      });
      return middles_of(n, word_float(lower), word_float(upper));
    }
    case HeldValues::Form::DateTime:
      return cell_middles(values.datetimes());
    case HeldValues::Form::Duration:
      return cell_middles(values.durations());
    case HeldValues::Form::Dynamic:
      break;
    default:
      fault("registry admitted ValueMedian for mixed dynamic value roles");
  }
  const std::vector<DynValue>& v = values.dynamic();
  if (std::all_of(v.begin() + s.begin, v.begin() + s.end, is_number)) {
    // The midpoint takes numbers as doubles; their ranks are the same as doubles.
    std::vector<double> items(n);
    for (std::size_t k = 0; k < n; ++k) {
      const DynValue& x = v[s.begin + k];
      items[k] = x.scalar_kind() == ValueKind::Int ? static_cast<double>(x.int_payload()) : x.float_payload();
    }
    auto [lower, upper] = select_middles(items, m, std::less<>());
    return middles(DynValue::scalar_float(lower), DynValue::scalar_float(upper));
  }
  std::vector<const DynValue*> items(n);
  for (std::size_t k = 0; k < n; ++k) items[k] = &v[s.begin + k];
  auto [lower, upper] = select_middles(items, m, [](const DynValue* a, const DynValue* b) {
    return is_less(value_ordering_compare(*a, *b), "median values were checked for comparability");
  });
  return middles(*lower, *upper);
}

FloatSigns float_signs(std::uint64_t ored, std::uint64_t anded) {
  if (!(ored >> 63)) return FloatSigns::NonNegative;
  if (anded >> 63) return FloatSigns::Negative;
  return FloatSigns::Mixed;
}

Middles median_middles_of_pieces(ColumnType type, const std::vector<std::vector<CellRun>>& pieces, FloatSigns signs) {
  std::size_t n = 0;
  for (const auto& piece : pieces)
    for (const CellRun& run : piece) n += run.size;
  ensure(n != 0, "a median selects from a non-empty lane");
  // Each pass reads the pieces side by side on the pool.
  auto select = [&](auto word_of) {
    return middle_words(n, word_parts(pieces.size(), [&](std::size_t p, auto fn) {
      for (const CellRun& run : pieces[p])
        for (std::size_t k = 0; k < run.size; ++k) fn(word_of(run.cells[k]));
    }));
  };
  if (type == ColumnType::Int) {
    auto [lower, upper] = select([](std::int64_t cell) { return int_key(cell); });
    return middles_of(n, int_of_word(lower), int_of_word(upper));
  }
  auto [lower, upper] = with_float_words(signs, select);
  return middles_of(n, word_float(lower), word_float(upper));
}

}  // namespace rozodudo::query
