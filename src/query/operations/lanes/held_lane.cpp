// The held values and lanes of the ordering core (`HeldValues`, `HeldLane`):
// a lane read whole into typed columns while its values allow, the pieces of
// a lane joined end to end, and its elements gathered back into batches in a
// computed order.
#include "query/operations/lanes/ordering.hpp"

#include <algorithm>
#include <limits>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "query/element/fresh_cells.hpp"

namespace rozodudo::query {

// ---------------------------------------------------------------- held values

std::string_view HeldValues::keep_text(std::string_view text, bool stored) {
  // A text the source does not own stays a view, so its bytes must outlive this column. One stored
  // text sets the flag for the whole column, and readers then copy every text they hand on.
  if (!stored) return text;
  stored_texts_ = true;
  return store_.copy(text);
}

namespace {

// Appends cells at positions; a run of positions from 0 (no selection) in one copy.
template <class T>
void append_cells(std::vector<T>& out, const T* cells, const std::uint32_t* positions, std::uint32_t n,
                  std::uint64_t expected = 0) {
  // Only the first append reserves by the expected length. An expectation no larger than this
  // batch adds nothing to the growth below.
  if (out.empty() && expected > n) reserve_fresh(out, static_cast<std::size_t>(expected));
  grow_fresh(out, out.size() + n);
  // Positions must ascend without repeats, and n must not be 0. Then a last position of n - 1
  // proves the run is 0 to n - 1: {0, 1, 2} is copied whole, while {0, 2, 5} ends in 5 rather than
  // 2 and is picked cell by cell.
  if (positions[n - 1] == n - 1) {
    out.insert(out.end(), cells, cells + n);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + n);
  for (std::uint32_t k = 0; k < n; ++k) out[at + k] = cells[positions[k]];
}

// Whether the column holds a value at every one of the positions: a Null a
// filter left out is never read, so the cells of the rest are taken typed.
bool valid_at(const ValueColumn& column, const std::uint32_t* positions, std::uint32_t n) {
  const std::uint64_t* validity = column.validity();
  if (validity == nullptr) return true;
  std::uint64_t all = 1;
  // Only bit 0 of the result counts. Position 70 reads word 1 shifted right by 6, and a single
  // cleared bit among the positions clears `all` for good.
  for (std::uint32_t k = 0; k < n; ++k) all &= validity[positions[k] >> 6] >> (positions[k] & 63);
  return (all & 1) != 0;
}

}  // namespace

// Takes a batch in bulk when all its chosen values suit the form held so far. Otherwise the values
// go one by one through `push`, which turns the column dynamic at the first misfit: a Float batch
// after held Ints ends up dynamic, with the Ints converted.
void HeldValues::append(const ValueColumn& column, const std::uint32_t* positions, std::uint32_t n) {
  if (n == 0) return;
  const ColumnType t = column.type();
  const bool plain = valid_at(column, positions, n);
  // An Empty column accepts whichever form comes first; after that, only the same form fits. A
  // Null at a chosen position rules out every typed form.
  auto fits = [&](Form f) { return plain && (form_ == Form::Empty || form_ == f); };
  if (t == ColumnType::Int && fits(Form::Int)) {
    form_ = Form::Int;
    append_cells(ints_, column.cells<ColumnType::Int>(), positions, n, expected_);
  } else if (t == ColumnType::Float && fits(Form::Float)) {
    form_ = Form::Float;
    append_cells(floats_, column.cells<ColumnType::Float>(), positions, n, expected_);
  } else if (t == ColumnType::DateTime && fits(Form::DateTime)) {
    form_ = Form::DateTime;
    append_cells(datetimes_, column.cells<ColumnType::DateTime>(), positions, n, expected_);
  } else if (t == ColumnType::Duration && fits(Form::Duration)) {
    form_ = Form::Duration;
    append_cells(durations_, column.cells<ColumnType::Duration>(), positions, n, expected_);
  } else if (t == ColumnType::String && fits(Form::Text)) {
    form_ = Form::Text;
    const auto* cells = column.cells<ColumnType::String>();
    const bool stored = column.owns_texts();
    for (std::uint32_t k = 0; k < n; ++k) texts_.push_back(keep_text(cells[positions[k]], stored));
  } else if (keep_addresses_ && column.index_references() && !column.index_pairs() &&
             (form_ == Form::Empty ||
              (form_ == Form::Indices && domain_ == column.reference_domain() && graph_ == column.reference_graph()))) {
    // The first batch fixes the domain and graph. An address means something only within both, so
    // later batches must agree on them to be kept as bare addresses.
    if (form_ == Form::Empty) {
      form_ = Form::Indices;
      domain_ = column.reference_domain();
      graph_ = column.reference_graph();
    }
    const std::uint32_t* addresses = column.reference_addresses();
    for (std::uint32_t k = 0; k < n; ++k) addresses_.push_back(addresses[positions[k]]);
  } else {
    for (std::uint32_t k = 0; k < n; ++k) push(column.get(positions[k]));
    // `push` has already counted each value, so falling through to the addition below would count
    // them twice.
    return;
  }
  size_ += n;
}

// Keeps the value typed if it matches the held form, and otherwise makes the column dynamic. A
// text must be borrowed to stay typed, because `texts_` holds only views and an owned text would
// end with its value. Anything that is not a scalar is given the kind Null, which matches no typed
// branch.
void HeldValues::push(const DynValue& value) {
  const bool scalar = value.role() == ValueRole::Scalar;
  const ValueKind kind = scalar ? value.scalar_kind() : ValueKind::Null;
  if (scalar && kind == ValueKind::Int && (form_ == Form::Empty || form_ == Form::Int)) {
    form_ = Form::Int;
    ints_.push_back(value.int_payload());
  } else if (scalar && kind == ValueKind::Float && (form_ == Form::Empty || form_ == Form::Float)) {
    form_ = Form::Float;
    floats_.push_back(value.float_payload());
  } else if (scalar && kind == ValueKind::DateTime && (form_ == Form::Empty || form_ == Form::DateTime)) {
    form_ = Form::DateTime;
    datetimes_.push_back(value.datetime_payload());
  } else if (scalar && kind == ValueKind::Duration && (form_ == Form::Empty || form_ == Form::Duration)) {
    form_ = Form::Duration;
    durations_.push_back(value.duration_payload());
  } else if (scalar && kind == ValueKind::String && value.borrows() && (form_ == Form::Empty || form_ == Form::Text)) {
    form_ = Form::Text;
    texts_.push_back(value.text_payload());
  } else {
    // What is held has to be converted first, so that `dynamic_` has one entry per element and the
    // new value lands at its own position.
    make_dynamic();
    dynamic_.push_back(value);
  }
  ++size_;
}

void HeldValues::push_int_apart(std::int64_t value) { push(DynValue::scalar_int(value)); }

namespace {
DynValue owned_text(std::string_view text) { return DynValue::scalar(ValueRef(MaybeOwnedText::owned(std::string(text)))); }
}  // namespace

// Hands one value to a batch that may outlive this column. A text from the own store is therefore
// copied: into the batch's store when the batch is typed as String or still Null, or else as an
// owned value.
void HeldValues::put(std::uint32_t i, ValueColumn& out) const {
  if (form_ != Form::Text || !stored_texts_) return out.push(get(i));
  const std::string_view text = texts_[i];
  const bool typed = out.type() == ColumnType::String || out.type() == ColumnType::Null;
  out.push(typed ? DynValue::scalar_text(out.texts().copy(text)) : owned_text(text));
}

// Texts in the other column's store are copied, since the views would dangle once that column is
// gone. Every other value takes the ordinary way through `get` and `push`.
void HeldValues::push_from(const HeldValues& other, std::uint32_t i) {
  if (other.form_ != Form::Text || !other.stored_texts_) return push(other.get(i));
  // This column already holds another form, so the text can only join it as a dynamic value, and
  // that value must own its bytes.
  if (form_ != Form::Empty && form_ != Form::Text) return push(owned_text(other.texts_[i]));
  form_ = Form::Text;
  texts_.push_back(keep_text(other.texts_[i], true));
  ++size_;
}

// Sets the size before any value is written, so the caller has to fill all n cells before the
// column is read.
std::int64_t* HeldValues::start_cells(ColumnType type, std::uint32_t n) {
  ensure(size_ == 0 && (type == ColumnType::Int || type == ColumnType::Float),
         "typed cells started on a column that is not empty");
  size_ = n;
  if (type == ColumnType::Int) {
    form_ = Form::Int;
    return size_fresh(ints_, n);
  }
  form_ = Form::Float;
  // Float cells are handed out as 64-bit integers so that both types share one pointer type. The
  // caller must write the bit patterns of doubles here, not integer values.
  return reinterpret_cast<std::int64_t*>(size_fresh(floats_, n));
}

// The caller fills in the n views. They are not copied to the store and `stored_texts_` is not
// set, so the bytes behind them must outlive the column.
std::string_view* HeldValues::start_texts(std::uint32_t n) {
  ensure(size_ == 0, "texts started on a column that is not empty");
  form_ = Form::Text;
  size_ = n;
  texts_.resize(n);
  return texts_.data();
}

// Keeps the bare address while domain and graph match those held.
void HeldValues::push_index_address(IndexDomain domain, std::uint32_t address, const GraphState* graph) {
  if (form_ == Form::Empty) {
    form_ = Form::Indices;
    domain_ = domain;
    graph_ = graph;
  }
  if (form_ == Form::Indices && domain == domain_ && graph == graph_) {
    addresses_.push_back(address);
    ++size_;
    return;
  }
  // An address that does not match is resolved to a full index value, which makes the column
  // dynamic. The graph is dereferenced here, so it must not be null.
  DynIndex index;
  index.set_entity(domain, address);
  push(DynValue::index(resolve_dyn_index(index, *graph)));
}

HeldValues::~HeldValues() {
  keep_column(ints_);
  keep_column(floats_);
  keep_column(addresses_);
}

// The graph is kept as a pointer and followed on each later read through `get`, so it has to stay
// alive as long as the column is read.
std::uint32_t* HeldValues::start_index_addresses(IndexDomain domain, std::uint32_t n, const GraphState* graph) {
  ensure(size_ == 0, "index addresses started on a column that is not empty");
  form_ = Form::Indices;
  domain_ = domain;
  graph_ = graph;
  size_ = n;
  return size_fresh(addresses_, n);
}

// Fills the slot of a failed element, so that value i still belongs to lane element i. `HeldLane`
// records the failure itself under the same position.
void HeldValues::push_placeholder() {
  // No address could stand for a missing value, so an address column becomes dynamic before the
  // switch.
  if (form_ == Form::Indices) make_dynamic();
  switch (form_) {
    case Form::Int:
      ints_.push_back(0);
      break;
    case Form::Float:
      floats_.push_back(0.0);
      break;
    case Form::Text:
      texts_.emplace_back();
      break;
    case Form::DateTime:
      datetimes_.emplace_back();
      break;
    case Form::Duration:
      durations_.emplace_back();
      break;
    // With no type known yet, the column becomes dynamic and stays so: Ints that follow a failure
    // in first place are held as dynamic values.
    case Form::Empty:
      form_ = Form::Dynamic;
      [[fallthrough]];
    case Form::Dynamic:
    case Form::Indices:
      dynamic_.emplace_back();
      break;
  }
  ++size_;
}

// Builds the value from its typed cell. A text comes back as a view, possibly into this column's
// own store, which is why `put`, `push_from` and `make_dynamic` copy such texts instead of passing
// this result on.
DynValue HeldValues::get(std::uint32_t i) const {
  switch (form_) {
    case Form::Int:
      return DynValue::scalar_int(ints_[i]);
    case Form::Float:
      return DynValue::scalar_float(floats_[i]);
    case Form::Text:
      return DynValue::scalar_text(texts_[i]);
    case Form::DateTime:
      return DynValue::scalar_datetime(datetimes_[i]);
    case Form::Duration:
      return DynValue::scalar_duration(durations_[i]);
    case Form::Dynamic:
      return dynamic_[i];
    case Form::Indices: {
      DynIndex index;
      index.set_entity(domain_, addresses_[i]);
      return DynValue::index(resolve_dyn_index(index, *graph_));
    }
    case Form::Empty:
      break;
  }
  fault("a held lane was read beyond its values");
}

// Converts every held value in order and leaves one spare slot, for the value whose misfit usually
// causes the change.
void HeldValues::make_dynamic() {
  if (form_ == Form::Dynamic) return;
  dynamic_.reserve(size_ + 1);
  // Texts of the own store become owned values: a dynamic value may outlive the column.
  for (std::uint32_t i = 0; i < size_; ++i)
    dynamic_.push_back(form_ == Form::Text && stored_texts_
                           ? DynValue::scalar(ValueRef(MaybeOwnedText::owned(std::string(texts_[i]))))
                           : get(i));
  ints_.clear();
  floats_.clear();
  texts_.clear();
  datetimes_.clear();
  durations_.clear();
  addresses_.clear();
  // The form changes last, because `get` in the loop above still chooses the typed column by it.
  form_ = Form::Dynamic;
}

namespace {
// Cells of a column in an order: a long column read out of order misses the
// cache at every cell, so each is fetched a few cells ahead.
template <class T>
void gather_cells(T* out, const T* column, const std::uint32_t* order, std::uint32_t n) {
  constexpr std::uint32_t kAhead = 16;
  std::uint32_t k = 0;
  // With n = 20 the prefetching loop handles k = 0 to 3 and the loop below the last 16. Up to 16
  // cells there is no prefetch at all, and `order` is never read past its end.
  for (; k + kAhead < n; ++k) {
    __builtin_prefetch(column + order[k + kAhead]);
    out[k] = column[order[k]];
  }
  for (; k < n; ++k) out[k] = column[order[k]];
}
}  // namespace

// Replaces the batch's values with the cells at the given positions, which may come in any order.
// Typed forms are written straight into typed cells; only a dynamic column goes value by value.
void HeldValues::gather(ValueColumn& out, const std::uint32_t* order, std::uint32_t n) const {
  switch (form_) {
    case Form::Int:
      gather_cells(out.start_typed<ColumnType::Int>(n), ints_.data(), order, n);
      return;
    case Form::Float:
      gather_cells(out.start_typed<ColumnType::Float>(n), floats_.data(), order, n);
      return;
    case Form::DateTime:
      gather_cells(out.start_typed<ColumnType::DateTime>(n), datetimes_.data(), order, n);
      return;
    case Form::Duration:
      gather_cells(out.start_typed<ColumnType::Duration>(n), durations_.data(), order, n);
      return;
    case Form::Text: {
      auto* cells = out.start_typed<ColumnType::String>(n);
      // Texts of the own store go out in the batch's store: the batch may outlive this column.
      if (stored_texts_) {
        TextStore& texts = out.texts();
        for (std::uint32_t k = 0; k < n; ++k) cells[k] = texts.copy(texts_[order[k]]);
      } else {
        for (std::uint32_t k = 0; k < n; ++k) cells[k] = texts_[order[k]];
      }
      return;
    }
    case Form::Dynamic:
      out.clear();
      for (std::uint32_t k = 0; k < n; ++k) out.push(dynamic_[order[k]]);
      return;
    case Form::Indices: {
      // The addresses pass through a stack buffer of kBatch entries, so a larger n would overrun
      // it.
      ensure(n <= kBatch, "held values are gathered a batch at a time");
      std::uint32_t addresses[kBatch];
      gather_cells(addresses, addresses_.data(), order, n);
      out.start_index_references(domain_, graph_);
      out.push_references(addresses, n);
      return;
    }
    case Form::Empty:
      break;
  }
  // Only the Empty form gets here, even when n is 0. The batch loop in `HeldLane::join` does not
  // run for a piece without elements, so it makes no such call.
  fault("a held lane was read beyond its values");
}

// ---------------------------------------------------------------- held lane

namespace {
DynIndex pair_index(IndexDomain parent, std::uint32_t parent_address, IndexDomain child, std::uint32_t child_address) {
  DynIndex p, c;
  p.set_entity(parent, parent_address);
  c.set_entity(child, child_address);
  return DynIndex::expanded(std::move(p), std::move(c));
}
}  // namespace

// A lane holds its indices in one of three ways: parent and child addresses, boxed indices, or
// addresses of a single domain. Pairs are tested first because they also use `addresses_` while
// `addressed_` is false.
DynIndex HeldLane::index(std::uint32_t i) const {
  if (paired_) return pair_index(domain_, addresses_[i], child_domain_, children_[i]);
  if (!addressed_) return indices_[i];
  DynIndex index;
  index.set_entity(domain_, addresses_[i]);
  return index;
}

// Pairs are boxed on first demand and kept until the lane's size differs. This const method
// therefore writes to `indices_`, so a first call must not run beside another. A lane of plain
// addresses is not boxed here; `index` reads those.
const std::vector<DynIndex>& HeldLane::indices() const {
  if (paired_ && indices_.size() != size_) {
    indices_.clear();
    indices_.reserve(size_);
    for (std::uint32_t i = 0; i < size_; ++i)
      indices_.push_back(pair_index(domain_, addresses_[i], child_domain_, children_[i]));
  }
  return indices_;
}

// Boxes all held pairs so that an index of another shape can follow. With `paired_` cleared and
// `addressed_` already false, `index` reads the boxed indices from here on.
void HeldLane::unpair() {
  std::vector<DynIndex> boxed;
  boxed.reserve(addresses_.size() + 1);
  for (std::uint32_t i = 0; i < addresses_.size(); ++i)
    boxed.push_back(pair_index(domain_, addresses_[i], child_domain_, children_[i]));
  indices_ = std::move(boxed);
  addresses_.clear();
  children_.clear();
  paired_ = false;
}

// Adds one index in the tightest form that still holds them all. It leaves `size_` alone, because
// `append` raises it once for the whole batch.
void HeldLane::push_index(const DynIndex& index) {
  if (paired_) unpair();
  if (addressed_ && is_entity_domain(index.domain()) && (size_ == 0 || index.domain() == domain_)) {
    domain_ = index.domain();
    addresses_.push_back(index.address());
    return;
  }
  // The new index does not fit the address form, so the addresses held so far are boxed first to
  // keep the lane's order.
  if (addressed_) {
    indices_.reserve(addresses_.size() + 1);
    for (std::uint32_t a : addresses_) {
      DynIndex held;
      held.set_entity(domain_, a);
      indices_.push_back(std::move(held));
    }
    addresses_.clear();
    addressed_ = false;
  }
  indices_.push_back(index);
}

// Adds the elements at the given batch positions to each part the lane keeps: indices, masks,
// values and failures. All parts must grow by the same n, since element i is read from each of
// them at i.
void HeldLane::append(const LaneBatch& batch, const std::uint32_t* positions, std::uint32_t n) {
  if (n == 0) return;
  bool matched = false;
  if (following_) {
    const IndexColumn& column = batch.index;
    if (column.addressed() && column.domain() == domain_ && size_ + n <= addresses_.size()) {
      const std::uint32_t* held = addresses_.data() + size_;
      const std::uint32_t* cells = column.addresses();
      std::uint32_t differ = 0;
      // One differing bit anywhere leaves the result nonzero: held 5, 7 against 5, 6 gives 0 | 1 =
      // 1, so the batch does not match. The loop needs no early exit.
      for (std::uint32_t k = 0; k < n; ++k) differ |= held[k] ^ cells[positions[k]];
      matched = differ == 0;
    }
    // On a match the addresses are already in place and nothing is appended. Otherwise the lane
    // first cuts them back to its confirmed elements, and the batch is then added the ordinary
    // way.
    if (!matched) own_index();
  }
  if (parts_.index && !matched) {
    const IndexColumn& column = batch.index;
    if (column.addressed() && addressed_ && (size_ == 0 || column.domain() == domain_)) {
      domain_ = column.domain();
      append_cells(addresses_.edit(), column.addresses(), positions, n, expected_);
    } else if (column.paired() && (size_ == 0 || (paired_ && column.domain() == domain_ &&
                                                   column.child_domain() == child_domain_))) {
      paired_ = true;
      addressed_ = false;
      domain_ = column.domain();
      child_domain_ = column.child_domain();
      append_cells(addresses_.edit(), column.addresses(), positions, n, expected_);
      append_cells(children_.edit(), column.children(), positions, n, expected_);
    } else {
      // Mixed or changing shapes go one index at a time, and `push_index` boxes what is held if it
      // has to.
      for (std::uint32_t k = 0; k < n; ++k) push_index(column.get(positions[k]));
    }
  }
  if (parts_.masks)
    for (std::uint32_t k = 0; k < n; ++k) masks_.push_back(batch.masks[positions[k]]);
  if (batch.failures.empty()) {
    if (parts_.values) values_.append(batch.values, positions, n);
  } else {
    FailureCursor failures(batch.failures);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (const FailureRef* f = failures.at(positions[k])) {
        // Failures are keyed by lane position. With 1000 elements held, a failure at k = 2 is
        // stored under 1002, and the placeholder keeps the values in step.
        failures_.emplace(size_ + k, *f);
        if (parts_.values) values_.push_placeholder();
      } else if (parts_.values) {
        values_.push(batch.values.get(positions[k]));
      }
    }
  }
  // Raised last, because the comparison, the tests for a first batch and the failure keys above
  // all count from the old size.
  size_ += n;
}

void HeldLane::expect(const SizeHint& hint) {
  // A hint is no promise: the lower bound, or an upper bound close to it.
  const std::uint64_t n = hint.upper && *hint.upper <= 2 * hint.lower + kBatch ? *hint.upper : hint.lower;
  // A lower bound of 100 with an upper bound of 150 expects 150; without an upper bound it expects
  // 100.
  expected_ = n;
  values_.expect(n);
}

// Sizes all three columns at once and returns them to be written in place. The caller must fill n
// entries in each before the lane is read.
HeldLane::PairColumns HeldLane::start_pairs(IndexDomain parent, IndexDomain child, ColumnType cells, std::uint32_t n) {
  ensure(size_ == 0 && parts_.index && parts_.values, "pairs started on a lane that is not empty");
  paired_ = true;
  addressed_ = false;
  domain_ = parent;
  child_domain_ = child;
  size_fresh(addresses_.edit(), n);
  size_fresh(children_.edit(), n);
  size_ = n;
  return {addresses_.edit().data(), children_.edit().data(), values_.start_cells(cells, n)};
}

HeldLane::AddressedColumns HeldLane::start_addressed(IndexDomain domain, ColumnType cells, std::uint32_t n) {
  ensure(size_ == 0 && parts_.index && parts_.values, "addresses started on a lane that is not empty");
  addressed_ = true;
  paired_ = false;
  domain_ = domain;
  std::uint32_t* addresses = size_fresh(addresses_.edit(), n);
  size_ = n;
  return {addresses, values_.start_cells(cells, n)};
}

// The form for lanes without indices; `start_addressed` and `start_pairs` serve those that have
// them.
std::int64_t* HeldLane::start_cells(ColumnType cells, std::uint32_t n) {
  ensure(size_ == 0 && !parts_.index && parts_.values, "cells started on a lane that is not empty or has indices");
  size_ = n;
  return values_.start_cells(cells, n);
}

// Takes over the addresses of a lane expected to have the same indices, so that `append` need only
// compare them. The size stays 0, so `addresses_` may be longer than the lane until
// `settle_index`. When either lane is unsuited nothing changes, and indices are collected as
// usual.
void HeldLane::follow_index(const HeldLane& from) {
  if (!parts_.index || size_ != 0 || !from.addressed_ || from.paired_ || !from.parts_.index) return;
  addresses_ = from.addresses_;
  domain_ = from.domain_;
  addressed_ = true;
  following_ = true;
}

// Keeps only the addresses confirmed so far: if 10 were taken over and 4 elements have matched,
// the first 4 remain.
void HeldLane::own_index() {
  following_ = false;
  if (addresses_.size() == size_) return;
  addresses_ = std::vector<std::uint32_t>(addresses_.data(), addresses_.data() + size_);
}

// To be called once the last batch is in: a lane that ended earlier than the one it followed still
// carries the surplus addresses.
void HeldLane::settle_index() {
  if (following_) own_index();
}

void HeldLane::append_visible(const LaneBatch& batch) {
  std::uint32_t positions[kBatch];
  const std::uint32_t n = batch.count();
  for (std::uint32_t k = 0; k < n; ++k) positions[k] = batch.position(k);
  append(batch, positions, n);
}

// Joins the pieces in order and empties each as it goes. Int or Float cells, or bare addresses, of
// one form and domain are copied side by side into a result sized beforehand; all else goes
// through batches.
HeldLane HeldLane::join(LaneParts parts, std::vector<HeldLane>&& pieces) {
  HeldLane out(parts);
  std::vector<std::uint32_t> offsets(pieces.size() + 1, 0);
  const HeldLane* head = nullptr;
  // A lane of entities alone (no values) is its addresses.
  const bool entities = parts.index && !parts.values;
  bool apart = (parts.values || entities) && !parts.masks;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const HeldLane& piece = pieces[p];
    // Added in 64 bits so that a total beyond 32 bits is noticed and takes the batch route. Piece
    // sizes 3, 0, 5 give the offsets 0, 3, 3, 8.
    const std::uint64_t end = std::uint64_t{offsets[p]} + piece.size();
    apart = apart && end <= std::numeric_limits<std::uint32_t>::max();
    offsets[p + 1] = static_cast<std::uint32_t>(end);
    if (piece.size() == 0 || !apart) continue;
    // The first piece with elements sets the form and domain that the others must share. Empty
    // pieces are passed over, as they have neither to compare.
    if (!head) head = &piece;
    const HeldValues::Form form = piece.values_.form();
    apart = piece.failures_.empty() && !piece.following_ &&
            (entities || ((form == HeldValues::Form::Int || form == HeldValues::Form::Float) &&
                          form == head->values_.form())) &&
            (!parts.index || (piece.addressed_ && !piece.paired_ && piece.domain_ == head->domain_));
  }
  // With every piece empty there is no form to start from, and the batch route simply yields an
  // empty lane.
  if (!head) apart = false;
  if (!apart) {
    // Any other lane: piece after piece, a batch at a time.
    for (const HeldLane& piece : pieces)
      if (piece.keeps_index_addresses()) out.keep_index_addresses();
    std::uint32_t positions[kBatch];
    LaneBatch batch;
    for (HeldLane& piece : pieces) {
      for (std::uint32_t at = 0; at < piece.size(); at += kBatch) {
        const std::uint32_t n = std::min<std::uint32_t>(kBatch, piece.size() - at);
        for (std::uint32_t k = 0; k < n; ++k) positions[k] = at + k;
        piece.gather(batch, positions, n);
        out.append_visible(batch);
      }
      // Each piece is dropped as soon as it has been read, so the input shrinks while the result
      // grows.
      piece = HeldLane(parts);
    }
    return out;
  }
  const bool ints = head->values_.form() == HeldValues::Form::Int;
  const ColumnType type = ints ? ColumnType::Int : ColumnType::Float;
  const std::uint32_t n = offsets.back();
  std::uint32_t* addresses = nullptr;
  std::int64_t* cells = nullptr;
  if (entities) {
    // Set up by hand because `start_addressed` insists on a lane with values. The cell type
    // computed above goes unused here.
    out.addressed_ = true;
    out.domain_ = head->domain_;
    addresses = size_fresh(out.addresses_.edit(), n);
    out.size_ = n;
  } else if (parts.index) {
    const AddressedColumns columns = out.start_addressed(head->domain_, type, n);
    addresses = columns.addresses;
    cells = columns.cells;
  } else {
    cells = out.start_cells(type, n);
  }
  // Each task writes only from offsets[p] up to offsets[p + 1] and resets only its own piece, so
  // the tasks share no data. `head` points into the pieces, so whatever is needed from it has to
  // be read before this call.
  loops::parallel_pieces(pieces.size(), [&](std::size_t p) {
    HeldLane& piece = pieces[p];
    const std::uint32_t size = piece.size();
    if (size == 0) return;
    if (addresses) std::copy_n(piece.addresses_.data(), size, addresses + offsets[p]);
    if (!cells) {
      piece = HeldLane(parts);
      return;
    }
    const auto* from = ints ? piece.values_.ints().data()
                            : reinterpret_cast<const std::int64_t*>(piece.values_.floats().data());
    // Floats are copied as 64-bit patterns, which keeps NaN payloads and negative zero exactly.
    std::copy_n(from, size, cells + offsets[p]);
    piece = HeldLane(parts);
  });
  return out;
}

// Fills the batch with the lane's elements at the given positions, taking every part by the same
// order so that they stay matched.
void HeldLane::gather(LaneBatch& out, const std::uint32_t* order, std::uint32_t n) const {
  out.clear();
  if (parts_.index) {
    if (addressed_) {
      gather_cells(out.index.start_addresses(domain_, n), addresses_.data(), order, n);
    } else if (paired_) {
      for (std::uint32_t k = 0; k < n; ++k)
        out.index.push_pair(domain_, addresses_[order[k]], child_domain_, children_[order[k]]);
    } else {
      for (std::uint32_t k = 0; k < n; ++k) out.index.push(indices_[order[k]]);
    }
  }
  if (parts_.values) values_.gather(out.values, order, n);
  if (parts_.masks)
    for (std::uint32_t k = 0; k < n; ++k) out.masks[k] = masks_[order[k]];
  // Looked up by lane position but recorded by batch position: if order[2] is 1002, the failure
  // held under 1002 becomes the one at 2.
  if (!failures_.empty())
    for (std::uint32_t k = 0; k < n; ++k)
      if (auto it = failures_.find(order[k]); it != failures_.end()) out.failures.push_back({k, it->second});
  out.size = n;
}

// True only for a lane without failures whose indices, if kept, are not boxed, and whose values
// are Int, Float, Text, index addresses or absent. DateTime, Duration and dynamic values answer
// false.
bool HeldLane::gathers_apart() const {
  if (parts_.index && !addressed_ && !paired_) return false;
  const HeldValues::Form form = values_.form();
  return failures_.empty() && (form == HeldValues::Form::Empty || form == HeldValues::Form::Int ||
                               form == HeldValues::Form::Float || form == HeldValues::Form::Text ||
                               form == HeldValues::Form::Indices);
}

}  // namespace rozodudo::query
