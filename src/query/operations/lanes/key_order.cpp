// The sorts of the ordering core: the keys a sort reads for index values
// (`ordering_keys_of`), the admission of a slice's keys
// (`find_unsortable_pair`), and the stable order of a slice by its keys, with
// the tie-break of equal keys by index (`order_by_keys`, `order_by_truth`).
#include "query/operations/lanes/ordering.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <numeric>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/quorvel/state/key_chunk.hpp"
#include "query/capabilities/compare.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/element/ordered_cells.hpp"
#include "query/graph/index_keys.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/lanes/counting_pass.hpp"
#include "query/operations/lanes/index_tokens.hpp"
#include "query/operations/lanes/ordering_detail.hpp"
#include "query/operations/lanes/text_order.hpp"

#include <tbb/blocked_range.h>

namespace rozodudo::query {

using namespace ordering_detail;

// ---------------------------------------------------------------- index keys

namespace {

// From this many index values their keys are read on the pool, a stretch of
// batches a task.
constexpr std::uint32_t kKeysOnPoolFrom = std::uint32_t{1} << 15;

// The keys of node or group index values held as addresses into `keys`, one
// typed column; false (`keys` unfinished) at keys of both kinds, an address
// without an entity, or another domain.
bool read_index_keys(const HeldValues& values, HeldValues& keys) {
  const IndexDomain domain = values.address_domain();
  const std::uint32_t n = values.size();
  if (n == 0 || (domain != IndexDomain::Node && domain != IndexDomain::Group)) return false;
  const std::uint32_t* addresses = values.addresses().data();
  const GraphState& graph = *values.address_graph();
  // The first batch says which kind the column is.
  ValueColumn head;
  const std::uint32_t first = std::min<std::uint32_t>(n, kBatch);
  if (!keys_as_cells(domain, addresses, first, graph, head)) return false;
  const ColumnType type = head.type();
  std::int64_t* ints = type == ColumnType::Int ? keys.start_cells(ColumnType::Int, n) : nullptr;
  std::string_view* texts = ints ? nullptr : keys.start_texts(n);
  auto copy_out = [&](const ValueColumn& column, std::uint32_t at, std::uint32_t count) {
    if (column.type() != type) return false;
    if (ints) std::copy_n(column.cells<ColumnType::Int>(), count, ints + at);
    else std::copy_n(column.cells<ColumnType::String>(), count, texts + at);
    return true;
  };
  copy_out(head, 0, first);
  std::atomic<bool> read = true;
  auto read_stretch = [&](std::uint32_t from, std::uint32_t to) {
    ValueColumn column;
    for (std::uint32_t at = from; at < to && read.load(std::memory_order_relaxed); at += kBatch) {
      const std::uint32_t count = std::min<std::uint32_t>(kBatch, to - at);
      if (!keys_as_cells(domain, addresses + at, count, graph, column) || !copy_out(column, at, count))
        read.store(false, std::memory_order_relaxed);
    }
  };
  if (n < kKeysOnPoolFrom) {
    read_stretch(first, n);
  } else {
    loops::parallel_for(tbb::blocked_range<std::uint32_t>(first, n, 16 * kBatch),
                      [&](const tbb::blocked_range<std::uint32_t>& r) { read_stretch(r.begin(), r.end()); });
  }
  return read.load();
}

// The identifiers of node or group index values held as dynamic values (a
// key looked up element by element, texts a sum left) into `keys`, one typed
// column, texts borrowed from the values or the state; false (`keys`
// unfinished) at any other value, identifiers of both kinds or two domains.
bool read_held_identifiers(const HeldValues& values, HeldValues& keys) {
  const std::vector<DynValue>& held = values.dynamic();
  const std::uint32_t n = values.size();
  if (n == 0 || held[0].role() != ValueRole::Index) return false;
  const IndexDomain domain = held[0].as_index().domain;
  if (domain != IndexDomain::Node && domain != IndexDomain::Group) return false;
  auto identifier = [&](std::uint32_t i) -> const IdentifierRef* {
    const DynValue& v = held[i];
    if (v.role() != ValueRole::Index || v.as_index().domain != domain) return nullptr;
    return &v.as_index().identifier();
  };
  if (identifier(0)->is_int()) {
    std::int64_t* ints = keys.start_cells(ColumnType::Int, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const IdentifierRef* id = identifier(i);
      if (!id || !id->is_int()) return false;
      ints[i] = id->as_int();
    }
    return true;
  }
  std::string_view* texts = keys.start_texts(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const IdentifierRef* id = identifier(i);
    if (!id || id->is_int()) return false;
    texts[i] = id->text();
  }
  return true;
}

}  // namespace

const HeldValues& ordering_keys_of(const HeldValues& values, HeldValues& scratch) {
  if (values.form() == HeldValues::Form::Dynamic) {
    if (read_held_identifiers(values, scratch)) return scratch;
    scratch = HeldValues();
    return values;
  }
  if (values.form() != HeldValues::Form::Indices) return values;
  if (read_index_keys(values, scratch)) return scratch;
  scratch = HeldValues();
  for (std::uint32_t i = 0; i < values.size(); ++i) scratch.push(values.get(i));
  return scratch;
}

// ---------------------------------------------------------------- admission

namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;

bool is_nan(const DynValue& v) {
  return v.role() == ValueRole::Scalar && v.scalar_kind() == ValueKind::Float && std::isnan(v.float_payload());
}

// Runs of resolved indices: one sortable domain is a promise of the registry;
// the pairs without order are the finding.
std::optional<Pair> unsortable_indices(const std::vector<const DynIndexView*>& run, Slice s) {
  const DynIndexView& first = *run[0];
  const IndexDomain d = first.domain;
  for (const DynIndexView* x : run)
    if (x->domain != d) stop("registry admitted EnsureSortable for mixed dynamic index domains");
  switch (d) {
    case IndexDomain::Positional:
    case IndexDomain::Bool:
      return std::nullopt;
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      for (std::uint32_t k = 1; k < run.size(); ++k)
        if (run[k]->identifier().is_int() != first.identifier().is_int()) return Pair{s.begin, s.begin + k};
      return std::nullopt;
    case IndexDomain::Value:
      for (std::uint32_t k = 1; k < run.size(); ++k)
        if (value_partial_cmp(run[k]->value(), first.value()) == PartialOrder::Incomparable)
          return Pair{s.begin, s.begin + k};
      return std::nullopt;
    case IndexDomain::Expanded:
      for (const DynIndexView* x : run)
        if (!is_orderable_dyn_index(*x))
          stop("registry admitted EnsureSortable for an expanded dynamic index containing an unsortable domain");
      for (const DynIndexView* x : run)
        if (!same_dyn_index_domain(*x, first)) stop("registry admitted EnsureSortable for mixed expanded dynamic index domains");
    {
      // Comparability with one pair says nothing of the others.
      const IndexTokens tokens(run);
      const std::vector<std::uint32_t> sorted = tokens.sorted();
      if (!tokens.any_unordered(sorted)) return std::nullopt;
      const auto [i, k] = *tokens.first_unordered(sorted);
      return Pair{s.begin + i, s.begin + k};
    }
    default:
      stop("registry admitted EnsureSortable for an unsortable dynamic index domain");
  }
}

}  // namespace

std::optional<Pair> find_unsortable_pair(const HeldValues& keys, Slice s) {
  if (s.end - s.begin < 2) return std::nullopt;
  switch (keys.form()) {
    case HeldValues::Form::Float:
      if (auto k = nan_outlier(keys.floats(), s)) return Pair{s.begin, *k};
      return std::nullopt;
    case HeldValues::Form::Dynamic:
      break;
    default:
      return std::nullopt;
  }
  const std::vector<DynValue>& values = keys.dynamic();
  const ValueRole role = values[s.begin].role();
  for (std::uint32_t i = s.begin; i < s.end; ++i)
    if (values[i].role() != role) stop("registry admitted EnsureSortable for mixed dynamic value roles");
  switch (role) {
    case ValueRole::Scalar:
      if (auto k = scalar_outlier(values, s, "registry admitted EnsureSortable for mixed dynamic value roles"))
        return Pair{s.begin, *k};
      return std::nullopt;
    case ValueRole::Attribute: {
      const bool first = values[s.begin].as_attribute().is_int();
      for (std::uint32_t i = s.begin + 1; i < s.end; ++i)
        if (values[i].as_attribute().is_int() != first) return Pair{s.begin, i};
      return std::nullopt;
    }
    case ValueRole::Index: {
      std::vector<const DynIndexView*> run;
      run.reserve(s.end - s.begin);
      for (std::uint32_t i = s.begin; i < s.end; ++i) run.push_back(&values[i].as_index());
      return unsortable_indices(run, s);
    }
    default:
      stop("registry admitted EnsureSortable for an unsortable dynamic value role");
  }
}

// ---------------------------------------------------------------- orders

namespace {

// Slices shorter than this are sorted by digits of up to 11 bits.
constexpr std::uint32_t kWideDigitsBelow = std::uint32_t{1} << 18;

struct KeyedOrdinal {
  std::uint64_t key;
  std::uint32_t ordinal;
};

// The elements of the slice in ascending order of their words, stable: a radix
// sort over the digits in which the words differ. `runs(from, to)` is handed
// every run of equal words, over `order` (written first).
template <class WordOf, class Runs>
void order_by_words(Slice s, WordOf word_of, std::vector<std::uint32_t>& order, Runs runs) {
  const std::uint32_t n = s.end - s.begin;
  size_fresh(order, n);
  if (n == 0) return;
  // The least and greatest words, a long slice's pieces on the pool.
  using Bounds = std::pair<std::uint64_t, std::uint64_t>;
  auto bounds_of = [&](std::uint32_t from, std::uint32_t to, Bounds b) {
    for (std::uint32_t i = from; i < to; ++i) {
      const std::uint64_t w = word_of(i);
      b = {std::min(b.first, w), std::max(b.second, w)};
    }
    return b;
  };
  const Bounds none{~std::uint64_t{0}, 0};
  auto pooled_bounds = [&] {
    constexpr std::uint32_t kPiece = 1 << 14;
    std::vector<Bounds> part((n + kPiece - 1) / kPiece, none);
    loops::parallel_pieces(part.size(), [&](std::size_t p) {
      const std::uint32_t from = s.begin + static_cast<std::uint32_t>(p) * kPiece;
      part[p] = bounds_of(from, from + std::min(kPiece, s.end - from), none);
    });
    Bounds b = none;
    for (const Bounds& q : part) b = {std::min(b.first, q.first), std::max(b.second, q.second)};
    return b;
  };
  const auto [lo, hi] = n < kPooledSortFrom ? bounds_of(s.begin, s.end, none) : pooled_bounds();
  const std::uint64_t span = hi - lo;
  if (span == 0 || n < 64) {
    std::iota(order.begin(), order.end(), s.begin);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return word_of(a) < word_of(b); });
    for (std::uint32_t from = 0; from < n;) {
      std::uint32_t to = from + 1;
      while (to < n && word_of(order[to]) == word_of(order[from])) ++to;
      runs(from, to);
      from = to;
    }
    return;
  }
  const int span_bits = static_cast<int>(std::bit_width(span));
  if (span_bits <= 8) {
    // One pass straight into the order; its counts are the runs.
    std::size_t totals[256];
    counting_pass(
        n, 0, [&](std::size_t i) { return word_of(s.begin + static_cast<std::uint32_t>(i)) - lo; },
        [&](std::size_t i, std::size_t at) { order[at] = s.begin + static_cast<std::uint32_t>(i); }, totals);
    std::uint32_t from = 0;
    for (std::size_t total : totals) {
      if (total > 1) runs(from, from + static_cast<std::uint32_t>(total));
      from += static_cast<std::uint32_t>(total);
    }
    return;
  }
  // Two rooms rather than one of twice the size: each stays in the resident
  // cache longer, where keeping it costs no advice to the kernel.
  KeptRoom<KeyedOrdinal> items_room(n), scratch_room(n);
  KeyedOrdinal* items = items_room.data();
  KeyedOrdinal* scratch = scratch_room.data();
  // The digit: a byte, or up to 11 bits where that saves passes over a slice
  // in few pieces (the counts of a pass are laid out on one thread, pieces
  // times digits: over many pieces wide digits cost more there than a pass).
  const int passes = n < kWideDigitsBelow ? (span_bits + 10) / 11 : (span_bits + 7) / 8;
  const int digit = std::max(8, (span_bits + passes - 1) / passes);
  auto by_digit = [&]<int kBits>(std::integral_constant<int, kBits>) {
    counting_pass<kBits>(
        n, 0, [&](std::size_t i) { return word_of(s.begin + static_cast<std::uint32_t>(i)) - lo; },
        [&](std::size_t i, std::size_t at) {
          const auto e = s.begin + static_cast<std::uint32_t>(i);
          items[at] = {word_of(e) - lo, e};
        });
    for (int b = 1; b < passes; ++b) {
      counting_pass<kBits>(
          n, kBits * b, [&](std::size_t i) { return items[i].key; },
          [&](std::size_t i, std::size_t at) { scratch[at] = items[i]; });
      std::swap(items, scratch);
    }
  };
  switch (digit) {
    case 8: by_digit(std::integral_constant<int, 8>{}); break;
    case 9: by_digit(std::integral_constant<int, 9>{}); break;
    case 10: by_digit(std::integral_constant<int, 10>{}); break;
    default: by_digit(std::integral_constant<int, 11>{}); break;
  }
  for (std::uint32_t k = 0; k < n; ++k) order[k] = items[k].ordinal;
  for (std::uint32_t from = 0; from < n;) {
    std::uint32_t to = from + 1;
    while (to < n && items[to].key == items[from].key) ++to;
    if (to - from > 1) runs(from, to);
    from = to;
  }
}

// Floats as words in their numeric order; both zeros alike (NaN never meets a number here).
std::uint64_t float_key(double x) {
  if (x == 0.0) x = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// An Int or a Float, compared by exact value.
struct Number {
  std::int64_t i;
  double f;
  bool is_int;
};

PartialOrder compare_numbers(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return a.i < b.i ? PartialOrder::Less : a.i > b.i ? PartialOrder::Greater : PartialOrder::Equal;
  if (!a.is_int && !b.is_int)
    return a.f < b.f ? PartialOrder::Less : a.f > b.f ? PartialOrder::Greater : PartialOrder::Equal;
  return value_partial_cmp(a.is_int ? Value(a.i) : Value(a.f), b.is_int ? Value(b.i) : Value(b.f));
}

constexpr const char* kIdentities = "EnsureSortable admitted an incomparable pair of identities";

// Sorts `items` (key, ordinal) by `less`, then writes the ordinals into `order`
// and hands every run of `equal` keys to `run(first, last)` over `order`.
template <class Item, class Less, class Equal, class Run>
void sort_items(std::vector<Item>& items, std::vector<std::uint32_t>& order, Less less, Equal equal, Run run) {
  std::stable_sort(items.begin(), items.end(), less);
  order.resize(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) order[k] = items[k].second;
  for (std::size_t from = 0; from < items.size();) {
    std::size_t to = from + 1;
    while (to < items.size() && equal(items[from].first, items[to].first)) ++to;
    run(from, to);
    from = to;
  }
}

template <class Key, class Less>
void stable_by(std::uint32_t* run, std::size_t n, const std::vector<Key>& keys, Less less) {
  // Keys of one run, positions alongside; already ordered runs (the common case
  // for indices delivered in their own order) are left alone.
  if (std::is_sorted(keys.begin(), keys.end(), [&](const Key& a, const Key& b) { return less(a, b); })) return;
  std::vector<std::pair<Key, std::uint32_t>> items(n);
  for (std::size_t k = 0; k < n; ++k) items[k] = {keys[k], run[k]};
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  for (std::size_t k = 0; k < n; ++k) run[k] = items[k].second;
}

// The node identifiers of a slice of an addressed node lane, collected once in
// lane order (addresses mostly ascend, so the key leaves are read in turn):
// all Ints or all texts; `mixed` when the kinds mix.
struct NodeKeys {
  std::uint32_t base = 0;
  std::vector<std::int64_t> ints;
  std::vector<std::string_view> texts;
  bool mixed = false;

  // Identifiers ascending in lane order: a stable order of the keys already
  // puts every run of equal keys in identifier order.
  bool ascending() const {
    if (mixed) return false;
    if (!texts.empty()) return std::is_sorted(texts.begin(), texts.end());
    const std::size_t n = ints.size();
    if (n < kPooledSortFrom) return std::is_sorted(ints.begin(), ints.end());
    // Pieces on the pool, each with the first key of the next.
    constexpr std::size_t kPiece = std::size_t{1} << 15;
    std::atomic<bool> sorted = true;
    loops::parallel_for(std::size_t{0}, (n + kPiece - 1) / kPiece, [&](std::size_t p) {
      const auto from = ints.begin() + static_cast<std::ptrdiff_t>(p * kPiece);
      const auto to = ints.begin() + static_cast<std::ptrdiff_t>(std::min(n, (p + 1) * kPiece + 1));
      if (sorted.load(std::memory_order_relaxed) && !std::is_sorted(from, to)) sorted = false;
    });
    return sorted;
  }
};

NodeKeys node_keys_of(const HeldLane& lane, Slice s, const GraphState& graph) {
  NodeKeys keys;
  keys.base = s.begin;
  // All Ints, the common case: read on the pool when many.
  size_fresh(keys.ints, s.end - s.begin);
  const std::span<const std::uint32_t> addresses(lane.addresses().data() + s.begin, s.end - s.begin);
  if (read_node_int_keys(graph, addresses, keys.ints.data()) == addresses.size()) return keys;
  keys.ints.clear();
  std::uint32_t chunk = ~std::uint32_t{0};
  const KeyChunk* leaf = nullptr;
  for (std::uint32_t i = s.begin; i < s.end; ++i) {
    const std::uint32_t address = lane.addresses()[i];
    if (chunk_number_of(address) != chunk) {
      chunk = chunk_number_of(address);
      leaf = graph.node_keys.chunk_at(chunk);
      ensure(leaf != nullptr, kNodeMustExist);
    }
    const Slot slot = slot_of(address);
    ensure(presence_contains(leaf->present, slot), kNodeMustExist);
    const std::uint64_t packed = leaf->packed_keys[presence_rank(leaf->present, slot)];
    const bool text = presence_contains(leaf->holds_string, slot);
    if (i == s.begin) text ? keys.texts.reserve(s.end - s.begin) : keys.ints.reserve(s.end - s.begin);
    if (text ? !keys.ints.empty() : !keys.texts.empty()) {
      keys.mixed = true;
      return keys;
    }
    if (text) keys.texts.push_back(stored_key_text(*leaf, packed));
    else keys.ints.push_back(static_cast<std::int64_t>(packed));
  }
  return keys;
}

// About how many node identifiers are read in bulk for the time of one looked
// up alone.
constexpr std::size_t kLookupsPerRead = 32;

// A run of nodes by the collected identifiers.
void by_node_keys(std::uint32_t* run, std::size_t n, const NodeKeys& keys) {
  auto gathered = [&](const auto& column) {
    std::vector<std::decay_t<decltype(column[0])>> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = column[run[k] - keys.base];
    return out;
  };
  if (keys.texts.empty()) stable_by(run, n, gathered(keys.ints), std::less<>());
  else stable_by(run, n, gathered(keys.texts), std::less<>());
}

// Identifiers of one kind in their order; a run mixing kinds keeps its order.
void by_identifiers(std::uint32_t* run, std::size_t n, const std::vector<IdentifierRef>& ids) {
  const bool ints = ids[0].is_int();
  for (const IdentifierRef& id : ids)
    if (id.is_int() != ints) return;
  if (ints) {
    std::vector<std::int64_t> keys(n);
    for (std::size_t k = 0; k < n; ++k) keys[k] = ids[k].as_int();
    stable_by(run, n, keys, std::less<>());
  } else {
    std::vector<std::string_view> keys(n);
    for (std::size_t k = 0; k < n; ++k) keys[k] = ids[k].text();
    stable_by(run, n, keys, std::less<>());
  }
}

// A run of equal keys in the order of its indices, where they share one
// orderable domain; any other run keeps its order, and nothing is reported.
// `node_keys`: the identifiers of an addressed node lane, collected once.
void tie_break(const HeldLane& lane, std::uint32_t* run, std::size_t n, const GraphState& graph,
               const NodeKeys* node_keys) {
  if (n < 2) return;
  if (node_keys) {
    if (!node_keys->mixed) by_node_keys(run, n, *node_keys);
    else tie_break(lane, run, n, graph, nullptr);
    return;
  }
  std::vector<IdentifierRef> ids;
  auto entity_ids = [&](IndexDomain d, auto address_of) {
    if (d == IndexDomain::Edge) return;
    ids.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
      ids.push_back(d == IndexDomain::Node ? node_key_at(graph, address_of(run[k])) : group_index_at(graph, address_of(run[k])));
    by_identifiers(run, n, ids);
  };
  if (lane.addressed()) {
    entity_ids(lane.address_domain(), [&](std::uint32_t i) { return lane.addresses()[i]; });
    return;
  }
  const std::vector<DynIndex>& indices = lane.indices();
  const IndexDomain d = indices[run[0]].domain();
  for (std::size_t k = 1; k < n; ++k)
    if (indices[run[k]].domain() != d) return;
  switch (d) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Edge:
      entity_ids(d, [&](std::uint32_t i) { return indices[i].address(); });
      return;
    case IndexDomain::Positional: {
      std::vector<std::uint64_t> keys(n);
      for (std::size_t k = 0; k < n; ++k) keys[k] = indices[run[k]].position();
      stable_by(run, n, keys, std::less<>());
      return;
    }
    case IndexDomain::Bool: {
      std::vector<std::uint8_t> keys(n);
      for (std::size_t k = 0; k < n; ++k) keys[k] = indices[run[k]].boolean_value();
      stable_by(run, n, keys, std::less<>());
      return;
    }
    case IndexDomain::Attribute:
      ids.reserve(n);
      for (std::size_t k = 0; k < n; ++k) ids.push_back(IdentifierRef::borrowed(indices[run[k]].attribute_name()));
      by_identifiers(run, n, ids);
      return;
    case IndexDomain::Value: {
      std::vector<const Value*> keys(n);
      for (std::size_t k = 0; k < n; ++k) keys[k] = &indices[run[k]].value();
      for (const Value* v : keys)
        if (value_partial_cmp(*v, *keys[0]) == PartialOrder::Incomparable) return;
      stable_by(run, n, keys, [](const Value* a, const Value* b) { return is_less(value_partial_cmp(*a, *b), kIdentities); });
      return;
    }
    case IndexDomain::Expanded: {
      for (std::size_t k = 0; k < n; ++k)
        if (!is_orderable_dyn_index(indices[run[k]]) || !same_dyn_index_domain(indices[run[k]], indices[run[0]])) return;
      // Leaves resolved once: resolving at every comparison gives the same order.
      const IndexTokens tokens(indices, run, n, graph);
      const std::vector<std::uint32_t> sorted = tokens.sorted();
      if (tokens.any_unordered(sorted)) return;
      std::vector<std::uint32_t> before(run, run + n);
      for (std::size_t k = 0; k < n; ++k) run[k] = before[sorted[k]];
      return;
    }
    default:
      return;
  }
}

}  // namespace

std::vector<std::uint32_t> order_by_keys(const HeldValues& keys, Slice s, const HeldLane* lane, const GraphState& graph,
                                         const char* stop_text, std::vector<std::int64_t>* node_ids) {
  const std::uint32_t n = s.end - s.begin;
  std::vector<std::uint32_t> order;
  // Node identifiers as a typed tie-break column, collected on the first run
  // that needs them, unless the runs are known to be few and short: then each
  // run's identifiers are looked up alone.
  std::optional<NodeKeys> node_keys;
  bool in_order = false;
  bool few_ties = false;
  auto runs = [&](std::size_t from, std::size_t to) {
    if (!lane || to - from < 2 || in_order) return;
    if (lane->addressed() && lane->address_domain() == IndexDomain::Node && !node_keys && !few_ties) {
      node_keys = node_keys_of(*lane, s, graph);
      if ((in_order = node_keys->ascending())) return;
    }
    tie_break(*lane, order.data() + from, to - from, graph, node_keys ? &*node_keys : nullptr);
  };
  auto by_word = [&](auto key_of) { order_by_words(s, key_of, order, runs); };
  auto by_texts = [&](std::span<const std::string_view> texts) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> equal;
    order_texts(texts, s.begin, order, equal);
    std::size_t tied = 0;
    for (const auto& [from, to] : equal) tied += to - from;
    few_ties = tied * kLookupsPerRead < n;
    for (const auto& [from, to] : equal) runs(from, to);
  };
  // Date-times or durations: one typed comparison of their fields.
  auto by_cells = [&]<class Cell>(const Cell* cells) {
    using Key = decltype(order_key(*cells));
    std::vector<std::pair<Key, std::uint32_t>> items(n);
    for (std::uint32_t k = 0; k < n; ++k) items[k] = {order_key(cells[k]), s.begin + k};
    sort_items(
        items, order, [](const auto& a, const auto& b) { return a.first < b.first; },
        [](const Key& a, const Key& b) { return a == b; }, runs);
  };
  auto done = [&] {
    if (node_ids && node_keys && !node_keys->mixed && node_keys->texts.empty()) *node_ids = std::move(node_keys->ints);
    return std::move(order);
  };
  switch (keys.form()) {
    case HeldValues::Form::Empty:
      return done();
    case HeldValues::Form::Int:
      by_word([&](std::uint32_t i) { return int_key(keys.ints()[i]); });
      return done();
    case HeldValues::Form::Float:
      // Only NaN (all alike) or no NaN at all reach here.
      if (std::isnan(keys.floats()[s.begin])) {
        order.resize(n);
        std::iota(order.begin(), order.end(), s.begin);
        runs(0, n);
        return done();
      }
      by_word([&](std::uint32_t i) { return float_key(keys.floats()[i]); });
      return done();
    case HeldValues::Form::Text:
      by_texts(std::span(keys.texts()).subspan(s.begin, n));
      return done();
    case HeldValues::Form::DateTime:
      by_cells(keys.datetimes().data() + s.begin);
      return done();
    case HeldValues::Form::Duration:
      by_cells(keys.durations().data() + s.begin);
      return done();
    case HeldValues::Form::Dynamic:
    case HeldValues::Form::Indices:
      break;
  }
  // Keys held as entity addresses (grouping keys) are resolved to their index values first.
  std::vector<DynValue> resolved;
  if (keys.form() == HeldValues::Form::Indices) {
    resolved.resize(keys.size());
    for (std::uint32_t i = s.begin; i < s.end; ++i) resolved[i] = keys.get(i);
  }
  const std::vector<DynValue>& values = keys.form() == HeldValues::Form::Indices ? resolved : keys.dynamic();
  // Attribute names that are all texts (those of `attributes()`) order by their bytes.
  if (std::all_of(values.begin() + s.begin, values.begin() + s.end, [](const DynValue& v) {
        return v.role() == ValueRole::Attribute && !v.as_attribute().is_int();
      })) {
    std::vector<std::string_view> names(n);
    for (std::uint32_t k = 0; k < n; ++k) names[k] = values[s.begin + k].as_attribute().text();
    by_texts(names);
    return done();
  }
  const bool numbers = std::all_of(values.begin() + s.begin, values.begin() + s.end, is_number);
  if (numbers && !std::any_of(values.begin() + s.begin, values.begin() + s.end, is_nan)) {
    // Ints and Floats together: one typed comparison by exact value.
    std::vector<std::pair<Number, std::uint32_t>> items(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      const DynValue& v = values[s.begin + k];
      const bool is_int = v.scalar_kind() == ValueKind::Int;
      items[k] = {Number{is_int ? v.int_payload() : 0, is_int ? 0.0 : v.float_payload(), is_int}, s.begin + k};
    }
    sort_items(
        items, order, [&](const auto& a, const auto& b) { return is_less(compare_numbers(a.first, b.first), stop_text); },
        [](const Number& a, const Number& b) { return compare_numbers(a, b) == PartialOrder::Equal; }, runs);
    return done();
  }
  // Date-times alone, or durations alone: one typed comparison of their fields.
  const ValueKind first = n != 0 && values[s.begin].role() == ValueRole::Scalar ? values[s.begin].scalar_kind() : ValueKind::Null;
  if ((first == ValueKind::DateTime || first == ValueKind::Duration) &&
      std::all_of(values.begin() + s.begin, values.begin() + s.end,
                  [&](const DynValue& v) { return is_scalar_kind(v, first); })) {
    with_ordered_column(static_cast<ColumnType>(first), [&]<ColumnType T>() {
      if constexpr (T == ColumnType::DateTime || T == ColumnType::Duration) {
        std::vector<CellOf<T>> cells(n);
        for (std::uint32_t k = 0; k < n; ++k) cells[k] = cell_of_scalar<T>(values[s.begin + k]);
        by_cells(cells.data());
      }
    });
    return done();
  }
  std::vector<std::pair<const DynValue*, std::uint32_t>> items(n);
  for (std::uint32_t k = 0; k < n; ++k) items[k] = {&values[s.begin + k], s.begin + k};
  sort_items(
      items, order, [&](const auto& a, const auto& b) { return is_less(compare_dyn_value(*a.first, *b.first), stop_text); },
      [](const DynValue* a, const DynValue* b) { return compare_dyn_value(*a, *b) == PartialOrder::Equal; }, runs);
  return done();
}

std::vector<std::uint32_t> order_by_truth(const std::vector<std::uint8_t>& keys, Slice s, const HeldLane& lane,
                                          const GraphState& graph) {
  std::vector<std::uint32_t> order;
  order.reserve(s.end - s.begin);
  for (std::uint8_t truth : {0, 1})
    for (std::uint32_t i = s.begin; i < s.end; ++i)
      if ((keys[i] != 0) == (truth != 0)) order.push_back(i);
  const auto falses = static_cast<std::size_t>(std::count(keys.begin() + s.begin, keys.begin() + s.end, 0));
  std::optional<NodeKeys> node_keys;
  if (lane.addressed() && lane.address_domain() == IndexDomain::Node) node_keys = node_keys_of(lane, s, graph);
  const NodeKeys* ids = node_keys ? &*node_keys : nullptr;
  tie_break(lane, order.data(), falses, graph, ids);
  tie_break(lane, order.data() + falses, order.size() - falses, graph, ids);
  return order;
}

}  // namespace rozodudo::query
