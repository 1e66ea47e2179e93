#pragma once
// The result of evaluating a series, owned and independent of the record: every
// entity address resolved to its identifier, every text copied. Elements are kept
// flat (identifiers and scalars inline, texts in one store, the rare remaining
// forms in side lists), so that a million-element result is a few contiguous
// arrays rather than a million small variants.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/dynamic/stream.hpp"

namespace rozodudo::query {

// An owned index: integer identifiers, positions, booleans and roles in `word`;
// text identifiers as an offset into the text store with their length in `size`;
// edges with their tag in `word` and offset in `size`; other domains (values,
// failure kinds, expanded pairs) as a position in the side list, but for the
// Int or Float value beside a failure, inline with its kind in `size`.
struct FlatIndex {
  IndexDomain domain = IndexDomain::Positional;
  bool text = false;
  bool side = false;
  std::uint32_t size = 0;
  std::uint64_t word = 0;
};

// An owned value: scalars inline (texts in the store), index values of nodes
// or groups inline as their keys (an Int or a String `kind` of `domain`), the
// other roles in the side list.
struct FlatValue {
  ValueRole role = ValueRole::Scalar;
  ValueKind kind = ValueKind::Null;
  bool side = false;
  IndexDomain domain = IndexDomain::Positional;  // of an inline index value
  std::uint32_t size = 0;
  std::uint64_t word = 0;
  std::uint64_t word2 = 0;
};

// The typed result columns: integer identifiers of one domain as i64 (or
// pairs of integer node identifiers, a traversal's expanded indices), scalar
// values of one type as i64, f64, bytes or text spans; anything else flat.
enum class ResultIndexes : std::uint8_t { Ints, IntPairs, Flat };

// Grows without zeroing what is written next anyway: the long typed columns.
template <class T>
struct Uninitialized : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uninitialized<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using TypedColumn = std::vector<T, Uninitialized<T>>;
enum class ResultValues : std::uint8_t { Empty, Int, Float, Bool, String, Flat };

// A failure of a result lane; `unmade`: its shape, to be made at the
// element's index, and with `entity` at that entity (`failure_for_entity`).
struct ResultFailure {
  FailureRef failure;
  bool unmade = false;
  bool entity = false;
  FlatIndex entity_index;
};

class MaterializedLane {
 public:
  MaterializedLane() = default;
  MaterializedLane(MaterializedLane&&) = default;
  MaterializedLane& operator=(MaterializedLane&&) = default;
  ~MaterializedLane();
  LaneKind kind() const { return kind_; }
  Arity arity() const { return arity_; }
  std::size_t size() const { return size_; }

  bool failed(std::size_t i) const { return !failure_of_.empty() && failure_of_[i] != 0; }
  // Made when read where the lane kept it unmade (its shape, at the element's index).
  FailureRef failure(std::size_t i) const {
    const ResultFailure& f = failures_[failure_of_[i] - 1];
    return f.unmade ? failure_with_element(shape_of(f), index(i)) : f.failure;
  }
  // The failure without element that an unmade one stands for.
  FailureRef shape_of(const ResultFailure& f) const {
    return f.entity ? failure_for_entity(f.failure, owned(f.entity_index)) : f.failure;
  }
  // As the lane keeps it: made, or its shape.
  const ResultFailure& kept_failure(std::size_t i) const { return failures_[failure_of_[i] - 1]; }
  // The text of `failure(i)`, written without making it.
  void write_failure_text(std::size_t i, std::string& out) const;

  // Indexed kinds: integer identifiers of `index_domain()` in `index_ints()`,
  // pairs of node identifiers (parents in `index_ints()`, children in
  // `index_children()`), or flat indices.
  ResultIndexes index_form() const { return index_form_; }
  IndexDomain index_domain() const { return index_domain_; }
  const std::int64_t* index_ints() const { return index_ints_.data(); }
  const std::int64_t* index_children() const { return index_children_.data(); }
  // Of a lane whose indices are not pairs.
  FlatIndex flat_index(std::size_t i) const {
    if (index_form_ == ResultIndexes::Flat) return indices_[i];
    return FlatIndex{index_domain_, false, false, 0, static_cast<std::uint64_t>(index_ints_[i])};
  }
  DynIndexOwned index(std::size_t i) const;
  DynIndexOwned owned(const FlatIndex& index) const;
  // Value kinds (of an element that did not fail): one typed column, or flat values.
  ResultValues value_form() const { return value_form_; }
  // Typed columns: the word of each element (i64, f64 bits, 0/1, text offset),
  // text sizes of a String column, and whether an element is Null.
  const std::uint64_t* value_words() const { return words_.data(); }
  const std::uint32_t* value_sizes() const { return sizes_.data(); }
  bool value_null(std::size_t i) const { return !nulls_.empty() && nulls_[i] != 0; }
  FlatValue flat_value(std::size_t i) const;
  DynValueOwned value(std::size_t i) const { return owned(flat_value(i)); }
  DynValueOwned owned(const FlatValue& value) const;
  // Mask kinds.
  bool mask(std::size_t i) const { return masks_[i] != 0; }

  std::string_view text(std::uint64_t offset, std::uint32_t size) const {
    return std::string_view(texts_).substr(offset, size);
  }
  const DynIndexOwned& side_index(std::uint64_t at) const { return side_indices_[at]; }
  const DynValueOwned& side_value(std::uint64_t at) const { return side_values_[at]; }

 private:
  friend MaterializedLane materialize_result_lane(DynLane lane, const GraphState& graph);
  friend bool append_materialized(MaterializedLane& into, MaterializedLane&& more);

// The parts end to end, as appending them one after another gives. Parts of
// typed columns only, of one form, are copied each into its place at once, on
// the pool when long.
MaterializedLane join_materialized(std::vector<MaterializedLane>&& parts);
  friend MaterializedLane join_materialized(std::vector<MaterializedLane>&& parts);
  friend void flatten_indices(MaterializedLane& lane);
  friend void flatten_values(MaterializedLane& lane);
  friend class Materializer;
  friend class ResultRuns;

  LaneKind kind_ = LaneKind::IndexedUnit;
  Arity arity_ = Arity::Unordered;
  std::size_t size_ = 0;
  ResultIndexes index_form_ = ResultIndexes::Ints;
  IndexDomain index_domain_ = IndexDomain::Node;
  TypedColumn<std::int64_t> index_ints_;
  TypedColumn<std::int64_t> index_children_;
  std::vector<FlatIndex> indices_;
  ResultValues value_form_ = ResultValues::Empty;
  TypedColumn<std::uint64_t> words_;
  std::vector<std::uint32_t> sizes_;
  std::vector<std::uint8_t> nulls_;  // empty while no element is Null
  std::vector<FlatValue> values_;
  TypedColumn<std::uint8_t> masks_;
  std::vector<std::uint32_t> failure_of_;  // failure position + 1 per element; empty while none failed
  std::vector<ResultFailure> failures_;
  std::string texts_;
  std::vector<DynIndexOwned> side_indices_;
  std::vector<DynValueOwned> side_values_;
};

// The whole lane of a stream of node indices, or of (node, node) pairs, each
// element with the typed word of its group.
struct WholeTypedLane {
  const std::uint32_t* nodes = nullptr;     // node addresses; of pairs, the parents
  const std::uint32_t* children = nullptr;  // of pairs, the children's node addresses
  const std::uint32_t* group_of = nullptr;  // element i's word is words[group_of[i]]
  const std::uint64_t* words = nullptr;
  std::size_t size = 0;
  ResultValues form = ResultValues::Int;  // Int or Float
  // Of nodes (not pairs) handed out in another order than held: element i's
  // node is nodes[node_of[i]] of `node_count`. Their keys are read in the
  // order held (or taken from `node_ids`, the integer keys read before, place
  // by place), not at scattered addresses.
  const std::uint32_t* node_of = nullptr;
  std::size_t node_count = 0;
  const std::int64_t* node_ids = nullptr;
};

// A stream that can give its whole lane in that form before its first batch:
// the result's columns are then written on the pool, not a batch at a time.
class WholeTypedSource {
 public:
  // Calls `write` once with the whole lane and answers true; answers false,
  // having read nothing, when the stream's elements do not fit the form.
  virtual bool give_whole(const std::function<void(const WholeTypedLane&)>& write) = 0;

 protected:
  ~WholeTypedSource() = default;
};

// A stream over batches kept whole elsewhere (a stored lane): they are read
// in place rather than copied out a batch at a time.
class KeptBatchSource {
 public:
  // Calls `read` with each batch left, in lane order, and answers true;
  // answers false, having read nothing, when they cannot be read in place
  // (a batch cut short, or values bound to the state they were stored from).
  virtual bool read_kept(const std::function<void(const LaneBatch&)>& read) = 0;

 protected:
  ~KeptBatchSource() = default;
};

// Drains the lane (a multiple lane's stream, or its one element) and resolves
// every element against the state it was evaluated on.
MaterializedLane materialize_result_lane(DynLane lane, const GraphState& graph);

// Puts the elements of `more` after those of `into`, as if one lane had been
// materialized (columns of different forms meet as flat ones).
bool append_materialized(MaterializedLane& into, MaterializedLane&& more);

// The parts end to end, as appending them one after another gives. Parts of
// typed columns only, of one form, are copied each into its place at once, on
// the pool when long.
MaterializedLane join_materialized(std::vector<MaterializedLane>&& parts);
// A mask lane's result written run by run, one run per piece of the lane,
// each run as long as the most its piece may hold: a piece writes its leading
// plain elements (integer node keys read from full key leaves, no failure)
// straight into its run, so runs that fill their room need no joining (short
// ones move down to close the gaps); the rest of a piece that is not plain to
// its end is materialized apart and the runs then joined as parts.
class ResultRuns {
 public:
  ResultRuns(LaneKind kind, Arity arity, const std::vector<std::size_t>& rooms);
  // Writes piece `m`; pieces may be written at once from different threads.
  void write(std::size_t m, DynLane lane, const GraphState& graph);
  MaterializedLane finish() &&;

 private:
  MaterializedLane whole_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> written_;
  std::vector<MaterializedLane> rests_;
};

// Turns typed index or value columns into flat ones in place.
void flatten_indices(MaterializedLane& lane);
void flatten_values(MaterializedLane& lane);

}  // namespace rozodudo::query
