#include "query/graph/index_keys.hpp"

#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/key_chunk.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

namespace {

// The node keys of a batch in three passes. The addresses of a traversal's
// endpoints are scattered, so each key's leaf, its word and its text are
// cache misses one after another: a pass finds every leaf and fetches it
// ahead, the next finds every word in them and fetches it ahead, the last
// reads the words and fetches the texts ahead for whoever copies them, so
// the misses of a batch overlap instead of coming one by one.
bool node_keys_as_cells(const std::uint32_t* addresses, std::uint32_t n, const GraphState& graph, ValueColumn& out) {
  ensure(n <= kBatch, "key cells are read a batch at a time");
  const KeyChunk* leaves[kBatch];
  const std::uint64_t* words[kBatch];
  LeafCache<KeyChunk> cache;
  for (std::uint32_t i = 0; i < n; ++i) {
    const KeyChunk* leaf = cache.leaf(graph.node_keys, addresses[i]);
    if (!leaf) return false;
    __builtin_prefetch(leaf);
    __builtin_prefetch(reinterpret_cast<const char*>(leaf) + 64);
    leaves[i] = leaf;
  }
  std::uint32_t texts = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const KeyChunk* leaf = leaves[i];
    const Slot slot = slot_of(addresses[i]);
    if (!presence_contains(leaf->present, slot)) return false;
    const std::uint64_t* word = leaf->packed_keys.data() + presence_rank(leaf->present, slot);
    __builtin_prefetch(word);
    words[i] = word;
    texts += presence_contains(leaf->holds_string, slot);
  }
  if (texts == 0) {
    std::int64_t* ints = out.start_typed<ColumnType::Int>(n);
    for (std::uint32_t i = 0; i < n; ++i) ints[i] = static_cast<std::int64_t>(*words[i]);
    return true;
  }
  if (texts != n) return false;
  std::string_view* cells = out.start_typed<ColumnType::String>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    cells[i] = stored_key_text(*leaves[i], *words[i]);
    __builtin_prefetch(cells[i].data());
  }
  return true;
}

}  // namespace

// The keys of the nodes or groups at `addresses` as cells of one kind: Ints,
// or texts borrowed from the state (which outlives every batch of its
// evaluation). False, the column left as it was or unfinished, when the keys
// are of both kinds or an address has no entity (a failed element's), which
// the rule answers.
bool keys_as_cells(IndexDomain domain, const std::uint32_t* addresses, std::uint32_t n, const GraphState& graph,
                   ValueColumn& out) {
  if (n == 0 || (domain != IndexDomain::Node && domain != IndexDomain::Group)) return false;
  if (domain == IndexDomain::Node) return node_keys_as_cells(addresses, n, graph, out);
  std::int64_t* ints = nullptr;
  std::string_view* texts = nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    const GroupIndex* key = group_key_at(graph.groups, GroupAddress{addresses[i]});
    if (!key) return false;
    const bool text = !key->is_int();
    if (i == 0) {
      if (text) texts = out.start_typed<ColumnType::String>(n);
      else ints = out.start_typed<ColumnType::Int>(n);
    }
    if (text != (texts != nullptr)) return false;
    if (text) texts[i] = std::string_view(key->as_string());
    else ints[i] = key->as_int();
  }
  return true;
}

const ValueColumn* index_keys_of(const ValueColumn& column, std::uint32_t n, ValueColumn& scratch, IndexDomain& domain) {
  domain = column.reference_domain();
  if (n == 0 || (domain != IndexDomain::Node && domain != IndexDomain::Group)) return nullptr;
  if (column.index_texts()) {
    std::copy_n(column.index_text_cells(), n, scratch.start_typed<ColumnType::String>(n));
    return &scratch;
  }
  if (!column.index_references() || column.index_pairs() ||
      !keys_as_cells(domain, column.reference_addresses(), n, *column.reference_graph(), scratch))
    return nullptr;
  return &scratch;
}

}  // namespace rozodudo::query
