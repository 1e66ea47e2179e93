#pragma once
// The optimizer: phases of rewrite rules run over an expression before its first
// evaluation. The default optimizer is built once per process; until its phases
// arrive it has none, and a series evaluates its expression as built.
#include <memory>
#include <string>
#include <vector>

#include "query/dynamic/expression.hpp"

namespace rozodudo::query {

// What one phase did, as explain prints it ("{phase}: {outcome}").
struct PassOutcome {
  std::string phase;
  std::string text;
};

struct OptimizerPhase {
  std::string name;
};

class Optimizer {
 public:
  const std::vector<OptimizerPhase>& phases() const { return phases_; }

 private:
  std::vector<OptimizerPhase> phases_;
};
using OptimizerRef = std::shared_ptr<const Optimizer>;

// The process-wide default optimizer, built on first use.
const OptimizerRef& shared_default_optimizer();

struct OptimizedExpression {
  DynExpressionHandle handle;
  std::vector<PassOutcome> outcomes;
};

// Runs every phase in order over a copy of the expression.
OptimizedExpression optimize_expression(const DynExpressionHandle& handle, const Optimizer& optimizer);

}  // namespace rozodudo::query
