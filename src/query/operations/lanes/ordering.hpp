#pragma once
// The ordering core of sort, sort_by and median: a lane held whole as columns,
// the orders of its keys over a slice of it (so a grouped evaluation can order
// each group's stretch apart), the tie-break of equal keys by index, and the
// middle values of a median. Keys stay in typed columns (Int, Float, text
// views, date-times, durations) while the lane allows; the dynamic-value
// comparison serves the rest.
// Defined in held_lane.cpp (held values and lanes), key_order.cpp (the keys,
// admission and orders of sorts) and median_select.cpp (the middles of a
// median); key_order.cpp orders expanded indices through index_tokens.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"

#include "core/loops.hpp"
#include "query/dynamic/stream.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/element/shared_column.hpp"
#include "query/element/text_store.hpp"
#include "query/materialize.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {

// The values (or keys) of a lane, one per element in lane order: one typed
// column while every value is a present Int, Float, text, date-time or
// duration, else dynamic values.
// Texts the state does not hold are copied into the column's own store.
class HeldValues {
 public:
  // Indices: index values of entities of one state held as addresses
  // (grouping keys read that way), each resolved when read.
  enum class Form : std::uint8_t { Empty, Int, Float, Text, Dynamic, Indices, DateTime, Duration };

  HeldValues() = default;
  HeldValues(const HeldValues&) = default;
  HeldValues(HeldValues&&) noexcept = default;
  HeldValues& operator=(const HeldValues&) = default;
  HeldValues& operator=(HeldValues&&) noexcept = default;
  // Large typed columns are kept for later ones.
  ~HeldValues();

  Form form() const { return form_; }
  std::uint32_t size() const { return size_; }
  // Room for `n` values, taken once the column's form is known.
  void expect(std::uint64_t n) { expected_ = n; }
  const std::vector<std::int64_t>& ints() const { return ints_; }
  const std::vector<double>& floats() const { return floats_; }
  const std::vector<std::string_view>& texts() const { return texts_; }
  const std::vector<DateTime>& datetimes() const { return datetimes_; }
  const std::vector<Duration>& durations() const { return durations_; }
  const std::vector<DynValue>& dynamic() const { return dynamic_; }

  // The cells at `positions` of a batch column whose elements did not fail.
  void append(const ValueColumn& column, const std::uint32_t* positions, std::uint32_t n);
  // From now on, index values that a batch holds as addresses of one domain
  // stay addresses (`Form::Indices`) while they last, for a reader that looks
  // them up by address or reads their keys (`ordering_keys_of`); other
  // readers of held values never ask.
  void keep_index_addresses() { keep_addresses_ = true; }
  bool keeps_index_addresses() const { return keep_addresses_; }
  void push(const DynValue& value);
  // An Int, without making a lane value (keys are mostly these).
  void push_int(std::int64_t value) {
    if (form_ != Form::Empty && form_ != Form::Int) return push_int_apart(value);
    form_ = Form::Int;
    ints_.push_back(value);
    ++size_;
  }
  // An index value of the entity at `address` in `graph`.
  void push_index_address(IndexDomain domain, std::uint32_t address, const GraphState* graph);
  // Makes an empty column `n` such index values for the caller to write as
  // addresses in place.
  std::uint32_t* start_index_addresses(IndexDomain domain, std::uint32_t n, const GraphState* graph);
  IndexDomain address_domain() const { return domain_; }
  const GraphState* address_graph() const { return graph_; }
  const std::vector<std::uint32_t>& addresses() const { return addresses_; }
  // Makes an empty column `n` Int or Float cells for the caller to write in
  // place (as words).
  std::int64_t* start_cells(ColumnType type, std::uint32_t n);
  // The same with `n` texts borrowed from storage that outlives the column.
  std::string_view* start_texts(std::uint32_t n);
  // A failed element's place: never read as a value.
  void push_placeholder();
  // The value of element i (texts borrowed from the state or from this column).
  DynValue get(std::uint32_t i) const;
  // Appends element i to `out`, which may outlive this column: a text of the
  // own store goes into `out`'s store (or, in a dynamic column, as an owned value).
  void put(std::uint32_t i, ValueColumn& out) const;
  // Appends element i of `other` the same way, its text copied into this column's store.
  void push_from(const HeldValues& other, std::uint32_t i);
  // Writes the values of the elements `order[0..n)` into `out`.
  void gather(ValueColumn& out, const std::uint32_t* order, std::uint32_t n) const;
  // Turns the column into dynamic values in place.
  void make_dynamic();

 private:
  std::string_view keep_text(std::string_view text, bool stored);
  void push_int_apart(std::int64_t value);

  Form form_ = Form::Empty;
  std::uint32_t size_ = 0;
  std::vector<std::int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::string_view> texts_;
  std::vector<DateTime> datetimes_;
  std::vector<Duration> durations_;
  std::vector<DynValue> dynamic_;
  std::vector<std::uint32_t> addresses_;
  IndexDomain domain_ = IndexDomain::Node;
  const GraphState* graph_ = nullptr;
  TextStore store_;
  bool stored_texts_ = false;  // some texts lie in `store_`
  bool keep_addresses_ = false;
  std::uint64_t expected_ = 0;
};

// What a lane holds besides its values.
struct LaneParts {
  bool index = false;
  bool values = false;
  bool masks = false;
};

template <LaneKind K>
constexpr LaneParts lane_parts_of() {
  return {LaneTraits<K>::indexed, K == LaneKind::IndexedValue || K == LaneKind::BareValue,
          K == LaneKind::IndexedMask || K == LaneKind::BareMask};
}

// A lane held whole as columns, in lane order: indices (entity addresses of
// one domain while they last), values, masks and the failures by element.
class HeldLane {
 public:
  explicit HeldLane(LaneParts parts) : parts_(parts) {}

  std::uint32_t size() const { return size_; }
  const HeldValues& values() const { return values_; }
  bool addressed() const { return addressed_; }
  IndexDomain address_domain() const { return domain_; }
  const std::vector<std::uint32_t>& addresses() const { return addresses_; }
  // Pairs of entity addresses (a traversal's expanded indices): parents in
  // `addresses()`, children in `children()`, boxed only when asked for.
  bool paired() const { return paired_; }
  IndexDomain child_domain() const { return child_domain_; }
  const std::vector<std::uint32_t>& children() const { return children_; }
  // The indices of a lane neither addressed nor paired; of a paired one they
  // are boxed on first ask.
  const std::vector<DynIndex>& indices() const;
  DynIndex index(std::uint32_t i) const;
  const std::vector<std::uint8_t>& masks() const { return masks_; }
  // The failed elements, by element.
  const HashMap<std::uint32_t, FailureRef>& failures() const { return failures_; }

  // Appends the elements at `positions` of a batch (ascending), failures kept.
  void append(const LaneBatch& batch, const std::uint32_t* positions, std::uint32_t n);
  // Appends every visible element of a batch.
  void append_visible(const LaneBatch& batch);
  // The pieces of a lane, held apart (on the pool), end to end: pieces of
  // entity addresses of one domain (or no index) beside Int or Float cells of
  // one type are copied side by side on the pool.
  static HeldLane join(LaneParts parts, std::vector<HeldLane>&& pieces);
  // Index values held as addresses stay so (HeldValues::keep_index_addresses).
  void keep_index_addresses() { values_.keep_index_addresses(); }
  bool keeps_index_addresses() const { return values_.keeps_index_addresses(); }
  // Room for the elements a stream says it holds.
  void expect(const SizeHint& hint);
  // Refills `out` with the elements `order[0..n)`.
  void gather(LaneBatch& out, const std::uint32_t* order, std::uint32_t n) const;
  // Whether batches may be gathered side by side on the pool: nothing
  // gathered is shared (no boxed indices, dynamic values or failures).
  bool gathers_apart() const;
  // Makes an empty lane `n` entity pairs beside `n` Int or Float cells, which
  // the caller writes in place (disjoint ranges may be written from several
  // threads).
  struct PairColumns {
    std::uint32_t* parents;
    std::uint32_t* children;
    std::int64_t* cells;
  };
  PairColumns start_pairs(IndexDomain parent, IndexDomain child, ColumnType cells, std::uint32_t n);
  // Makes an empty lane `n` entity addresses of `domain` beside `n` Int or
  // Float cells, written in place likewise.
  struct AddressedColumns {
    std::uint32_t* addresses;
    std::int64_t* cells;
  };
  AddressedColumns start_addressed(IndexDomain domain, ColumnType cells, std::uint32_t n);
  // Makes an empty lane without indices `n` Int or Float cells, written in
  // place likewise.
  std::int64_t* start_cells(ColumnType cells, std::uint32_t n);
  // Takes the entity addresses of `from` as its index, shared, for as long as
  // the batches appended hold the same addresses in the same places (an
  // element-wise step over `from`'s elements): they are compared, not copied.
  // At the first that differs the lane takes a copy of its own. Nothing
  // happens when `from` holds other indices or this lane none.
  void follow_index(const HeldLane& from);
  // Ends following; an index shorter than the one followed gets its own copy.
  void settle_index();

 private:
  void push_index(const DynIndex& index);

  LaneParts parts_;
  std::uint32_t size_ = 0;
  std::uint64_t expected_ = 0;
  void unpair();
  void own_index();

  bool addressed_ = true;
  bool paired_ = false;
  IndexDomain domain_ = IndexDomain::Node;
  IndexDomain child_domain_ = IndexDomain::Node;
  SharedColumn<std::uint32_t> addresses_;
  SharedColumn<std::uint32_t> children_;
  bool following_ = false;  // the index is another lane's while batches match it
  // Of a paired lane, the boxed pairs once asked for (read through a const
  // lane by its one reader).
  mutable std::vector<DynIndex> indices_;
  HeldValues values_;
  std::vector<std::uint8_t> masks_;
  HashMap<std::uint32_t, FailureRef> failures_;
};

// A held lane handed out in lane order, or taken whole by a stage that holds
// its input anyway (a sort).
template <LaneKind K>
class HeldWholeStream final : public LaneStream<ElementOf<K>> {
 public:
  explicit HeldWholeStream(HeldLane lane) : lane_(std::move(lane)) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, kBatch, std::size_t{lane_.size() - at_}});
    out.clear();
    if (n == 0) return false;
    std::uint32_t positions[kBatch];
    for (std::uint32_t k = 0; k < n; ++k) positions[k] = at_ + k;
    lane_.gather(out, positions, static_cast<std::uint32_t>(n));
    at_ += static_cast<std::uint32_t>(n);
    return true;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = lane_.size() - at_;
    return {left, left};
  }
  // The lane, when nothing was handed out yet.
  std::optional<HeldLane> take() {
    if (at_ != 0) return std::nullopt;
    at_ = lane_.size();
    return std::move(lane_);
  }

 private:
  HeldLane lane_;
  std::uint32_t at_ = 0;
};

// A slice of a held lane: elements [begin, end).
struct Slice {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// The first pair (first, second) of elements of the slice that the value order
// cannot compare, as sort admits its values and sort_by its value keys (a
// pair with the slice's first element, or any pair of expanded indices).
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_unsortable_pair(const HeldValues& keys, Slice slice);
// The same for a median's values: the first value without order against the first.
std::optional<std::uint32_t> find_median_outlier(const HeldValues& values, Slice slice);

// The keys an ordering admits and compares for `values`, all of them: index
// values of nodes or groups held as addresses (`Form::Indices`) read as
// their keys, one column of Ints or of texts borrowed from the state, in
// `scratch`; other index values held so (keys of both kinds, other domains)
// resolved into `scratch` as dynamic values; node or group index values held
// as dynamic values, of one domain and one kind of key, read as their keys
// into `scratch` likewise (texts borrowed from `values` or the state); any
// other column is its own.
// Either way the order and the pairs without order are those of the values.
const HeldValues& ordering_keys_of(const HeldValues& values, HeldValues& scratch);

// The elements of the slice in ascending key order, stable, the keys admitted
// first. With `lane` (an indexed lane), every run of equal keys is put in the
// order of its indices where they share one orderable domain. `stop` is the
// text of an incomparable pair of keys, a broken invariant. `node_ids`, when
// given, receives the integer keys of an addressed node lane's slice, in lane
// order, when they were read for the tie-break (else it is left empty).
std::vector<std::uint32_t> order_by_keys(const HeldValues& keys, Slice slice, const HeldLane* lane,
                                         const GraphState& graph, const char* stop,
                                         std::vector<std::int64_t>* node_ids = nullptr);
// The same with truth-value keys (one byte each, by element): false first.
std::vector<std::uint32_t> order_by_truth(const std::vector<std::uint8_t>& keys, Slice slice, const HeldLane& lane,
                                          const GraphState& graph);

// The middle values of an admitted, non-empty slice: the one middle (odd
// length), or the lower and the upper middle.
struct Middles {
  DynValue lower;
  std::optional<DynValue> upper;
};
Middles median_middles(const HeldValues& values, Slice slice);
// The same for admitted Int or Float cells (Floats as their bits, none NaN) of
// one type held in runs, by piece of a lane, not all empty; the pieces are
// read side by side on the pool.
struct CellRun {
  const std::int64_t* cells;
  std::size_t size;
};
// The signs among a lane's Floats, from the or and the and of their bits:
// words of one sign are made with no branch on it (a lane of both signs in
// mixed order would miss a guess at every other word).
enum class FloatSigns : std::uint8_t { NonNegative, Negative, Mixed };
FloatSigns float_signs(std::uint64_t ored, std::uint64_t anded);
Middles median_middles_of_pieces(ColumnType type, const std::vector<std::vector<CellRun>>& pieces,
                                 FloatSigns signs = FloatSigns::Mixed);

// A lane handed out in a computed order; it owns the lane and the order, or
// borrows them (`const HeldLane&`, `const std::vector<std::uint32_t>&`).
// `node_ids`: the integer keys of an addressed node lane, in lane order, when
// already read.
template <LaneKind K, class Lane = HeldLane, class Order = std::vector<std::uint32_t>>
class OrderedLaneStream final : public LaneStream<ElementOf<K>>, public WholeTypedSource {
 public:
  OrderedLaneStream(Lane lane, Order order, std::vector<std::int64_t> node_ids = {})
      : lane_(std::move(lane)), order_(std::move(order)), node_ids_(std::move(node_ids)) {}
  ~OrderedLaneStream() {
    keep_column(node_ids_);
    if constexpr (std::is_same_v<Order, std::vector<std::uint32_t>>) keep_column(order_);
  }

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, kBatch, order_.size() - at_});
    out.clear();
    if (n == 0) return false;
    if (n < std::min(kBatch, order_.size() - at_) || !take_gathered(out))
      lane_.gather(out, order_.data() + at_, static_cast<std::uint32_t>(n));
    at_ += n;
    return true;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = order_.size() - at_;
    return {left, left};
  }
  // Reverses the order of a stream not read yet (and owning its order); false otherwise.
  bool reverse() {
    if constexpr (std::is_same_v<Order, std::vector<std::uint32_t>>) {
      if (at_ != 0) return false;
      std::reverse(order_.begin(), order_.end());
      return true;
    } else {
      return false;
    }
  }
  std::uint64_t advance_by(std::uint64_t n) override {
    const std::uint64_t skip = std::min<std::uint64_t>(n, order_.size() - at_);
    at_ += skip;
    return n - skip;
  }
  // Nodes with Int or Float values and no failure: the whole lane at once,
  // its columns gathered in order on the pool.
  bool give_whole(const std::function<void(const WholeTypedLane&)>& write) override {
    const HeldLane& lane = lane_;
    const HeldValues& values = lane.values();
    const bool ints = values.form() == HeldValues::Form::Int;
    if (at_ != 0 || order_.empty() || !lane.addressed() || lane.address_domain() != IndexDomain::Node ||
        !lane.failures().empty() || (!ints && values.form() != HeldValues::Form::Float))
      return false;
    WholeTypedLane whole;
    whole.nodes = lane.addresses().data();
    whole.node_count = lane.size();
    whole.node_of = order_.data();
    whole.node_ids = node_ids_.size() == lane.size() ? node_ids_.data() : nullptr;
    whole.group_of = order_.data();
    whole.words = ints ? reinterpret_cast<const std::uint64_t*>(values.ints().data())
                       : reinterpret_cast<const std::uint64_t*>(values.floats().data());
    whole.size = order_.size();
    whole.form = ints ? ResultValues::Int : ResultValues::Float;
    write(whole);
    at_ = order_.size();
    return true;
  }

 private:
  // A long lane read out of order waits on memory at nearly every cell: its
  // batches are gathered a window at a time on the pool, then handed out.
  static constexpr std::size_t kWindowFrom = std::size_t{1} << 15;
  static constexpr std::size_t kWindow = 128;  // batches

  // Moves the next full batch from the window into `out`, filling the window
  // when it is spent; false when the lane is not gathered ahead.
  bool take_gathered(LaneBatch& out) {
    if (next_ == filled_ || window_at_ != at_) {
      if (order_.size() < kWindowFrom || !lane_.gathers_apart()) return false;
      window_.resize(kWindow);
      filled_ = std::min(kWindow, (order_.size() - at_ + kBatch - 1) / kBatch);
      loops::parallel_for(std::size_t{0}, filled_, [&](std::size_t b) {
        const std::size_t from = at_ + b * kBatch;
        lane_.gather(window_[b], order_.data() + from, static_cast<std::uint32_t>(std::min(kBatch, order_.size() - from)));
      });
      next_ = 0;
      window_at_ = at_;
    }
    out.swap(window_[next_++]);
    window_at_ += out.size;
    return true;
  }

  Lane lane_;
  Order order_;
  std::vector<std::int64_t> node_ids_;
  std::size_t at_ = 0;
  std::vector<LaneBatch> window_;
  std::size_t next_ = 0;       // the window's next batch
  std::size_t filled_ = 0;     // its batches gathered
  std::size_t window_at_ = 0;  // the order position of its next batch
};

}  // namespace rozodudo::query
