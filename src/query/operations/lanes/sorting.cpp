// The stages of sort, sort_by and median over the ordering core. Sort and
// sort_by read the whole lane, raise a failure of the lane (or of a key) and a
// pair of values without order, and hand the lane out again in order. Median
// answers its one value, or the failure, as an element.
#include <bit>
#include <cmath>
#include <limits>

#include "query/capabilities/values.hpp"
#include "query/element/ordered_cells.hpp"
#include "query/error/causes.hpp"
#include "query/operations/lanes/fold_merge.hpp"
#include "query/operations/lanes/ordering.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

constexpr const char* kValuesStop = "EnsureSortable admitted an incomparable pair of values";
constexpr const char* kKeysStop = "EnsureSortable admitted an incomparable pair of keys";

// The failure of a pair without order: the values alone on a bare lane, with
// their elements on an indexed one (at the second element).
FailureRef incomparable(std::string_view operation, const GraphState& graph, const HeldValues& values,
                        const HeldLane& lane, bool indexed, std::uint32_t first, std::uint32_t second) {
  DynValueOwned a = dyn_value_to_owned(values.get(first)), b = dyn_value_to_owned(values.get(second));
  if (!indexed) return new_failure<IncomparableValuesCause>(operation, std::move(a), std::move(b));
  const DynIndex at = lane.index(second);
  return new_failure_at<IncomparableValuesAtCause>(operation, graph, at, std::move(a), std::move(b),
                                                   resolve_dyn_index_owned(lane.index(first), graph),
                                                   resolve_dyn_index_owned(at, graph));
}

template <LaneKind K>
EvalResult ordered(HeldLane lane, std::vector<std::uint32_t> order, std::vector<std::int64_t> node_ids = {}) {
  StreamBox<ElementOf<K>> out =
      std::make_unique<OrderedLaneStream<K>>(std::move(lane), std::move(order), std::move(node_ids));
  return DynLane::make<K, Arity::Ordered>(std::move(out));
}

template <LaneKind K>
EvalResult apply_sort(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  constexpr bool kIndexed = LaneTraits<K>::indexed;
  return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
    auto stream = std::move(input).template unwrap<K, A>();
    HeldLane lane(lane_parts_of<K>());
    // Index values stay addresses, ordered by their keys read as one column.
    lane.keep_index_addresses();
    std::optional<HeldLane> held;
    if (auto* whole = dynamic_cast<HeldWholeStream<K>*>(stream.get())) held = whole->take();
    if (held) {
      // Held already (on the pool): its first failure by element raises.
      lane = std::move(*held);
      const FailureRef* first = nullptr;
      std::uint32_t at = lane.size();
      for (const auto& [element, failure] : lane.failures()) {
        if (element >= at) continue;
        at = element;
        first = &failure;
      }
      if (first) return Err{*first};
    }
    lane.expect(stream->size_hint());
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      if (const FailureRef* f = first_failure(batch)) return Err{*f};
      lane.append_visible(batch);
    }
    stream.reset();
    const Slice all{0, lane.size()};
    HeldValues read_keys;
    const HeldValues& keys = ordering_keys_of(lane.values(), read_keys);
    if (auto pair = find_unsortable_pair(keys, all))
      return Err{incomparable("Sort", context.graph, lane.values(), lane, kIndexed, pair->first, pair->second)};
    std::vector<std::int64_t> node_ids;
    auto order = order_by_keys(keys, all, kIndexed ? &lane : nullptr, context.graph, kValuesStop, &node_ids);
    return ordered<K>(std::move(lane), std::move(order), std::move(node_ids));
  });
}

// Sort_by: each element's key looked up by its index; an element the key
// does not cover (dropping form) leaves the lane, a key failure raises.
template <LaneKind K, class Key>
EvalResult apply_sort_by(const EvalContext& context, const OperationPayload&, DynLane input,
                         const EvaluatedOperands& operands) {
  constexpr bool kTruth = std::is_same_v<Key, Mask>;
  const auto& key = [&]() -> const auto& {
    if constexpr (kTruth) return operands.mask;
    else return operands.value;
  }();
  return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
    auto stream = std::move(input).template unwrap<K, A>();
    HeldLane lane(lane_parts_of<K>());
    HeldValues values;
    values.keep_index_addresses();
    std::vector<std::uint8_t> truths;
    Part<Key> scratch{};
    std::uint32_t kept[kBatch];
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      if constexpr (!kTruth) {
        // A key over the same entities in the same places: its batch's cells are the keys.
        if (const LaneBatch* along = key->reads_alongside() ? key->alongside(batch) : nullptr) {
          if (!along->failures.empty()) return Err{along->failures.front().failure};
          for (std::uint32_t k = 0; k < batch.size; ++k) kept[k] = k;
          values.append(along->values, kept, batch.size);
          lane.append(batch, kept, batch.size);
          continue;
        }
      }
      std::uint32_t n = 0;
      for (std::uint32_t k = 0; k < batch.count(); ++k) {
        const std::uint32_t p = batch.position(k);
        const DynIndex index = batch.index.get(p);
        const Part<Key>* answer = key->resolve_ref(context.graph, &index, "SortBy", scratch);
        if (!answer) continue;
        if (answer->failed()) return Err{answer->failure()};
        if constexpr (kTruth) truths.push_back(answer->value() ? 1 : 0);
        else values.push(answer->value());
        kept[n++] = p;
      }
      lane.append(batch, kept, n);
    }
    stream.reset();
    const Slice all{0, lane.size()};
    if constexpr (kTruth) {
      auto order = order_by_truth(truths, all, lane, context.graph);
      return ordered<K>(std::move(lane), std::move(order));
    } else {
      HeldValues read_keys;
      const HeldValues& keys = ordering_keys_of(values, read_keys);
      if (auto pair = find_unsortable_pair(keys, all))
        return Err{incomparable("SortBy", context.graph, values, lane, true, pair->first, pair->second)};
      auto order = order_by_keys(keys, all, &lane, context.graph, kKeysStop);
      return ordered<K>(std::move(lane), std::move(order));
    }
  });
}

// Median: the lane's values held (the first failure, or a value a median
// refuses, answers at once), admitted, and their middles selected in place.
template <LaneKind K>
EvalResult apply_median(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  constexpr bool kIndexed = LaneTraits<K>::indexed;
  return one_element_stage<K, L::BareValue, Arity::Single>(
      context, std::move(input), [](const GraphState& graph, LaneStream<ElementOf<K>>& stream) -> std::optional<Part<DynValue>> {
        HeldLane lane(lane_parts_of<K>());
        lane.expect(stream.size_hint());
        LaneBatch batch;
        while (stream.next_batch(batch, kBatch)) {
          const ColumnType t = batch.values.type();
          const bool admitted = (t == ColumnType::Int || t == ColumnType::Float || t == ColumnType::DateTime ||
                                 t == ColumnType::Duration) && visible_valid(batch);
          if (!admitted || !batch.failures.empty()) {
            FailureCursor failures(batch.failures);
            for (std::uint32_t k = 0; k < batch.count(); ++k) {
              const std::uint32_t p = batch.position(k);
              if (const FailureRef* f = failures.at(p)) return Part<DynValue>::failed_with(*f);
              if (auto refused = value_median_check(batch.values.get(p), "Median")) {
                if constexpr (kIndexed) return Part<DynValue>::failed_with(failure_at_element(*refused, graph, batch.index.get(p)));
                else return Part<DynValue>::failed_with(std::move(*refused));
              }
            }
          }
          lane.append_visible(batch);
        }
        const Slice all{0, lane.size()};
        if (lane.size() == 0) return std::nullopt;
        if (auto j = find_median_outlier(lane.values(), all))
          return Part<DynValue>::failed_with(incomparable("Median", graph, lane.values(), lane, kIndexed, 0, *j));
        Middles middles = median_middles(lane.values(), all);
        auto r = value_median_midpoint(std::move(middles.lower), std::move(middles.upper), "Median");
        if (!r.ok()) return Part<DynValue>::failed_with(std::move(r).error());
        return Part<DynValue>(std::move(r).value());
      });
}

// Median over a lane in pieces: each piece's cells (Int, or Float without
// NaN: nothing to admit, no failure) kept as runs, the cells read in place
// borrowed and a lane's copied, then selected from in one go; date-times and
// durations are copied as their nanoseconds (where a word holds them all),
// selected as Ints and made date-times or durations again; any other piece
// hands the lane to the one pass.
struct MedianPiece {
  std::optional<ColumnType> type;
  std::vector<CellRun> runs;         // borrowed cells
  std::vector<std::int64_t> cells;  // copied cells, one run at the end
  bool complete = false;
  // The or and the and of a Float piece's bits: its signs.
  std::uint64_t ored = 0;
  std::uint64_t anded = ~std::uint64_t{0};
};

bool is_time(ColumnType t) { return t == ColumnType::DateTime || t == ColumnType::Duration; }

// Whether a batch's plain cells are of the piece's type (then its type).
bool median_admits(MedianPiece& piece, const LaneBatch& batch) {
  const ColumnType t = batch.values.type();
  if (!batch.failures.empty() || !visible_valid(batch) ||
      (t != ColumnType::Int && t != ColumnType::Float && !is_time(t)) || (piece.type && *piece.type != t))
    return false;
  piece.type = t;
  return true;
}

// Whether a word, read as a Float, is NaN: its magnitude's bits past those of
// infinity. The difference is negative exactly then, so the words of a batch
// are checked by or-ing differences, with no branch a word; the loop goes a
// vector at a time, and its speed no longer hangs on where it is placed.
constexpr std::uint64_t nan_sign(std::int64_t word) {
  constexpr std::uint64_t kInfinity = 0x7ff0000000000000, kMagnitude = ~(std::uint64_t{1} << 63);
  return kInfinity - (static_cast<std::uint64_t>(word) & kMagnitude);
}
static_assert(!(nan_sign(std::bit_cast<std::int64_t>(-std::numeric_limits<double>::infinity())) >> 63) &&
              !(nan_sign(std::bit_cast<std::int64_t>(std::numeric_limits<double>::max())) >> 63) &&
              !(nan_sign(std::bit_cast<std::int64_t>(-0.0)) >> 63) &&
              nan_sign(std::bit_cast<std::int64_t>(-std::numeric_limits<double>::quiet_NaN())) >> 63 &&
              nan_sign(0x7ff0000000000001) >> 63);

// The batch's plain Int or Float cells (as words), or none for a Float NaN.
// The same pass notes the signs of the Floats in the piece.
const std::int64_t* median_cells(MedianPiece& piece, const LaneBatch& batch) {
  const ColumnType t = batch.values.type();
  const auto* cells = t == ColumnType::Int ? batch.values.cells<ColumnType::Int>()
                                           : reinterpret_cast<const std::int64_t*>(batch.values.cells<ColumnType::Float>());
  if (t == ColumnType::Float) {
    const std::uint32_t n = batch.count();
    std::uint64_t nans = 0, ored = piece.ored, anded = piece.anded;
    auto note = [&](std::int64_t cell) {
      nans |= nan_sign(cell);
      ored |= static_cast<std::uint64_t>(cell);
      anded &= static_cast<std::uint64_t>(cell);
    };
    if (!batch.selected()) {
      for (std::uint32_t k = 0; k < n; ++k) note(cells[k]);
    } else {
      const std::uint16_t* selection = batch.selection();
      for (std::uint32_t k = 0; k < n; ++k) note(cells[selection[k]]);
    }
    if (nans >> 63) return nullptr;
    piece.ored = ored;
    piece.anded = anded;
  }
  return cells;
}

// Room for `n` more copied cells: where they go.
std::int64_t* median_room(MedianPiece& piece, std::uint32_t n) {
  // Room for a morsel's worth at once.
  if (piece.cells.capacity() == 0) piece.cells.reserve(std::size_t{1} << 15);
  const std::size_t at = piece.cells.size();
  piece.cells.resize(at + n);
  return piece.cells.data() + at;
}

// Copies a batch's date-times or durations as nanoseconds; false where one does not fit.
template <ColumnType T>
bool take_time_cells(MedianPiece& piece, const LaneBatch& batch) {
  const CellOf<T>* cells = batch.values.template cells<T>();
  const std::uint32_t n = batch.count();
  std::int64_t* out = median_room(piece, n);
  bool fits = true;
  for (std::uint32_t k = 0; k < n; ++k) fits &= nanos_word(cells[batch.position(k)], out[k]);
  return fits;
}

// Copies a batch of plain cells of the piece's type; false for any other.
bool take_median_cells(MedianPiece& piece, const LaneBatch& batch) {
  const std::uint32_t n = batch.count();
  if (n == 0) return true;
  if (!median_admits(piece, batch)) return false;
  if (*piece.type == ColumnType::DateTime) return take_time_cells<ColumnType::DateTime>(piece, batch);
  if (*piece.type == ColumnType::Duration) return take_time_cells<ColumnType::Duration>(piece, batch);
  const std::int64_t* cells = median_cells(piece, batch);
  if (!cells) return false;
  if (!batch.selected()) {
    piece.cells.insert(piece.cells.end(), cells, cells + n);
  } else {
    std::int64_t* out = median_room(piece, n);
    const std::uint16_t* selection = batch.selection();
    for (std::uint32_t k = 0; k < n; ++k) out[k] = cells[selection[k]];
  }
  return true;
}

// Keeps the Int or Float cells of a batch read in place as a run: they are
// the state's, which outlives the fold (cells the batch holds itself, and
// date-times and durations, are copied).
bool borrow_median_cells(MedianPiece& piece, const LaneBatch& batch) {
  if (batch.count() == 0) return true;
  if (batch.selected() || !batch.values.borrows() || is_time(batch.values.type())) return take_median_cells(piece, batch);
  if (!median_admits(piece, batch)) return false;
  const std::int64_t* cells = median_cells(piece, batch);
  if (!cells) return false;
  piece.runs.push_back({cells, batch.size});
  return true;
}

// A middle selected as the nanoseconds of a date-time or a duration, made that again.
DynValue time_of_word(ColumnType type, const DynValue& word) {
  if (type == ColumnType::DateTime) return DynValue::scalar_datetime(cell_of_nanos_word<DateTime>(word.int_payload()));
  return DynValue::scalar_duration(cell_of_nanos_word<Duration>(word.int_payload()));
}

class MedianPieceFold final : public CellPieces<MedianPiece, &take_median_cells, &borrow_median_cells> {
 public:
  using CellPieces::CellPieces;

  std::optional<DynLane> finish() override {
    std::optional<ColumnType> type;
    std::vector<std::vector<CellRun>> runs;
    std::uint64_t ored = 0, anded = ~std::uint64_t{0};
    for (auto& piece : pieces_) {
      ored |= piece.ored;
      anded &= piece.anded;
      if (!piece.complete || (type && piece.type && piece.type != type)) return std::nullopt;
      if (piece.type) type = piece.type;
      if (!piece.cells.empty()) piece.runs.push_back({piece.cells.data(), piece.cells.size()});
      runs.push_back(std::move(piece.runs));
    }
    std::optional<Part<DynValue>> answer;
    if (type) {
      Middles middles = median_middles_of_pieces(is_time(*type) ? ColumnType::Int : *type, runs, float_signs(ored, anded));
      if (is_time(*type)) {
        middles.lower = time_of_word(*type, middles.lower);
        if (middles.upper) middles.upper = time_of_word(*type, *middles.upper);
      }
      auto r = value_median_midpoint(std::move(middles.lower), std::move(middles.upper), "Median");
      answer = r.ok() ? Part<DynValue>(std::move(r).value()) : Part<DynValue>::failed_with(std::move(r).error());
    }
    return DynLane::make<L::BareValue, Arity::Single>(std::move(answer));
  }
};

}  // namespace

std::unique_ptr<PieceFold> new_median_piece_fold(LaneKind input, std::size_t pieces) {
  if (input != L::IndexedValue && input != L::BareValue) return nullptr;
  return std::make_unique<MedianPieceFold>(pieces);
}

void sort_lanes(OperationRow& r) {
  r.lanes[static_cast<int>(L::IndexedValue)] = stage_lane(L::IndexedValue, &apply_sort<L::IndexedValue>);
  r.lanes[static_cast<int>(L::BareValue)] = stage_lane(L::BareValue, &apply_sort<L::BareValue>);
}

void sort_by_lanes(OperationRow& r) {
  for (L k : {L::IndexedValue, L::IndexedMask, L::IndexedUnit}) {
    // Apply functions by road: the key's form (value or truth) is read from the operands.
    ApplyFn f = with_lane_kind(k, []<LaneKind K>() -> ApplyFn {
      if constexpr (LaneTraits<K>::indexed)
        return [](const EvalContext& c, const OperationPayload& p, DynLane in, const EvaluatedOperands& o) {
          return o.mask ? apply_sort_by<K, Mask>(c, p, std::move(in), o) : apply_sort_by<K, DynValue>(c, p, std::move(in), o);
        };
      else return nullptr;
    });
    r.lanes[static_cast<int>(k)] = stage_lane(k, f);
  }
  r.argument_label = "key";
  r.variant = VariantRule::ArgumentRoad;
  r.corner_of_argument = true;
}

void median_lanes(OperationRow& r) {
  r.lanes[static_cast<int>(L::IndexedValue)] = stage_lane(L::BareValue, &apply_median<L::IndexedValue>);
  r.lanes[static_cast<int>(L::BareValue)] = stage_lane(L::BareValue, &apply_median<L::BareValue>);
}

}  // namespace rozodudo::query
