#pragma once
// Lane streams and lanes. A multiple lane is a stream pulled by one consumer; a
// single lane holds at most one element in place, a definite lane exactly one.
// Streams hand elements on in columnar batches (element/batch.hpp), so a chain of
// stages costs one virtual call per batch, not per element; the element type
// only names the lane kind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/fault.hpp"
#include "query/element/arity.hpp"
#include "query/element/batch.hpp"
#include "query/element/shape.hpp"

namespace rozodudo::query {

struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;
};

// The hint of a stream that expands its input: `left` elements are already
// known; any more depend on whether unread input (`more`, or the input's own
// hint) may still give elements.
inline SizeHint expanding_hint(std::uint64_t left, bool more, const SizeHint* input) {
  if (input) more = more || input->lower != 0 || !input->upper || *input->upper != 0;
  if (more) return {left, std::nullopt};
  return {left, left};
}

template <class E>
class LaneStream {
 public:
  virtual ~LaneStream() = default;
  // Refills `out` with the next elements, at most `capacity` of them visible;
  // false only at the end, so a true answer always brings an element. A stage
  // pulls no more from its input than it needs for `capacity`.
  virtual bool next_batch(LaneBatch& out, std::size_t capacity) = 0;
  virtual SizeHint size_hint() const = 0;
  // Asks the stream to leave the failures it can describe by position unmade
  // in the batches it hands out (`LaneBatch::deferred`); false where it
  // cannot. Only the stage reading this stream directly may ask, and it must
  // read them before asking for the next batch. A stage that drops every
  // failed element says `dropping`: such elements may then be left out.
  virtual bool defer_failures(bool dropping) { return false; }

  // Skips up to n elements without handing them out; gives how many of the n
  // could not be skipped (0 when all were). Streams that can count what they
  // skip without producing it override this.
  virtual std::uint64_t advance_by(std::uint64_t n) {
    while (n != 0 && next_batch(scratch(), static_cast<std::size_t>(std::min<std::uint64_t>(n, kBatch))))
      n -= one_->count();
    return n;
  }

  // The next element alone, or none at the end.
  std::optional<E> next() {
    if (!next_batch(scratch(), 1)) return std::nullopt;
    FailureCursor failures(one_->failures);
    return one_->template take<E>(0, failures);
  }
  // The element after skipping n; none when n or fewer are left.
  std::optional<E> nth(std::uint64_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }

 private:
  LaneBatch& scratch() {
    if (!one_) one_ = std::make_unique<LaneBatch>();
    return *one_;
  }

  std::unique_ptr<LaneBatch> one_;
};

template <class E>
using StreamBox = std::unique_ptr<LaneStream<E>>;

// Every element of a stream, in stream order.
template <class E>
std::vector<E> drain(LaneStream<E>& stream) {
  std::vector<E> out;
  if (auto hint = stream.size_hint(); hint.upper) out.reserve(*hint.upper);
  LaneBatch batch;
  while (stream.next_batch(batch, kBatch)) {
    FailureCursor failures(batch.failures);
    for (std::uint32_t k = 0; k < batch.count(); ++k) out.push_back(batch.template take<E>(k, failures));
  }
  return out;
}

// A stream over stored elements.
template <class E>
class VectorStream final : public LaneStream<E> {
 public:
  explicit VectorStream(std::vector<E> elements) : elements_(std::move(elements)) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    const std::size_t n = std::min({capacity, kBatch, elements_.size() - at_});
    for (std::size_t i = 0; i < n; ++i) out.push(std::move(elements_[at_ + i]));
    at_ += n;
    return n != 0;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = elements_.size() - at_;
    return {left, left};
  }

 private:
  std::vector<E> elements_;
  std::size_t at_ = 0;
};

// Batches kept whole, handed out in order; a pull of fewer elements than a
// batch holds takes them one by one.
template <class E>
class ReplayStream final : public LaneStream<E> {
 public:
  explicit ReplayStream(std::vector<LaneBatch> batches) : batches_(std::move(batches)) {
    for (const LaneBatch& b : batches_) left_ += b.count();
  }
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    if (at_ == batches_.size() || capacity == 0) return false;
    LaneBatch& front = batches_[at_];
    const std::uint32_t count = front.count();
    if (taken_ == 0 && capacity >= count) {
      out.swap(front);
      ++at_;
      left_ -= count;
      return true;
    }
    FailureCursor failures(front.failures);
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(count, taken_ + capacity));
    for (std::uint32_t k = taken_; k < end; ++k) out.push(front.template take<E>(k, failures));
    left_ -= end - taken_;
    taken_ = end;
    if (taken_ == count) {
      taken_ = 0;
      ++at_;
    }
    return true;
  }
  SizeHint size_hint() const override { return {left_, left_}; }

 private:
  std::vector<LaneBatch> batches_;
  std::size_t at_ = 0;
  std::uint32_t taken_ = 0;
  std::uint64_t left_ = 0;
};

// A stream over at most one element: a single lane presented as a multiple one.
template <class E>
class SingleElementStream final : public LaneStream<E> {
 public:
  explicit SingleElementStream(std::optional<E> element) : element_(std::move(element)) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    if (!element_ || capacity == 0) return false;
    out.push(std::move(*element_));
    element_.reset();
    return true;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = element_ ? 1 : 0;
    return {left, left};
  }

 private:
  std::optional<E> element_;
};

template <LaneKind K, Arity A>
struct LaneForm {
  using type = StreamBox<ElementOf<K>>;
};
template <LaneKind K>
struct LaneForm<K, Arity::Single> {
  using type = std::optional<ElementOf<K>>;
};
template <LaneKind K>
struct LaneForm<K, Arity::Definite> {
  using type = ElementOf<K>;
};
// The typed lane of a kind and arity: a stream, an optional element or an element.
template <LaneKind K, Arity A>
using LaneOf = typename LaneForm<K, A>::type;

namespace detail {
template <int I>
using LaneAt = LaneOf<static_cast<LaneKind>(I / kArityCount), static_cast<Arity>(I % kArityCount)>;
template <class Seq>
struct LaneVariant;
template <int... I>
struct LaneVariant<std::integer_sequence<int, I...>> {
  using type = std::variant<LaneAt<I>...>;
};
}  // namespace detail

const char* arity_check_text(Arity a);

// The erased lane: one of the twenty (kind, arity) forms.
class DynLane {
 public:
  using Payload = typename detail::LaneVariant<std::make_integer_sequence<int, kLaneKindCount * kArityCount>>::type;

  template <LaneKind K, Arity A>
  static DynLane make(LaneOf<K, A> lane) {
    return DynLane(Payload(std::in_place_index<index_of(K, A)>, std::move(lane)));
  }

  LaneKind kind() const { return static_cast<LaneKind>(p_.index() / kArityCount); }
  Arity arity() const { return static_cast<Arity>(p_.index() % kArityCount); }

  // The lane check: the kind first, then the arity, each with its fixed text.
  template <LaneKind K, Arity A>
  LaneOf<K, A> unwrap() && {
    ensure(kind() == K, LaneTraits<K>::shape_text);
    ensure(arity() == A, arity_check_text(A));
    return std::move(std::get<index_of(K, A)>(p_));
  }

 private:
  static constexpr std::size_t index_of(LaneKind k, Arity a) {
    return static_cast<std::size_t>(k) * kArityCount + static_cast<std::size_t>(a);
  }
  explicit DynLane(Payload p) : p_(std::move(p)) {}
  Payload p_;
};

// Calls `f.template operator()<A>()` for the lane's runtime arity; the one place
// where a lane's arity turns into a template argument.
template <class F>
decltype(auto) with_arity(Arity a, F&& f) {
  switch (a) {
    case Arity::Ordered:
      return f.template operator()<Arity::Ordered>();
    case Arity::Unordered:
      return f.template operator()<Arity::Unordered>();
    case Arity::Single:
      return f.template operator()<Arity::Single>();
    case Arity::Definite:
      break;
  }
  return f.template operator()<Arity::Definite>();
}

template <class F>
decltype(auto) with_lane_kind(LaneKind k, F&& f) {
  switch (k) {
    case LaneKind::IndexedValue:
      return f.template operator()<LaneKind::IndexedValue>();
    case LaneKind::IndexedMask:
      return f.template operator()<LaneKind::IndexedMask>();
    case LaneKind::IndexedUnit:
      return f.template operator()<LaneKind::IndexedUnit>();
    case LaneKind::BareValue:
      return f.template operator()<LaneKind::BareValue>();
    case LaneKind::BareMask:
      break;
  }
  return f.template operator()<LaneKind::BareMask>();
}

}  // namespace rozodudo::query
