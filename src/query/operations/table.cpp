#include "query/operations/operation.hpp"

#include "core/fault.hpp"

namespace rozodudo::query {

const OperationRow& operation_row(OperationId id) {
  static const std::array<OperationRow, kOperationCount> table = {
      attribute_row(),
      filter_row(),
      comparison_row(OperationId::GreaterThan),
      comparison_row(OperationId::GreaterThanOrEqualTo),
      comparison_row(OperationId::LessThan),
      comparison_row(OperationId::LessThanOrEqualTo),
      comparison_row(OperationId::EqualTo),
      comparison_row(OperationId::NotEqualTo),
  };
  const auto at = static_cast<std::size_t>(id) - 1;
  ensure(at < table.size() && table[at].id == id, "registry selected an operation without a table row");
  return table[at];
}

}  // namespace rozodudo::query
