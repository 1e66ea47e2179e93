#pragma once
// A fold over a lane evaluated in pieces: each piece is folded apart, then the
// pieces' states are merged in lane order. A merge is offered only where it
// gives exactly the answer of one pass over the whole lane (wrapping integer
// sums and products, sums of durations whose running sums stay in range,
// counts, extremes with the first of equals kept, the deciding mask or failure
// of the earliest piece); anything else says so, and the whole lane is folded
// at once instead.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "query/operations/operation.hpp"

namespace rozodudo::query {

class PieceFold {
 public:
  virtual ~PieceFold() = default;
  // Folds piece `piece` (a multiple lane of the fold's input kind); may run on
  // any thread, each piece once.
  virtual void fold_piece(std::size_t piece, const GraphState& graph, DynLane lane) = 0;
  // Folds piece `piece` from typed cells read in place: `walk(fold)` hands
  // `fold` the piece's values batch by batch (typed, without Nulls, failures or
  // indices; cells of the state, which outlive the fold, unless the batch
  // holds them itself: `ValueColumn::borrows`) and is false when it stops short. False, the piece untouched,
  // when the fold has no such form, a batch needs more than its typed kernel
  // or the walk stops short; the piece is then folded from its lane. A piece
  // `alone` is the whole lane, so its state need not merge (a Float sum).
  using CellWalk = std::function<bool(const std::function<bool(LaneBatch&)>&)>;
  virtual bool fold_piece_cells(std::size_t, const CellWalk&, bool alone) { return false; }
  // The fold's output lane from the pieces in order; none when they do not
  // merge exactly.
  virtual std::optional<DynLane> finish() = 0;
};

// A piecewise fold that keeps each piece's cells apart, to be folded once all
// are in: `Take(piece, batch)` copies a batch's cells, or refuses the batch
// (the piece is then not complete, and the lane goes to the one pass);
// `TakeInPlace` does the same for cells read in place, which it may borrow.
// `Piece` has a `complete` flag.
template <class Piece, bool (*Take)(Piece&, const LaneBatch&), bool (*TakeInPlace)(Piece&, const LaneBatch&) = Take>
class CellPieces : public PieceFold {
 public:
  explicit CellPieces(std::size_t pieces) : pieces_(pieces) {}

  void fold_piece(std::size_t at, const GraphState&, DynLane lane) override {
    Piece& piece = pieces_[at];
    with_multiple_arity(lane.arity(), [&]<Arity A>() {
      with_lane_kind(lane.kind(), [&]<LaneKind K>() {
        if constexpr (K == LaneKind::IndexedValue || K == LaneKind::BareValue) {
          auto stream = std::move(lane).template unwrap<K, A>();
          LaneBatch batch;
          while (stream->next_batch(batch, kBatch))
            if (!Take(piece, batch)) return;
          piece.complete = true;
        }
      });
    });
  }

  bool fold_piece_cells(std::size_t at, const CellWalk& walk, bool) override {
    Piece& piece = pieces_[at];
    if (!walk([&](LaneBatch& batch) { return TakeInPlace(piece, batch); })) {
      piece = Piece{};
      return false;
    }
    piece.complete = true;
    return true;
  }

 protected:
  std::vector<Piece> pieces_;
};

// The piecewise form of a fold over `input` lanes, for `pieces` pieces; null
// for folds without one.
std::unique_ptr<PieceFold> new_piece_fold(OperationId id, LaneKind input, std::size_t pieces);
// The median's: the pieces' Int or Float cells held apart, selected from once
// all are in.
std::unique_ptr<PieceFold> new_median_piece_fold(LaneKind input, std::size_t pieces);
// n_unique's: the pieces' Int cells parted by hash, each part counted apart.
std::unique_ptr<PieceFold> new_unique_count_piece_fold(LaneKind input, std::size_t pieces);

}  // namespace rozodudo::query
