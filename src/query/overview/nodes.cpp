#include "query/overview/nodes.hpp"

#include <algorithm>
#include <cmath>

#include "core/quorvel/datatypes/arithmetic.hpp"
#include "query/capabilities/values.hpp"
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

bool is_missing_attribute(const FailureRef& failure) {
  return failure->cause().code() == FailureKindCode::MissingAttribute;
}

// Takes the elements that failed for a missing attribute out of the visible
// positions; every other failure stays where it is.
struct DropMissingAttributeKernel {
  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    if (std::none_of(out.failures.begin(), out.failures.end(),
                     [](const PositionedFailure& f) { return is_missing_attribute(f.failure); }))
      return;
    const std::uint32_t count = out.count();
    const bool was_selected = out.selected();
    std::uint16_t* selection = out.selection_buffer();
    FailureCursor failed(out.failures);
    std::uint32_t kept = 0;
    // In place: a kept position is written no later than it is read.
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = was_selected ? selection[k] : k;
      const FailureRef* f = failed.at(p);
      if (f == nullptr || !is_missing_attribute(*f)) selection[kept++] = static_cast<std::uint16_t>(p);
    }
    std::erase_if(out.failures, [](const PositionedFailure& f) { return is_missing_attribute(f.failure); });
    out.select(kept);
  }
};

EvalResult apply_drop_missing(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  if (input.kind() == L::BareValue)
    return bind_batch_operation<L::BareValue, L::BareValue, true>(std::move(input), DropMissingAttributeKernel{});
  return bind_batch_operation<L::IndexedValue, L::IndexedValue, true>(std::move(input), DropMissingAttributeKernel{});
}

// The running sum of the mean: integers exactly (128 bits hold the sum of
// 2^64 values of 64 bits), then a Float from the first Float on, and any other
// kind through the record's addition, whose refusal is the failure.
struct ExactMean {
  enum class Sum : std::uint8_t { None, Int, Float, Other };
  Sum form = Sum::None;
  __int128 ints = 0;
  double floats = 0.0;
  std::optional<Value> other;
  std::uint64_t count = 0;

  // The visible cells of a batch of one number type without Nulls.
  std::uint32_t typed(const LaneBatch& batch) {
    if (batch.values.validity() != nullptr) return 0;
    if (batch.values.type() == ColumnType::Int && (form == Sum::None || form == Sum::Int)) {
      const auto* cells = batch.values.cells<ColumnType::Int>();
      __int128 s = ints;
      for_visible(batch, 0, [&](std::uint32_t p) { s += cells[p]; });
      ints = s;
      form = Sum::Int;
    } else if (batch.values.type() == ColumnType::Float && form != Sum::Other) {
      const auto* cells = batch.values.cells<ColumnType::Float>();
      double s = 0.0;
      std::uint32_t from = 0;
      if (form == Sum::None) {
        s = cells[batch.position(0)];
        from = 1;
      } else {
        s = form == Sum::Int ? static_cast<double>(ints) : floats;
      }
      for_visible(batch, from, [&](std::uint32_t p) { s += cells[p]; });
      floats = s;
      form = Sum::Float;
    } else {
      return 0;
    }
    count += batch.count();
    return batch.count();
  }

  // One value on the dynamic path; the addition's refusal, if any.
  std::optional<QuorvelError> step(Value value) {
    ++count;
    switch (form) {
      case Sum::None:
        if (value.kind() == ValueKind::Int) {
          ints = value.as_int();
          form = Sum::Int;
        } else if (value.kind() == ValueKind::Float) {
          floats = value.as_float();
          form = Sum::Float;
        } else {
          other = std::move(value);
          form = Sum::Other;
        }
        return std::nullopt;
      case Sum::Int:
        if (value.kind() == ValueKind::Int) {
          ints += value.as_int();
          return std::nullopt;
        }
        if (value.kind() == ValueKind::Float) {
          floats = static_cast<double>(ints) + value.as_float();
          form = Sum::Float;
          return std::nullopt;
        }
        return add_other(Value(static_cast<std::int64_t>(ints)), std::move(value));
      case Sum::Float:
        if (value.kind() == ValueKind::Int || value.kind() == ValueKind::Float) {
          floats += value.kind() == ValueKind::Int ? static_cast<double>(value.as_int()) : value.as_float();
          return std::nullopt;
        }
        return add_other(Value(floats), std::move(value));
      case Sum::Other:
        return add_other(std::move(*other), std::move(value));
    }
    return std::nullopt;
  }

  std::optional<QuorvelError> add_other(Value sum, Value value) {
    auto r = value_add(std::move(sum), std::move(value));
    if (!r.ok()) return std::move(r).error();
    other = std::move(r).value();
    form = Sum::Other;
    return std::nullopt;
  }

  std::optional<Part<DynValue>> finish() {
    const double n = static_cast<double>(count);
    switch (form) {
      case Sum::None:
        return std::nullopt;
      case Sum::Int:
        return Part<DynValue>(DynValue::scalar_float(static_cast<double>(ints) / n));
      case Sum::Float:
        return Part<DynValue>(DynValue::scalar_float(floats / n));
      case Sum::Other: {
        auto r = mean_of(std::move(*other), count);
        if (!r.ok()) return Part<DynValue>::failed_with(r.error());
        return Part<DynValue>(value_scalar_from_scalar(DynValue::null_scalar(), std::move(r).value()));
      }
    }
    return std::nullopt;
  }
};

template <LaneKind InK>
EvalResult apply_mean_of(const EvalContext& context, DynLane input) {
  return one_element_stage<InK, L::BareValue, Arity::Single>(
      context, std::move(input), [](const GraphState& graph, auto& stream) -> std::optional<Part<DynValue>> {
        ExactMean mean;
        LaneBatch batch;
        while (stream.next_batch(batch, kBatch)) {
          if (batch.count() == 0) continue;
          std::uint32_t k = batch.failures.empty() ? mean.typed(batch) : 0;
          FailureCursor failures(batch.failures);
          for (; k < batch.count(); ++k) {
            const std::uint32_t p = batch.position(k);
            if (const FailureRef* f = failures.at(p)) return Part<DynValue>::failed_with(*f);
            if (auto refused = mean.step(value_scalar_get(batch.values.get(p)))) {
              FailureRef f = new_quorvel_error_failure("Mean", std::move(*refused));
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

constexpr NodeFlags kOverviewFlags{0, 0, 0, 1};

class OverviewNode final : public ErasedNode {
 public:
  OverviewNode(NodeTypeKey key, bool grouped, NodeRef context)
      : ErasedNode(nested_depth(context->depth())), key_(key), grouped_(grouped), context_(std::move(context)) {}

  TypeId128 type_id() const override { return key_.type_id(); }
  NodeFlags flags() const override { return kOverviewFlags; }
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    parts.context = context_.get();
    return parts;
  }

  RewriteOutcome rewrite(RewriteContext& context) const override {
    NodeRewrite parts(context);
    NodeRef new_context = parts.expression(context_, grouped_ ? grouped_slot() : lane_slot(key_.lane, key_.arity));
    return parts.finish(*this, [&] { return std::make_shared<OverviewNode>(key_, grouped_, std::move(new_context)); });
  }

  void explain(ExplainWriter& writer) const override {
    writer.write(operation() == OverviewOperation::Mean ? "Mean" : "DropErrorsOf kind=MissingAttribute");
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
    return apply_grouped_lane_operation(context, input.value(), apply(), {}, {}, std::nullopt, dropping, dropping);
  }

  bool splits_by_address(EntityKind kind) const override {
    return operation() == OverviewOperation::DropMissingAttribute && !grouped_ && context_->splits_by_address(kind);
  }
  const NodeRef* context_operand() const override { return &context_; }

  // Dropping knows nothing of what is left; the mean is one value when there
  // is any.
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    const Estimate c = context_->estimate(graph, statistics);
    auto adjust = [&](const Estimate& inner) {
      Estimate e;
      if (operation() == OverviewOperation::Mean && inner.rows) e.rows = *inner.rows == 0 ? 0 : 1;
      return e;
    };
    if (grouped_) return lift_estimate(c, adjust);
    return adjust(c);
  }

 private:
  OverviewOperation operation() const { return static_cast<OverviewOperation>(key_.operation); }
  ApplyFn apply() const {
    return operation() == OverviewOperation::Mean ? &apply_mean : &apply_drop_missing;
  }

  NodeTypeKey key_;
  bool grouped_;
  NodeRef context_;
};

DynExpressionHandle overview_node(const DynExpressionHandle& values, OverviewOperation operation, LaneKind kind,
                                  Arity arity, LaneDescriptor output) {
  const DynExpression& in = values.expression();
  ensure(in.kind == L::IndexedValue || in.kind == L::BareValue,
         "registry selected an overview operation for a lane without values");
  NodeTypeKey key{NodeFamily::Overview, static_cast<std::uint16_t>(operation), static_cast<std::uint8_t>(in.grouped),
                  in.kind, in.arity};
  NodeRef node = std::make_shared<OverviewNode>(key, in.grouped, in.root);
  return pair_dynamic_handle(DynExpression{in.grouped, kind, arity, std::move(node)}, std::move(output));
}

}  // namespace

DynExpressionHandle drop_missing_attribute(const DynExpressionHandle& values) {
  const DynExpression& in = values.expression();
  return overview_node(values, OverviewOperation::DropMissingAttribute, in.kind, emitted_arity(Emission::Dropping, in.arity),
                       values.state());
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
