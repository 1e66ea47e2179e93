/*
 * Removes a selection of nodes or edges, or everything but the selection, from a copy of the
 * record's state. `marked` turns the addresses into a sorted list without repeats, and
 * `remove_addresses` hands that list, or its complement, to a bulk keep or a bulk removal,
 * depending on how much is kept, then stamps the copy. Nodes and edges share the path and are told
 * apart by the address type.
 */
#include "core/quorvel/bulk_remove.hpp"

#include <bit>
#include <vector>

#include "core/fault.hpp"
#include "core/quorvel/state/bulk_removal.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/serial_below.hpp"

namespace rozodudo {
namespace {

// The present addresses that are marked, ascending, and how many are present.
template <class Leaf>
std::vector<std::uint32_t> marked(const ChunkTree<Leaf>& present, std::span<const std::uint32_t> addresses,
                                  std::uint32_t end, bool unmarked, std::uint64_t& present_count) {
  // One bit per address below `end`, rounded up to whole words: an `end` of 65 takes two words, 0
  // takes none.
  std::vector<std::uint64_t> marks((std::size_t{end} + 63) / 64, 0);
  for (std::uint32_t a : addresses) {
    ensure(a < end, "A selected address must lie below the next address.");
    // Address 70 sets bit 6 of word 1. A repeat sets the same bit again, which is how repeats
    // vanish.
    marks[a >> 6] |= std::uint64_t{1} << (a & 63);
  }
  std::vector<std::uint32_t> out;
  present_count = 0;
  for (const auto& entry : chunk_tree_leaves(present)) {
    for (unsigned w = 0; w < 4; ++w) {
      // A leaf covers four words, or 256 addresses: word 2 of chunk 1 is mark word 6, addresses
      // 384 to 447.
      const std::size_t at = std::size_t{entry.chunk_number} * 4 + w;
      // A leaf can reach past the marks, as `end` need not be a multiple of 256; a word beyond
      // them counts as unmarked.
      const std::uint64_t word = at < marks.size() ? marks[at] : 0;
      present_count += static_cast<unsigned>(std::popcount(entry.leaf->present.words[w]));
      std::uint64_t bits = entry.leaf->present.words[w] & (unmarked ? ~word : word);
      // Each round takes the lowest set bit and clears it, so the addresses of a word come out
      // ascending.
      for (; bits != 0; bits &= bits - 1)
        out.push_back(static_cast<std::uint32_t>(at * 64 + static_cast<unsigned>(std::countr_zero(bits))));
    }
  }
  return out;
}

template <class Address, class Tree>
Quorvel remove_addresses(const Quorvel& record, const Tree& present, std::span<const std::uint32_t> addresses,
                         std::uint32_t end, bool keep) {
  ensure(record.plugins->empty(), "A record with plugins removes through its changes.");
  constexpr bool kNodes = std::is_same_v<Address, NodeAddress>;
  GraphState copy = *record.state;
  std::uint64_t present_count = 0;
  // Keeping, the kept part is built whole while it is at most half the
  // record; past that, removing the rest costs less.
  std::vector<std::uint32_t> chosen = marked(present, addresses, end, false, present_count);
  // With 100 present, 50 kept are built whole; 51 kept make 102, which is over 100, so the other
  // 49 are removed instead.
  if (keep && 2 * chosen.size() <= present_count) {
    serial_below(chosen.size(), [&] {
      if constexpr (kNodes) keep_nodes_in_bulk(copy, std::move(chosen));
      else keep_edges_in_bulk(copy, std::move(chosen));
    });
  } else {
    // A second walk with the marks inverted lists the present addresses that were not selected; it
    // counts the present ones afresh.
    if (keep) chosen = marked(present, addresses, end, true, present_count);
    std::vector<Address> list(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) list[i] = Address{chosen[i]};
    serial_below(list.size(), [&] {
      if constexpr (kNodes) remove_in_bulk(copy, std::move(list), {});
      else remove_in_bulk(copy, {}, std::move(list));
    });
  }
  copy.version = take_version_stamp();
  return Quorvel{SharedState::make(std::move(copy)), record.plugins};
}

}  // namespace

Quorvel remove_node_addresses(const Quorvel& record, std::span<const std::uint32_t> addresses, bool keep) {
  const GraphState& state = *record.state;
  return remove_addresses<NodeAddress>(record, state.node_keys, addresses, state.next_node_address.value, keep);
}

Quorvel remove_edge_addresses(const Quorvel& record, std::span<const std::uint32_t> addresses, bool keep) {
  const GraphState& state = *record.state;
  return remove_addresses<EdgeAddress>(record, state.edge_endpoints, addresses, state.next_edge_address.value, keep);
}

}  // namespace rozodudo
