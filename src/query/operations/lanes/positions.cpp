// The positional stages: first, last, take, reverse_order, shuffle, unorder
// and enumerate. They move elements by position and never look at values; a
// failed element keeps its place like any other. Take, unorder and enumerate
// stay lazy; last, reverse_order and shuffle read the whole lane first.
#include <algorithm>
#include <vector>

#include "query/operations/lanes/ordering.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

// At most `count` leading elements; the input is not pulled past them.
template <class E>
class TakeStream final : public LaneStream<E> {
 public:
  TakeStream(StreamBox<E> input, std::uint64_t count) : input_(std::move(input)), left_(count) {}

  // Passes batches on until the count is used up. With 5 left and a capacity of 4, the input is
  // asked for 4 and then for 1; if it fills both, the third call returns false without pulling it
  // again.
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    // Cleared first, so the early return below hands back an empty batch instead of the elements
    // of the previous call.
    out.clear();
    if (left_ == 0) return false;
    // The smaller number is picked in 64 bits and narrowed afterwards, so a count too large for
    // size_t is not cut short before the comparison.
    if (!input_->next_batch(out, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)))) return false;
    // The count goes down by what was delivered, not by what was asked for, so short batches do
    // not end the stage early. The input must keep to the capacity given, or this unsigned number
    // would wrap.
    left_ -= out.count();
    return true;
  }
  SizeHint size_hint() const override {
    if (left_ == 0) return {0, 0};
    SizeHint hint = input_->size_hint();
    // Both bounds are capped by what is left. With 10 left, a hint of at least 3 with no upper
    // bound becomes 3 to 10, and a hint of 20 to 50 becomes 10 to 10.
    hint.lower = std::min(hint.lower, left_);
    hint.upper = hint.upper ? std::min(*hint.upper, left_) : left_;
    return hint;
  }

 private:
  StreamBox<E> input_;
  std::uint64_t left_;
};

// Each element's index replaced by its position, counted from 0.
template <class In, class Out>
class EnumerateStream final : public LaneStream<Out> {
 public:
  explicit EnumerateStream(StreamBox<In> input) : input_(std::move(input)) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    if (!input_->next_batch(out, capacity)) return false;
    // The loop below numbers cells up to size, so a selection has to be resolved first; otherwise
    // hidden cells would take up positions too.
    out.flatten();
    // The old indices go before the new ones are pushed, which keeps one index for each cell.
    out.index.clear();
    for (std::uint32_t i = 0; i < out.size; ++i) out.index.push(DynIndex::positional(next_++));
    return true;
  }
  SizeHint size_hint() const override { return input_->size_hint(); }

 private:
  StreamBox<In> input_;
  // Kept across batches, so numbering runs on: batches of 3 and 2 elements get 0, 1, 2 and then 3,
  // 4.
  std::uint64_t next_ = 0;
};

// A stage whose output is a stream: `make(input)` builds it over the input stream.
template <LaneKind InK, LaneKind OutK, Arity OutA, class Make>
EvalResult stream_stage(DynLane input, Make make) {
  // Turns the arity known at run time into the template argument that unwrap needs. The lane is
  // moved from here, so it must not be used afterwards; the output has arity OutA whatever the
  // input had.
  return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
    return DynLane::make<OutK, OutA>(make(std::move(input).template unwrap<InK, A>()));
  });
}

template <LaneKind K>
EvalResult apply_first(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return one_element_stage<K, K, Arity::Single>(context, std::move(input),
                                                [](const GraphState&, LaneStream<ElementOf<K>>& stream) {
                                                  return stream.next();
                                                });
}

template <LaneKind K>
EvalResult apply_last(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return one_element_stage<K, K, Arity::Single>(
      context, std::move(input), [](const GraphState&, LaneStream<ElementOf<K>>& stream) -> std::optional<ElementOf<K>> {
        // Two batches alternate: each one filled is swapped into `last`, so the final call, which
        // returns false, writes into the other and the last elements survive.
        LaneBatch batch, last;
        while (stream.next_batch(batch, kBatch)) batch.swap(last);
        // An empty lane has no answer, and count() - 1 below would wrap around on it.
        if (last.count() == 0) return std::nullopt;
        FailureCursor failures(last.failures);
        return last.template take<ElementOf<K>>(last.count() - 1, failures);
      });
}

template <LaneKind K>
EvalResult apply_take(const EvalContext&, const OperationPayload& payload, DynLane input, const EvaluatedOperands&) {
  return stream_stage<K, K, Arity::Ordered>(std::move(input), [&](StreamBox<ElementOf<K>> stream) -> StreamBox<ElementOf<K>> {
    // The count is copied into the stream, which is read later and so does not depend on the
    // payload still being there.
    return std::make_unique<TakeStream<ElementOf<K>>>(std::move(stream), payload.count);
  });
}

// Reverse order and shuffle read the lane into a list first.
template <LaneKind K, bool Shuffle>
EvalResult apply_reorder(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return stream_stage<K, K, Arity::Ordered>(std::move(input), [](StreamBox<ElementOf<K>> stream) -> StreamBox<ElementOf<K>> {
    // Only reversing can use the shortcut; when the stream is of another type or reverse()
    // declines, the lane is drained as for a shuffle.
    if constexpr (!Shuffle) {
      // A sorted lane not yet read is handed out in its order reversed.
      if (auto* sorted = dynamic_cast<OrderedLaneStream<K>*>(stream.get()); sorted && sorted->reverse()) return stream;
    }
    std::vector<ElementOf<K>> elements = drain(*stream);
    stream.reset();
    if constexpr (Shuffle) {
      // Fewer than two elements have a single order, so the generator is not advanced for them.
      if (elements.size() > 1) std::shuffle(elements.begin(), elements.end(), thread_generator());
    } else {
      std::reverse(elements.begin(), elements.end());
    }
    return std::make_unique<VectorStream<ElementOf<K>>>(std::move(elements));
  });
}

template <LaneKind K>
EvalResult apply_unorder(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  // The same stream is handed back unread; only the arity of the lane changes.
  return stream_stage<K, K, Arity::Unordered>(std::move(input), [](StreamBox<ElementOf<K>> stream) { return stream; });
}

constexpr L indexed_of(L k) {
  // Kinds that already carry an index, IndexedUnit among them, map to themselves.
  return k == L::BareValue ? L::IndexedValue : k == L::BareMask ? L::IndexedMask : k;
}

template <LaneKind K>
EvalResult apply_enumerate(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  constexpr L Out = indexed_of(K);
  // Positions mean something only in an ordered lane, and stream_stage alone would also accept
  // other multiple arities.
  ensure(input.arity() == Arity::Ordered, "registry selected an ordered-multiple operation for a different dynamic arity");
  return stream_stage<K, Out, Arity::Ordered>(std::move(input), [](StreamBox<ElementOf<K>> stream) -> StreamBox<ElementOf<Out>> {
    return std::make_unique<EnumerateStream<ElementOf<K>, ElementOf<Out>>>(std::move(stream));
  });
}

// Every lane kind, with the stage's output kind (enumerate indexes bare lanes).
template <template <LaneKind> class Stage>
void every_lane(OperationRow& r) {
  for (L k : {L::IndexedValue, L::IndexedMask, L::IndexedUnit, L::BareValue, L::BareMask}) {
    ApplyFn f = with_lane_kind(k, []<LaneKind K>() -> ApplyFn { return Stage<K>::apply; });
    // The slot is the input kind and the first argument the output kind: enumerate's BareMask slot
    // yields IndexedMask. `indexes` does not depend on the kind, so asking the BareValue stage
    // answers for them all.
    r.lanes[static_cast<int>(k)] = stage_lane(Stage<L::BareValue>::indexes ? indexed_of(k) : k, f);
  }
}

// The stages as types, so one template serves every lane kind.
template <ApplyFn F, bool Indexes = false>
struct StageOf {
  static constexpr auto apply = F;
  static constexpr bool indexes = Indexes;
};
template <LaneKind K>
using First = StageOf<&apply_first<K>>;
template <LaneKind K>
using Last = StageOf<&apply_last<K>>;
template <LaneKind K>
using Take = StageOf<&apply_take<K>>;
template <LaneKind K>
using Reverse = StageOf<&apply_reorder<K, false>>;
template <LaneKind K>
using Shuffle = StageOf<&apply_reorder<K, true>>;
template <LaneKind K>
using Unorder = StageOf<&apply_unorder<K>>;
template <LaneKind K>
using Enumerate = StageOf<&apply_enumerate<K>, true>;

using Id = OperationId;
constexpr auto kOrdered = InputArity::Ordered;
constexpr auto kMultiple = InputArity::Multiple;

// Sort and SortBy have their rows here, but their lanes are filled in by sort_lanes and
// sort_by_lanes from sorting.cpp, not by every_lane.
const LaneSpec kPositions[] = {
    {Id::First, "First", kLaneFlags, kOrdered, Arity::Single, &every_lane<First>},
    {Id::Last, "Last", kLaneFlags, kOrdered, Arity::Single, &every_lane<Last>},
    {Id::Take, "Take", kLaneFlags, kOrdered, Arity::Ordered, &every_lane<Take>, PayloadShape::Count},
    {Id::ReverseOrder, "ReverseOrder", kLaneFlags, kOrdered, Arity::Ordered, &every_lane<Reverse>},
    // A random order, flagged like random.
    {Id::Shuffle, "Shuffle", {0, 0, 1, 1}, kMultiple, Arity::Ordered, &every_lane<Shuffle>},
    {Id::Unorder, "Unorder", kLaneFlags, kMultiple, Arity::Unordered, &every_lane<Unorder>},
    {Id::Enumerate, "Enumerate", kLaneFlags, kOrdered, Arity::Ordered, &every_lane<Enumerate>},
    {Id::Sort, "Sort", kLaneFlags, kMultiple, Arity::Ordered, &sort_lanes},
    {Id::SortBy, "SortBy", {0, 0, 0, 2}, kMultiple, Arity::Ordered, &sort_by_lanes,
     PayloadShape::Argument},
};

}  // namespace

OperationRow position_row(OperationId id) { return lane_row_of(kPositions, id); }

}  // namespace rozodudo::query
