#include "query/optimizer/engine.hpp"

namespace rozodudo::query {

const OptimizerRef& shared_default_optimizer() {
  static const OptimizerRef optimizer = std::make_shared<const Optimizer>();
  return optimizer;
}

OptimizedExpression optimize_expression(const DynExpressionHandle& handle, const Optimizer& optimizer) {
  return OptimizedExpression{handle, {}};
}

}  // namespace rozodudo::query
