#pragma once
// The targets a list of sources leads to, each once where first reached. A
// long list is walked in pieces on the pool, each piece listing its targets in
// order, and the lists are then kept in piece order against one set of met
// addresses: the targets and their order are those of one walk.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hash_table.hpp"
#include "core/loops.hpp"
#include "query/graph/walks.hpp"

namespace rozodudo::query {

struct GatherLimits {
  // Sources a piece walks: fewer than two pieces' worth are walked on the
  // calling thread.
  std::size_t sources_per_piece = 1024;
  // Sources walked between merges, so the pieces' lists stay small however long
  // the list of sources is.
  std::size_t sources_per_round = std::size_t{1} << 16;
};

// The sources without their repeats, in order of first place, in `kept`; the
// sources themselves when none repeats. A repeated source reaches only
// targets its first place reached, so the gathered list stays the same, while
// a lane of many elements that lead to one large group is walked once.
inline std::span<const std::uint32_t> first_places(std::span<const std::uint32_t> sources,
                                                   std::vector<std::uint32_t>& kept) {
  if (sources.size() < 2) return sources;
  // Sources in rising order (a selector's lane, in address order) repeat
  // none: one pass with no branch a source, against a bit set and tested each.
  std::uint32_t falls = 0;
  for (std::size_t i = 1; i < sources.size(); ++i) falls |= static_cast<std::uint32_t>(sources[i] <= sources[i - 1]);
  if (falls == 0) return sources;
  // `fresh(s)`: whether `s` is met for the first time. Copies only from the
  // first repeat on.
  auto keep_firsts = [&](auto&& fresh) -> std::span<const std::uint32_t> {
    std::size_t at = 0;
    while (at < sources.size() && fresh(sources[at])) ++at;
    if (at == sources.size()) return sources;
    kept.assign(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(at));
    for (++at; at < sources.size(); ++at)
      if (fresh(sources[at])) kept.push_back(sources[at]);
    return kept;
  };
  const std::uint32_t top = *std::max_element(sources.begin(), sources.end());
  // A bit per address up to the highest, when that is not far more than the
  // sources; a table otherwise.
  if (top / 64 > 4 * sources.size() + 1024) {
    HashSet<std::uint32_t> met;
    return keep_firsts([&](std::uint32_t s) { return met.insert(s).second; });
  }
  std::vector<std::uint64_t> met(top / 64 + 1, 0);
  return keep_firsts([&](std::uint32_t s) {
    std::uint64_t& word = met[s >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  });
}

// `make_walker()` gives a walker for one piece (each piece its own, as walkers
// keep the leaf of their last read); `walker(sources, n, sink)` calls
// `sink(target)` for every target of each source in turn.
template <class MakeWalker>
std::vector<std::uint32_t> gather_targets(std::span<const std::uint32_t> all_sources, MakeWalker make_walker,
                                          const GatherLimits& limits = {}) {
  std::vector<std::uint32_t> kept;
  const std::span<const std::uint32_t> sources = first_places(all_sources, kept);
  OrderedAddressSet set;
  const std::size_t per_piece = std::max<std::size_t>(limits.sources_per_piece, 1);
  if (sources.size() < 2 * per_piece) {
    auto walker = make_walker();
    walker(sources.data(), sources.size(), [&](std::uint32_t target) { set.insert(target); });
    return std::move(set).finish();
  }
  const std::size_t per_round = std::max(limits.sources_per_round, per_piece);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t round = 0; round < sources.size(); round += per_round) {
    const std::span<const std::uint32_t> part = sources.subspan(round, std::min(per_round, sources.size() - round));
    const std::size_t pieces = std::max<std::size_t>(part.size() / per_piece, 1);
    lists.resize(pieces);
    loops::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
      const std::size_t begin = part.size() * p / pieces;
      const std::size_t end = part.size() * (p + 1) / pieces;
      std::vector<std::uint32_t>& list = lists[p];
      list.clear();
      auto walker = make_walker();
      walker(part.data() + begin, end - begin, [&](std::uint32_t target) { list.push_back(target); });
    });
    for (std::size_t p = 0; p < pieces; ++p)
      for (std::uint32_t target : lists[p]) set.insert(target);
  }
  return std::move(set).finish();
}

}  // namespace rozodudo::query
