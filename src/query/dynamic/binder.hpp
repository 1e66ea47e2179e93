#pragma once
// Lane binding: attaching one operation to one lane. A batch kernel (the form
// every operation with kernels takes) or an element function (the per-element
// fallback) is wrapped lazily in a stream over a multiple lane, and applied at
// once over a single or definite lane. The kernel or function is a plain
// callable, called inline.
//
// An element function takes the element's index (null on bare lanes), its part
// (value or failure, to be consumed) and the output part to write; it answers
// false when the element is dropped (the dropping forms). Writing in place keeps
// a lane value from being built in a temporary and copied.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/out_of_memory.hpp"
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

  // The dynamic path: each visible element taken out of the batch, mapped, appended.
  [[gnu::flatten]] bool next_batch(LaneBatch& out, std::size_t capacity) override {
    for (;;) {
      if (!input_->next_batch(in_, capacity)) return false;
      out.clear();
      if constexpr (LaneTraits<InK>::indexed) {
        if (in_.index.paired()) {
          keep_pairs(out);
          if (out.count() != 0) return true;
          continue;
        }
      }
      FailureCursor failures(in_.failures);
      for (std::uint32_t k = 0; k < in_.count(); ++k) {
        Out element;
        if (apply_into(in_.template take<In>(k, failures), element)) out.push(std::move(element));
      }
      if (out.count() != 0) return true;
    }
  }

  SizeHint size_hint() const override {
    SizeHint hint = input_->size_hint();
    if constexpr (Filtering) hint.lower = 0;
    return hint;
  }

  // Pairs of addresses (a traversal's indices) pass on as their column: each
  // element's index is boxed only for the function, never held.
  void keep_pairs(LaneBatch& out) {
    in_.flatten();
    const std::uint32_t count = in_.count();
    std::uint16_t* kept = out.selection_buffer();
    std::uint32_t n = 0;
    FailureCursor failures(in_.failures);
    for (std::uint32_t k = 0; k < count; ++k) {
      Out element;
      if (!apply_into(in_.template take<In>(k, failures), element)) continue;
      out.push_part(element.part);
      kept[n++] = static_cast<std::uint16_t>(k);
    }
    out.index.swap(in_.index);
    if (n != count) out.index.gather(kept, n);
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
  LaneBatch in_;
};

// The one shape of both binders: a stream over a multiple lane; over a single
// or definite lane the element is applied at once, and a dropping operation
// (Filtering) turns a definite lane into a single one.
template <LaneKind InK, LaneKind OutK, bool Filtering, class MakeStream, class ApplyOne>
DynLane bind_lane(DynLane input, MakeStream make_stream, ApplyOne apply_one) {
  return with_arity(input.arity(), [&]<Arity A>() -> DynLane {
    auto lane = std::move(input).template unwrap<InK, A>();
    if constexpr (is_multiple(A)) {
      return DynLane::make<OutK, A>(make_stream(std::move(lane)));
    } else {
      std::optional<ElementOf<OutK>> out;
      if constexpr (A == Arity::Single) {
        if (lane) out = apply_one(std::move(*lane));
      } else {
        out = apply_one(std::move(lane));
      }
      if constexpr (A == Arity::Definite && !Filtering) {
        return DynLane::make<OutK, Arity::Definite>(std::move(*out));
      } else {
        return DynLane::make<OutK, Arity::Single>(std::move(out));
      }
    }
  });
}

// Binds the element function `fn` to `input`.
template <LaneKind InK, LaneKind OutK, bool Filtering, class Fn>
DynLane bind_element_operation(DynLane input, Fn fn) {
  return bind_lane<InK, OutK, Filtering>(
      std::move(input),
      [&](StreamBox<ElementOf<InK>> lane) -> StreamBox<ElementOf<OutK>> {
        return std::make_unique<MappedLaneStream<InK, OutK, Filtering, Fn>>(std::move(lane), std::move(fn));
      },
      [&](ElementOf<InK>&& element) {
        MappedLaneStream<InK, OutK, Filtering, Fn> applier(nullptr, std::move(fn));
        return applier.apply(std::move(element));
      });
}

}  // namespace rozodudo::query

namespace rozodudo::query {

// A batch kernel: reads the input batch (which it may consume) and fills the
// output batch, which it may leave with a selection when it drops elements.
template <class K>
concept BatchKernel = requires(K k, LaneBatch& in, LaneBatch& out) { k(in, out); };

template <LaneKind InK, LaneKind OutK, class Kernel>
class KernelLaneStream final : public LaneStream<ElementOf<OutK>> {
 public:
  // A kernel that reads deferred failures asks its input for them.
  KernelLaneStream(StreamBox<ElementOf<InK>> input, Kernel kernel, bool filtering)
      : input_(std::move(input)), kernel_(std::move(kernel)), filtering_(filtering) {
    if constexpr (requires { Kernel::kReadsDeferredFailures; })
      input_->defer_failures(requires { Kernel::kDropsFailures; });
  }

  // A kernel that keeps each failed element in its place, failed, hands a
  // dropping reader's ask on to its input: those failures are never made.
  bool defer_failures(bool dropping) override {
    if constexpr (requires { kernel_.defer_failures(dropping); }) return kernel_.defer_failures(dropping);
    else if constexpr (requires { Kernel::kKeepsFailuresInPlace; }) return dropping && input_->defer_failures(true);
    else return false;
  }

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    for (;;) {
      if (!input_->next_batch(in_, capacity)) return false;
      out.clear();
      run_kernel(out);
      if (out.count() != 0) return true;
    }
  }

  SizeHint size_hint() const override {
    SizeHint hint = input_->size_hint();
    if (filtering_) hint.lower = 0;
    return hint;
  }

 private:
  // A kernel that knows its operation's label names it when memory runs out.
  void run_kernel(LaneBatch& out) {
    if constexpr (requires { std::string_view(kernel_.label); }) {
      try {
        kernel_(in_, out);
      } catch (const OutOfMemory&) {
        throw;
      } catch (const std::bad_alloc&) {
        throw_out_of_memory_evaluating(kernel_.label);
      }
    } else {
      kernel_(in_, out);
    }
  }

  StreamBox<ElementOf<InK>> input_;
  Kernel kernel_;
  bool filtering_;
  LaneBatch in_;
};

// Binds a batch kernel to `input`; the one element of a single or definite
// lane runs as a batch of one.
template <LaneKind InK, LaneKind OutK, bool Filtering, BatchKernel Kernel>
DynLane bind_batch_operation(DynLane input, Kernel kernel) {
  return bind_lane<InK, OutK, Filtering>(
      std::move(input),
      [&](StreamBox<ElementOf<InK>> lane) -> StreamBox<ElementOf<OutK>> {
        return std::make_unique<KernelLaneStream<InK, OutK, Kernel>>(std::move(lane), std::move(kernel), Filtering);
      },
      [&](ElementOf<InK>&& element) -> std::optional<ElementOf<OutK>> {
        LaneBatch in, result;
        in.push(std::move(element));
        kernel(in, result);
        ensure(Filtering || result.count() == 1, kMappingDropped);
        if (result.count() == 0) return std::nullopt;
        FailureCursor failures(result.failures);
        return result.template take<ElementOf<OutK>>(0, failures);
      });
}

}  // namespace rozodudo::query
