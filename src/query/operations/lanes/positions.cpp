// The positional stages: first, last, take, reverse_order, shuffle, unorder
// and enumerate. They move elements by position and never look at values; a
// failed element keeps its place like any other. Take, unorder and enumerate
// stay lazy; last, reverse_order and shuffle read the whole lane first.
#include <algorithm>
#include <vector>

#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

// At most `count` leading elements; the input is not pulled past them.
template <class E>
class TakeStream final : public LaneStream<E> {
 public:
  TakeStream(StreamBox<E> input, std::uint64_t count) : input_(std::move(input)), left_(count) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    if (left_ == 0) return false;
    if (!input_->next_batch(out, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)))) return false;
    left_ -= out.count();
    return true;
  }
  SizeHint size_hint() const override {
    if (left_ == 0) return {0, 0};
    SizeHint hint = input_->size_hint();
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
    out.flatten();
    out.index.clear();
    for (std::uint32_t i = 0; i < out.size; ++i) out.index.push(DynIndex::positional(next_++));
    return true;
  }
  SizeHint size_hint() const override { return input_->size_hint(); }

 private:
  StreamBox<In> input_;
  std::uint64_t next_ = 0;
};

// A stage whose output is a stream: `make(input)` builds it over the input stream.
template <LaneKind InK, LaneKind OutK, Arity OutA, class Make>
EvalResult stream_stage(DynLane input, Make make) {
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
        LaneBatch batch, last;
        while (stream.next_batch(batch, kBatch)) batch.swap(last);
        if (last.count() == 0) return std::nullopt;
        FailureCursor failures(last.failures);
        return last.template take<ElementOf<K>>(last.count() - 1, failures);
      });
}

template <LaneKind K>
EvalResult apply_take(const EvalContext&, const OperationPayload& payload, DynLane input, const EvaluatedOperands&) {
  return stream_stage<K, K, Arity::Ordered>(std::move(input), [&](StreamBox<ElementOf<K>> stream) -> StreamBox<ElementOf<K>> {
    return std::make_unique<TakeStream<ElementOf<K>>>(std::move(stream), payload.count);
  });
}

// Reverse order and shuffle read the lane into a list first.
template <LaneKind K, bool Shuffle>
EvalResult apply_reorder(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return stream_stage<K, K, Arity::Ordered>(std::move(input), [](StreamBox<ElementOf<K>> stream) -> StreamBox<ElementOf<K>> {
    std::vector<ElementOf<K>> elements = drain(*stream);
    stream.reset();
    if constexpr (Shuffle) {
      if (elements.size() > 1) std::shuffle(elements.begin(), elements.end(), thread_generator());
    } else {
      std::reverse(elements.begin(), elements.end());
    }
    return std::make_unique<VectorStream<ElementOf<K>>>(std::move(elements));
  });
}

template <LaneKind K>
EvalResult apply_unorder(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return stream_stage<K, K, Arity::Unordered>(std::move(input), [](StreamBox<ElementOf<K>> stream) { return stream; });
}

constexpr L indexed_of(L k) {
  return k == L::BareValue ? L::IndexedValue : k == L::BareMask ? L::IndexedMask : k;
}

template <LaneKind K>
EvalResult apply_enumerate(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  constexpr L Out = indexed_of(K);
  ensure(input.arity() == Arity::Ordered, "registry selected an ordered-multiple operation for a different dynamic arity");
  return stream_stage<K, Out, Arity::Ordered>(std::move(input), [](StreamBox<ElementOf<K>> stream) -> StreamBox<ElementOf<Out>> {
    return std::make_unique<EnumerateStream<ElementOf<K>, ElementOf<Out>>>(std::move(stream));
  });
}

enum class Stage : std::uint8_t { First, Last, Take, Reverse, Shuffle, Unorder, Enumerate };

template <LaneKind K>
ApplyFn stage_of(Stage s) {
  switch (s) {
    case Stage::First:
      return &apply_first<K>;
    case Stage::Last:
      return &apply_last<K>;
    case Stage::Take:
      return &apply_take<K>;
    case Stage::Reverse:
      return &apply_reorder<K, false>;
    case Stage::Shuffle:
      return &apply_reorder<K, true>;
    case Stage::Unorder:
      return &apply_unorder<K>;
    case Stage::Enumerate:
      break;
  }
  return &apply_enumerate<K>;
}

// Every lane kind, with the stage's output kind (enumerate indexes bare lanes).
void every_lane(OperationRow& r, std::optional<Stage> stage) {
  for (L k : {L::IndexedValue, L::IndexedMask, L::IndexedUnit, L::BareValue, L::BareMask}) {
    ApplyFn f = stage ? with_lane_kind(k, [&]<LaneKind K>() { return stage_of<K>(*stage); }) : nullptr;
    const L out = stage == Stage::Enumerate ? indexed_of(k) : k;
    r.lanes[static_cast<int>(k)] = LaneRow{true, out, ArgumentElement::Value, {f, f}};
  }
}

}  // namespace

OperationRow position_row(OperationId id) {
  using Id = OperationId;
  OperationRow r{id, {}};
  r.flags = {0, 0, 0, 1};
  r.input_arity = InputArity::Ordered;
  r.output_arity = OutputArity::Ordered;
  switch (id) {
    case Id::First:
    case Id::Last:
      r.label = id == Id::First ? "First" : "Last";
      r.output_arity = OutputArity::Single;
      every_lane(r, id == Id::First ? Stage::First : Stage::Last);
      break;
    case Id::Take:
      r.label = "Take";
      r.payload = PayloadShape::Count;
      every_lane(r, Stage::Take);
      break;
    case Id::ReverseOrder:
      r.label = "ReverseOrder";
      every_lane(r, Stage::Reverse);
      break;
    case Id::Shuffle:
      r.label = "Shuffle";
      r.input_arity = InputArity::Multiple;
      every_lane(r, Stage::Shuffle);
      break;
    case Id::Unorder:
      r.label = "Unorder";
      r.input_arity = InputArity::Multiple;
      r.output_arity = OutputArity::Unordered;
      every_lane(r, Stage::Unorder);
      break;
    case Id::Enumerate:
      r.label = "Enumerate";
      r.any_child = AnyChild::Context;
      every_lane(r, Stage::Enumerate);
      break;
    case Id::Sort:
      r.label = "Sort";
      r.input_arity = InputArity::Multiple;
      r.lanes[static_cast<int>(L::IndexedValue)] = LaneRow{true, L::IndexedValue, ArgumentElement::Value, {}};
      r.lanes[static_cast<int>(L::BareValue)] = LaneRow{true, L::BareValue, ArgumentElement::Value, {}};
      break;
    case Id::SortBy:
      r.label = "SortBy";
      r.input_arity = InputArity::Multiple;
      r.payload = PayloadShape::Argument;
      r.argument_label = "key";
      r.variant = VariantRule::ArgumentRoad;
      r.flags = {0, 0, 0, 2};
      for (L k : {L::IndexedValue, L::IndexedMask, L::IndexedUnit})
        r.lanes[static_cast<int>(k)] = LaneRow{true, k, ArgumentElement::Value, {}};
      break;
    default:
      fault("registry selected a positional operation without a table row");
  }
  return r;
}

}  // namespace rozodudo::query
