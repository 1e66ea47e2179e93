#include "query/graph/entity_list_span.hpp"

#include <algorithm>

namespace rozodudo::query {
namespace {

// The leaves and words of the listed addresses: straight from a list in
// ascending order; else through words over the leaves the list spans, or,
// for a few addresses over many leaves, from a sorted copy.
void narrow(const std::vector<std::uint32_t>& addresses, std::vector<std::uint32_t>& chunks,
            std::vector<PresenceBitmap>& presence) {
  if (addresses.empty()) return;
  const auto [low, high] = std::minmax_element(addresses.begin(), addresses.end());
  const std::uint32_t first = *low >> 8;
  const std::size_t leaves = (*high >> 8) - first + 1;
  const bool sorted = std::is_sorted(addresses.begin(), addresses.end());
  if (!sorted && addresses.size() * 8 >= leaves) {
    std::vector<PresenceBitmap> words(leaves);
    for (std::uint32_t a : addresses) words[(a >> 8) - first].words[(a >> 6) & 3] |= std::uint64_t{1} << (a & 63);
    for (std::size_t k = 0; k < leaves; ++k) {
      if (presence_is_empty(words[k])) continue;
      chunks.push_back(first + static_cast<std::uint32_t>(k));
      presence.push_back(words[k]);
    }
    return;
  }
  auto ascending = [&](const std::vector<std::uint32_t>& list) {
    for (std::uint32_t a : list) {
      if (chunks.empty() || chunks.back() != a >> 8) {
        chunks.push_back(a >> 8);
        presence.emplace_back();
      }
      presence.back().words[(a >> 6) & 3] |= std::uint64_t{1} << (a & 63);
    }
  };
  if (sorted) return ascending(addresses);
  std::vector<std::uint32_t> copy = addresses;
  std::sort(copy.begin(), copy.end());
  ascending(copy);
}

}  // namespace

EntityListSpan::EntityListSpan(EntityKind kind, const std::vector<std::uint32_t>& entities) {
  static constexpr std::uint32_t kNone = 0;  // an empty list still narrows to nothing
  narrow(entities, chunks_, presence_);
  span_.kind = kind;
  span_.entities = entities.empty() ? &kNone : entities.data();
  span_.entity_count = entities.size();
  span_.chunks = chunks_.data();
  span_.presence = presence_.data();
  span_.count = chunks_.size();
  if (!chunks_.empty()) {
    span_.first_address = chunks_.front() << 8;
    span_.end_address = (chunks_.back() << 8) + 256;
  }
}

}  // namespace rozodudo::query
