#pragma once
// Dropping failed elements of a batch in place, shared by the error policies.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "query/element/batch.hpp"

namespace rozodudo::query {

// Takes the visible elements whose failure `drops` accepts out of the
// selection and releases those failures; every other element stays in place.
template <class Drops>
void drop_failures_where(LaneBatch& batch, Drops drops) {
  auto dropped = [&](const PositionedFailure& f) { return drops(f.failure); };
  if (std::none_of(batch.failures.begin(), batch.failures.end(), dropped)) return;
  const std::uint32_t count = batch.count();
  const bool was_selected = batch.selected();
  std::uint16_t* selection = batch.selection_buffer();
  FailureCursor failed(batch.failures);
  std::uint32_t kept = 0;
  // In place: a kept position is written no later than it is read.
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t p = was_selected ? selection[k] : k;
    const FailureRef* f = failed.at(p);
    if (f == nullptr || !drops(*f)) selection[kept++] = static_cast<std::uint16_t>(p);
  }
  std::erase_if(batch.failures, dropped);
  batch.select(kept);
}

}  // namespace rozodudo::query
