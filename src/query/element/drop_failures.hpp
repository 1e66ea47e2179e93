#pragma once
// Dropping failed elements of a batch in place, shared by the error policies.
#include <algorithm>
#include <cstdint>
#include <iterator>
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

// The failed positions of a batch as bits, made and deferred failures alike.
inline void failed_positions(const LaneBatch& batch, std::uint64_t (&failed)[kBatch / 64]) {
  if (batch.deferred.any()) std::copy(std::begin(batch.deferred.words), std::end(batch.deferred.words), failed);
  else std::fill(std::begin(failed), std::end(failed), std::uint64_t{0});
  for (const PositionedFailure& f : batch.failures) failed[f.position >> 6] |= std::uint64_t{1} << (f.position & 63);
}

// Takes the visible elements at the positions set in `gone` out of the
// selection; the batch's failures stay as they are.
inline void drop_positions(LaneBatch& batch, const std::uint64_t (&gone)[kBatch / 64]) {
  std::uint16_t* selection = batch.selection_buffer();
  std::uint32_t kept = 0;
  if (batch.selected()) {
    // In place: a kept position is written no later than it is read.
    const std::uint32_t count = batch.count();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = selection[k];
      if (!((gone[p >> 6] >> (p & 63)) & 1)) selection[kept++] = static_cast<std::uint16_t>(p);
    }
  } else {
    for (std::uint32_t w = 0; w * 64 < batch.size; ++w) {
      const std::uint32_t left = batch.size - w * 64;
      std::uint64_t bits = ~gone[w] & (left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1);
      for (; bits != 0; bits &= bits - 1)
        selection[kept++] = static_cast<std::uint16_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
    }
  }
  batch.select(kept);
}

// Takes every failed visible element out of the selection, deferred failures
// included, none of them made.
inline void drop_every_failure(LaneBatch& batch) {
  if (batch.failures.empty() && !batch.deferred.any()) return;
  std::uint64_t failed[kBatch / 64];
  failed_positions(batch, failed);
  batch.failures.clear();
  batch.deferred.clear();
  drop_positions(batch, failed);
}

// Takes the elements of deferred failures out of the selection, none made;
// made failures stay where they are.
inline void drop_deferred_failures(LaneBatch& batch) {
  if (!batch.deferred.any()) return;
  std::uint64_t gone[kBatch / 64];
  std::copy(std::begin(batch.deferred.words), std::end(batch.deferred.words), gone);
  batch.deferred.clear();
  drop_positions(batch, gone);
}

}  // namespace rozodudo::query
