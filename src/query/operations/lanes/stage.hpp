#pragma once
// Lane stages: operations over whole lanes (aggregations, positions). A stage
// takes the input stream of a multiple lane and answers one element or a new
// stream; the operation's row fixes the output lane. Bodies walk the batches,
// so a stage costs one virtual call per batch like any other.
#include <random>
#include <utility>

#include "core/fault.hpp"
#include "query/capabilities/scalar_cores.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {

// Calls `f.template operator()<A>()` for a multiple arity.
template <class F>
decltype(auto) with_multiple_arity(Arity a, F&& f) {
  ensure(is_multiple(a), "registry selected a multiple-lane operation for a different arity");
  if (a == Arity::Ordered) return f.template operator()<Arity::Ordered>();
  return f.template operator()<Arity::Unordered>();
}

// Calls `fn(position)` for the visible positions of a batch from visible `from` on.
template <class Fn>
void for_visible(const LaneBatch& batch, std::uint32_t from, Fn&& fn) {
  const std::uint32_t n = batch.count();
  if (!batch.selected()) {
    for (std::uint32_t p = from; p < n; ++p) fn(p);
  } else {
    const std::uint16_t* selection = batch.selection();
    for (std::uint32_t k = from; k < n; ++k) fn(selection[k]);
  }
}

// Whether every visible element of a batch's value column holds a value: a
// filter that left its Nulls out leaves a column the typed paths can read.
inline bool visible_valid(const LaneBatch& batch) {
  const std::uint64_t* validity = batch.values.validity();
  if (validity == nullptr) return true;
  const std::uint32_t n = batch.count();
  if (batch.selected()) {
    const std::uint16_t* selection = batch.selection();
    std::uint64_t all = 1;
    for (std::uint32_t k = 0; k < n; ++k) all &= validity[selection[k] >> 6] >> (selection[k] & 63);
    return (all & 1) != 0;
  }
  std::uint64_t clear = 0;
  for (std::uint32_t w = 0; w < n / 64; ++w) clear |= ~validity[w];
  if (n % 64 != 0) clear |= ~validity[n / 64] & ((std::uint64_t{1} << (n % 64)) - 1);
  return clear == 0;
}

// The first failure among the visible elements of a batch, or null.
inline const FailureRef* first_failure(const LaneBatch& batch) {
  if (batch.failures.empty()) return nullptr;
  FailureCursor failures(batch.failures);
  for (std::uint32_t k = 0; k < batch.count(); ++k)
    if (const FailureRef* f = failures.at(batch.position(k))) return f;
  return nullptr;
}

// The evaluating thread's generator, seeded once per thread from the operating
// system; there is no seed to set.
std::mt19937_64& thread_generator();

// The mean of a sum of `count` values (the whole 64-bit count), under "Mean".
ValueOrFailure mean_of(Value sum, std::uint64_t count);

// A one-element stage over a multiple lane: `body(graph, stream)` answers the
// element of the output lane (optional for a single output).
template <LaneKind InK, LaneKind OutK, Arity OutA, class Body>
EvalResult one_element_stage(const EvalContext& context, DynLane input, Body body) {
  return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
    auto stream = std::move(input).template unwrap<InK, A>();
    auto out = body(context.graph, *stream);
    stream.reset();
    return DynLane::make<OutK, OutA>(std::move(out));
  });
}

// A lane operation's row as data: the lanes it serves are set by `lanes`.
struct LaneSpec {
  OperationId id;
  std::string_view label;
  NodeFlags flags;
  InputArity input;
  std::optional<Arity> output;  // none: the input's arity
  void (*lanes)(OperationRow&);
  PayloadShape payload = PayloadShape::None;
};

inline constexpr NodeFlags kLaneFlags{0, 0, 0, 1};
inline constexpr NodeFlags kNoFlags{0, 0, 0, 0};

// The row of `id` from its table entry.
template <std::size_t N>
OperationRow lane_row_of(const LaneSpec (&specs)[N], OperationId id) {
  for (const LaneSpec& row_def : specs) {
    if (row_def.id != id) continue;
    OperationRow r{id, row_def.label, row_def.payload};
    r.flags = row_def.flags;
    r.input_arity = row_def.input;
    r.fixed_arity = row_def.output;
    row_def.lanes(r);
    return r;
  }
  fault("registry selected a lane operation without a table row");
}

// The lanes of mode and the uniqueness operations, with their stages.
void mode_lanes(OperationRow& r);
void unique_count_lanes(OperationRow& r);
void is_duplicated_lanes(OperationRow& r);
void drop_duplicates_lanes(OperationRow& r);
void unique_lanes(OperationRow& r);
// The lanes of sort, sort_by and median, with their stages.
void sort_lanes(OperationRow& r);
void sort_by_lanes(OperationRow& r);
void median_lanes(OperationRow& r);

inline LaneRow stage_lane(LaneKind out, ApplyFn apply) { return LaneRow{true, out, ArgumentElement::Value, {apply, apply}}; }

}  // namespace rozodudo::query
