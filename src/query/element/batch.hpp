#pragma once
// The columnar batch: the form in which lane elements move between operations.
// A batch holds up to kBatch elements as columns: the indices (entity addresses
// in one u32 array, any other index in its 16-byte form), the values (one typed
// array while the batch holds one scalar type, dynamic values only where types
// mix), masks one byte each, and the failures aside by position, so that a batch
// without failures carries no failure data. A filter leaves a selection: the
// positions that pass, read through by later stages; dropped elements are
// never moved.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/quorvel/tables/table_columns.hpp"
#include "query/element/shape.hpp"
#include "query/element/text_store.hpp"

namespace rozodudo::query {

inline constexpr std::size_t kBatch = 256;

// The scalar kinds in ValueKind order, then Dynamic (values of mixed types or roles).
enum class ColumnType : std::uint8_t { String, Int, Float, Bool, DateTime, Duration, Null, Dynamic };

inline constexpr bool is_entity_domain(IndexDomain d) {
  return d == IndexDomain::Node || d == IndexDomain::Edge || d == IndexDomain::Group;
}

// The element type a typed column stores for each scalar kind: a table
// column's payload, but a byte for Bool.
template <ColumnType T>
using CellOf = std::conditional_t<T == ColumnType::Bool, std::uint8_t, KindPayloadT<static_cast<ValueKind>(T)>>;

// Calls `f.template operator()<T>()` where `t` is one of the types `Ts`; false for any other.
template <ColumnType... Ts, class F>
bool with_column_among(ColumnType t, F&& f) {
  return ((t == Ts && (f.template operator()<Ts>(), true)) || ...);
}

// The same for a typed column type; false for Null and Dynamic.
template <class F>
bool with_typed_column(ColumnType t, F&& f) {
  using enum ColumnType;
  return with_column_among<String, Int, Float, Bool, DateTime, Duration>(t, std::forward<F>(f));
}

// The value column of a batch. Typed: `cells<T>()` holds one cell per position
// and `validity` a bit per position (set = a value, clear = Null; empty = every
// value present). Null: every position Null. Dynamic: `dynamic` holds the values.
// Texts of a typed String column borrow from the state under evaluation or
// from the column's own text store; `get` copies the latter out, so a value
// taken from a column outlives the batch.
class ValueColumn {
 public:
  ValueColumn() : storage_(new std::uint64_t[2 * kBatch]) {}
  ValueColumn(ValueColumn&&) noexcept = default;
  ValueColumn& operator=(ValueColumn&&) noexcept = default;

  ColumnType type() const { return type_; }
  std::uint32_t size() const { return size_; }

  // Writing the cells takes a borrowed column into the batch's own storage first.
  template <ColumnType T>
  CellOf<T>* cells() {
    settle_compact();
    if (borrowed_) own();
    return reinterpret_cast<CellOf<T>*>(storage_.get());
  }
  template <ColumnType T>
  const CellOf<T>* cells() const {
    settle_compact();
    return reinterpret_cast<const CellOf<T>*>(borrowed_ ? borrowed_ : storage_.get());
  }
  // The cells of the valid positions of a typed column whose Nulls are
  // already marked, one after another in storage that outlives the batch (a
  // leaf's cells): spread to their positions only when first read, so a
  // reader of the validity alone (a kind test) never moves them.
  template <ColumnType T>
  void hold_compact(const CellOf<T>* cells) {
    compact_ = cells;
    spread_ = &spread_cells<T>;
  }
  // A typed column of `n` valid cells read in place: storage that outlives the
  // batch (a leaf of the state under evaluation), never copied unless written.
  template <ColumnType T>
  void borrow_typed(const CellOf<T>* cells, std::uint32_t n) {
    clear();
    type_ = T;
    size_ = n;
    borrowed_ = cells;
  }
  // Whether the cells are still held compact (`hold_compact`), not yet spread.
  bool holds_compact() const { return compact_ != nullptr; }
  // Whether the cells are read in place (`borrow_typed`), not the batch's own.
  bool borrows() const { return borrowed_ != nullptr; }
  // Keeps the `count` valid positions of a column held compact, and only
  // them: the compact cells become the column, read in place.
  void keep_valid_compact(std::uint32_t count) {
    borrowed_ = std::exchange(compact_, nullptr);
    validity_.clear();
    size_ = count;
  }
  DynValue* dynamic() {
    settle_references();
    return dynamic_.data();
  }
  const DynValue* dynamic() const {
    settle_references();
    return dynamic_.data();
  }
  // Entity references of one domain into one state (what a traversal reaches),
  // kept as addresses until read as values: to every reader that does not ask
  // for the addresses the column is a dynamic one.
  void start_references(IndexDomain domain, const GraphState* graph) { start_held(Held::Entities, domain, graph); }
  void push_references(const std::uint32_t* addresses, std::uint32_t n) {
    ends_ = kNoEnds;
    std::copy_n(addresses, n, reinterpret_cast<std::uint32_t*>(storage_.get()) + size_);
    size_ += n;
  }
  // Edge references beside the node at one end of each edge (what a
  // traversal over a node's edges of one direction reads with them), so that
  // the endpoint is not looked up again. The ends are kept while every
  // reference of the column came with the same end.
  void push_references_with_ends(const std::uint32_t* edges, const std::uint32_t* ends, EndpointRole end,
                                 std::uint32_t n) {
    const std::uint8_t held = size_ == 0 || ends_ == static_cast<std::uint8_t>(end) ? static_cast<std::uint8_t>(end) : kNoEnds;
    std::copy_n(ends, n, reinterpret_cast<std::uint32_t*>(storage_.get()) + kBatch + size_);
    push_references(edges, n);
    ends_ = held;
  }
  // The nodes at the `end` of the held edge references, or null when the
  // column does not hold them.
  const std::uint32_t* reference_ends(EndpointRole end) const {
    return held_ == Held::Entities && ends_ == static_cast<std::uint8_t>(end) ? reference_children() : nullptr;
  }
  // Index values of entities of one state (what `index()` makes of an
  // entity lane), kept as addresses the same way: of one domain, or expanded
  // (parent, child) pairs with parents in `reference_addresses()` and
  // children in `reference_children()`. Read as values, each is resolved.
  void start_index_references(IndexDomain domain, const GraphState* graph) { start_held(Held::Indices, domain, graph); }
  void start_index_pairs(IndexDomain parent, IndexDomain child, const GraphState* graph) {
    start_held(Held::IndexPairs, parent, graph);
    reference_child_domain_ = child;
  }
  void push_index_pairs(const std::uint32_t* parents, const std::uint32_t* children, std::uint32_t n) {
    std::copy_n(children, n, reinterpret_cast<std::uint32_t*>(storage_.get()) + kBatch + size_);
    push_references(parents, n);
  }
  // Index values of one identifier domain whose identifiers are all texts
  // (what `add` makes of node or group indices and texts), kept as text cells,
  // in the column's own store, until read as values; the caller fills the cells.
  std::string_view* start_index_texts(IndexDomain domain, std::uint32_t n) {
    start_held(Held::IndexTexts, domain, nullptr);
    size_ = n;
    return reinterpret_cast<std::string_view*>(storage_.get());
  }
  bool index_texts() const { return held_ == Held::IndexTexts; }
  // Failures carried as values (what `errors()` keeps), left unmade: each
  // `shape` at the entity of its position, and where `entities`, at the
  // entity of `entity_domain` beside it (`failure_for_entity`), both of
  // `graph`; made when read as values, so counting them makes none. The
  // caller pushes the addresses (`push_held_failure`).
  void start_held_failures(FailureRef shape, IndexDomain domain, bool entities, IndexDomain entity_domain,
                           const GraphState* graph) {
    start_held(Held::Failures, domain, graph);
    held_shape_ = std::move(shape);
    held_entities_ = entities;
    reference_child_domain_ = entity_domain;
  }
  void push_held_failure(std::uint32_t element, std::uint32_t entity) {
    auto* addresses = reinterpret_cast<std::uint32_t*>(storage_.get());
    addresses[size_] = element;
    addresses[kBatch + size_] = entity;
    ++size_;
  }
  const std::string_view* index_text_cells() const { return reinterpret_cast<const std::string_view*>(storage_.get()); }
  // Points held references at another state holding the same entities.
  void rebind_references(const GraphState* graph) { reference_graph_ = graph; }
  // Entity references held as addresses.
  bool references() const { return held_ == Held::Entities; }
  // Index values held as addresses, of one domain or in pairs.
  bool index_references() const { return held_ == Held::Indices || held_ == Held::IndexPairs; }
  bool index_pairs() const { return held_ == Held::IndexPairs; }
  const std::uint32_t* reference_addresses() const { return reinterpret_cast<const std::uint32_t*>(storage_.get()); }
  const std::uint32_t* reference_children() const { return reference_addresses() + kBatch; }
  IndexDomain reference_domain() const { return reference_domain_; }
  IndexDomain reference_child_domain() const { return reference_child_domain_; }
  const GraphState* reference_graph() const { return reference_graph_; }
  const std::uint64_t* validity() const { return validity_.empty() ? nullptr : validity_.data(); }
  bool valid(std::uint32_t i) const { return validity_.empty() || ((validity_[i >> 6] >> (i & 63)) & 1); }

  void clear() {
    size_ = 0;
    type_ = ColumnType::Null;
    borrowed_ = nullptr;
    compact_ = nullptr;
    held_ = Held::None;
    ends_ = kNoEnds;
    validity_.clear();
    dynamic_.clear();
    if (texts_) texts_->clear();
  }
  // The store of the texts this column produces.
  TextStore& texts() {
    if (!texts_) texts_ = std::make_unique<TextStore>();
    return *texts_;
  }
  bool owns_texts() const { return texts_ && texts_->in_use(); }
  // Takes over the texts of `other` (whose cells this column's views may keep).
  void take_texts(ValueColumn& other) noexcept { texts_.swap(other.texts_); }
  // Starts a typed column of `n` positions, every one valid; the caller fills the cells.
  template <ColumnType T>
  CellOf<T>* start_typed(std::uint32_t n) {
    clear();
    type_ = T;
    size_ = n;
    return cells<T>();
  }
  // Keeps the first n positions of a typed column.
  void truncate(std::uint32_t n) { size_ = n; }
  // Marks position i Null (its cell is left as it is).
  void set_null(std::uint32_t i) {
    settle_compact();
    if (validity_.empty()) validity_.assign(kBatch / 64, ~std::uint64_t{0});
    validity_[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  }
  // Grows by one position whose value does not matter (a failed element's).
  void push_placeholder();
  // Appends a value, keeping the typed form while the type holds.
  void push(const DynValue& value);
  // The value at a position as a lane value (texts borrowed).
  DynValue get(std::uint32_t i) const;
  // Turns the column into dynamic values in place.
  void make_dynamic();
  // Becomes a copy of `count` positions of `other` from `from` on, in the same form.
  void assign(const ValueColumn& other, std::uint32_t from, std::uint32_t count);
  // Keeps the positions of `selection` (ascending), moved down to 0..count-1.
  // Cells held compact are taken from where they are held, never spread;
  // kept all and alone, the valid positions read those cells in place.
  void gather(const std::uint16_t* selection, std::uint32_t count);
  // Appends the values of `other` at `positions` in the column's form, texts
  // `other` owns copied into this column's store; false, and nothing
  // appended, when the two forms do not meet (Nulls meet any typed column).
  bool append_from(const ValueColumn& other, const std::uint32_t* positions, std::uint32_t count);
  // Swaps the storage of two columns.
  void swap(ValueColumn& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(size_, other.size_);
    std::swap(borrowed_, other.borrowed_);
    std::swap(compact_, other.compact_);
    std::swap(spread_, other.spread_);
    std::swap(held_, other.held_);
    std::swap(ends_, other.ends_);
    std::swap(reference_domain_, other.reference_domain_);
    std::swap(reference_child_domain_, other.reference_child_domain_);
    std::swap(reference_graph_, other.reference_graph_);
    held_shape_.swap(other.held_shape_);
    std::swap(held_entities_, other.held_entities_);
    storage_.swap(other.storage_);
    validity_.swap(other.validity_);
    dynamic_.swap(other.dynamic_);
    texts_.swap(other.texts_);
  }
  // Spreads cells held compact, which a first read would otherwise do.
  void settle_cells() { settle_compact(); }

 private:
  // What the addresses of a column of references stand for.
  enum class Held : std::uint8_t { None, Entities, Indices, IndexPairs, IndexTexts, Failures };
  // Held forms with a second address per position.
  bool held_children() const { return held_ == Held::IndexPairs || held_ == Held::Failures || ends_ != kNoEnds; }

  void own();
  // `gather` of a column whose cells are held compact; false, nothing done, without validity.
  bool gather_compact(const std::uint16_t* selection, std::uint32_t count);
  void start_held(Held held, IndexDomain domain, const GraphState* graph) {
    clear();
    type_ = ColumnType::Dynamic;
    held_ = held;
    reference_domain_ = domain;
    reference_graph_ = graph;
  }
  // Turns held references into the dynamic values they stand for.
  void settle_references() const {
    if (held_ != Held::None) make_references_dynamic();
  }
  void make_references_dynamic() const;
  DynValue held_value(std::uint32_t i) const;
  void settle_compact() const {
    if (compact_) spread_(std::exchange(compact_, nullptr), storage_.get(), validity(), size_);
  }
  // The compact cells to positions 0..n-1: a valid position takes the next
  // cell, a Null one an empty cell.
  template <ColumnType T>
  static void spread_cells(const void* from, void* into, const std::uint64_t* validity, std::uint32_t n) {
    const auto* source = static_cast<const CellOf<T>*>(from);
    auto* cells = static_cast<CellOf<T>*>(into);
    if (!validity) return void(std::copy_n(source, n, cells));
    std::size_t count = 0;
    for (std::uint32_t w = 0; w * 64 < n; ++w)
      count += std::popcount(validity[w] & (n - w * 64 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - w * 64)) - 1));
    if (count == 0) return void(std::fill_n(cells, n, CellOf<T>{}));
    // Without a branch per cell: a Null position takes a neighbour's cell,
    // cleared after.
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      cells[i] = source[std::min(k, count - 1)];
      k += (validity[i >> 6] >> (i & 63)) & 1;
    }
    for (std::uint32_t w = 0; w * 64 < n; ++w) {
      std::uint64_t nulls = ~validity[w] & (n - w * 64 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - w * 64)) - 1);
      for (; nulls != 0; nulls &= nulls - 1) cells[w * 64 + static_cast<std::uint32_t>(std::countr_zero(nulls))] = CellOf<T>{};
    }
  }

  ColumnType type_ = ColumnType::Null;
  std::uint32_t size_ = 0;
  const void* borrowed_ = nullptr;            // cells read in place, when not null
  mutable const void* compact_ = nullptr;     // cells of the valid positions, when not null
  void (*spread_)(const void*, void*, const std::uint64_t*, std::uint32_t) = nullptr;
  std::unique_ptr<std::uint64_t[]> storage_;  // 16 bytes a position, the widest cell
  std::vector<std::uint64_t> validity_;
  // A column of references is settled on first read as values; that read may
  // be through a const column, which the batch's one owner alone touches.
  mutable Held held_ = Held::None;
  static constexpr std::uint8_t kNoEnds = 0xFF;
  std::uint8_t ends_ = kNoEnds;  // an EndpointRole: the ends beside held edge references
  IndexDomain reference_domain_ = IndexDomain::Node;
  IndexDomain reference_child_domain_ = IndexDomain::Node;
  const GraphState* reference_graph_ = nullptr;
  FailureRef held_shape_;  // of held failures
  bool held_entities_ = false;
  mutable std::vector<DynValue> dynamic_;
  std::unique_ptr<TextStore> texts_;
};

// The index column of a batch: addresses of one entity domain, pairs of
// entity addresses (the expanded indices of a traversal, parent and child of
// one domain each, boxed only when read one by one), children of one domain
// under parents held once a run (a traversal from expanded indices, boxed
// only when read), or 16-byte indices.
class IndexColumn {
 public:
  IndexColumn() : addresses_(new std::uint32_t[kBatch]) {}
  IndexColumn(IndexColumn&&) noexcept = default;
  IndexColumn& operator=(IndexColumn&&) noexcept = default;

  std::uint32_t size() const { return size_; }
  bool addressed() const { return addressed_; }
  // Pairs of entity addresses: parents in `addresses()`, children in `children()`.
  bool paired() const { return paired_; }
  IndexDomain domain() const { return domain_; }
  IndexDomain child_domain() const { return child_domain_; }
  const std::uint32_t* children() const { return children_.get(); }
  std::uint32_t* addresses() { return addresses_.get(); }
  const std::uint32_t* addresses() const { return addresses_.get(); }
  // The 16-byte indices of a column neither addressed nor paired; a column of
  // runs takes that form here.
  const DynIndex* indices() const {
    if (nested_) unnest();
    return indices_.data();
  }

  void clear() {
    size_ = 0;
    addressed_ = true;
    paired_ = false;
    nested_ = false;
    domain_ = IndexDomain::Node;
    indices_.clear();
    parents_.clear();
  }
  // Starts an address column of `n` positions; the caller fills the addresses.
  std::uint32_t* start_addresses(IndexDomain domain, std::uint32_t n) {
    clear();
    domain_ = domain;
    size_ = n;
    return addresses_.get();
  }
  void push(const DynIndex& index);
  // The same, taking a boxed index over without touching its count.
  void push(DynIndex&& index);
  // Appends the expanded indices (parent, child) for each of `n` children of
  // one parent that is not an entity.
  void push_run(const DynIndex& parent, IndexDomain child, const std::uint32_t* children, std::uint32_t n);
  // Appends the expanded index (parent, child) of two entity addresses.
  void push_pair(IndexDomain parent, std::uint32_t parent_address, IndexDomain child, std::uint32_t child_address) {
    if (size_ == 0) {
      addressed_ = false;
      paired_ = true;
      nested_ = false;
      domain_ = parent;
      child_domain_ = child;
      indices_.clear();
      if (!children_) children_.reset(new std::uint32_t[kBatch]);
    }
    if (paired_ && parent == domain_ && child == child_domain_) {
      addresses_[size_] = parent_address;
      children_[size_++] = child_address;
      return;
    }
    DynIndex p, c;
    p.set_entity(parent, parent_address);
    c.set_entity(child, child_address);
    push(DynIndex::expanded(std::move(p), std::move(c)));
  }
  // Appends the pairs (parent, child) for each of `n` children of one parent.
  void push_pairs(IndexDomain parent, std::uint32_t parent_address, IndexDomain child, const std::uint32_t* children,
                  std::uint32_t n) {
    if (n != 0 && (size_ == 0 || (paired_ && parent == domain_ && child == child_domain_))) {
      push_pair(parent, parent_address, child, children[0]);
      std::fill_n(addresses_.get() + size_, n - 1, parent_address);
      std::copy_n(children + 1, n - 1, children_.get() + size_);
      size_ += n - 1;
      return;
    }
    for (std::uint32_t k = 0; k < n; ++k) push_pair(parent, parent_address, child, children[k]);
  }
  // Keeps the first n positions.
  void truncate(std::uint32_t n) { size_ = n; }
  // The index at a position in its lane form.
  DynIndex get(std::uint32_t i) const {
    if (addressed_) {
      DynIndex index;
      index.set_entity(domain_, addresses_[i]);
      return index;
    }
    if (paired_) return pair_at(i);
    if (nested_) return run_at(i);
    return indices_[i];
  }
  void gather(const std::uint16_t* selection, std::uint32_t count);
  // Boxes runs into 16-byte indices, which a first read of `indices()` would
  // otherwise do.
  void settle_runs() {
    if (nested_) unnest();
  }
  void swap(IndexColumn& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(addressed_, other.addressed_);
    std::swap(paired_, other.paired_);
    std::swap(nested_, other.nested_);
    std::swap(domain_, other.domain_);
    std::swap(child_domain_, other.child_domain_);
    addresses_.swap(other.addresses_);
    children_.swap(other.children_);
    indices_.swap(other.indices_);
    parents_.swap(other.parents_);
  }

 private:
  DynIndex pair_at(std::uint32_t i) const;
  DynIndex run_at(std::uint32_t i) const;
  // Turns the pairs held so far into 16-byte indices.
  void unpair();
  // The same for runs; a reader's first look at the indices may do it.
  void unnest() const;

  std::uint32_t size_ = 0;
  bool addressed_ = true;
  bool paired_ = false;                       // parents in `addresses_`, children in `children_`
  // Runs: each position's parent in `parents_` at `addresses_`, its child in
  // `children_`. Turned into 16-byte indices through a const column, which
  // the batch's one owner alone touches.
  mutable bool nested_ = false;
  IndexDomain domain_ = IndexDomain::Node;     // of the addresses, or of the parents
  IndexDomain child_domain_ = IndexDomain::Node;
  std::unique_ptr<std::uint32_t[]> addresses_;
  std::unique_ptr<std::uint32_t[]> children_;
  mutable std::vector<DynIndex> indices_;
  mutable std::vector<DynIndex> parents_;
};

struct PositionedFailure {
  std::uint32_t position;
  FailureRef failure;
};

// Walks the failures of a batch alongside ascending positions.
class FailureCursor {
 public:
  explicit FailureCursor(const std::vector<PositionedFailure>& failures) : at_(failures.data()), end_(at_ + failures.size()) {}
  // The failure at `position`, or null; positions must be asked in ascending order.
  const FailureRef* at(std::uint32_t position) {
    while (at_ != end_ && at_->position < position) ++at_;
    return at_ != end_ && at_->position == position ? &at_->failure : nullptr;
  }

 private:
  const PositionedFailure* at_;
  const PositionedFailure* end_;
};

class LaneBatch;

// Makes, when it is read, a failure that a stage left unmade in a batch.
class FailureMaker {
 public:
  virtual FailureRef failure_at(const LaneBatch& batch, std::uint32_t position) const = 0;
  // Where each failure it makes is one failure given its element's own index
  // (`failure_with_element`), that failure without element: a reader may keep
  // it so, with the index beside it, and make the failure only when it is
  // read. Null where failures differ by more than their element.
  virtual FailureRef shape() const { return nullptr; }
  // Where the shape's failures differ also by one entity beside the element
  // (`Diagnostic::with_entity`: the traversed entity that lacked the
  // attribute), that entity at each position of the batch it wrote last.
  struct ShapeEntities {
    const std::uint32_t* addresses = nullptr;
    IndexDomain domain = IndexDomain::Node;
    const GraphState* graph = nullptr;
  };
  virtual ShapeEntities shape_entities() const { return {}; }
  // Where each failure it makes is one failure given its element's own index
  // and one value beside it (the dividend of a division by zero, given as a
  // Value index to `Diagnostic::with_entity`), that failure without element
  // and the value at each position of the batch it wrote last. With `own`,
  // only its positions are so; the others stand for the failures of
  // `beside`, a maker with a shape. A reader that keeps shapes alone sees no
  // `shape()` here and makes these failures.
  struct ValuedShape {
    FailureRef shape;
    const Value* values = nullptr;
    const std::uint64_t* own = nullptr;
    const FailureMaker* beside = nullptr;
  };
  virtual ValuedShape valued_shape() const { return {}; }

 protected:
  ~FailureMaker() = default;
};

// Elements that failed alike, their failures not made unless read: a bit per
// physical position and the maker of each failure. A batch carries them only
// to a stage that asked its input for them (`LaneStream::defer_failures`),
// within the one call that hands the batch over; every other reader sees
// made failures in `failures`.
struct DeferredFailures {
  const FailureMaker* maker = nullptr;
  std::uint64_t words[kBatch / 64] = {};

  bool any() const { return maker != nullptr; }
  bool test(std::uint32_t p) const { return maker && ((words[p >> 6] >> (p & 63)) & 1); }
  void set(const FailureMaker* by, std::uint32_t p) {
    maker = by;
    words[p >> 6] |= std::uint64_t{1} << (p & 63);
  }
  void clear() {
    if (!maker) return;
    maker = nullptr;
    std::fill(std::begin(words), std::end(words), std::uint64_t{0});
  }
};

class LaneBatch {
 public:
  // Physical positions; the visible elements are all of them, or the selection.
  std::uint32_t size = 0;
  IndexColumn index;
  ValueColumn values;
  std::vector<std::uint8_t> masks = std::vector<std::uint8_t>(kBatch);
  std::vector<PositionedFailure> failures;  // ascending positions
  DeferredFailures deferred;                // apart from `failures`, never at the same position

  LaneBatch() = default;
  LaneBatch(LaneBatch&&) noexcept = default;
  LaneBatch& operator=(LaneBatch&&) noexcept = default;

  bool selected() const { return selected_; }
  const std::uint16_t* selection() const { return selection_.data(); }
  std::uint16_t* selection_buffer() {
    if (selection_.empty()) selection_.resize(kBatch);
    return selection_.data();
  }
  // Makes the first `count` entries of the selection buffer the visible positions.
  void select(std::uint32_t count) {
    selected_ = true;
    selected_count_ = count;
  }
  std::uint32_t count() const { return selected_ ? selected_count_ : size; }
  std::uint32_t position(std::uint32_t k) const { return selected_ ? selection_[k] : k; }

  void clear() {
    size = 0;
    selected_ = false;
    selected_count_ = 0;
    index.clear();
    values.clear();
    failures.clear();
    deferred.clear();
  }
  // Makes the deferred failures and merges them into `failures`.
  void settle_deferred();
  // Applies the selection: visible elements move down to 0..count-1.
  void flatten();
  // Settles every form that a read through a const batch would settle, so
  // that many threads can read the batch at once (a stored lane's).
  void settle_for_readers() {
    flatten();
    index.settle_runs();
    values.settle_cells();
  }
  // Exchanges the whole content of two batches (columns, failures, selection).
  void swap(LaneBatch& other) noexcept {
    std::swap(size, other.size);
    index.swap(other.index);
    values.swap(other.values);
    masks.swap(other.masks);
    failures.swap(other.failures);
    std::swap(deferred, other.deferred);
    std::swap(selected_, other.selected_);
    std::swap(selected_count_, other.selected_count_);
    selection_.swap(other.selection_);
  }

  // Element access for the dynamic path: moves element `k` (visible order) out,
  // or appends one at the end (no selection).
  template <class E>
  E take(std::uint32_t k, FailureCursor& failures_at);
  template <class E>
  void push(E&& element);
  // The same without its index: the caller fills the index column.
  template <class T>
  void push_part(Part<T>& part);
  // Appends a failure at the next position (for any lane kind).
  void push_failure(FailureRef failure) { failures.push_back({size, std::move(failure)}); }

 private:
  bool selected_ = false;
  std::uint32_t selected_count_ = 0;
  std::vector<std::uint16_t> selection_;
};

namespace detail {
template <class E>
struct ElementParts;
template <class T>
struct ElementParts<IndexedElement<T>> {
  using Value = T;
  static constexpr bool indexed = true;
};
template <class T>
struct ElementParts<Part<T>> {
  using Value = T;
  static constexpr bool indexed = false;
};
}  // namespace detail

template <class E>
E LaneBatch::take(std::uint32_t k, FailureCursor& failures_at) {
  using T = typename detail::ElementParts<E>::Value;
  const std::uint32_t p = position(k);
  Part<T> part;
  if (const FailureRef* failure = failures_at.at(p)) {
    part = Part<T>::failed_with(*failure);
  } else if constexpr (std::is_same_v<T, DynValue>) {
    part.value() = values.get(p);
  } else if constexpr (std::is_same_v<T, Mask>) {
    part.value() = masks[p] != 0;
  }
  if constexpr (detail::ElementParts<E>::indexed) return E{index.get(p), std::move(part)};
  else return part;
}

template <class E>
void LaneBatch::push(E&& element) {
  ensure(size < kBatch, "a lane batch holds at most kBatch elements");
  if constexpr (detail::ElementParts<std::decay_t<E>>::indexed) {
    index.push(element.index);
    push_part(element.part);
  } else {
    push_part(element);
  }
}

template <class T>
void LaneBatch::push_part(Part<T>& part_ref) {
  ensure(size < kBatch, "a lane batch holds at most kBatch elements");
  Part<T>* part = &part_ref;
  if (part->failed()) failures.push_back({size, part->failure()});
  if constexpr (std::is_same_v<T, DynValue>) {
    if (part->failed()) values.push_placeholder();
    else values.push(part->value());
  } else if constexpr (std::is_same_v<T, Mask>) {
    masks[size] = !part->failed() && part->value();
  }
  ++size;
}

}  // namespace rozodudo::query
