#pragma once
// The shape of a state read from storage, checked before anything reads it.
// Reads on the hot path trust their invariants (cell counts that match the
// bitmaps, adjacency offsets that only go up, sorted membership lists), so a
// damaged or hand-made file must be refused here, never met by a reader.
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// Whether every slot of `part` is set in `whole`.
inline bool presence_subset(const PresenceBitmap& part, const PresenceBitmap& whole) {
  for (unsigned i = 0; i < 4; ++i)
    if ((part.words[i] & ~whole.words[i]) != 0) return false;
  return true;
}

// Every tree has branches above its leaf level and leaves at it, within 24-bit
// chunk numbers; every leaf's cells, spans, texts and offsets agree with its
// bitmaps and buffers; attribute directories are sorted by name; the epochs are
// ordered, disjoint, distinctly tagged and inside the address space.
bool stored_shape_sound(const GraphState& state);

}  // namespace rozodudo
