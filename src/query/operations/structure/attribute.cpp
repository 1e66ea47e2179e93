// Attribute: the value of one named attribute of each node or edge. The name is
// looked up in the attribute directory once per evaluation; each element then
// costs one column read. A missing attribute is a MissingAttribute failure at the
// element (MissingTraversedAttribute when the element refers to the entity).
#include <bit>
#include <cstring>

#include "query/element/ordered_cells.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/operation.hpp"
#include "query/operations/structure/attribute_leaves.hpp"

namespace rozodudo::query {
namespace {

struct AttributeSlot {
  const AttributeDirectory* directory;
  const AttributeName* name;
  bool found;
  std::uint32_t position;
};

template <bool Edges>
AttributeSlot find_slot(const GraphState& graph, const AttributeName& name) {
  const AttributeDirectory& directory = Edges ? graph.edge_attributes : graph.node_attributes;
  const AttributePosition at = attribute_position(directory, name);
  return {&directory, &name, at.found, at.position};
}

// One slot of a typed cell list straight into a lane value.
template <class Cells, class Set>
bool read_cells(const Cells& cells, Slot slot, DynValue& out, Set set) {
  if (!presence_contains(cells.present, slot)) return false;
  if (presence_contains(cells.null, slot)) {
    out.set_null();
    return true;
  }
  set(cells, attribute_cell_index(cells, slot));
  return true;
}

bool read_cell(const AttributeChunk& chunk, Slot slot, DynValue& out) {
  // `out` is written in place: the lane's own slot, never a temporary.
  switch (chunk.kind()) {
    case AttributeChunkKind::Int:
      return read_cells(std::get<ScalarCells<std::int64_t>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_int(c.cells[i]); });
    case AttributeChunkKind::Float:
      return read_cells(std::get<ScalarCells<double>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_float(c.cells[i]); });
    case AttributeChunkKind::Bool:
      return read_cells(std::get<BoolCells>(chunk), slot, out,
                        [&](const auto& c, std::size_t) { out.set_bool(presence_contains(c.truth, slot)); });
    case AttributeChunkKind::DateTime:
      return read_cells(std::get<ScalarCells<DateTime>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_datetime(c.cells[i]); });
    case AttributeChunkKind::Duration:
      return read_cells(std::get<ScalarCells<Duration>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_duration(c.cells[i]); });
    case AttributeChunkKind::String:
      return read_cells(std::get<StringCells>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out.set_text(string_cells_stored_text(c, i)); });
    case AttributeChunkKind::Mixed:
      return read_cells(std::get<ScalarCells<Value>>(chunk), slot, out,
                        [&](const auto& c, std::size_t i) { out = DynValue::scalar(value_view(c.cells[i])); });
  }
  return false;
}

// The value at an address; the leaf of the last read is reused.
bool read(const AttributeSlot& slot, LeafCache<AttributeChunk>& cache, std::uint32_t address, Part<DynValue>& out) {
  if (!slot.found) return false;
  const AttributeChunk* leaf = cache.leaf(slot.directory->attributes[slot.position].second, address);
  if (!leaf) return false;
  out.clear_failure();
  return read_cell(*leaf, slot_of(address), out.value());
}

// The column type a leaf of each kind fills, and its cells.
constexpr ColumnType column_type_of(AttributeChunkKind kind) {
  constexpr ColumnType kTypes[] = {ColumnType::Int,      ColumnType::Float,  ColumnType::Bool,   ColumnType::DateTime,
                                   ColumnType::Duration, ColumnType::String, ColumnType::Dynamic};
  return kTypes[static_cast<int>(kind)];
}
constexpr AttributeChunkKind chunk_kind_of(ColumnType type) {
  constexpr AttributeChunkKind kKinds[] = {AttributeChunkKind::String,   AttributeChunkKind::Int,
                                           AttributeChunkKind::Float,    AttributeChunkKind::Bool,
                                           AttributeChunkKind::DateTime, AttributeChunkKind::Duration};
  return kKinds[static_cast<int>(type)];
}
template <ColumnType T>
using LeafCells = std::conditional_t<
    T == ColumnType::String, StringCells, std::conditional_t<T == ColumnType::Bool, BoolCells, ScalarCells<CellOf<T>>>>;
using MixedCells = ScalarCells<Value>;

// A leaf whose first value was Null holds its values as Mixed cells, whatever
// they are: such a value fills a typed column as a cell of its kind.
template <ColumnType T>
bool mixed_cell(const Value& value, CellOf<T>& cell) {
  if (value.kind() != static_cast<ValueKind>(T)) return false;
  if constexpr (T == ColumnType::String) cell = value.text();
  else if constexpr (T == ColumnType::Bool) cell = value.as_bool();
  else cell = std::get<static_cast<std::size_t>(T)>(static_cast<const ValueVariant&>(value));
  return true;
}

// What a slot of a leaf holds for a typed column: nothing (the element lacks
// the attribute), Null, or a value in a cell of its own.
enum class SlotKind : std::uint8_t { Absent, Null, Value };

template <class Cells>
SlotKind slot_kind(const Cells& leaf, Slot s) {
  if (!presence_contains(leaf.present, s)) return SlotKind::Absent;
  return presence_contains(leaf.null, s) ? SlotKind::Null : SlotKind::Value;
}

// The value of slot `s`, whose cell is `at`, as a cell of `T`; false for a
// Mixed cell of another kind.
template <ColumnType T, class Cells>
bool slot_value(const Cells& leaf, Slot s, std::size_t at, CellOf<T>& cell) {
  if constexpr (std::is_same_v<Cells, MixedCells>) return mixed_cell<T>(leaf.cells[at], cell);
  else if constexpr (T == ColumnType::String) cell = string_cells_stored_text(leaf, at);
  else if constexpr (T == ColumnType::Bool) cell = presence_contains(leaf.truth, s);
  else cell = leaf.cells[at];
  return true;
}

// The low `n` bits of a word (all of them from 64 on).
constexpr std::uint64_t low_bits(std::uint32_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// The column a batch starting in `leaf` fills: the leaf's kind, or for Mixed
// cells the kind of the first one.
ColumnType first_column_type(const AttributeChunk& leaf) {
  if (leaf.kind() != AttributeChunkKind::Mixed) return column_type_of(leaf.kind());
  const auto& cells = std::get<MixedCells>(leaf).cells;
  return cells.empty() ? ColumnType::Dynamic : static_cast<ColumnType>(cells[0].kind());
}

// On entity lanes the element is the node or edge itself; on reference lanes
// (Traversed) the element's value refers to it, and the lane keeps its own
// index. A batch fills a typed column straight from the typed leaves (one leaf
// per batch from a selector); a batch whose leaves differ in kind, or a mixed
// leaf, takes dynamic values. Asked to, it leaves its missing attributes
// unmade (`LaneBatch::deferred`), for a stage that drops or replaces them.
template <bool Edges, bool Traversed = false>
struct AttributeKernel final : FailureMaker {
  AttributeKernel(const GraphState* graph, AttributeSlot slot) : graph(graph), slot(slot) {}

  const GraphState* graph;
  AttributeSlot slot;
  const ChunkTree<AttributeChunk>* tree = slot.found ? &slot.directory->attributes[slot.position].second : nullptr;
  LeafCache<AttributeChunk> cache;

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    out.index.swap(in.index);
    FailureCursor failed(in.failures);
    has_failures_ = !in.failures.empty();
    if constexpr (Traversed) {
      // The referenced addresses, read once; a failed element's slot is never read.
      if (in.values.references()) {
        std::copy_n(in.values.reference_addresses(), n, referenced_);
        referenced_graph_ = in.values.reference_graph();
      }
      FailureCursor failed_refs(in.failures);
      for (std::uint32_t i = 0; i < n && !in.values.references(); ++i) {
        if (failed_refs.at(i)) {
          referenced_[i] = 0;
          continue;
        }
        const EntityRef ref = in.values.get(i).as_entity();
        referenced_[i] = ref.index.address();
        referenced_graph_ = ref.graph;
      }
    }
    std::uint32_t first_sound = 0;
    for (FailureCursor probe(in.failures); first_sound < n && probe.at(first_sound); ++first_sound) {}
    const AttributeChunk* first = first_sound < n ? leaf_of(address_at(out, first_sound)) : nullptr;
    const ColumnType type = first ? first_column_type(*first) : ColumnType::Int;
    if (!with_typed_column(type, [&]<ColumnType T>() { read_typed<T>(out, failed, n); }))
      read_dynamic(out, failed, 0, n);
  }

  bool has_failures_ = false;
  std::uint32_t referenced_[Traversed ? kBatch : 1];
  const AttributeChunk* scattered_[Traversed ? kBatch : 1];
  std::uint32_t scattered_count_ = 0;  // leaves of the batch's addresses found ahead
  const GraphState* referenced_graph_ = nullptr;

  std::uint32_t address_at(const LaneBatch& out, std::uint32_t i) const {
    if constexpr (Traversed) return referenced_[i];
    else return out.index.addressed() ? out.index.addresses()[i] : out.index.get(i).address();
  }
  // The leaf after the last full one, found when it was fetched ahead.
  std::uint32_t ahead_chunk_ = ~std::uint32_t{0};
  const AttributeChunk* ahead_ = nullptr;

  // The next leaf's cells are fetched while this batch is compared: leaves are
  // separate blocks, which the hardware does not fetch ahead by itself.
  template <ColumnType T>
  void prefetch_next(std::uint32_t chunk) {
    const AttributeChunk* any = tree->chunk_at(chunk);
    ahead_chunk_ = chunk;
    ahead_ = any;
    if (!any || any->kind() != chunk_kind_of(T)) return;
    const auto& cells = std::get<LeafCells<T>>(*any).cells;
    const char* bytes = reinterpret_cast<const char*>(cells.data());
    const std::size_t size = cells.size() * sizeof(CellOf<T>);
    for (std::size_t at = 0; at < size; at += 64) __builtin_prefetch(bytes + at);
  }

  // Referenced entities lie anywhere: every leaf of the batch, then every
  // cell, is fetched ahead before any is read, so that the misses overlap.
  // The leaves found there are kept for the read (`scattered_`).
  template <ColumnType T>
  void prefetch_scattered(const std::uint32_t* addresses, std::uint32_t n) {
    if (!tree) return;
    const AttributeChunk** leaves = scattered_;
    for (std::uint32_t i = 0; i < n; ++i) {
      leaves[i] = tree->chunk_at(chunk_number_of(addresses[i]));
      if (leaves[i]) __builtin_prefetch(leaves[i]);
    }
    scattered_count_ = n;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!leaves[i] || leaves[i]->kind() != chunk_kind_of(T)) continue;
      const auto& leaf = std::get<LeafCells<T>>(*leaves[i]);
      const Slot slot = slot_of(addresses[i]);
      if constexpr (std::is_same_v<LeafCells<T>, BoolCells>) {
        __builtin_prefetch(leaf.truth.words.data() + (slot >> 6));
      } else {
        // A full leaf's cell of a slot is the slot; in a leaf with gaps or
        // Nulls it is counted from the presence words (fetched in the loop
        // before), since a guess near the slot misses the line.
        const auto& cells = [&]() -> const auto& {
          if constexpr (std::is_same_v<LeafCells<T>, StringCells>) return leaf.spans;
          else return leaf.cells;
        }();
        const std::size_t at = cells.size() == 256 ? slot : attribute_cell_index(leaf, slot);
        if (at < cells.size()) __builtin_prefetch(cells.data() + at);
      }
    }
  }

  // Consecutive addresses within one leaf.
  static bool in_one_run(const std::uint32_t* addresses, std::uint32_t n) {
    if (n == 0 || chunk_number_of(addresses[0]) != chunk_number_of(addresses[n - 1])) return false;
    std::uint32_t off = 0;
    for (std::uint32_t k = 0; k < n; ++k) off |= addresses[k] ^ (addresses[0] + k);
    return off == 0;
  }

  const AttributeChunk* leaf_of(std::uint32_t address) { return tree ? cache.leaf(*tree, address) : nullptr; }

  bool defer_ = false;
  bool dropping_ = false;  // elements without the attribute may be left out
  bool defer_failures(bool dropping) {
    dropping_ = dropping;
    return defer_ = true;
  }

  void missing(LaneBatch& out, std::uint32_t i) {
    if (defer_) out.deferred.set(this, i);
    else out.failures.push_back({i, failure_at(out, i)});
  }

  // The failure of a missing attribute at position i of the batch this
  // kernel wrote last.
  FailureRef failure_at(const LaneBatch& out, std::uint32_t i) const override {
    FailureRef failure;
    if constexpr (Traversed) {
      DynIndex entity;
      entity.set_entity(Edges ? IndexDomain::Edge : IndexDomain::Node, referenced_[i]);
      failure = new_failure<MissingTraversedAttributeCause>("Attribute", *slot.name,
                                                            resolve_dyn_index_owned(entity, *referenced_graph_));
    } else {
      failure = shape();
    }
    return failure_with_element(failure, resolve_dyn_index_owned(out.index.get(i), *graph));
  }
  // Every missing attribute of an entity lane fails alike but for its
  // element; of a traversed one, but for its element and the entity reached.
  FailureRef shape() const override {
    if (shape_) return shape_;
    if constexpr (Traversed) {
      using P = DynIndexOwned::Payload;
      DynIndexOwned anyone = Edges ? DynIndexOwned{IndexDomain::Edge, P(std::in_place_index<2>, EdgeIndex{})}
                                   : DynIndexOwned{IndexDomain::Node, P(std::in_place_index<1>, Identifier(std::int64_t{0}))};
      shape_ = new_failure<MissingTraversedAttributeCause>("Attribute", *slot.name, std::move(anyone));
    } else {
      shape_ = new_failure<MissingAttributeCause>("Attribute", *slot.name);
    }
    return shape_;
  }
  ShapeEntities shape_entities() const override {
    if constexpr (Traversed) return {referenced_, Edges ? IndexDomain::Edge : IndexDomain::Node, referenced_graph_};
    return {};
  }
  mutable FailureRef shape_;

  template <ColumnType T>
  void read_typed(LaneBatch& out, FailureCursor& failed, std::uint32_t n) {
    constexpr AttributeChunkKind kind = chunk_kind_of(T);
    const bool addressed = Traversed || out.index.addressed();
    const std::uint32_t* addresses = Traversed ? referenced_ : out.index.addresses();
    const bool run = addressed && !has_failures_ && in_one_run(addresses, n);
    if constexpr (!std::is_same_v<LeafCells<T>, StringCells> && !std::is_same_v<LeafCells<T>, BoolCells>) {
      if (run) {
        // A run of consecutive slots of a full leaf without nulls: the column is
        // the leaf's own cells, read in place.
        const std::uint32_t chunk = chunk_number_of(addresses[0]);
        const AttributeChunk* any = !tree ? nullptr : chunk == ahead_chunk_ ? ahead_ : tree->chunk_at(chunk);
        const auto* leaf = any && any->kind() == kind ? &std::get<LeafCells<T>>(*any) : nullptr;
        if (leaf && presence_is_empty(leaf->null) && presence_count(leaf->present) == 256) {
          out.values.borrow_typed<T>(leaf->cells.data() + slot_of(addresses[0]), n);
          prefetch_next<T>(chunk + 1);
          return;
        }
      }
    }
    if constexpr (T == ColumnType::String) {
      if (run) {
        // A run of a full leaf without nulls: the views straight from the spans.
        const AttributeChunk* any = tree ? tree->chunk_at(chunk_number_of(addresses[0])) : nullptr;
        const auto* leaf = any && any->kind() == kind ? &std::get<StringCells>(*any) : nullptr;
        if (leaf && presence_is_empty(leaf->null) && presence_count(leaf->present) == 256 && leaf->spans.size() == 256) {
          std::string_view* cells = out.values.start_typed<T>(n);
          const StringSpan* spans = leaf->spans.data() + slot_of(addresses[0]);
          const char* bytes = reinterpret_cast<const char*>(leaf->bytes.data());
          const std::size_t size = leaf->bytes.size();
          bool inside = true;
          for (std::uint32_t i = 0; i < n; ++i) {
            const StringSpan span = spans[i];
            inside &= span.start <= span.end && span.end <= size;
            cells[i] = std::string_view(bytes + span.start, span.end - span.start);
          }
          if (!inside) fault(kStringSpanInBuffer);
          return;
        }
      }
    }
    if constexpr (T == ColumnType::Bool) {
      if (run) {
        // A run of a full leaf without nulls: the truth bits spread into bytes.
        const AttributeChunk* any = tree ? tree->chunk_at(chunk_number_of(addresses[0])) : nullptr;
        const auto* leaf = any && any->kind() == kind ? &std::get<BoolCells>(*any) : nullptr;
        if (leaf && presence_is_empty(leaf->null) && presence_count(leaf->present) == 256) {
          std::uint8_t* bytes = out.values.start_typed<T>(n);
          const std::uint64_t* truth = leaf->truth.words.data();
          const std::uint32_t first = slot_of(addresses[0]);
          for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t s = first + i;
            bytes[i] = static_cast<std::uint8_t>((truth[s >> 6] >> (s & 63)) & 1);
          }
          return;
        }
      }
    }
    // A run of one leaf (with gaps, Nulls or neither) first; any other batch element by element.
    if (addressed && !has_failures_ && read_leaf_run<T>(out, addresses, n, run)) return;
    scattered_count_ = 0;
    if constexpr (Traversed) prefetch_scattered<T>(addresses, n);
    CellOf<T>* cells = out.values.start_typed<T>(n);
    std::uint32_t chunk = ~std::uint32_t{0};
    const LeafCells<T>* leaf = nullptr;
    const MixedCells* mixed = nullptr;
    bool dense = false;  // every slot present, none null: the cell of a slot is the slot
    for (std::uint32_t i = 0; i < n; ++i) {
      cells[i] = CellOf<T>{};
      if (const FailureRef* f = failed.at(i)) {
        out.failures.push_back({i, *f});
        continue;
      }
      const std::uint32_t address = addressed ? addresses[i] : out.index.get(i).address();
      if (chunk_number_of(address) != chunk) {
        chunk = chunk_number_of(address);
        const AttributeChunk* any = i < scattered_count_ ? scattered_[i] : tree ? tree->chunk_at(chunk) : nullptr;
        mixed = any && any->kind() == AttributeChunkKind::Mixed ? &std::get<MixedCells>(*any) : nullptr;
        if (any && !mixed && any->kind() != kind) return read_dynamic(out, failed, i, n);
        leaf = any && !mixed ? &std::get<LeafCells<T>>(*any) : nullptr;
        dense = leaf && presence_is_empty(leaf->null) && presence_count(leaf->present) == 256;
      }
      const Slot s = slot_of(address);
      const bool read = mixed ? read_slot<T>(out, *mixed, s, false, i, cells[i])
                        : leaf ? read_slot<T>(out, *leaf, s, dense, i, cells[i])
                               : (missing(out, i), true);
      if (!read) return read_dynamic(out, failed, i, n);
    }
  }

  // One slot of a leaf at position i: absent made missing, Null marked, a
  // value read from its cell (the slot itself in a dense leaf). False for a
  // Mixed cell of another kind.
  template <ColumnType T, class Cells>
  bool read_slot(LaneBatch& out, const Cells& leaf, Slot s, bool dense, std::uint32_t i, CellOf<T>& cell) {
    switch (dense ? SlotKind::Value : slot_kind(leaf, s)) {
      case SlotKind::Absent:
        missing(out, i);
        return true;
      case SlotKind::Null:
        out.values.set_null(i);
        return true;
      case SlotKind::Value:
        break;
    }
    return slot_value<T>(leaf, s, dense ? s : attribute_cell_index(leaf, s), cell);
  }

  // Ascending addresses of one leaf of the column's kind (or Mixed cells)
  // among which are all the present slots between the first and the last: a
  // run of slots, or what a presence filter left of one. Each slot is absent,
  // Null or a value, and the values' cells lie one after another in the leaf,
  // so none is counted: scalar cells are borrowed (or held compact beside
  // Nulls), texts and truths taken in slot order. Where elements without the
  // attribute are dropped anyway they are left out (the entity lanes' index
  // kept compact), otherwise made missing. False, nothing kept, for any
  // other batch, which the caller reads afresh.
  template <ColumnType T>
  bool read_leaf_run(LaneBatch& out, const std::uint32_t* addresses, std::uint32_t n, bool consecutive) {
    if (n == 0 || chunk_number_of(addresses[0]) != chunk_number_of(addresses[n - 1])) return false;
    const std::uint32_t chunk = chunk_number_of(addresses[0]);
    const AttributeChunk* any = tree ? tree->chunk_at(chunk) : nullptr;
    if (!any) return false;
    if (any->kind() == AttributeChunkKind::Mixed)
      return read_run_cells<T>(out, std::get<MixedCells>(*any), addresses, n, consecutive);
    if (any->kind() != chunk_kind_of(T)) return false;
    if constexpr (T != ColumnType::String && T != ColumnType::Bool) prefetch_next<T>(chunk + 1);
    return read_run_cells<T>(out, std::get<LeafCells<T>>(*any), addresses, n, consecutive);
  }

  template <ColumnType T, class Cells>
  bool read_run_cells(LaneBatch& out, const Cells& leaf, const std::uint32_t* addresses, std::uint32_t n,
                      bool consecutive) {
    const Slot first = slot_of(addresses[0]);
    const Slot last = slot_of(addresses[n - 1]);
    // The absent slots and the Nulls as bits by position.
    std::uint64_t absent[kBatch / 64] = {};
    std::uint64_t nulls[kBatch / 64] = {};
    if (consecutive) {
      // Whole words of the leaf.
      for (std::uint32_t s = first; s <= last;) {
        const std::uint32_t bit = s & 63;
        const std::uint32_t take = std::min<std::uint32_t>(64 - bit, last + 1 - s);
        const std::uint64_t range = low_bits(take);
        const std::uint32_t at = s - first;
        auto spread = [&](std::uint64_t* words, std::uint64_t word) {
          words[at >> 6] |= word << (at & 63);
          if ((at & 63) != 0 && take > 64 - (at & 63)) words[(at >> 6) + 1] |= word >> (64 - (at & 63));
        };
        spread(absent, ~(leaf.present.words[s >> 6] >> bit) & range);
        spread(nulls, (leaf.null.words[s >> 6] >> bit) & range);
        s += take;
      }
    } else {
      std::uint64_t ascending = 1;
      for (std::uint32_t w = 0; w * 64 < n; ++w) {
        std::uint64_t gone = 0, null = 0;
        const std::uint32_t end = std::min<std::uint32_t>(n, w * 64 + 64);
        for (std::uint32_t i = w * 64; i < end; ++i) {
          const Slot s = slot_of(addresses[i]);
          gone |= (~(leaf.present.words[s >> 6] >> (s & 63)) & 1) << (i & 63);
          null |= ((leaf.null.words[s >> 6] >> (s & 63)) & 1) << (i & 63);
          ascending &= i == 0 || addresses[i] > addresses[i - 1];
        }
        absent[w] = gone;
        nulls[w] = null;
      }
      if (!(ascending & 1)) return false;
    }
    std::uint32_t gaps = 0;
    bool any_null = false;
    for (std::uint32_t w = 0; w < kBatch / 64; ++w) {
      gaps += static_cast<std::uint32_t>(std::popcount(absent[w]));
      any_null |= nulls[w] != 0;
    }
    // Mixed cells with gaps are read element by element, as the general way
    // the gap tests compare the typed reads with.
    if constexpr (std::is_same_v<Cells, MixedCells>)
      if (gaps != 0) return false;
    const std::uint32_t held = n - gaps;
    const std::uint32_t before = presence_rank(leaf.present, first);
    if (!consecutive && presence_rank(leaf.present, last) + (presence_contains(leaf.present, last) ? 1 : 0) - before != held)
      return false;
    std::size_t at = before - presence_rank(leaf.null, first);
    constexpr bool kScalar = std::is_same_v<Cells, ScalarCells<CellOf<T>>>;
    if constexpr (!Traversed) {
      if (gaps != 0 && dropping_ && !any_null) {
        // Left out where dropped anyway: the entities that have it, their
        // cells read in place (texts and truths copied out).
        if constexpr (kScalar) {
          out.values.borrow_typed<T>(leaf.cells.data() + at, held);
        } else {
          CellOf<T>* cells = out.values.start_typed<T>(held);
          std::uint32_t j = 0;
          for (std::uint32_t w = 0; w * 64 < n; ++w)
            for (std::uint64_t bits = ~absent[w] & low_bits(n - w * 64); bits != 0; bits &= bits - 1, ++j)
              slot_value<T>(leaf, slot_of(addresses[w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits))]),
                            at + j, cells[j]);
        }
        // The addresses themselves, moved down; a run's are counted from its
        // first, not read back from where they are being overwritten.
        std::uint32_t* kept = out.index.addresses();
        const std::uint32_t base = addresses[0];
        std::uint32_t m = 0;
        for (std::uint32_t w = 0; w * 64 < n; ++w)
          for (std::uint64_t bits = ~absent[w] & low_bits(n - w * 64); bits != 0; bits &= bits - 1) {
            const std::uint32_t i = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
            kept[m++] = consecutive ? base + i : addresses[i];
          }
        out.index.truncate(m);
        out.size = m;
        return true;
      }
    }
    CellOf<T>* cells = out.values.start_typed<T>(n);
    for (std::uint32_t w = 0; w < kBatch / 64; ++w)
      for (std::uint64_t word = nulls[w]; word != 0; word &= word - 1)
        out.values.set_null(w * 64 + static_cast<std::uint32_t>(std::countr_zero(word)));
    if constexpr (kScalar) {
      if (gaps == 0) {
        if (!any_null) out.values.borrow_typed<T>(leaf.cells.data() + at, n);
        else out.values.hold_compact<T>(leaf.cells.data() + at);
        return true;
      }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      cells[i] = CellOf<T>{};
      if (((absent[i >> 6] | nulls[i >> 6]) >> (i & 63)) & 1) continue;
      if (!slot_value<T>(leaf, slot_of(addresses[i]), at, cells[i])) return false;
      ++at;
    }
    if (gaps == 0) return true;
    if (defer_) {
      for (std::uint32_t w = 0; w < kBatch / 64; ++w) out.deferred.words[w] |= absent[w];
      out.deferred.maker = this;
      return true;
    }
    for (std::uint32_t w = 0; w < kBatch / 64; ++w)
      for (std::uint64_t word = absent[w]; word != 0; word &= word - 1)
        missing(out, w * 64 + static_cast<std::uint32_t>(std::countr_zero(word)));
    return true;
  }

  // From position `from` on, values read one by one as dynamic values.
  void read_dynamic(LaneBatch& out, FailureCursor& failed, std::uint32_t from, std::uint32_t n) {
    out.values.truncate(from);
    out.values.make_dynamic();
    Part<DynValue> value;
    for (std::uint32_t i = from; i < n; ++i) {
      if (const FailureRef* f = failed.at(i)) {
        out.failures.push_back({i, *f});
        out.values.push_placeholder();
      } else if (!read(slot, cache, address_at(out, i), value)) {
        missing(out, i);
        out.values.push_placeholder();
      } else {
        out.values.push(value.value());
      }
    }
  }
};

template <bool Edges, bool Traversed>
EvalResult bind_read(const EvalContext& c, const OperationPayload& p, DynLane input, const EvaluatedOperands&) {
  constexpr LaneKind in = Traversed ? LaneKind::IndexedValue : LaneKind::IndexedUnit;
  return bind_batch_operation<in, LaneKind::IndexedValue, false>(
      std::move(input), AttributeKernel<Edges, Traversed>{&c.graph, find_slot<Edges>(c.graph, p.identifier)});
}

}  // namespace

namespace {

// Whether every slot of `part` is one of `whole`.
bool covers(const PresenceBitmap& whole, const PresenceBitmap& part) {
  std::uint64_t outside = 0;
  for (std::size_t w = 0; w < 4; ++w) outside |= part.words[w] & ~whole.words[w];
  return outside == 0;
}

// Whether the narrowed lane of the entities `kept` (of `entities`) holds
// only what a fold reads of a leaf with `present` and `null` slots: no slot of
// another entity, no missing value (a failed element stays, whatever the mask
// says) nor Null it keeps. Its valid kept slots go to `wanted`.
bool leaf_reads(const PresenceBitmap& present, const PresenceBitmap& null, const PresenceBitmap& entities,
                const PresenceBitmap& kept, const LeafNarrowing& narrowing, PresenceBitmap& wanted) {
  std::uint64_t foreign = 0, missing = 0, nulls = 0;
  for (std::size_t w = 0; w < 4; ++w) {
    foreign |= present.words[w] & ~entities.words[w];
    missing |= entities.words[w] & ~present.words[w];
    nulls |= kept.words[w] & null.words[w];
    wanted.words[w] = kept.words[w] & present.words[w] & ~null.words[w];
  }
  return foreign == 0 && (missing == 0 || narrowing.drops_missing) && (nulls == 0 || narrowing.drops_nulls);
}

// Calls `take(cell)` for the cell of each slot of `wanted`, in slot order: a
// cell per present, non-Null slot.
template <class Cells, class Take>
void for_wanted_cells(const Cells& leaf, const PresenceBitmap& wanted, Take take) {
  std::uint32_t base = 0;
  for (std::size_t w = 0; w < 4; ++w) {
    const std::uint64_t valid = leaf.present.words[w] & ~leaf.null.words[w];
    for (std::uint64_t bits = wanted.words[w]; bits != 0; bits &= bits - 1)
      take(leaf.cells[base + popcount64(valid & ((std::uint64_t{1} << std::countr_zero(bits)) - 1))]);
    base += popcount64(valid);
  }
}

// The cells of a typed leaf the narrowed lane reads, in slot order: borrowed
// when it reads all of them, else copied into the batch; none when the lane
// keeps another kind. False when the lane holds what is not such a cell.
template <ColumnType T>
bool typed_leaf_cells(const AttributeChunk& leaf, const PresenceBitmap& entities, const PresenceBitmap& kept,
                      const LeafNarrowing& narrowing, LaneBatch& out) {
  const auto& leaf_cells = std::get<LeafCells<T>>(leaf);
  PresenceBitmap wanted;
  if (!leaf_reads(leaf_cells.present, leaf_cells.null, entities, kept, narrowing, wanted)) return false;
  out.size = 0;
  if (narrowing.kind && *narrowing.kind != static_cast<ValueKind>(T)) return true;
  const std::uint32_t valid = presence_count(leaf_cells.present) - presence_count(leaf_cells.null);
  if (leaf_cells.cells.size() != valid) return false;
  const std::uint32_t n = presence_count(wanted);
  out.size = n;
  if (n == valid) {
    out.values.borrow_typed<T>(leaf_cells.cells.data(), n);
    return true;
  }
  CellOf<T>* cells = out.values.start_typed<T>(n);
  for_wanted_cells(leaf_cells, wanted, [&](const CellOf<T>& cell) { *cells++ = cell; });
  return true;
}

// The same for a leaf whose cells are full values: the Int or Float cells the
// lane keeps copied into the batch (one kind a leaf). False where a kept value
// is of another kind, or of two kinds.
bool mixed_leaf_cells(const AttributeChunk& leaf, const PresenceBitmap& entities, const PresenceBitmap& kept,
                      const LeafNarrowing& narrowing, LaneBatch& out) {
  const auto& leaf_cells = std::get<MixedCells>(leaf);
  PresenceBitmap wanted;
  if (!leaf_reads(leaf_cells.present, leaf_cells.null, entities, kept, narrowing, wanted)) return false;
  if (leaf_cells.cells.size() != presence_count(leaf_cells.present) - presence_count(leaf_cells.null)) return false;
  std::optional<ValueKind> type = narrowing.kind;
  std::uint32_t n = 0;
  std::int64_t* ints = nullptr;
  double* floats = nullptr;
  bool sound = true;
  for_wanted_cells(leaf_cells, wanted, [&](const Value& value) {
    const ValueKind kind = value.kind();
    if (type && kind != *type) {
      sound = sound && narrowing.kind.has_value();
      return;
    }
    type = kind;
    if (kind == ValueKind::Int) {
      if (!ints) ints = out.values.start_typed<ColumnType::Int>(kBatch);
      ints[n++] = value.as_int();
    } else if (kind == ValueKind::Float) {
      if (!floats) floats = out.values.start_typed<ColumnType::Float>(kBatch);
      floats[n++] = value.as_float();
    } else {
      sound = false;
    }
  });
  if (n == 0) out.values.clear();
  out.values.truncate(n);
  out.size = n;
  return sound;
}

// The entities of a leaf whose mask attribute passes the narrowing's kind
// test; false where one of them lacks it (the mask fails there).
bool mask_keeps(const AttributeChunk* leaf, const PresenceBitmap& entities, const LeafNarrowing& narrowing,
                PresenceBitmap& kept) {
  if (!leaf || !covers(leaf->present(), entities)) return false;
  const PresenceBitmap& present = leaf->present();
  const PresenceBitmap& null = leaf->null();
  const bool nulls_pass = (narrowing.mask_kind == ValueKind::Null) != narrowing.mask_negated;
  if (leaf->kind() != AttributeChunkKind::Mixed) {
    const bool values_pass =
        (static_cast<ValueKind>(column_type_of(leaf->kind())) == narrowing.mask_kind) != narrowing.mask_negated;
    for (std::size_t w = 0; w < 4; ++w)
      kept.words[w] = entities.words[w] & ((values_pass ? present.words[w] & ~null.words[w] : 0) |
                                           (nulls_pass ? null.words[w] : 0));
    return true;
  }
  const auto& cells = std::get<MixedCells>(*leaf).cells;
  std::size_t at = 0;
  for (std::size_t w = 0; w < 4; ++w) {
    kept.words[w] = nulls_pass ? null.words[w] : 0;
    for (std::uint64_t bits = present.words[w] & ~null.words[w]; bits != 0; bits &= bits - 1, ++at) {
      if (at >= cells.size()) return false;
      if ((cells[at].kind() == narrowing.mask_kind) != narrowing.mask_negated)
        kept.words[w] |= std::uint64_t{1} << std::countr_zero(bits);
    }
    kept.words[w] &= entities.words[w];
  }
  return true;
}

void prefetch_cells(const AttributeChunk& leaf) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  if (leaf.kind() == AttributeChunkKind::Int) {
    const auto& cells = std::get<ScalarCells<std::int64_t>>(leaf).cells;
    data = cells.data();
    bytes = cells.size() * sizeof(std::int64_t);
  } else if (leaf.kind() == AttributeChunkKind::Float) {
    const auto& cells = std::get<ScalarCells<double>>(leaf).cells;
    data = cells.data();
    bytes = cells.size() * sizeof(double);
  }
  const char* at = static_cast<const char*>(data);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
}

// The entities of each leaf are the presence words the span's plan kept.
bool read_leaves(const ChunkTree<AttributeChunk>& column, const ChunkTree<AttributeChunk>* mask, const ChunkSpan& span,
                 const LeafNarrowing& narrowing, const std::function<bool(LaneBatch&)>& fold) {
  if (!span.presence) return false;
  // Leaves are blocks of their own, which the hardware does not fetch ahead:
  // the leaves a few steps ahead are located and their headers fetched, and
  // the cells of the one after next fetched while this one is folded.
  constexpr std::size_t kAhead = 4;
  const AttributeChunk* leaf_at[kAhead];
  auto locate = [&](std::size_t k) {
    const AttributeChunk* leaf = column.chunk_at(span.chunks[k]);
    if (leaf) __builtin_prefetch(leaf);
    leaf_at[k % kAhead] = leaf;
  };
  for (std::size_t k = 0; k < std::min(kAhead, span.count); ++k) locate(k);
  if (span.count > 1 && leaf_at[1]) prefetch_cells(*leaf_at[1]);
  LaneBatch batch;
  PresenceBitmap kept;
  for (std::size_t k = 0; k < span.count; ++k) {
    const PresenceBitmap& present = span.presence[k];
    const AttributeChunk* leaf = leaf_at[k % kAhead];
    if (k + 2 < span.count && leaf_at[(k + 2) % kAhead]) prefetch_cells(*leaf_at[(k + 2) % kAhead]);
    if (k + kAhead < span.count) locate(k + kAhead);
    if (presence_is_empty(present)) continue;
    if (mask && !mask_keeps(mask->chunk_at(span.chunks[k]), present, narrowing, kept)) return false;
    const PresenceBitmap& entities = mask ? kept : present;
    if (!leaf) {
      if (narrowing.drops_missing) continue;
      return false;
    }
    const ColumnType type = column_type_of(leaf->kind());
    bool read = true;
    if (with_ordered_column(type, [&]<ColumnType T>() {
          read = typed_leaf_cells<T>(*leaf, present, entities, narrowing, batch);
        })) {
      if (!read) return false;
    } else if (leaf->kind() == AttributeChunkKind::Mixed && narrowing.drops_nulls) {
      if (!mixed_leaf_cells(*leaf, present, entities, narrowing, batch)) return false;
    } else if (narrowing.kind && static_cast<ValueKind>(column_type_of(leaf->kind())) != *narrowing.kind) {
      // A leaf of another kind keeps none of its values, nor any failure.
      if (!narrowing.drops_missing && !covers(leaf->present(), present)) return false;
      continue;
    } else {
      return false;
    }
    if (batch.size == 0) continue;
    if (!fold(batch)) return false;
  }
  return true;
}

}  // namespace

bool read_attribute_leaves(const GraphState& graph, const ChunkSpan& span, const OperationPayload& payload,
                           const LeafNarrowing& narrowing, const std::function<bool(LaneBatch&)>& fold) {
  const bool edges = span.kind == EntityKind::Edge;
  if (!edges && span.kind != EntityKind::Node) return false;
  const AttributeSlot slot = edges ? find_slot<true>(graph, payload.identifier) : find_slot<false>(graph, payload.identifier);
  if (!slot.found) return false;  // (every entity misses it: the lane is read)
  const ChunkTree<AttributeChunk>& column = slot.directory->attributes[slot.position].second;
  const ChunkTree<AttributeChunk>* mask = nullptr;
  if (narrowing.mask) {
    const AttributeSlot by = edges ? find_slot<true>(graph, *narrowing.mask) : find_slot<false>(graph, *narrowing.mask);
    if (!by.found) return false;
    mask = &by.directory->attributes[by.position].second;
  }
  return read_leaves(column, mask, span, narrowing, fold);
}

OperationRow attribute_row() {
  using L = LaneKind;
  OperationRow r{OperationId::Attribute, "Attribute", PayloadShape::AttributeName, " attribute="};
  r.variant = VariantRule::EntityDomain;
  r.flags = {0, 1, 0, 1};
  r.lanes[static_cast<int>(L::IndexedUnit)] =
      LaneRow{true, L::IndexedValue, ArgumentElement::Value,
              {&bind_read<false, false>, &bind_read<true, false>}};
  r.lanes[static_cast<int>(L::IndexedValue)] =
      LaneRow{true, L::IndexedValue, ArgumentElement::Value, {&bind_read<false, true>, &bind_read<true, true>}};
  return r;
}

}  // namespace rozodudo::query
