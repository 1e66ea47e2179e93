/*
 * Inserts, removes and reads sorted neighbour-and-edge pairs in one leaf that mixes two layouts:
 * inline pairs packed in one list and cut into cells by offsets, and spill records sorted by cell.
 * A cell is in one layout at a time, so a spilled cell's inline range is empty. Single changes
 * edit the leaf in place and shift the offsets behind the cell, while a batch builds a new leaf in
 * one pass. A spill chunk is made unique just before it is written, so leaves can go on sharing
 * the others.
 */
#include "core/quorvel/state/adjacency_chunk.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "core/lasting.hpp"

namespace rozodudo {
namespace {

constexpr const char* kInlineRangeBroken = "Adjacency offsets must lie within the entries.";

// Gives the cell's record or, when it has none, the place where inserting one keeps `spills`
// sorted; the binary search relies on that order.
std::vector<SpillEntry>::iterator find_spill_slot(std::vector<SpillEntry>& spills, Slot cell) {
  return std::lower_bound(spills.begin(), spills.end(), cell,
                          [](const SpillEntry& e, Slot c) { return e.cell_index < c; });
}

SpillEntry* find_spill(std::vector<SpillEntry>& spills, Slot cell) {
  auto it = find_spill_slot(spills, cell);
  return it != spills.end() && it->cell_index == cell ? &*it : nullptr;
}

const SpillEntry* find_spill(const std::vector<SpillEntry>& spills, Slot cell) {
  return find_spill(const_cast<std::vector<SpillEntry>&>(spills), cell);
}

// The inline range of a cell, checked against the entry list.
std::pair<std::size_t, std::size_t> inline_range(const AdjacencyChunk& chunk, Slot cell) {
  // One more offset than cells lets cell 255 read its end from offsets[256]. With offsets[3] = 10
  // and offsets[4] = 14, cell 3 holds entries 10 to 13; equal offsets mean an empty cell.
  const std::size_t lo = chunk.offsets[cell];
  const std::size_t hi = chunk.offsets[cell + 1];
  ensure(lo <= hi && hi <= chunk.entries.size(), kInlineRangeBroken);
  return {lo, hi};
}

// Starts at cell + 1, which is the end of the changed cell and the start of the next. Sixteen bits
// are enough: 256 cells of at most 128 inline entries come to 32768.
void shift_offsets_after(AdjacencyChunk& chunk, Slot cell, int delta) {
  for (std::size_t i = cell + 1u; i < chunk.offsets.size(); ++i)
    chunk.offsets[i] = static_cast<std::uint16_t>(chunk.offsets[i] + delta);
}

Shared<SpillChunk> spill_chunk_of(std::vector<AdjacencyEntry>::const_iterator begin,
                                  std::vector<AdjacencyEntry>::const_iterator end) {
  return Shared<SpillChunk>::make(SpillChunk{std::vector<AdjacencyEntry>(begin, end)});
}

// Chunks are sorted inside and among themselves, so their last entries decide the target: with
// chunks ending at neighbours 10, 20 and 30, a pair for 15 goes to the second and one for 40 to
// the last.
bool insert_spilled(SpillEntry& spill, const AdjacencyEntry& pair) {
  auto& chunks = spill.chunks;
  if (chunks.empty()) {
    chunks.push_back(Shared<SpillChunk>::make(SpillChunk{{pair}}));
    return true;
  }
  // The first chunk whose last entry is not before the pair, else the last one.
  auto target = std::partition_point(chunks.begin(), chunks.end(), [&](const Shared<SpillChunk>& c) {
    return c->entries.empty() || c->entries.back() < pair;
  });
  if (target == chunks.end()) --target;
  const auto& entries = (*target)->entries;
  auto place = std::lower_bound(entries.begin(), entries.end(), pair);
  if (place != entries.end() && *place == pair) return false;
  // Kept as an index because making the chunk unique may put a copy in its place, while `place`
  // points into the old entries.
  const std::size_t at = static_cast<std::size_t>(place - entries.begin());

  SpillChunk& chunk = make_spill_chunk_unique(*target);
  chunk.entries.insert(chunk.entries.begin() + at, pair);
  if (chunk.entries.size() > kSpillChunkLimit) {
    // 257 entries split into 128 that stay and 129 in a new chunk right behind, which keeps the
    // chunks in order. The tail is copied out before the resize drops it.
    const std::size_t half = chunk.entries.size() / 2;
    Shared<SpillChunk> tail = spill_chunk_of(chunk.entries.begin() + half, chunk.entries.end());
    chunk.entries.resize(half);
    chunks.insert(target + 1, std::move(tail));
  }
  return true;
}

}  // namespace

bool adjacency_insert(AdjacencyChunk& chunk, Slot cell, std::uint32_t neighbor_address,
                      std::uint32_t edge_address) {
  const AdjacencyEntry pair{neighbor_address, edge_address};
  auto spill_at = find_spill_slot(chunk.spills, cell);
  if (spill_at != chunk.spills.end() && spill_at->cell_index == cell) return insert_spilled(*spill_at, pair);

  const auto [lo, hi] = inline_range(chunk, cell);
  const auto first = chunk.entries.begin() + lo;
  const auto last = chunk.entries.begin() + hi;
  const auto place = std::lower_bound(first, last, pair);
  if (place != last && *place == pair) return false;

  if (hi - lo < kInlineAdjacencyLimit) {
    chunk.entries.insert(place, pair);
    shift_offsets_after(chunk, cell, 1);
    return true;
  }
  // The 129th entry moves the whole list out into spill chunks.
  std::vector<AdjacencyEntry> taken;
  // The list is collected before the erase, which invalidates `first`, `place` and `last`.
  taken.reserve(hi - lo + 1);
  taken.insert(taken.end(), first, place);
  taken.push_back(pair);
  taken.insert(taken.end(), place, last);
  chunk.entries.erase(first, last);
  // Closes the cell's inline range to nothing; from now on the cell is found by its spill record.
  shift_offsets_after(chunk, cell, -static_cast<int>(hi - lo));

  SpillEntry spill{cell, {}};
  for (std::size_t start = 0; start < taken.size(); start += kSpillChunkLimit) {
    const std::size_t end = std::min(start + kSpillChunkLimit, taken.size());
    spill.chunks.push_back(spill_chunk_of(taken.begin() + start, taken.begin() + end));
  }
  // `spill_at` still marks the sorted place, as nothing since the search has changed `spills`.
  chunk.spills.insert(spill_at, std::move(spill));
  return true;
}

namespace {

// Where a single new pair goes when its cell is inline and stays under the
// spill limit; null when the cell spills, is full or already holds the pair.
const AdjacencyEntry* one_inline_place(const AdjacencyChunk& old, const AdjacencyAddition& addition) {
  if (find_spill(old.spills, addition.cell) != nullptr) return nullptr;
  const auto [lo, hi] = inline_range(old, addition.cell);
  if (hi - lo >= kInlineAdjacencyLimit) return nullptr;
  const AdjacencyEntry* read = old.entries.data();
  const AdjacencyEntry* place = std::lower_bound(read + lo, read + hi, addition.entry);
  return place != read + hi && *place == addition.entry ? nullptr : place;
}

// The leaf with that one pair: copied around it in two block copies, the
// offsets taken whole and shifted (the copy a single add_edge makes).
AdjacencyChunk with_one_inline(const AdjacencyChunk& old, const AdjacencyAddition& addition,
                               const AdjacencyEntry* place) {
  AdjacencyChunk out{old.offsets, {}, old.spills};
  const AdjacencyEntry* read = old.entries.data();
  out.entries.reserve(old.entries.size() + 1);
  out.entries.insert(out.entries.end(), read, place);
  out.entries.push_back(addition.entry);
  out.entries.insert(out.entries.end(), place, read + old.entries.size());
  for (std::size_t i = addition.cell + 1u; i < out.offsets.size(); ++i) ++out.offsets[i];
  return out;
}

}  // namespace

AdjacencyChunk adjacency_with(const AdjacencyChunk* from, std::span<AdjacencyAddition> additions) {
  // A null place is no failure: the general path then deals with a spilled cell, a full one or a
  // duplicate. An empty entry list may give a null pointer too, and that path reaches the same
  // result.
  if (from != nullptr && additions.size() == 1)
    if (const AdjacencyEntry* place = one_inline_place(*from, additions[0]))
      return with_one_inline(*from, additions[0], place);
  static const Lasting<AdjacencyChunk> kEmpty;
  const AdjacencyChunk& old = from != nullptr ? *from : *kEmpty;
  AdjacencyChunk out;
  out.spills = old.spills;
  // Appended into room for everything: a vector resized first would be
  // cleared entry by entry before being written.
  out.entries.reserve(old.entries.size() + additions.size());
  std::vector<AdjacencyEntry>& written = out.entries;
  const AdjacencyEntry* read = old.entries.data();
  auto copy = [&](std::size_t lo, std::size_t hi) { written.insert(written.end(), read + lo, read + hi); };
  // Cells that hold or reach the spill limit take their pairs one by one
  // afterwards, in order, so that their spill chunks split as they always do.
  std::vector<AdjacencyAddition> one_by_one;
  std::size_t copied = 0;  // old entries before this index are in `out`
  std::size_t added = 0;   // written minus copied so far
  // Wider than a slot, as it has to count past cell 255 to the closing offset 256.
  unsigned next_cell = 0;
  for (std::size_t at = 0; at < additions.size();) {
    const Slot cell = additions[at].cell;
    std::size_t end = at + 1;
    while (end < additions.size() && additions[end].cell == cell) ++end;
    // Offsets up to the cell's own start depend only on what earlier cells gained. Two new pairs
    // in cell 2 and one in cell 5 leave offsets 0 to 2 alone, raise 3 to 5 by two and the rest by
    // three.
    for (; next_cell <= cell; ++next_cell) out.offsets[next_cell] = static_cast<std::uint16_t>(old.offsets[next_cell] + added);
    const auto [lo, hi] = inline_range(old, cell);
    copy(copied, lo);
    const auto group = additions.subspan(at, end - at);
    // Duplicates count as new here, so 120 entries and 9 additions go one by one even if some
    // repeat; adjacency_insert then spills the cell only when a 129th distinct pair turns up.
    if (find_spill(old.spills, cell) == nullptr && (hi - lo) + group.size() <= kInlineAdjacencyLimit) {
      if (group.size() > 1)
        std::sort(group.begin(), group.end(),
                  [](const AdjacencyAddition& a, const AdjacencyAddition& b) { return a.entry < b.entry; });
      // A pair already present, or given twice, goes in once.
      const std::size_t cell_start = written.size();
      std::size_t o = lo;
      for (const AdjacencyAddition& a : group) {
        while (o < hi && read[o] < a.entry) written.push_back(read[o++]);
        // A pair found in the old range is skipped without moving `o`, and the old entry is
        // written by a later step. The test against `cell_start` keeps the pair from being
        // compared with the previous cell's last entry.
        if ((o < hi && read[o] == a.entry) || (written.size() != cell_start && written.back() == a.entry)) continue;
        written.push_back(a.entry);
      }
      copy(o, hi);
    } else {
      copy(lo, hi);
      one_by_one.insert(one_by_one.end(), group.begin(), group.end());
    }
    copied = hi;
    added = written.size() - hi;
    at = end;
  }
  for (; next_cell < out.offsets.size(); ++next_cell)
    out.offsets[next_cell] = static_cast<std::uint16_t>(old.offsets[next_cell] + added);
  copy(copied, old.entries.size());
  // Has to wait until the offsets are complete, because adjacency_insert reads and shifts them.
  for (const AdjacencyAddition& a : one_by_one)
    adjacency_insert(out, a.cell, a.entry.neighbor_address, a.entry.edge_address);
  return out;
}

// Entries are ordered by neighbour first, so an edge alone gives no key for a binary search and
// the cell is scanned.
bool adjacency_remove_edge(AdjacencyChunk& chunk, Slot cell, std::uint32_t edge_address) {
  auto has_edge = [&](const AdjacencyEntry& e) { return e.edge_address == edge_address; };
  if (SpillEntry* spill = find_spill(chunk.spills, cell)) {
    for (auto c = spill->chunks.begin(); c != spill->chunks.end(); ++c) {
      const auto& entries = (*c)->entries;
      auto hit = std::find_if(entries.begin(), entries.end(), has_edge);
      if (hit == entries.end()) continue;
      const std::size_t at = static_cast<std::size_t>(hit - entries.begin());
      SpillChunk& unique = make_spill_chunk_unique(*c);
      unique.entries.erase(unique.entries.begin() + at);
      // No empty chunk stays behind, and the record goes with its last chunk, which returns the
      // cell to its empty inline range. A spilled cell that merely shrinks below 128 entries stays
      // spilled.
      if (unique.entries.empty()) spill->chunks.erase(c);
      if (spill->chunks.empty()) chunk.spills.erase(chunk.spills.begin() + (spill - chunk.spills.data()));
      return true;
    }
    return false;
  }
  const auto [lo, hi] = inline_range(chunk, cell);
  const auto last = chunk.entries.begin() + hi;
  auto hit = std::find_if(chunk.entries.begin() + lo, last, has_edge);
  if (hit == last) return false;
  chunk.entries.erase(hit);
  shift_offsets_after(chunk, cell, -1);
  return true;
}

std::size_t adjacency_remove_cell(AdjacencyChunk& chunk, Slot cell) {
  if (SpillEntry* spill = find_spill(chunk.spills, cell)) {
    std::size_t removed = 0;
    for (const auto& c : spill->chunks) removed += c->entries.size();
    // The offsets need no shift here, since a spilled cell takes no inline room.
    chunk.spills.erase(chunk.spills.begin() + (spill - chunk.spills.data()));
    return removed;
  }
  const auto [lo, hi] = inline_range(chunk, cell);
  chunk.entries.erase(chunk.entries.begin() + lo, chunk.entries.begin() + hi);
  shift_offsets_after(chunk, cell, -static_cast<int>(hi - lo));
  return hi - lo;
}

// The cursor points into the leaf's vectors, so it must not be used after the leaf changes. An
// empty cell gives equal pointers, and next() returns null at once.
AdjacencyEntries spill_entries(const AdjacencyChunk& chunk, Slot cell) {
  if (const SpillEntry* spill = find_spill(chunk.spills, cell)) {
    const Shared<SpillChunk>* chunks = spill->chunks.data();
    return AdjacencyEntries(chunks, chunks + spill->chunks.size());
  }
  const auto [lo, hi] = inline_range(chunk, cell);
  return AdjacencyEntries(chunk.entries.data() + lo, chunk.entries.data() + hi);
}

}  // namespace rozodudo
