/*
 * Builds the whole operation table on the first lookup, then hands out references into that one
 * static array. Ids count from one and are sorted into builders by numeric range, so the order of
 * the OperationId enumerators decides which kind of row each gets.
 */
#include "query/operations/operation.hpp"

#include "core/fault.hpp"

namespace rozodudo::query {

const OperationRow& operation_row(OperationId id) {
  static const std::array<OperationRow, kOperationCount> table = [] {
    std::array<OperationRow, kOperationCount> rows{};
    rows[0] = attribute_row();
    rows[1] = filter_row();
    // Id i lives in slot i - 1: id 3 fills rows[2], right after the two rows set by hand.
    for (int i = 3; i <= static_cast<int>(OperationId::NotEqualTo); ++i)
      rows[i - 1] = comparison_row(static_cast<OperationId>(i));
    for (int i = static_cast<int>(OperationId::NotEqualTo) + 1; i <= static_cast<int>(OperationId::Inherit); ++i)
      rows[i - 1] = i == static_cast<int>(OperationId::Enumerate)      ? position_row(OperationId::Enumerate)
                    : i == static_cast<int>(OperationId::OnErrorRaise) || i == static_cast<int>(OperationId::OnErrorRaiseWhen)
                        ? on_error_raise_row(static_cast<OperationId>(i))
                                                                       : element_row(static_cast<OperationId>(i));
    for (int i = static_cast<int>(OperationId::Count); i <= static_cast<int>(OperationId::SortBy); ++i) {
      const auto id = static_cast<OperationId>(i);
      // Sort and what follows it, up to the loop's end at SortBy, count as positional too.
      const bool positional = (id >= OperationId::First && id <= OperationId::Unorder) || id >= OperationId::Sort;
      rows[i - 1] = positional ? position_row(id) : aggregation_row(id);
    }
    for (int i = static_cast<int>(OperationId::SortBy) + 1; i <= kOperationCount; ++i)
      rows[i - 1] = captured_row(static_cast<OperationId>(i));
    return rows;
  }();
  const auto at = static_cast<std::size_t>(id) - 1;
  // Id 0 wraps to the largest size_t and fails the bound before the array is indexed; the id
  // comparison catches a row stored in the wrong slot.
  ensure(at < table.size() && table[at].id == id, "registry selected an operation without a table row");
  return table[at];
}

}  // namespace rozodudo::query
