// The error policies: dropping takes failed elements out of the visible
// positions (nothing is moved, the failures are released); raising reads the
// whole lane and stops with every failure it holds, or hands the lane on;
// errors keeps only the failures, as values, for kind and name to read.
#include <algorithm>
#include <iterator>
#include <type_traits>
#include <vector>


#include "query/element/drop_failures.hpp"
#include "query/error/causes.hpp"
#include "query/operations/lanes/stage.hpp"
#include "query/operations/value_map.hpp"

namespace rozodudo::query {
namespace {

// Its input's failures are never read, so they need not be made.
struct DropFailuresKernel {
  static constexpr bool kReadsDeferredFailures = true;
  static constexpr bool kDropsFailures = true;
  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    drop_every_failure(out);
  }
};

template <LaneKind K>
EvalResult bind_drop_failures(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return bind_batch_operation<K, K, true>(std::move(input), DropFailuresKernel{});
}

EvalResult bind_drop(const EvalContext& context, const OperationPayload& payload, DynLane input,
                     const EvaluatedOperands& operands) {
  using L = LaneKind;
  switch (input.kind()) {
    case L::IndexedMask:
      return bind_drop_failures<L::IndexedMask>(context, payload, std::move(input), operands);
    case L::BareValue:
      return bind_drop_failures<L::BareValue>(context, payload, std::move(input), operands);
    case L::BareMask:
      return bind_drop_failures<L::BareMask>(context, payload, std::move(input), operands);
    case L::IndexedUnit:
      return bind_drop_failures<L::IndexedUnit>(context, payload, std::move(input), operands);
    default:
      return bind_drop_failures<L::IndexedValue>(context, payload, std::move(input), operands);
  }
}

// Replacing: a batch without failures passes as it is; one with failures is
// rebuilt, each failed element taking the replacement. A replacement that
// fails too leaves the element its own failure (the replacement's is
// released); its absence on the dropping road removes the element. Values are
// rebuilt into a new column, masks in place; a constant of the column's own
// type is written into the typed cells. A failure is made only where it
// stays (deferred ones are read as positions).
template <class T>
struct ReplaceFailuresKernel {
  static constexpr bool kMasks = std::is_same_v<T, Mask>;
  static constexpr bool kReadsDeferredFailures = true;
  const GraphState* graph;
  std::shared_ptr<const EvaluatedArgument<T>> argument;
  const Part<T>* constant = argument->constant();
  ValueColumn rebuilt;

  // Calls f(position) for every failed position, ascending.
  template <class F>
  static void for_failed(const LaneBatch& in, F f) {
    if (!in.deferred.any()) {
      for (const PositionedFailure& p : in.failures) f(p.position);
      return;
    }
    std::uint64_t failed[kBatch / 64];
    failed_positions(in, failed);
    for (std::uint32_t w = 0; w < kBatch / 64; ++w)
      for (std::uint64_t bits = failed[w]; bits != 0; bits &= bits - 1)
        f(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
  }

  void operator()(LaneBatch& in, LaneBatch& out) {
    if (in.failures.empty() && !in.deferred.any()) return out.swap(in);
    in.flatten();
    if constexpr (!kMasks)
      if (nulls_in_place(in, out) || constant_in_place(in, out)) return;
    const std::uint32_t n = in.size;
    const bool indexed = in.index.size() != 0;
    rebuilt.clear();
    std::uint16_t* selection = out.selection_buffer();
    std::uint32_t kept = 0;
    FailureCursor failed(in.failures);
    Part<T> scratch;
    for (std::uint32_t i = 0; i < n; ++i) {
      const FailureRef* own = failed.at(i);
      const bool deferred = !own && in.deferred.test(i);
      if (!own && !deferred) {
        if constexpr (kMasks) out.masks[i] = in.masks[i];
        else rebuilt.push(in.values.get(i));
        selection[kept++] = static_cast<std::uint16_t>(i);
        continue;
      }
      const DynIndex index = indexed ? in.index.get(i) : DynIndex();
      const Part<T>* answer =
          constant ? constant : argument->resolve_ref(*graph, indexed ? &index : nullptr, "Replace", scratch);
      if (!answer || answer->failed()) {
        if (answer) out.failures.push_back({i, own ? *own : in.deferred.maker->failure_at(in, i)});
        if constexpr (!kMasks) rebuilt.push_placeholder();
        if (!answer) continue;
      } else if constexpr (kMasks) {
        out.masks[i] = answer->value();
      } else {
        rebuilt.push(answer->value());
      }
      selection[kept++] = static_cast<std::uint16_t>(i);
    }
    out.size = n;
    if constexpr (!kMasks) out.values.swap(rebuilt);
    out.index.swap(in.index);
    if (kept != n) out.select(kept);
  }

  // A typed column of numbers, truths or times whose failures take a constant
  // Null is copied whole, the failed positions made Null (empty cells, as a
  // pushed Null leaves them). False, nothing written, for any other batch.
  bool nulls_in_place(LaneBatch& in, LaneBatch& out) {
    if (!constant || constant->failed()) return false;
    const DynValue& replacement = constant->value();
    if (replacement.role() != ValueRole::Scalar || replacement.scalar_kind() != ValueKind::Null) return false;
    const ValueColumn& values = in.values;
    const ColumnType type = values.type();
    if (values.references() || values.index_references() || type == ColumnType::Dynamic ||
        type == ColumnType::Null || type == ColumnType::String)
      return false;
    rebuilt.assign(values, 0, in.size);
    with_typed_column(type, [&]<ColumnType C>() {
      for_failed(in, [&](std::uint32_t p) {
        rebuilt.set_null(p);
        rebuilt.cells<C>()[p] = CellOf<C>{};
      });
    });
    out.size = in.size;
    out.values.swap(rebuilt);
    out.index.swap(in.index);
    return true;
  }

  // A typed column of numbers, truths or times whose failures take a
  // constant of its own type keeps its column, the constant written into the
  // failed cells. False, nothing written, for any other batch, or where a
  // failed position is marked Null.
  bool constant_in_place(LaneBatch& in, LaneBatch& out) {
    if (!constant || constant->failed()) return false;
    const DynValue& replacement = constant->value();
    if (replacement.role() != ValueRole::Scalar) return false;
    ValueColumn& values = in.values;
    const ColumnType type = values.type();
    if (values.references() || values.index_references() || type == ColumnType::Dynamic ||
        type == ColumnType::Null || type == ColumnType::String || static_cast<ColumnType>(replacement.scalar_kind()) != type)
      return false;
    bool valid = true;
    for_failed(in, [&](std::uint32_t p) { valid &= values.valid(p); });
    if (!valid) return false;
    const ValueRef scalar = replacement.as_scalar();
    with_typed_column(type, [&]<ColumnType C>() {
      CellOf<C> cell{};
      if constexpr (C == ColumnType::Int) cell = scalar.as_int();
      else if constexpr (C == ColumnType::Float) cell = scalar.as_float();
      else if constexpr (C == ColumnType::Bool) cell = scalar.as_bool();
      else if constexpr (C == ColumnType::DateTime) cell = scalar.as_datetime();
      else if constexpr (C == ColumnType::Duration) cell = scalar.as_duration();
      if constexpr (C != ColumnType::String) {
        CellOf<C>* cells = values.cells<C>();
        for_failed(in, [&](std::uint32_t p) { cells[p] = cell; });
      }
    });
    out.size = in.size;
    out.values.swap(values);
    out.index.swap(in.index);
    return true;
  }
};

template <bool Filtering>
EvalResult bind_replace(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  using L = LaneKind;
  if (input.kind() == L::IndexedMask || input.kind() == L::BareMask)
    return bind_binary<ReplaceFailuresKernel<Mask>, L::IndexedMask, L::IndexedMask, L::BareMask, L::BareMask,
                       Filtering>(std::move(input), ReplaceFailuresKernel<Mask>{&c.graph, o.mask});
  return bind_binary<ReplaceFailuresKernel<DynValue>, L::IndexedValue, L::IndexedValue, L::BareValue, L::BareValue,
                     Filtering>(std::move(input), ReplaceFailuresKernel<DynValue>{&c.graph, o.value});
}

// Errors: the failed elements stay, each as its failure carried as a value;
// every sound element leaves the lane. Masks and units become values.
struct ErrorsKernel {
  static constexpr bool kReadsDeferredFailures = true;
  const GraphState* graph;

  void operator()(LaneBatch& in, LaneBatch& out) {
    if (keep_unmade(in, out)) return;
    in.settle_deferred();
    in.flatten();
    const bool indexed = in.index.size() != 0;
    for (const PositionedFailure& f : in.failures) {
      if (indexed) out.index.push(in.index.get(f.position));
      out.values.push(DynValue::failure(f.failure));
    }
    out.size = static_cast<std::uint32_t>(in.failures.size());
  }

  // Failures of an entity lane left unmade, none made beside them, stay so
  // as values: what reads them makes them, what counts them makes none.
  bool keep_unmade(const LaneBatch& in, LaneBatch& out) const {
    if (!in.deferred.any() || !in.failures.empty() || !in.index.addressed() || in.index.size() != in.size)
      return false;
    const FailureRef shape = in.deferred.maker->shape();
    if (!shape) return false;
    const FailureMaker::ShapeEntities entities = in.deferred.maker->shape_entities();
    if (entities.addresses && entities.graph != graph) return false;
    const std::uint32_t* addresses = in.index.addresses();
    out.index.start_addresses(in.index.domain(), 0);
    out.values.start_held_failures(shape, in.index.domain(), entities.addresses != nullptr, entities.domain, graph);
    std::uint32_t* kept = out.index.addresses();
    std::uint32_t n = 0;
    const std::uint32_t count = in.count();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = in.position(k);
      if (!in.deferred.test(p)) continue;
      kept[n++] = addresses[p];
      out.values.push_held_failure(addresses[p], entities.addresses ? entities.addresses[p] : 0);
    }
    out.index.truncate(n);
    out.size = n;
    return true;
  }
};

template <LaneKind K>
EvalResult bind_errors_of(DynLane input, const GraphState* graph) {
  constexpr LaneKind kOut = is_indexed(K) ? LaneKind::IndexedValue : LaneKind::BareValue;
  return bind_batch_operation<K, kOut, true>(std::move(input), ErrorsKernel{graph});
}

EvalResult bind_errors(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return with_lane_kind(input.kind(),
                        [&]<LaneKind K>() -> EvalResult { return bind_errors_of<K>(std::move(input), &c.graph); });
}

// The kind of a failure carried as a value, and the name of a kind as a
// string (the name is static text, borrowed).
struct FailureKindRule {
  bool typed(const ValueColumn&, ValueColumn&, std::uint8_t*, std::uint32_t, bool&) const { return false; }
  DynValueOrFailure scalar(DynValue value) const { return DynValue::failure_kind(value.as_failure()->kind()); }
};
struct FailureKindNameRule {
  bool typed(const ValueColumn&, ValueColumn&, std::uint8_t*, std::uint32_t, bool&) const { return false; }
  DynValueOrFailure scalar(DynValue value) const { return DynValue::scalar_text(value.as_failure_kind().name); }
};

constexpr std::string_view kRaise = "Raise";
constexpr std::string_view kRaiseWhen = "RaiseWhen";

template <class E>
const auto& part_of(const E& element) {
  if constexpr (requires { element.part; }) {
    return element.part;
  } else {
    return element;
  }
}

template <LaneKind K>
EvalResult raise_failures(std::string_view operation, DynLane input) {
  using E = ElementOf<K>;
  return with_arity(input.arity(), [&]<Arity A>() -> EvalResult {
    auto lane = std::move(input).template unwrap<K, A>();
    std::vector<FailureRef> failures;
    if constexpr (is_multiple(A)) {
      std::vector<E> elements = drain(*lane);
      lane.reset();
      for (const E& e : elements)
        if (part_of(e).failed()) failures.push_back(part_of(e).failure());
      if (!failures.empty()) return Err{new_raised_failures(operation, std::move(failures))};
      return DynLane::make<K, A>(StreamBox<E>(std::make_unique<VectorStream<E>>(std::move(elements))));
    } else if constexpr (A == Arity::Single) {
      if (lane && part_of(*lane).failed()) failures.push_back(part_of(*lane).failure());
      if (!failures.empty()) return Err{new_raised_failures(operation, std::move(failures))};
      return DynLane::make<K, A>(std::move(lane));
    } else {
      if (part_of(lane).failed()) failures.push_back(part_of(lane).failure());
      if (!failures.empty()) return Err{new_raised_failures(operation, std::move(failures))};
      return DynLane::make<K, A>(std::move(lane));
    }
  });
}

template <LaneKind K>
EvalResult apply_raise(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  return raise_failures<K>(kRaise, std::move(input));
}

// The condition is one mask for the whole lane: true raises as Raise does and
// under its name, false or absent hands the lane on, and the condition's own
// failure stops evaluation.
template <LaneKind K>
EvalResult apply_raise_when(const EvalContext& context, const OperationPayload&, DynLane input,
                            const EvaluatedOperands& operands) {
  Part<Mask> scratch;
  const Part<Mask>* condition = operands.mask->resolve_ref(context.graph, nullptr, "RaiseWhen", scratch);
  if (condition && condition->failed()) return Err{condition->failure()};
  if (!condition || !condition->value()) return input;
  // Raising itself is the plain raise; only the condition's preparation is RaiseWhen's.
  return raise_failures<K>(kRaise, std::move(input));
}

template <LaneKind K>
struct Raise {
  static constexpr ApplyFn apply = &apply_raise<K>;
};
template <LaneKind K>
struct RaiseWhen {
  static constexpr ApplyFn apply = &apply_raise_when<K>;
};

template <template <LaneKind> class Stage>
void every_lane(OperationRow& r, ArgumentElement element) {
  for (LaneKind k : {LaneKind::IndexedValue, LaneKind::IndexedMask, LaneKind::IndexedUnit, LaneKind::BareValue,
                     LaneKind::BareMask}) {
    ApplyFn f = with_lane_kind(k, []<LaneKind K>() -> ApplyFn { return Stage<K>::apply; });
    r.lanes[static_cast<int>(k)] = stage_lane(k, f);
    r.lanes[static_cast<int>(k)].argument_element = element;
  }
}

}  // namespace

OperationRow on_error_raise_row(OperationId id) {
  if (id == OperationId::OnErrorRaiseWhen) {
    OperationRow r{id, kRaiseWhen, PayloadShape::Argument};
    r.flags = NodeFlags{0, 0, 0, 2};
    r.argument_label = "condition";
    every_lane<RaiseWhen>(r, ArgumentElement::Mask);
    return r;
  }
  OperationRow r{id, kRaise};
  r.flags = kLaneFlags;
  every_lane<Raise>(r, ArgumentElement::Value);
  return r;
}

std::array<ApplyFn, 2> on_error_apply(OperationId id) {
  if (id == OperationId::OnErrorDrop) return {&bind_drop, &bind_drop};
  if (id == OperationId::OnErrorReplace) return {&bind_replace<false>, &bind_replace<true>};
  if (id == OperationId::Errors) return {&bind_errors, &bind_errors};
  if (id == OperationId::ErrorKind) return value_map_apply<FailureKindRule>();
  if (id == OperationId::ErrorKindName) return value_map_apply<FailureKindNameRule>();
  return {};
}

}  // namespace rozodudo::query
