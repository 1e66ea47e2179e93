/*
 * Builds and runs the expression nodes behind the overview's figures: dropping missing attributes,
 * mean, minimum and maximum with or without the mean, and distinct count. The four public
 * functions take a handle of values and pass through `overview_node`, which wraps its root in an
 * `OverviewNode`. On evaluation the node first evaluates its context, then hands the resulting
 * lane to the function `apply()` picks by operation. The reductions read the stream batch by batch
 * into folds, while dropping stays a stage on the lane. Grouped expressions use the same functions
 * through `apply_grouped_lane_operation`, so a change to one acts on both forms.
 */
#include "query/overview/nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/quorvel/datatypes/arithmetic.hpp"
#include "query/capabilities/compare.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/dynamic/stream.hpp"
#include "query/overview/folds.hpp"
#include "query/element/drop_failures.hpp"
#include "query/element/emission.hpp"
#include "query/error/causes.hpp"
#include "query/expressions/estimates.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/grouping/lifted.hpp"
#include "query/operations/lanes/stage.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;
using overview_folds::DistinctCount;
using overview_folds::ExactMean;
using overview_folds::SummaryFold;

bool is_missing_attribute(const FailureRef& failure) {
  return failure->cause().code() == FailureKindCode::MissingAttribute;
}

// Takes the elements that failed for a missing attribute out of the visible
// positions; every other failure stays where it is. The input defers its
// failures, so none is made per element; deferred failures of one shape are
// alike, and one made tells whether they are all dropped.
struct DropMissingAttributeKernel {
  // Goes with the handling of `deferred` in the call below: the kernel looks at failures that are
  // not made yet, instead of needing each one made first.
  static constexpr bool kReadsDeferredFailures = true;
  void operator()(LaneBatch& in, LaneBatch& out) {
    // The batch is taken over whole and edited in place, so values and index stay where they are
    // and only the visible positions change.
    out.swap(in);
    // The scan for the first set bit has no bound of its own; it ends only because this test found
    // at least one.
    if (out.deferred.any()) {
      std::uint32_t first = 0;
      while (!out.deferred.test(first)) ++first;
      // Alike only where they have one shape.
      if (out.deferred.maker->shape() && is_missing_attribute(out.deferred.maker->failure_at(out, first)))
        drop_deferred_failures(out);
      else out.settle_deferred();
    }
    // Runs in either case, for failures that were already made in the batch and for those left
    // after settling, each tested by itself.
    drop_failures_where(out, is_missing_attribute);
  }
};

// Dropping changes no value, so a lane leaves with the kind it came with, bare or indexed. No
// third kind is expected here: `overview_node` refuses it when the node is built.
EvalResult apply_drop_missing(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  if (input.kind() == L::BareValue)
    return bind_batch_operation<L::BareValue, L::BareValue, true>(std::move(input), DropMissingAttributeKernel{});
  return bind_batch_operation<L::IndexedValue, L::IndexedValue, true>(std::move(input), DropMissingAttributeKernel{});
}

// Folds the lane into at most one value. The first failure in lane order, whether an element's own
// or one raised by adding a value, ends the pass and becomes the answer; later batches are not
// read.
template <LaneKind InK>
EvalResult apply_mean_of(const EvalContext& context, DynLane input) {
  return one_element_stage<InK, L::BareValue, Arity::Single>(
      context, std::move(input), [](const GraphState& graph, auto& stream) -> std::optional<Part<DynValue>> {
        ExactMean mean;
        LaneBatch batch;
        while (stream.next_batch(batch, kBatch)) {
          // A batch with no visible elements is not the end of the stream; only `next_batch`
          // returning false is.
          if (batch.count() == 0) continue;
          // `typed` takes what it can of the batch at once and returns where the loop below must
          // go on: if it takes all of 64 elements the loop does not run, if none, the loop starts
          // at 0. A batch with failures skips it, so that values and failures are met in order.
          std::uint32_t k = batch.failures.empty() ? mean.typed(batch) : 0;
          FailureCursor failures(batch.failures);
          for (; k < batch.count(); ++k) {
            const std::uint32_t p = batch.position(k);
            if (const FailureRef* f = failures.at(p)) return Part<DynValue>::failed_with(*f);
            // A step hands back an error only when it refuses the value, which ends the mean. An
            // element that failed never gets here.
            if (auto refused = mean.step(value_scalar_get(batch.values.get(p)))) {
              FailureRef f = new_quorvel_error_failure("Mean", std::move(*refused));
              // Only an indexed lane has an index to name the refused element by; a bare one keeps
              // the plain failure.
              if constexpr (LaneTraits<InK>::indexed) f = failure_at_element(f, graph, batch.index.get(p));
              return Part<DynValue>::failed_with(std::move(f));
            }
          }
        }
        return mean.finish();
      });
}

EvalResult apply_mean(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  if (input.kind() == L::BareValue) return apply_mean_of<L::BareValue>(context, std::move(input));
  return apply_mean_of<L::IndexedValue>(context, std::move(input));
}

// `with_multiple_arity` turns the arity known at run time into the template argument that `unwrap`
// and `make` need. The answers form a bare lane of the input's arity, since they belong to no
// element.
template <LaneKind InK>
EvalResult apply_summary_of(const EvalContext& context, DynLane input, bool with_mean) {
  return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
    auto stream = std::move(input).template unwrap<InK, A>();
    SummaryFold<LaneTraits<InK>::indexed> fold(with_mean);
    LaneBatch batch;
    while (!fold.settled() && stream->next_batch(batch, kBatch)) fold.add(context.graph, batch);
    // The fold may have settled before the stream's end. Nothing reads the input after this, so it
    // is let go before the answers are built.
    stream.reset();
    StreamBox<Part<DynValue>> out = std::make_unique<VectorStream<Part<DynValue>>>(fold.finish());
    return DynLane::make<L::BareValue, A>(std::move(out));
  });
}

// The flag is a template argument rather than a parameter, so that both forms have the signature
// of `ApplyFn` and `apply()` can return them as plain function pointers.
template <bool WithMean>
EvalResult apply_summary(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  if (input.kind() == L::BareValue) return apply_summary_of<L::BareValue>(context, std::move(input), WithMean);
  return apply_summary_of<L::IndexedValue>(context, std::move(input), WithMean);
}

// The output is definite: an empty lane gives the Int 0, not an empty result. The first failure
// `add` reports replaces the count.
template <LaneKind InK>
EvalResult apply_unique_count_of(const EvalContext& context, DynLane input) {
  return one_element_stage<InK, L::BareValue, Arity::Definite>(
      context, std::move(input), [](const GraphState&, auto& stream) -> Part<DynValue> {
        DistinctCount distinct;
        LaneBatch batch;
        while (stream.next_batch(batch, kBatch))
          if (const FailureRef* f = distinct.add(batch)) return Part<DynValue>::failed_with(*f);
        return Part<DynValue>(DynValue::scalar_int(static_cast<std::int64_t>(distinct.count())));
      });
}

EvalResult apply_unique_count(const EvalContext& context, const OperationPayload&, DynLane input,
                              const EvaluatedOperands&) {
  if (input.kind() == L::BareValue) return apply_unique_count_of<L::BareValue>(context, std::move(input));
  return apply_unique_count_of<L::IndexedValue>(context, std::move(input));
}

constexpr NodeFlags kOverviewFlags{0, 0, 0, 1};

// One class serves all the operations; `key_` tells them apart. Its methods are const and its one
// child is shared, so a rewrite builds a new node.
class OverviewNode final : public ErasedNode {
 public:
  // The base is initialized before the members, so the depth is read from `context` before
  // `context_` takes it over.
  OverviewNode(NodeTypeKey key, bool grouped, NodeRef context, GroupLaneForm output)
      : ErasedNode(nested_depth(context->depth())),
        key_(key),
        grouped_(grouped),
        context_(std::move(context)),
        output_(output) {}

  TypeId128 type_id() const override { return key_.type_id(); }
  NodeFlags flags() const override { return kOverviewFlags; }
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    parts.context = context_.get();
    return parts;
  }

  // The slot asks for a child of the same form, lane kind and arity as the old one. That is why
  // the new node can keep the key and the output form unchanged.
  RewriteOutcome rewrite(RewriteContext& context) const override {
    NodeRewrite parts(context);
    NodeRef new_context = parts.expression(context_, grouped_ ? grouped_slot() : lane_slot(key_.lane, key_.arity));
    return parts.finish(*this, [&] {
      return std::make_shared<OverviewNode>(key_, grouped_, std::move(new_context), output_);
    });
  }

  void explain(ExplainWriter& writer) const override {
    writer.write(label());
    writer.push_child(*context_);
  }

  EvalResult evaluate(const EvalContext& context) const override {
    ensure(!grouped_, "a grouped expression was evaluated as a lane");
    auto input = context_->evaluate(context);
    if (!input.ok()) return input;
    return apply()(context, {}, std::move(input).value(), {});
  }

  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    ensure(grouped_, "an expression without groups was evaluated as grouped");
    auto input = context_->evaluate_grouped(context);
    if (!input.ok()) return input;
    const bool dropping = operation() == OverviewOperation::DropMissingAttribute;
    return apply_grouped_lane_operation(context, input.value(), output_, apply(), {}, {}, std::nullopt, dropping,
                                        dropping);
  }

  // Dropping judges each element alone, so it can run on pieces of a lane split by address, if its
  // context can. The other operations need the whole lane: means of two halves are not the mean.
  bool splits_by_address(EntityKind kind) const override {
    return operation() == OverviewOperation::DropMissingAttribute && !grouped_ && context_->splits_by_address(kind);
  }
  const NodeRef* context_operand() const override { return &context_; }

  // Dropping knows nothing of what is left; the mean is one value when there
  // is any; a summary is always its two or three values.
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    const Estimate c = context_->estimate(graph, statistics);
    auto adjust = [&](const Estimate& inner) {
      Estimate e;
      switch (operation()) {
        case OverviewOperation::Mean:
          // 250 expected rows give 1 and 0 give 0; an unknown count stays unknown.
          if (inner.rows) e.rows = *inner.rows == 0 ? 0 : 1;
          break;
        case OverviewOperation::MinimumMaximum:
          e.rows = 2;
          break;
        case OverviewOperation::MinimumMeanMaximum:
          e.rows = 3;
          break;
        case OverviewOperation::UniqueCount:
          e.rows = 1;
          e.distinct = 1;
          break;
        case OverviewOperation::DropMissingAttribute:
          break;
      }
      return e;
    };
    // For a grouped expression `adjust` describes what happens inside a group, so it is applied
    // through the lift and not to the outer estimate.
    if (grouped_) return lift_estimate(c, adjust);
    return adjust(c);
  }

 private:
  OverviewOperation operation() const { return static_cast<OverviewOperation>(key_.operation); }
  // Dropping leaves the switch for the last return. A new operation needs a case here, in
  // `label()` and in `estimate()`, or it would run and print as dropping.
  ApplyFn apply() const {
    switch (operation()) {
      case OverviewOperation::Mean:
        return &apply_mean;
      case OverviewOperation::MinimumMaximum:
        return &apply_summary<false>;
      case OverviewOperation::MinimumMeanMaximum:
        return &apply_summary<true>;
      case OverviewOperation::UniqueCount:
        return &apply_unique_count;
      case OverviewOperation::DropMissingAttribute:
        break;
    }
    return &apply_drop_missing;
  }
  std::string_view label() const {
    switch (operation()) {
      case OverviewOperation::Mean:
        return "Mean";
      case OverviewOperation::MinimumMaximum:
        return "MinimumMaximum";
      case OverviewOperation::MinimumMeanMaximum:
        return "MinimumMeanMaximum";
      case OverviewOperation::UniqueCount:
        return "UniqueCount";
      case OverviewOperation::DropMissingAttribute:
        break;
    }
    return "DropErrorsOf kind=MissingAttribute";
  }

  NodeTypeKey key_;
  // Repeats what the key was built with; `overview_node` sets both from the same expression, and
  // they must agree.
  bool grouped_;
  NodeRef context_;
  // The kind and arity of each group's result. Only `evaluate_grouped` acts on it; a plain lane
  // gets its form from the apply function.
  GroupLaneForm output_;
};

DynExpressionHandle overview_node(const DynExpressionHandle& values, OverviewOperation operation, LaneKind kind,
                                  Arity arity, LaneDescriptor output) {
  const DynExpression& in = values.expression();
  ensure(in.kind == L::IndexedValue || in.kind == L::BareValue,
         "registry selected an overview operation for a lane without values");
  // The key records the input's kind and arity, while `kind` and `arity` describe the output.
  NodeTypeKey key{NodeFamily::Overview, static_cast<std::uint16_t>(operation), static_cast<std::uint8_t>(in.grouped),
                  in.kind, in.arity};
  NodeRef node = std::make_shared<OverviewNode>(key, in.grouped, in.root, GroupLaneForm{kind, arity});
  return pair_dynamic_handle(DynExpression{in.grouped, kind, arity, std::move(node)}, std::move(output));
}

}  // namespace

// The descriptor is that of the input, but the arity is worked out anew, because dropping can
// leave fewer elements than the input promised.
DynExpressionHandle drop_missing_attribute(const DynExpressionHandle& values) {
  const DynExpression& in = values.expression();
  return overview_node(values, OverviewOperation::DropMissingAttribute, in.kind, emitted_arity(Emission::Dropping, in.arity),
                       values.state());
}

DynExpressionHandle overview_summary(const DynExpressionHandle& values, bool with_mean) {
  // A lane of values like the engine's modes over the same values.
  std::vector<CallArgument> none;
  // The engine's mode is captured only for the kind, arity and descriptor of its output; its node
  // does not enter the result.
  auto engine = invoke_dynamic(values, "mode", none);
  ensure(engine.ok(), "registry selected an overview summary for values without modes");
  const DynExpression& out = engine.value().expression();
  return overview_node(values, with_mean ? OverviewOperation::MinimumMeanMaximum : OverviewOperation::MinimumMaximum,
                       out.kind, out.arity, engine.value().state());
}

DynExpressionHandle overview_unique_count(const DynExpressionHandle& values) {
  std::vector<CallArgument> none;
  auto engine = invoke_dynamic(values, "n_unique", none);
  ensure(engine.ok(), "registry selected an overview unique count for values without one");
  const DynExpression& out = engine.value().expression();
  return overview_node(values, OverviewOperation::UniqueCount, out.kind, out.arity, engine.value().state());
}

DynExpressionHandle overview_mean(const DynExpressionHandle& values) {
  // The lanes a mean gives are those of the engine's mean over the same values.
  std::vector<CallArgument> none;
  auto engine = invoke_dynamic(values, "mean", none);
  ensure(engine.ok(), "registry selected an overview mean for values without a mean");
  const DynExpression& out = engine.value().expression();
  return overview_node(values, OverviewOperation::Mean, out.kind, out.arity, engine.value().state());
}

}  // namespace rozodudo::query
