#pragma once
// Series and their evaluation. A series is an expression bound to one record
// and an optimizer; it builds its optimized form once, then every evaluation
// evaluates the root against the record and materializes the result: indices
// resolved to identifiers, texts copied, so the result no longer refers to the
// record. Evaluation holds no Python object and may run without the interpreter
// lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/once.hpp"
#include "query/dynamic/expression.hpp"
#include "query/evaluation_cache.hpp"
#include "query/expressions/share.hpp"
#include "query/graph/reads.hpp"
#include "query/grouping/grouped_result.hpp"
#include "query/materialize.hpp"
#include "query/optimizer/engine.hpp"

namespace rozodudo::query {

// The record a series evaluates against: its published state and plugin list.
using QueryRecord = Quorvel;

// From this many rows a sort's loops go to the pool in one trip. Shorter, a
// trip per loop measured as fast or faster (the caller shares its passes).
inline constexpr std::uint64_t kWholeSortFrom = std::uint64_t{1} << 18;
// From this many sources a gather of edges or neighbours goes there in one
// trip too: its rounds of split loops, with its own serial work between
// them, kept one thread past the pool's width busy while the caller shared
// them or watched.
inline constexpr std::uint64_t kWholeGatherFrom = std::uint64_t{1} << 16;

struct OptimizedForm {
  DynExpressionHandle handle;
  std::vector<PassOutcome> outcomes;
  std::shared_ptr<EvaluationCache> cache;

  // The handle as evaluations run it, the subexpressions it repeats shared
  // (each evaluation then keeps their outputs in a cache of its own): worked
  // out by the first evaluation that needs it, never for a plan alone.
  const SharedSubexpressions& evaluated() const;
  struct Evaluated;
  std::shared_ptr<Evaluated> evaluated_;
  // Whether the plan sorts a lane of `kWholeSortFrom` rows or more, or
  // gathers the edges or neighbours of `kWholeGatherFrom`, by its estimate
  // of rows alone (a filter whose share only distinct values would tell keeps
  // them all; a grouped sort, whose groups' sizes only they would tell, is not
  // marked): a score of split loops one after another, which an evaluation
  // then hands whole to one of the pool's threads.
  bool goes_whole = false;
};

class BoundSeries {
 public:
  BoundSeries(QueryRecord record, DynExpressionHandle expression, OptimizerRef optimizer)
      : record_(std::move(record)), expression_(std::move(expression)), optimizer_(std::move(optimizer)) {}

  const QueryRecord& record() const { return record_; }
  const DynExpressionHandle& expression() const { return expression_; }
  const OptimizerRef& optimizer() const { return optimizer_; }

  // Built by the first caller; concurrent callers wait; a build that throws
  // leaves the cell empty for the next caller.
  const OptimizedForm& optimized() const;
  // Whether the optimized form is built; never waits.
  bool is_optimized() const { return filled_.load(std::memory_order_acquire); }

 private:
  QueryRecord record_;
  DynExpressionHandle expression_;
  OptimizerRef optimizer_;
  mutable OnceFlag once_;
  mutable std::atomic<bool> filled_{false};
  mutable std::optional<OptimizedForm> form_;
};
using SeriesRef = std::shared_ptr<const BoundSeries>;

// A query over every entity of a kind of `record`, rooted at the typed
// selector, with the default optimizer; prepared on its first use.
SeriesRef new_entity_query(const QueryRecord& record, EntityKind kind);

// Evaluates the series' optimized root on its record; the lane reads that
// record, so it must not outlive the series.
Result<DynLane, FailureRef> evaluate_series_lane(const BoundSeries& series);
// How many times a series' lane has been evaluated in this process (a set or
// argument read from a series counts once per evaluation that needs it).
std::uint64_t series_lane_evaluations();
// The series' lane for a reader of the whole lane: evaluated in morsels on the
// pool where it splits, else as `evaluate_series_lane`.
Result<DynLane, FailureRef> evaluate_series_lane_whole(const BoundSeries& series);

// Evaluates the series' optimized root and materializes its lane; a failure
// that ended the evaluation is returned instead. `cache`, when given, keeps the
// outputs of its cache nodes in place of the series' own, so that several
// series over one state evaluate a cached subexpression they hold once.
Result<MaterializedLane, FailureRef> evaluate_series(const BoundSeries& series,
                                                     const std::shared_ptr<EvaluationCache>& cache = nullptr);
// The same for a grouped series: its root's group layer, materialized.
Result<MaterializedGroups, FailureRef> evaluate_grouped_series(const BoundSeries& series,
                                                               const std::shared_ptr<EvaluationCache>& cache = nullptr);

// The one-line plan of a handle ("Expression [" ... "]" texts use it) and its tree.
std::string expression_line(const DynExpressionHandle& handle);
std::string expression_tree(const DynExpressionHandle& handle);

}  // namespace rozodudo::query
