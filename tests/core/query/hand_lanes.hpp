// Bare value lanes written by hand for the stage tests: a cell is a value or
// the one shared failure, so a test can say where failures stand in a lane.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "fixture.hpp"

namespace rozodudo::query::testing {

struct Cell {
  std::optional<Value> value;
};
inline Cell n(std::int64_t x) { return Cell{Value(x)}; }
inline Cell x(double d) { return Cell{Value(d)}; }
inline Cell s(const char* t) { return Cell{Value(t)}; }
inline const Cell kFail{};

inline const FailureRef& failed() {
  static const FailureRef f = new_failure<MissingAttributeCause>("Attribute", Identifier("a"));
  return f;
}

class HandLanes : public ::testing::Test {
 protected:
  Quorvel record = record_of(StateRows{});
  // The values the lanes' views point at; a deque keeps them in place.
  std::deque<Value> kept;

  Part<DynValue> part(const Cell& c) {
    if (!c.value) return Part<DynValue>::failed_with(failed());
    kept.push_back(*c.value);
    return Part<DynValue>(DynValue::scalar(value_view(kept.back())));
  }
  DynLane values(const std::vector<Cell>& cells) {
    std::vector<Part<DynValue>> parts;
    for (const Cell& c : cells) parts.push_back(part(c));
    return DynLane::make<LaneKind::BareValue, Arity::Ordered>(
        std::make_unique<VectorStream<Part<DynValue>>>(std::move(parts)));
  }
};

}  // namespace rozodudo::query::testing
