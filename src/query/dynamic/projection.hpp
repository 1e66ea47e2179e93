#pragma once
// Index expansion: operations that turn one element into any number of
// elements (the pieces of a text, the entities an entity leads to). An expander
// fills an `Expansion` with the children of one element; the expanding stream
// pulls its input lazily, a batch at a time, and hands the children on. On
// indexed lanes each child's index becomes the expanded index (parent, child),
// a failed element or a failed expansion becomes one element (parent, no
// child), and a child index given twice under one parent replaces all of that
// parent's children by one DuplicateExpandedChildIndex failure.
//
// An expander is a callable `fn(const DynIndex* index, const In& value,
// Expansion& out)`: `index` is null on bare lanes, `value` is the element's
// value (`Unit` on unit lanes); it is never called for a failed element. It
// may declare `static constexpr bool kUniqueChildren = true` when its children
// can never repeat, which skips the duplicate check. A text split, say, is an
// expander adding `DynIndex::positional(k)` and the k-th piece per element,
// bound with `ExpansionOrder::Kept` on indexed and bare value lanes alike.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "query/dynamic/stream.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {

// The children of one element, reused from element to element so that
// expanding allocates only while the buffers grow.
class Expansion {
 public:
  void clear() {
    children_.clear();
    values_.clear();
    failures_.clear();
    whole_.reset();
  }
  // A child: its own index (ignored on bare lanes) and its value.
  void add(DynIndex child, DynValue value) {
    children_.push_back(std::move(child));
    values_.push_back(std::move(value));
  }
  // A child whose value is a failure.
  void add_failed(DynIndex child, FailureRef failure) {
    failures_.push_back({static_cast<std::uint32_t>(values_.size()), std::move(failure)});
    add(std::move(child), DynValue());
  }
  // The expansion of the whole element failed: it becomes one failure element.
  void fail(FailureRef failure) { whole_ = std::move(failure); }

  std::uint32_t size() const { return static_cast<std::uint32_t>(values_.size()); }
  bool failed() const { return whole_.has_value(); }
  const FailureRef& failure() const { return *whole_; }
  std::vector<DynIndex>& children() { return children_; }
  std::vector<DynValue>& values() { return values_; }
  const std::vector<PositionedFailure>& child_failures() const { return failures_; }

 private:
  std::vector<DynIndex> children_;
  std::vector<DynValue> values_;
  std::vector<PositionedFailure> failures_;  // ascending positions
  std::optional<FailureRef> whole_;
};

// The failure of a parent that gave `child` twice: named "indexed expansion",
// its element the parent without child.
FailureRef duplicate_child_failure(const GraphState& graph, const DynIndex& parent, const DynIndex& child);

// The first child index that repeats an earlier one of the same expansion, if any.
class DuplicateChildCheck {
 public:
  const DynIndex* first_repeat(const std::vector<DynIndex>& children);

 private:
  HashSet<DynIndex, DynIndexHash> seen_;
};

// How the output arity follows the input: Kept keeps an unordered input
// unordered and makes every other input ordered; Unordered is always unordered.
enum class ExpansionOrder : std::uint8_t { Kept, Unordered };

namespace detail {
template <class Fn>
constexpr bool unique_children() {
  if constexpr (requires { Fn::kUniqueChildren; }) return Fn::kUniqueChildren;
  else return false;
}
}  // namespace detail

// The lazily expanding stream over a multiple lane, or over the one element of a
// single lane. Output: indexed values on indexed lanes, bare values on bare ones.
template <LaneKind InK, class Fn>
class ExpandingLaneStream final
    : public LaneStream<ElementOf<LaneTraits<InK>::indexed ? LaneKind::IndexedValue : LaneKind::BareValue>> {
  static constexpr bool kIndexed = LaneTraits<InK>::indexed;
  using In = ElementOf<InK>;
  using InValue = ValueOf<InK>;

 public:
  ExpandingLaneStream(StreamBox<In> input, const GraphState& graph, Fn fn)
      : input_(std::move(input)), graph_(&graph), fn_(std::move(fn)) {}
  ExpandingLaneStream(std::optional<In> element, const GraphState& graph, Fn fn)
      : single_(std::move(element)), graph_(&graph), fn_(std::move(fn)) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    const std::uint32_t want = static_cast<std::uint32_t>(std::min(capacity, kBatch));
    while (out.size < want) {
      if (read_ < pending_) {
        emit(out, want);
        continue;
      }
      if (!expand_next(want)) break;
    }
    return out.size != 0;
  }

  SizeHint size_hint() const override {
    const std::optional<SizeHint> inner = input_ ? std::optional(input_->size_hint()) : std::nullopt;
    return expanding_hint(pending_ - read_, single_.has_value() || in_at_ < in_.count(), inner ? &*inner : nullptr);
  }

 private:
  // Expands the next input element into the pending children; false at the end.
  bool expand_next(std::uint32_t want) {
    DynIndex index;
    InValue value{};
    const FailureRef* failed = nullptr;
    FailureRef single_failure;
    if (single_) {
      Part<InValue>* part_at;
      if constexpr (kIndexed) {
        index = std::move(single_->index);
        part_at = &single_->part;
      } else {
        part_at = &*single_;
      }
      Part<InValue>& part = *part_at;
      if (part.failed()) {
        single_failure = part.failure();
        failed = &single_failure;
      } else {
        value = std::move(part.value());
      }
      single_.reset();
    } else {
      if (in_at_ == in_.count()) {
        if (!input_ || !input_->next_batch(in_, want)) {
          input_.reset();
          in_.clear();
          in_at_ = 0;
          return false;
        }
        in_at_ = 0;
        in_failures_.emplace(in_.failures);
      }
      const std::uint32_t p = in_.position(in_at_++);
      if constexpr (kIndexed) index = in_.index.get(p);
      failed = in_failures_->at(p);
      if (!failed) {
        if constexpr (std::is_same_v<InValue, DynValue>) value = in_.values.get(p);
      }
    }
    expansion_.clear();
    read_ = 0;
    pending_ = 0;
    if (failed) {
      expansion_.fail(*failed);
    } else {
      fn_(kIndexed ? &index : nullptr, value, expansion_);
      if constexpr (kIndexed && !detail::unique_children<Fn>()) {
        if (!expansion_.failed() && expansion_.size() > 1) {
          if (const DynIndex* repeat = checker_.first_repeat(expansion_.children()))
            expansion_.fail(duplicate_child_failure(*graph_, index, *repeat));
        }
      }
    }
    parent_ = std::move(index);
    pending_ = expansion_.failed() ? 1 : expansion_.size();
    failure_cursor_.emplace(expansion_.child_failures());
    return true;
  }

  // Moves pending children into `out` until it holds `want` elements.
  void emit(LaneBatch& out, std::uint32_t want) {
    if (expansion_.failed()) {
      if constexpr (kIndexed) out.index.push(DynIndex::expanded(parent_, std::nullopt));
      out.push_failure(expansion_.failure());
      out.values.push_placeholder();
      ++out.size;
      read_ = pending_;
      return;
    }
    auto& children = expansion_.children();
    auto& values = expansion_.values();
    const bool entity_parent = kIndexed && is_entity_domain(parent_.domain());
    for (; read_ < pending_ && out.size < want; ++read_) {
      if constexpr (kIndexed) {
        DynIndex& child = children[read_];
        // Entity pairs stay two addresses in the column; anything else is boxed.
        if (entity_parent && is_entity_domain(child.domain()))
          out.index.push_pair(parent_.domain(), parent_.address(), child.domain(), child.address());
        else
          out.index.push(DynIndex::expanded(parent_, std::move(child)));
      }
      if (const FailureRef* f = failure_cursor_->at(read_)) {
        out.push_failure(*f);
        out.values.push_placeholder();
      } else {
        out.values.push(values[read_]);
      }
      ++out.size;
    }
  }

  StreamBox<In> input_;
  std::optional<In> single_;
  const GraphState* graph_;
  Fn fn_;
  LaneBatch in_;
  std::uint32_t in_at_ = 0;
  std::optional<FailureCursor> in_failures_;
  Expansion expansion_;
  DynIndex parent_;
  std::uint32_t pending_ = 0;
  std::uint32_t read_ = 0;
  std::optional<FailureCursor> failure_cursor_;
  DuplicateChildCheck checker_;
};

// Binds an expander to `input`: lazily over multiple and single lanes, at once
// over a definite one; the output is always a multiple lane.
template <LaneKind InK, class Fn>
DynLane bind_expanding_operation(DynLane input, const GraphState& graph, Fn fn, ExpansionOrder order) {
  constexpr LaneKind OutK = LaneTraits<InK>::indexed ? LaneKind::IndexedValue : LaneKind::BareValue;
  using Stream = ExpandingLaneStream<InK, Fn>;
  const Arity in_arity = input.arity();
  const Arity out_arity = order == ExpansionOrder::Kept && in_arity != Arity::Unordered ? Arity::Ordered : Arity::Unordered;
  StreamBox<ElementOf<OutK>> out = with_arity(in_arity, [&]<Arity A>() -> StreamBox<ElementOf<OutK>> {
    auto lane = std::move(input).template unwrap<InK, A>();
    if constexpr (is_multiple(A)) {
      return std::make_unique<Stream>(std::move(lane), graph, std::move(fn));
    } else if constexpr (A == Arity::Single) {
      return std::make_unique<Stream>(std::move(lane), graph, std::move(fn));
    } else {
      Stream once(std::optional<ElementOf<InK>>(std::move(lane)), graph, std::move(fn));
      return std::make_unique<VectorStream<ElementOf<OutK>>>(drain(once));
    }
  });
  if (out_arity == Arity::Ordered) return DynLane::make<OutK, Arity::Ordered>(std::move(out));
  return DynLane::make<OutK, Arity::Unordered>(std::move(out));
}

}  // namespace rozodudo::query
