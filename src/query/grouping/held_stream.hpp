#pragma once
// A held lane handed out a batch at a time, its elements borrowed.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "query/grouping/layer.hpp"

namespace rozodudo::query {

// The members of `lane` in the order `order` lists (n of them), or every
// member in its own order when `order` is null. An owned order, and `keep`,
// live as long as the stream: `keep` holds what the lane lives in.
template <LaneKind K>
class HeldLaneStream final : public LaneStream<ElementOf<K>> {
 public:
  explicit HeldLaneStream(const HeldLane& lane) : lane_(lane), n_(lane.size()) {}
  HeldLaneStream(const HeldLane& lane, const std::uint32_t* order, std::uint32_t n)
      : lane_(lane), order_(order), n_(n) {}
  HeldLaneStream(std::shared_ptr<const void> keep, const HeldLane& lane, std::optional<std::vector<std::uint32_t>> order)
      : keep_(std::move(keep)), lane_(lane), n_(order ? static_cast<std::uint32_t>(order->size()) : lane.size()) {
    if (order) {
      owned_ = std::move(*order);
      order_ = owned_.data();
    }
  }

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({capacity, kBatch, n_ - at_}));
    out.clear();
    if (n == 0) return false;
    const std::uint32_t* order = order_ ? order_ + at_ : positions_;
    if (!order_) {
      for (std::uint32_t k = 0; k < n; ++k) positions_[k] = at_ + k;
    }
    lane_.gather(out, order, n);
    at_ += n;
    return true;
  }
  SizeHint size_hint() const override { return {n_ - at_, n_ - at_}; }
  std::uint64_t advance_by(std::uint64_t n) override {
    const std::uint64_t skip = std::min<std::uint64_t>(n, n_ - at_);
    at_ += static_cast<std::uint32_t>(skip);
    return n - skip;
  }

 private:
  std::shared_ptr<const void> keep_;
  const HeldLane& lane_;
  std::vector<std::uint32_t> owned_;
  const std::uint32_t* order_ = nullptr;
  std::uint32_t n_;
  std::uint32_t at_ = 0;
  std::uint32_t positions_[kBatch];
};

}  // namespace rozodudo::query
