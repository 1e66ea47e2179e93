#include "query/graph/reads.hpp"

#include <bit>

#include "core/quorvel/state/chunk_tree_iter.hpp"

namespace rozodudo::query {

void collect_group_member_addresses(MemberAddressSet& set, const GraphState& state, std::uint32_t group,
                                    IndexDomain members) {
  const Shared<GroupRecord>* record = group_at(state.groups, GroupAddress{group});
  if (record == nullptr) return;
  const GroupMembers& side = members == IndexDomain::Edge ? (**record).edge_members : (**record).node_members;
  for (const auto& leaf : chunk_tree_leaves(side.members)) {
    for (std::uint32_t w = 0; w < 4; ++w) {
      const std::uint32_t base = (leaf.chunk_number << 8) + 64 * w;
      for (std::uint64_t bits = leaf.leaf->words[w]; bits != 0; bits &= bits - 1)
        set.insert(base + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
}

}  // namespace rozodudo::query
