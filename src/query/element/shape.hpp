#pragma once
// The elements of the five lane kinds. A failed element carries its failure in
// place of its value; an indexed element keeps its index when it fails.
#include <utility>
#include <variant>

#include "query/dynamic/index.hpp"
#include "query/dynamic/value.hpp"
#include "query/element/arity.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::query {

struct Unit {};
using Mask = bool;

// A value of T or the failure that took its place. The failure sits in a cell
// of its own behind one pointer, null for the (common) element that did not
// fail, so moving an element is a few word copies and never a dispatch.
template <class T>
class Part {
 public:
  Part() = default;
  Part(T value) : value_(std::move(value)) {}
  Part(const Part& other) : value_(other.value_), failure_(other.failure_ ? new FailureRef(*other.failure_) : nullptr) {}
  Part(Part&& other) noexcept : value_(std::move(other.value_)), failure_(std::exchange(other.failure_, nullptr)) {}
  Part& operator=(const Part& other) {
    if (this != &other) *this = Part(other);
    return *this;
  }
  Part& operator=(Part&& other) noexcept {
    if (this != &other) {
      value_ = std::move(other.value_);
      clear_failure();
      failure_ = std::exchange(other.failure_, nullptr);
    }
    return *this;
  }
  ~Part() { clear_failure(); }

  static Part failed_with(FailureRef failure) {
    Part p;
    p.failure_ = new FailureRef(std::move(failure));
    return p;
  }

  bool failed() const { return failure_ != nullptr; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  const FailureRef& failure() const { return *failure_; }
  void clear_failure() {
    if (failure_) {
      delete failure_;
      failure_ = nullptr;
    }
  }

 private:
  T value_{};
  FailureRef* failure_ = nullptr;
};

template <class T>
struct IndexedElement {
  DynIndex index;
  Part<T> part;
};

// What each lane kind's element holds, and the texts its lane checks stop with.
template <LaneKind K>
struct LaneTraits;

template <>
struct LaneTraits<LaneKind::IndexedValue> {
  using Value = DynValue;
  using Element = IndexedElement<DynValue>;
  static constexpr bool indexed = true;
  static constexpr const char* shape_text =
      "registry selected an indexed dynamic-value lane for a different dynamic shape";
};
template <>
struct LaneTraits<LaneKind::IndexedMask> {
  using Value = Mask;
  using Element = IndexedElement<Mask>;
  static constexpr bool indexed = true;
  static constexpr const char* shape_text = "registry selected an indexed mask lane for a different dynamic shape";
};
template <>
struct LaneTraits<LaneKind::IndexedUnit> {
  using Value = Unit;
  using Element = IndexedElement<Unit>;
  static constexpr bool indexed = true;
  static constexpr const char* shape_text = "registry selected an indexed unit lane for a different dynamic shape";
};
template <>
struct LaneTraits<LaneKind::BareValue> {
  using Value = DynValue;
  using Element = Part<DynValue>;
  static constexpr bool indexed = false;
  static constexpr const char* shape_text =
      "registry selected a bare dynamic-value lane for a different dynamic shape";
};
template <>
struct LaneTraits<LaneKind::BareMask> {
  using Value = Mask;
  using Element = Part<Mask>;
  static constexpr bool indexed = false;
  static constexpr const char* shape_text = "registry selected a bare mask lane for a different dynamic shape";
};

template <LaneKind K>
using ElementOf = typename LaneTraits<K>::Element;
template <LaneKind K>
using ValueOf = typename LaneTraits<K>::Value;

}  // namespace rozodudo::query
