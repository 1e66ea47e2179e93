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

}  // namespace rozodudo::query
