#include "query/operations/operation.hpp"

#include "core/fault.hpp"

namespace rozodudo::query {

const OperationRow& operation_row(OperationId id) {
  static const std::array<OperationRow, kOperationCount> table = [] {
    std::array<OperationRow, kOperationCount> rows{};
    rows[0] = attribute_row();
    rows[1] = filter_row();
    for (int i = 3; i <= static_cast<int>(OperationId::NotEqualTo); ++i)
      rows[i - 1] = comparison_row(static_cast<OperationId>(i));
    for (int i = static_cast<int>(OperationId::NotEqualTo) + 1; i <= kOperationCount; ++i)
      rows[i - 1] = element_row(static_cast<OperationId>(i));
    return rows;
  }();
  const auto at = static_cast<std::size_t>(id) - 1;
  ensure(at < table.size() && table[at].id == id, "registry selected an operation without a table row");
  return table[at];
}

}  // namespace rozodudo::query
