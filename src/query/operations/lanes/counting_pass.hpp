#pragma once
// The stable counting pass of the radix sorts of the ordering core.
#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/loops.hpp"

namespace rozodudo::query {

// Sorts and counting passes split over the pool from this many elements.
inline constexpr std::size_t kPooledSortFrom = std::size_t{1} << 16;

// One stable counting pass over n items by the digit of `kBits` bits (a byte
// unless said) at `shift` of `key(i)`:
// `place(i, at)` puts item i at its place. Long inputs are cut into pieces,
// each counted, then placed, on the pool: a piece's items of one byte go after
// those of every earlier piece, so the pass stays stable. `totals` (when
// given) receives how many items each digit value has.
template <int kBits = 8, class Key, class Place>
void counting_pass(std::size_t n, int shift, Key key, Place place, std::size_t* totals = nullptr) {
  const std::size_t pieces = n < kPooledSortFrom ? 1 : std::min<std::size_t>(64, n / (kPooledSortFrom / 4));
  constexpr std::size_t kDigits = std::size_t{1} << kBits;
  constexpr std::size_t kMask = kDigits - 1;
  std::vector<std::array<std::size_t, kDigits>> counts(pieces);
  auto piece_range = [&](std::size_t p) { return std::pair{n * p / pieces, n * (p + 1) / pieces}; };
  // Each piece is leaf work: a caller takes pieces beside its hand.
  auto over_pieces = [&](auto body) { loops::parallel_pieces(pieces, body); };
  over_pieces([&](std::size_t p) {
    auto& c = counts[p];
    c.fill(0);
    const auto [from, to] = piece_range(p);
    for (std::size_t i = from; i < to; ++i) ++c[key(i) >> shift & kMask];
  });
  std::size_t at = 0;
  for (std::size_t b = 0; b < kDigits; ++b) {
    const std::size_t start = at;
    for (auto& c : counts) {
      const std::size_t k = c[b];
      c[b] = at;
      at += k;
    }
    if (totals) totals[b] = at - start;
  }
  over_pieces([&](std::size_t p) {
    auto& c = counts[p];
    const auto [from, to] = piece_range(p);
    for (std::size_t i = from; i < to; ++i) place(i, c[key(i) >> shift & kMask]++);
  });
}

}  // namespace rozodudo::query
