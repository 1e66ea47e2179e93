/*
 * Appends to and reads a list of epochs whose storage several states can share. push_back claims
 * the next position with an atomic exchange and falls back to fork when another state already took
 * it. Writes through slot and reads through operator[] both find their place with locate. Each
 * append also enters the tag in the dictionary that find_tag searches.
 */
#include "core/quorvel/state/edge_epochs.hpp"

#include <bit>
#include <limits>

#include "core/fault.hpp"
#include "core/hash/siphash.hpp"

namespace rozodudo {
namespace {

constexpr const char* kEpochsFitU32 = "Edge epochs must fit in u32.";
constexpr const char* kEpochInRange = "Edge epoch position must lie within the list.";

constexpr std::size_t kPositions = (std::size_t{1} << EpochBuffer::kSegments) - 1;

struct SegmentSlot {
  unsigned segment;
  std::size_t offset;
};

// Position i lives in segment bit_width(i + 1) - 1, which starts at 2^k - 1.
SegmentSlot locate(std::size_t i) {
  // Position 5 gives n = 6 and k = 2, so it is offset 2 of the segment that starts at 3.
  const std::uint64_t n = std::uint64_t{i} + 1;
  const unsigned k = static_cast<unsigned>(std::bit_width(n)) - 1;
  return {k, static_cast<std::size_t>(n - (std::uint64_t{1} << k))};
}

}  // namespace

EpochBuffer::~EpochBuffer() {
  for (EdgeEpoch* segment : segments) delete[] segment;
}

std::uint64_t random_epoch_tag() { return random_sip_keys().k0; }

EdgeEpochs EdgeEpochs::from_list(std::span<const EdgeEpoch> epochs) {
  EdgeEpochs list;
  for (const EdgeEpoch& epoch : epochs) list.push_back(epoch);
  return list;
}

EdgeEpoch& EdgeEpochs::slot(std::size_t i) const {
  // The segments hold 2^32 - 1 positions, and push_back keeps the list below
  // that: said here too, where the compiler sees it for every caller.
  ensure(i < kPositions, kEpochInRange);
  const SegmentSlot at = locate(i);
  EdgeEpoch*& segment = buffer_->segments[at.segment];
  if (segment == nullptr) segment = new EdgeEpoch[std::size_t{1} << at.segment];
  return segment[at.offset];
}

const EdgeEpoch& EdgeEpochs::operator[](std::size_t i) const {
  ensure(i < size_, kEpochInRange);
  const SegmentSlot at = locate(i);
  return buffer_->segments[at.segment][at.offset];
}

std::vector<EdgeEpoch> EdgeEpochs::to_vector() const {
  std::vector<EdgeEpoch> out;
  out.reserve(size_);
  for (const EdgeEpoch& epoch : *this) out.push_back(epoch);
  return out;
}

const EdgeEpoch* EdgeEpochs::find_tag(std::uint64_t tag) const {
  const auto positions = dictionary_bucket(tags_, tag);
  if (positions.empty()) return nullptr;
  // Positions go in ascending, so the first is the earliest epoch with the tag.
  return &(*this)[positions.front()];
}

// Epochs before lo start at or before the address, those from hi on start after it. With first
// addresses 0, 10, 25 and address 12, lo ends at 2 and the epoch at 10 is returned. Its edge_count
// is not checked, so the address may lie past that run.
const EdgeEpoch* EdgeEpochs::last_starting_at_or_before(std::uint32_t address) const {
  std::size_t lo = 0;
  std::size_t hi = size_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if ((*this)[mid].first_address.value <= address) lo = mid + 1;
    else hi = mid;
  }
  return lo == 0 ? nullptr : &(*this)[lo - 1];
}

// A private buffer holding exactly this state's epochs, its next slot claimed.
void EdgeEpochs::fork() {
  Shared<EpochBuffer> fresh = Shared<EpochBuffer>::make();
  // slot() writes through buffer_, so the fresh buffer goes in first, while old keeps the source
  // epochs alive.
  Shared<EpochBuffer> old = std::exchange(buffer_, fresh);
  for (std::size_t i = 0; i < size_; ++i) {
    const SegmentSlot at = locate(i);
    slot(i) = old->segments[at.segment][at.offset];
  }
  buffer_->claimed.store(size_ + 1, std::memory_order_relaxed);
}

void EdgeEpochs::push_back(const EdgeEpoch& epoch) {
  ensure(size_ < std::numeric_limits<std::uint32_t>::max(), kEpochsFitU32);
  // With two states of length 3 on one buffer, the first moves claimed from 3 to 4 and writes in
  // place; the second finds 4 and forks.
  std::uint32_t expected = size_;
  if (!buffer_ || !buffer_->claimed.compare_exchange_strong(expected, size_ + 1, std::memory_order_acq_rel))
    fork();
  slot(size_) = epoch;
  dictionary_insert(tags_, epoch.tag, size_);
  ++size_;
}

// The tag index is derived from the epochs, so it is not compared.
bool operator==(const EdgeEpochs& a, const EdgeEpochs& b) {
  if (a.size_ != b.size_) return false;
  for (std::size_t i = 0; i < a.size_; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace rozodudo
