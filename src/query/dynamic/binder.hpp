#pragma once
// Lane binding: attaching one element operation to one lane. Over a multiple lane
// the element function is wrapped lazily in a mapped stream; over a single or
// definite lane it is applied at once. One template serves every operation, lane
// kind and arity: the element function is a plain callable, called inline.
//
// An element function takes the element's index (null on bare lanes), its part
// (value or failure, to be consumed) and the output part to write; it answers
// false when the element is dropped (the dropping forms and Filter). Writing in
// place keeps a lane value from being built in a temporary and copied.
#include <optional>
#include <utility>
#include <vector>

#include "query/dynamic/stream.hpp"

namespace rozodudo::query {

inline constexpr const char* kMappingDropped = "registry selected a preserving binder for a dropping operation";

template <LaneKind InK, LaneKind OutK, bool Filtering, class Fn>
class MappedLaneStream final : public LaneStream<ElementOf<OutK>> {
  using In = ElementOf<InK>;
  using Out = ElementOf<OutK>;
  static_assert(LaneTraits<InK>::indexed == LaneTraits<OutK>::indexed);

 public:
  MappedLaneStream(StreamBox<In> input, Fn fn) : input_(std::move(input)), fn_(std::move(fn)) {}

  std::optional<Out> next() override {
    for (;;) {
      auto in = input_->next();
      if (!in) return std::nullopt;
      if (auto out = apply(std::move(*in))) return out;
    }
  }

  // Flattened: the element function and the element moves inline into the loop.
  [[gnu::flatten]] std::size_t next_batch(Out* out, std::size_t capacity) override {
    if (buffer_.empty()) buffer_.resize(kBatch);
    capacity = std::min(capacity, kBatch);
    for (;;) {
      const std::size_t n = input_->next_batch(buffer_.data(), capacity);
      if (n == 0) return 0;
      std::size_t m = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (apply_into(std::move(buffer_[i]), out[m])) ++m;
      if (m != 0) return m;
    }
  }

  SizeHint size_hint() const override {
    SizeHint hint = input_->size_hint();
    if constexpr (Filtering) hint.lower = 0;
    return hint;
  }

  // Writes the output into `out`; false when the element is dropped.
  bool apply_into(In&& in, Out& out) {
    if constexpr (LaneTraits<InK>::indexed) {
      if (!fn_(&in.index, in.part, out.part)) {
        ensure(Filtering, kMappingDropped);
        return false;
      }
      out.index = std::move(in.index);
    } else {
      if (!fn_(nullptr, in, out)) {
        ensure(Filtering, kMappingDropped);
        return false;
      }
    }
    return true;
  }

  std::optional<Out> apply(In&& in) {
    Out out;
    if (!apply_into(std::move(in), out)) return std::nullopt;
    return out;
  }

 private:
  StreamBox<In> input_;
  Fn fn_;
  std::vector<In> buffer_;
};

// Binds `fn` to `input`: a preserving operation keeps the arity, a dropping one
// (Filtering) turns a definite lane into a single one.
template <LaneKind InK, LaneKind OutK, bool Filtering, class Fn>
DynLane bind_element_operation(DynLane input, Fn fn) {
  return with_arity(input.arity(), [&]<Arity A>() -> DynLane {
    auto lane = std::move(input).template unwrap<InK, A>();
    if constexpr (is_multiple(A)) {
      return DynLane::make<OutK, A>(
          std::make_unique<MappedLaneStream<InK, OutK, Filtering, Fn>>(std::move(lane), std::move(fn)));
    } else {
      MappedLaneStream<InK, OutK, Filtering, Fn> applier(nullptr, std::move(fn));
      std::optional<ElementOf<OutK>> out;
      if constexpr (A == Arity::Single) {
        if (lane) out = applier.apply(std::move(*lane));
      } else {
        out = applier.apply(std::move(lane));
      }
      if constexpr (A == Arity::Definite && !Filtering) {
        return DynLane::make<OutK, Arity::Definite>(std::move(*out));
      } else {
        return DynLane::make<OutK, Arity::Single>(std::move(out));
      }
    }
  });
}

}  // namespace rozodudo::query
