#include "query/operations/lanes/ordering.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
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
#include "query/operations/lanes/text_order.hpp"

#include <tbb/blocked_range.h>

namespace rozodudo::query {

namespace {
// Sorts, counting passes and copies of held lanes split over the pool from
// this many elements.
constexpr std::size_t kPooledSortFrom = std::size_t{1} << 16;
}  // namespace

// ---------------------------------------------------------------- held values

std::string_view HeldValues::keep_text(std::string_view text, bool stored) {
  if (!stored) return text;
  stored_texts_ = true;
  return store_.copy(text);
}

namespace {

// Appends cells at positions; a run of positions from 0 (no selection) in one copy.
template <class T>
void append_cells(std::vector<T>& out, const T* cells, const std::uint32_t* positions, std::uint32_t n,
                  std::uint64_t expected = 0) {
  if (out.empty() && expected > n) reserve_fresh(out, static_cast<std::size_t>(expected));
  grow_fresh(out, out.size() + n);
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
  for (std::uint32_t k = 0; k < n; ++k) all &= validity[positions[k] >> 6] >> (positions[k] & 63);
  return (all & 1) != 0;
}

}  // namespace

void HeldValues::append(const ValueColumn& column, const std::uint32_t* positions, std::uint32_t n) {
  if (n == 0) return;
  const ColumnType t = column.type();
  const bool plain = valid_at(column, positions, n);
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
    if (form_ == Form::Empty) {
      form_ = Form::Indices;
      domain_ = column.reference_domain();
      graph_ = column.reference_graph();
    }
    const std::uint32_t* addresses = column.reference_addresses();
    for (std::uint32_t k = 0; k < n; ++k) addresses_.push_back(addresses[positions[k]]);
  } else {
    for (std::uint32_t k = 0; k < n; ++k) push(column.get(positions[k]));
    return;
  }
  size_ += n;
}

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
    make_dynamic();
    dynamic_.push_back(value);
  }
  ++size_;
}

void HeldValues::push_int_apart(std::int64_t value) { push(DynValue::scalar_int(value)); }

namespace {
DynValue owned_text(std::string_view text) { return DynValue::scalar(ValueRef(MaybeOwnedText::owned(std::string(text)))); }
}  // namespace

void HeldValues::put(std::uint32_t i, ValueColumn& out) const {
  if (form_ != Form::Text || !stored_texts_) return out.push(get(i));
  const std::string_view text = texts_[i];
  const bool typed = out.type() == ColumnType::String || out.type() == ColumnType::Null;
  out.push(typed ? DynValue::scalar_text(out.texts().copy(text)) : owned_text(text));
}

void HeldValues::push_from(const HeldValues& other, std::uint32_t i) {
  if (other.form_ != Form::Text || !other.stored_texts_) return push(other.get(i));
  if (form_ != Form::Empty && form_ != Form::Text) return push(owned_text(other.texts_[i]));
  form_ = Form::Text;
  texts_.push_back(keep_text(other.texts_[i], true));
  ++size_;
}

std::int64_t* HeldValues::start_cells(ColumnType type, std::uint32_t n) {
  ensure(size_ == 0 && (type == ColumnType::Int || type == ColumnType::Float),
         "typed cells started on a column that is not empty");
  size_ = n;
  if (type == ColumnType::Int) {
    form_ = Form::Int;
    return size_fresh(ints_, n);
  }
  form_ = Form::Float;
  return reinterpret_cast<std::int64_t*>(size_fresh(floats_, n));
}

std::string_view* HeldValues::start_texts(std::uint32_t n) {
  ensure(size_ == 0, "texts started on a column that is not empty");
  form_ = Form::Text;
  size_ = n;
  texts_.resize(n);
  return texts_.data();
}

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
  DynIndex index;
  index.set_entity(domain, address);
  push(DynValue::index(resolve_dyn_index(index, *graph)));
}

HeldValues::~HeldValues() {
  keep_column(ints_);
  keep_column(floats_);
  keep_column(addresses_);
}

std::uint32_t* HeldValues::start_index_addresses(IndexDomain domain, std::uint32_t n, const GraphState* graph) {
  ensure(size_ == 0, "index addresses started on a column that is not empty");
  form_ = Form::Indices;
  domain_ = domain;
  graph_ = graph;
  size_ = n;
  return size_fresh(addresses_, n);
}

void HeldValues::push_placeholder() {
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
  form_ = Form::Dynamic;
}

namespace {
// Cells of a column in an order: a long column read out of order misses the
// cache at every cell, so each is fetched a few cells ahead.
template <class T>
void gather_cells(T* out, const T* column, const std::uint32_t* order, std::uint32_t n) {
  constexpr std::uint32_t kAhead = 16;
  std::uint32_t k = 0;
  for (; k + kAhead < n; ++k) {
    __builtin_prefetch(column + order[k + kAhead]);
    out[k] = column[order[k]];
  }
  for (; k < n; ++k) out[k] = column[order[k]];
}
}  // namespace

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

DynIndex HeldLane::index(std::uint32_t i) const {
  if (paired_) return pair_index(domain_, addresses_[i], child_domain_, children_[i]);
  if (!addressed_) return indices_[i];
  DynIndex index;
  index.set_entity(domain_, addresses_[i]);
  return index;
}

const std::vector<DynIndex>& HeldLane::indices() const {
  if (paired_ && indices_.size() != size_) {
    indices_.clear();
    indices_.reserve(size_);
    for (std::uint32_t i = 0; i < size_; ++i)
      indices_.push_back(pair_index(domain_, addresses_[i], child_domain_, children_[i]));
  }
  return indices_;
}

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

void HeldLane::push_index(const DynIndex& index) {
  if (paired_) unpair();
  if (addressed_ && is_entity_domain(index.domain()) && (size_ == 0 || index.domain() == domain_)) {
    domain_ = index.domain();
    addresses_.push_back(index.address());
    return;
  }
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

void HeldLane::append(const LaneBatch& batch, const std::uint32_t* positions, std::uint32_t n) {
  if (n == 0) return;
  bool matched = false;
  if (following_) {
    const IndexColumn& column = batch.index;
    if (column.addressed() && column.domain() == domain_ && size_ + n <= addresses_.size()) {
      const std::uint32_t* held = addresses_.data() + size_;
      const std::uint32_t* cells = column.addresses();
      std::uint32_t differ = 0;
      for (std::uint32_t k = 0; k < n; ++k) differ |= held[k] ^ cells[positions[k]];
      matched = differ == 0;
    }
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
        failures_.emplace(size_ + k, *f);
        if (parts_.values) values_.push_placeholder();
      } else if (parts_.values) {
        values_.push(batch.values.get(positions[k]));
      }
    }
  }
  size_ += n;
}

void HeldLane::expect(const SizeHint& hint) {
  // A hint is no promise: the lower bound, or an upper bound close to it.
  const std::uint64_t n = hint.upper && *hint.upper <= 2 * hint.lower + kBatch ? *hint.upper : hint.lower;
  expected_ = n;
  values_.expect(n);
}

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

std::int64_t* HeldLane::start_cells(ColumnType cells, std::uint32_t n) {
  ensure(size_ == 0 && !parts_.index && parts_.values, "cells started on a lane that is not empty or has indices");
  size_ = n;
  return values_.start_cells(cells, n);
}

void HeldLane::follow_index(const HeldLane& from) {
  if (!parts_.index || size_ != 0 || !from.addressed_ || from.paired_ || !from.parts_.index) return;
  addresses_ = from.addresses_;
  domain_ = from.domain_;
  addressed_ = true;
  following_ = true;
}

void HeldLane::own_index() {
  following_ = false;
  if (addresses_.size() == size_) return;
  addresses_ = std::vector<std::uint32_t>(addresses_.data(), addresses_.data() + size_);
}

void HeldLane::settle_index() {
  if (following_) own_index();
}

void HeldLane::append_visible(const LaneBatch& batch) {
  std::uint32_t positions[kBatch];
  const std::uint32_t n = batch.count();
  for (std::uint32_t k = 0; k < n; ++k) positions[k] = batch.position(k);
  append(batch, positions, n);
}

HeldLane HeldLane::join(LaneParts parts, std::vector<HeldLane>&& pieces) {
  HeldLane out(parts);
  std::vector<std::uint32_t> offsets(pieces.size() + 1, 0);
  const HeldLane* head = nullptr;
  // A lane of entities alone (no values) is its addresses.
  const bool entities = parts.index && !parts.values;
  bool apart = (parts.values || entities) && !parts.masks;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const HeldLane& piece = pieces[p];
    const std::uint64_t end = std::uint64_t{offsets[p]} + piece.size();
    apart = apart && end <= std::numeric_limits<std::uint32_t>::max();
    offsets[p + 1] = static_cast<std::uint32_t>(end);
    if (piece.size() == 0 || !apart) continue;
    if (!head) head = &piece;
    const HeldValues::Form form = piece.values_.form();
    apart = piece.failures_.empty() && !piece.following_ &&
            (entities || ((form == HeldValues::Form::Int || form == HeldValues::Form::Float) &&
                          form == head->values_.form())) &&
            (!parts.index || (piece.addressed_ && !piece.paired_ && piece.domain_ == head->domain_));
  }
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
    std::copy_n(from, size, cells + offsets[p]);
    piece = HeldLane(parts);
  });
  return out;
}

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
  if (!failures_.empty())
    for (std::uint32_t k = 0; k < n; ++k)
      if (auto it = failures_.find(order[k]); it != failures_.end()) out.failures.push_back({k, it->second});
  out.size = n;
}

bool HeldLane::gathers_apart() const {
  if (parts_.index && !addressed_ && !paired_) return false;
  const HeldValues::Form form = values_.form();
  return failures_.empty() && (form == HeldValues::Form::Empty || form == HeldValues::Form::Int ||
                               form == HeldValues::Form::Float || form == HeldValues::Form::Text ||
                               form == HeldValues::Form::Indices);
}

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

[[noreturn]] void stop(const char* text) { fault(text); }

bool is_number(const DynValue& v) {
  return v.role() == ValueRole::Scalar && (v.scalar_kind() == ValueKind::Int || v.scalar_kind() == ValueKind::Float);
}

bool is_nan(const DynValue& v) {
  return v.role() == ValueRole::Scalar && v.scalar_kind() == ValueKind::Float && std::isnan(v.float_payload());
}

// A Float column: NaN has an order only against NaN.
std::optional<std::uint32_t> nan_outlier(const std::vector<double>& floats, Slice s) {
  if (s.end - s.begin < 2) return std::nullopt;
  const bool first = std::isnan(floats[s.begin]);
  for (std::uint32_t i = s.begin + 1; i < s.end; ++i)
    if (std::isnan(floats[i]) != first) return i;
  return std::nullopt;
}

// The first value without a scalar order against the first (all scalars).
std::optional<std::uint32_t> scalar_outlier(const std::vector<DynValue>& values, Slice s, const char* role_stop) {
  const ValueRef first = values[s.begin].as_scalar();
  for (std::uint32_t i = s.begin + 1; i < s.end; ++i) {
    if (values[i].role() != ValueRole::Scalar) stop(role_stop);
    if (value_partial_cmp(values[i].as_scalar(), first) == PartialOrder::Incomparable) return i;
  }
  return std::nullopt;
}

// Orderable expanded indices as token sequences, for sorting and admitting a
// run in O(n log n). A pair is a pair token, then its parent's tokens, then
// its child's (an absent child is one token below every other); two indices
// compare as their sequences do, token by token. Tokens of one class order
// totally and tokens of two classes (domains, or Int and text identifiers, or
// value kinds without order) not at all: ordering by class first completes the
// partial order, and a pair has no order exactly when its first differing
// tokens are of two classes, neither an absent child.
class IndexTokens {
 public:
  explicit IndexTokens(const std::vector<const DynIndexView*>& run) {
    starts_.reserve(run.size() + 1);
    for (const DynIndexView* index : run) {
      starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
      push(*index);
    }
    starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
  }

  // Lane-form indices (the elements `run[0..n)`), only their leaves resolved.
  IndexTokens(const std::vector<DynIndex>& indices, const std::uint32_t* run, std::size_t n, const GraphState& graph) {
    std::size_t leaves = 0;
    for (std::size_t k = 0; k < n; ++k) leaves += leaf_count(indices[run[k]]);
    leaves_.reserve(leaves);  // tokens point into it
    starts_.reserve(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
      push_lane(indices[run[k]], graph);
    }
    starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
  }
  IndexTokens(const IndexTokens&) = delete;
  IndexTokens& operator=(const IndexTokens&) = delete;

  std::uint32_t size() const { return static_cast<std::uint32_t>(starts_.size() - 1); }

  // The elements in the completed order, equal ones in run order.
  std::vector<std::uint32_t> sorted() const {
    std::vector<std::uint32_t> order(size());
    std::iota(order.begin(), order.end(), 0);
    // Equal elements by element: the sort need not be stable, so a long run is sorted on the pool.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      const Comparison c = compare(a, b);
      return c.equal ? a < b : c.less;
    };
    if (order.size() < kPooledSortFrom) std::sort(order.begin(), order.end(), less);
    else loops::parallel_sort(order.begin(), order.end(), less);
    return order;
  }

  // Whether some pair of the run has no order: some neighbours of the
  // completed order have none, since an element between two unordered ones
  // differs from one of them first in class.
  bool any_unordered(const std::vector<std::uint32_t>& sorted) const {
    for (std::size_t k = 1; k < sorted.size(); ++k)
      if (compare(sorted[k - 1], sorted[k]).unordered) return true;
    return false;
  }

  // The first pair (i, k), i < k, by i then k, without order. Elements equal
  // in their first p tokens lie together in the completed order; among such a
  // group, whose (p+1)th tokens span several classes, each element is
  // unordered with the later ones of another class.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first_unordered(const std::vector<std::uint32_t>& sorted) const {
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    std::vector<std::uint32_t> partner(size(), kNone);
    struct Group {
      std::uint32_t lo, hi, depth;
    };
    std::vector<Group> groups{{0, size(), 0}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (element, class)
    while (!groups.empty()) {
      const Group g = groups.back();
      groups.pop_back();
      if (g.hi - g.lo < 2 || starts_[sorted[g.lo]] + g.depth == starts_[sorted[g.lo] + 1]) continue;
      auto token = [&](std::uint32_t k) { return tokens_[starts_[sorted[k]] + g.depth]; };
      std::uint32_t seen = kEnd;  // the first class met, past absent children
      bool classes = false;
      for (std::uint32_t k = g.lo, from = g.lo; k < g.hi; ++k) {
        const Token t = token(k);
        if (t.cls != kEnd) {
          if (seen == kEnd) seen = t.cls;
          classes |= t.cls != seen;
        }
        if (k + 1 == g.hi || !same(token(k + 1), t)) {
          groups.push_back({from, k + 1, g.depth + 1});
          from = k + 1;
        }
      }
      if (!classes) continue;
      members.clear();
      for (std::uint32_t k = g.lo; k < g.hi; ++k)
        if (token(k).cls != kEnd) members.emplace_back(sorted[k], token(k).cls);
      std::sort(members.begin(), members.end(), std::greater<>());
      // Walking back from the last element: the earliest later element, and the
      // earliest later one of another class than that one's.
      std::pair<std::uint32_t, std::uint32_t> first{kNone, kEnd}, other{kNone, kEnd};
      for (const auto& [element, cls] : members) {
        const std::uint32_t later = first.second != cls ? first.first : other.first;
        partner[element] = std::min(partner[element], later);
        if (cls == first.second) {
          first.first = element;
        } else {
          other = first;
          first = {element, cls};
        }
      }
    }
    for (std::uint32_t i = 0; i < size(); ++i)
      if (partner[i] != kNone) return std::pair{i, partner[i]};
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kEnd = 0;   // an absent child
  static constexpr std::uint32_t kPair = 1;  // a pair opens

  struct Token {
    std::uint32_t cls;
    const DynIndexView* leaf;  // none for the two above
  };

  struct Comparison {
    bool less;
    bool unordered;
    bool equal;
  };

  static std::uint32_t class_of(const DynIndexView& leaf) {
    std::uint32_t sub = 0;
    switch (leaf.domain) {
      case IndexDomain::Node:
      case IndexDomain::Group:
      case IndexDomain::Attribute:
        sub = leaf.identifier().is_int() ? 0 : 1;
        break;
      case IndexDomain::Value: {
        const ValueRef& v = leaf.value();
        // Ints and Floats other than NaN meet; NaN meets only NaN.
        sub = v.kind() == ValueKind::Float && std::isnan(v.as_float()) ? 7 : v.kind() == ValueKind::Float
                                                                               ? static_cast<std::uint32_t>(ValueKind::Int)
                                                                               : static_cast<std::uint32_t>(v.kind());
        break;
      }
      default:
        break;
    }
    return 2 + static_cast<std::uint32_t>(leaf.domain) * 8 + sub;
  }

  void push(const DynIndexView& index) {
    if (index.domain != IndexDomain::Expanded) {
      tokens_.push_back({class_of(index), &index});
      return;
    }
    tokens_.push_back({kPair, nullptr});
    push(index.pair().parent);
    if (index.pair().child) push(*index.pair().child);
    else tokens_.push_back({kEnd, nullptr});
  }

  static std::size_t leaf_count(const DynIndex& index) {
    if (index.domain() != IndexDomain::Expanded) return 1;
    const ExpandedIndex& pair = index.pair();
    return leaf_count(pair.parent) + (pair.child ? leaf_count(*pair.child) : 0);
  }
  void push_lane(const DynIndex& index, const GraphState& graph) {
    if (index.domain() != IndexDomain::Expanded) {
      leaves_.push_back(resolve_dyn_index(index, graph));
      tokens_.push_back({class_of(leaves_.back()), &leaves_.back()});
      return;
    }
    tokens_.push_back({kPair, nullptr});
    push_lane(index.pair().parent, graph);
    if (index.pair().child) push_lane(*index.pair().child, graph);
    else tokens_.push_back({kEnd, nullptr});
  }

  static PartialOrder order(const Token& a, const Token& b) {
    if (a.cls != b.cls) return a.cls < b.cls ? PartialOrder::Less : PartialOrder::Greater;
    if (!a.leaf) return PartialOrder::Equal;
    const PartialOrder o = compare_dyn_index(*a.leaf, *b.leaf);
    ensure(o != PartialOrder::Incomparable, "index tokens of one class have an order");
    return o;
  }
  static bool same(const Token& a, const Token& b) { return order(a, b) == PartialOrder::Equal; }

  Comparison compare(std::uint32_t a, std::uint32_t b) const {
    // Equal tokens so far mean one shape so far: neither sequence ends first.
    for (std::uint32_t i = starts_[a], j = starts_[b]; i < starts_[a + 1]; ++i, ++j) {
      const Token &x = tokens_[i], &y = tokens_[j];
      const PartialOrder o = order(x, y);
      if (o == PartialOrder::Equal) continue;
      return {o == PartialOrder::Less, x.cls != y.cls && x.cls != kEnd && y.cls != kEnd, false};
    }
    return {false, false, true};
  }

  std::vector<Token> tokens_;
  std::vector<std::uint32_t> starts_;
  std::vector<DynIndexView> leaves_;  // the leaves resolved, of lane-form indices
};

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

std::optional<std::uint32_t> find_median_outlier(const HeldValues& values, Slice s) {
  if (s.end - s.begin < 2) return std::nullopt;
  if (values.form() == HeldValues::Form::Float) return nan_outlier(values.floats(), s);
  if (values.form() != HeldValues::Form::Dynamic) return std::nullopt;
  const std::vector<DynValue>& v = values.dynamic();
  constexpr const char* kMixed = "registry admitted ValueMedian for mixed dynamic value roles";
  if (v[s.begin].role() == ValueRole::Scalar) return scalar_outlier(v, s, kMixed);
  // Value indices: their values by the scalar order.
  auto held = [&](std::uint32_t i) -> const DynIndexView& {
    if (v[i].role() != ValueRole::Index || v[i].as_index().domain != IndexDomain::Value) stop(kMixed);
    return v[i].as_index();
  };
  const ValueRef& first = held(s.begin).value();
  for (std::uint32_t i = s.begin + 1; i < s.end; ++i)
    if (value_partial_cmp(held(i).value(), first) == PartialOrder::Incomparable) return i;
  return std::nullopt;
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

std::uint64_t int_key(std::int64_t x) { return static_cast<std::uint64_t>(x) ^ (std::uint64_t{1} << 63); }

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

bool is_less(PartialOrder o, const char* stop_text) {
  if (o == PartialOrder::Incomparable) stop(stop_text);
  return o == PartialOrder::Less;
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

// ---------------------------------------------------------------- median

namespace {

// The element of rank m and the greatest before it, selected in place.
template <class T, class Less>
std::pair<T, T> select_middles(std::vector<T>& items, std::size_t m, Less less) {
  std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(m), items.end(), less);
  if (m == 0) return {items[0], items[0]};
  // Of equal candidates the last wins.
  std::size_t lower = 0;
  for (std::size_t k = 1; k < m; ++k)
    if (!less(items[k], items[lower])) lower = k;
  return {items[lower], items[m]};
}

// Floats as words in their order, both zeros kept apart (a median may take either).
std::uint64_t float_word(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}
double word_float(std::uint64_t w) {
  return std::bit_cast<double>(w >> 63 ? w & ~(std::uint64_t{1} << 63) : ~w);
}

// The words of a selection in parts: `parts` of them, `words(k, fn)` handing
// every word of part k to fn. Parts are read side by side on the pool.
template <class Words>
struct WordParts {
  std::size_t parts;
  Words words;

  // body(k, visit) for every part k, visit(fn) handing fn its words; each
  // part's state is its own (state(k)), merged after by the caller.
  template <class Body>
  void each_part(Body body) const {
    auto visit_part = [&](std::size_t k) { body(k, [&](auto fn) { words(k, fn); }); };
    loops::parallel_pieces(parts, visit_part);
  }
};

template <class Words>
WordParts<Words> word_parts(std::size_t parts, Words words) {
  return {parts, std::move(words)};
}

// The words of ranks r and r + 1 among the `n` words of the parts (`lo` and
// `hi` their least and greatest): a radix select, one histogram a pass over the
// highest bits in which the words still differ, as many as each part has words
// for (8 to 16: a small range is counted whole, in one pass); only the words of
// the chosen bucket are copied. Once the two ranks part into two buckets, the
// lower is the greatest word of its bucket and the upper the least of its own,
// both found in one more pass. The parts' histograms are added up on one
// thread: each part also sums its buckets in runs of about the square root of
// their number, and only the runs and the buckets of the run the rank falls in
// are added across parts (added whole, they were as long as the pass itself:
// about 80 µs of 1,000,000 words in 45 parts).
template <class Parts>
std::pair<std::uint64_t, std::uint64_t> select_ranks(std::size_t r, std::size_t n, std::uint64_t lo, std::uint64_t hi,
                                                     const Parts& all) {
  using Bounds = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<std::uint64_t> candidates;
  bool copied = false;
  // Runs body(k, visit) over the parts, or over the candidates once copied.
  auto each_part = [&](std::size_t& parts, auto body) {
    if (copied) {
      parts = 1;
      body(std::size_t{0}, [&](auto fn) {
        for (std::uint64_t w : candidates) fn(w);
      });
    } else {
      parts = all.parts;
      all.each_part(body);
    }
  };
  std::vector<std::vector<std::uint32_t>> part_counts(all.parts);
  std::vector<std::vector<std::uint32_t>> part_runs(all.parts);
  std::vector<Bounds> part_bounds(all.parts);
  std::vector<std::vector<std::uint64_t>> part_words(all.parts);
  std::vector<std::size_t> runs;
  while (lo != hi) {
    const std::size_t words = copied ? candidates.size() : n / all.parts;
    const int digit = std::clamp(static_cast<int>(std::bit_width(words)) - 1, 8, 16);
    const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - digit);
    const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
    const int run_bits = (digit + 1) / 2;
    const std::size_t run_count = ((buckets - 1) >> run_bits) + 1;
    const std::uint64_t base = lo;
    auto bucket_of = [&](std::uint64_t w) { return static_cast<std::size_t>((w - base) >> shift); };
    std::size_t parts = 0;
    each_part(parts, [&](std::size_t k, auto visit) {
      std::vector<std::uint32_t>& mine = part_counts[k];
      mine.assign(buckets, 0);
      std::uint32_t* c = mine.data();
      visit([&](std::uint64_t w) { ++c[bucket_of(w)]; });
      std::vector<std::uint32_t>& sums = part_runs[k];
      sums.resize(run_count);
      for (std::size_t j = 0; j < run_count; ++j) {
        const std::size_t from = j << run_bits, to = std::min(buckets, from + (std::size_t{1} << run_bits));
        std::uint32_t sum = 0;
        for (std::size_t b = from; b < to; ++b) sum += c[b];
        sums[j] = sum;
      }
    });
    auto count_of = [&](std::size_t b) {
      std::size_t c = 0;
      for (std::size_t k = 0; k < parts; ++k) c += part_counts[k][b];
      return c;
    };
    runs.assign(run_count, 0);
    for (std::size_t k = 0; k < parts; ++k)
      for (std::size_t j = 0; j < run_count; ++j) runs[j] += part_runs[k][j];
    std::size_t run = 0;
    while (r >= runs[run]) r -= runs[run++];
    std::size_t bucket = run << run_bits;
    std::size_t held = count_of(bucket);
    while (r >= held) {
      r -= held;
      held = count_of(++bucket);
    }
    if (r + 1 == held) {
      // Rank r + 1 opens the next non-empty bucket, past the empty runs.
      std::size_t next = bucket + 1;
      for (;;) {
        if ((next & ((std::size_t{1} << run_bits) - 1)) == 0) {
          run = next >> run_bits;
          while (runs[run] == 0) ++run;
          next = run << run_bits;
        }
        if (count_of(next) != 0) break;
        ++next;
      }
      if (shift == 0) return {lo + bucket, lo + next};
      each_part(parts, [&](std::size_t k, auto visit) {
        Bounds b{0, ~std::uint64_t{0}};
        visit([&](std::uint64_t w) {
          const std::size_t at = bucket_of(w);
          if (at == bucket) b.first = std::max(b.first, w);
          else if (at == next) b.second = std::min(b.second, w);
        });
        part_bounds[k] = b;
      });
      Bounds out{0, ~std::uint64_t{0}};
      for (std::size_t k = 0; k < parts; ++k)
        out = {std::max(out.first, part_bounds[k].first), std::min(out.second, part_bounds[k].second)};
      return out;
    }
    if (shift == 0) return {lo + bucket, lo + bucket};
    each_part(parts, [&](std::size_t k, auto visit) {
      std::vector<std::uint64_t>& kept = part_words[k];
      kept.clear();
      kept.reserve(part_counts[k][bucket]);
      Bounds b{~std::uint64_t{0}, 0};
      visit([&](std::uint64_t w) {
        if (bucket_of(w) != bucket) return;
        kept.push_back(w);
        b = {std::min(b.first, w), std::max(b.second, w)};
      });
      part_bounds[k] = b;
    });
    std::vector<std::uint64_t> next;
    next.reserve(held);
    Bounds b{~std::uint64_t{0}, 0};
    for (std::size_t k = 0; k < parts; ++k) {
      next.insert(next.end(), part_words[k].begin(), part_words[k].end());
      b = {std::min(b.first, part_bounds[k].first), std::max(b.second, part_bounds[k].second)};
    }
    candidates.swap(next);
    copied = true;
    lo = b.first;
    hi = b.second;
  }
  return {lo, lo};
}

// The words of the middle ranks of `n` words: the one middle (odd length) as
// `upper`, or the lower and the upper middle; `select(r)` gives the words of
// ranks r and r + 1.
template <class Select>
std::pair<std::uint64_t, std::uint64_t> middles_by(std::size_t n, std::uint64_t lo, std::uint64_t hi, Select select) {
  const std::size_t m = n / 2;
  if (n % 2 == 1) {
    // The rank after the last is never asked for: select m and m + 1 only when it exists.
    if (m + 1 == n) return {lo, hi};
    const std::uint64_t upper = select(m).first;
    return {upper, upper};
  }
  return select(m - 1);
}

template <class Parts>
std::pair<std::uint64_t, std::uint64_t> middle_words(std::size_t n, std::uint64_t lo, std::uint64_t hi, const Parts& all) {
  return middles_by(n, lo, hi, [&](std::size_t r) { return select_ranks(r, n, lo, hi, all); });
}

// The words of ranks r and r + 1, counted whole from `lo` (`counts[i]` the
// words lo + i; rank r + 1, where asked for, exists).
std::pair<std::uint64_t, std::uint64_t> ranks_of_counts(std::size_t r, std::uint64_t lo,
                                                        const std::vector<std::uint32_t>& counts) {
  std::size_t bucket = 0;
  while (r >= counts[bucket]) r -= counts[bucket++];
  if (r + 1 != counts[bucket]) return {lo + bucket, lo + bucket};
  std::size_t next = bucket + 1;
  while (counts[next] == 0) ++next;
  return {lo + bucket, lo + next};
}

// Past these, a range of words is not counted whole beside its bounds: a
// part's counts are added up on one thread, and the whole range's are scanned.
constexpr std::uint64_t kNearPartRange = std::uint64_t{1} << 12;
constexpr std::uint64_t kNearRange = std::uint64_t{1} << 14;

// The same, the least and greatest words found first. In that same loop, a
// part whose words span a small range also counts them; where every part did
// and the whole range is small too (ages, ratings, small codes), the middles
// are read from those counts, with no loop more: the selection's own first
// pass would count the same words whole.
template <class Parts>
std::pair<std::uint64_t, std::uint64_t> middle_words(std::size_t n, const Parts& all) {
  using Bounds = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Bounds> part_bounds(all.parts);
  std::vector<std::vector<std::uint32_t>> part_counts(all.parts);
  // Added up on one thread: a small share of the words' own pass.
  const std::uint64_t near_part = std::min<std::uint64_t>(kNearPartRange, n / 16 / all.parts);
  all.each_part([&](std::size_t k, auto visit) {
    Bounds b{~std::uint64_t{0}, 0};
    visit([&](std::uint64_t w) { b = {std::min(b.first, w), std::max(b.second, w)}; });
    part_bounds[k] = b;
    if (b.first > b.second || b.second - b.first >= near_part) return;
    std::vector<std::uint32_t>& mine = part_counts[k];
    mine.assign(static_cast<std::size_t>(b.second - b.first) + 1, 0);
    std::uint32_t* c = mine.data();
    const std::uint64_t base = b.first;
    visit([&](std::uint64_t w) { ++c[w - base]; });
  });
  Bounds b{~std::uint64_t{0}, 0};
  bool counted = true;
  for (std::size_t k = 0; k < all.parts; ++k) {
    const Bounds& part = part_bounds[k];
    if (part.first > part.second) continue;  // no words
    b = {std::min(b.first, part.first), std::max(b.second, part.second)};
    counted = counted && !part_counts[k].empty();
  }
  if (!counted || b.second - b.first >= kNearRange) return middle_words(n, b.first, b.second, all);
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(b.second - b.first) + 1, 0);
  for (std::size_t k = 0; k < all.parts; ++k) {
    const std::vector<std::uint32_t>& part = part_counts[k];
    if (part.empty()) continue;  // no words, and no bounds
    std::uint32_t* into = counts.data() + (part_bounds[k].first - b.first);
    for (std::size_t i = 0; i < part.size(); ++i) into[i] += part[i];
  }
  return middles_by(n, b.first, b.second, [&](std::size_t r) { return ranks_of_counts(r, b.first, counts); });
}

std::int64_t int_of_word(std::uint64_t w) { return static_cast<std::int64_t>(w ^ (std::uint64_t{1} << 63)); }

template <class T>
Middles middles_of(std::size_t n, T lower, T upper) {
  if (n % 2 == 1) return Middles{DynValue::scalar(ValueRef(upper)), std::nullopt};
  return Middles{DynValue::scalar(ValueRef(lower)), DynValue::scalar(ValueRef(upper))};
}

}  // namespace

Middles median_middles(const HeldValues& values, Slice s) {
  const std::size_t n = s.end - s.begin, m = n / 2;
  ensure(n != 0, "a median selects from a non-empty lane");
  auto middles = [&](DynValue lower, DynValue upper) {
    if (n % 2 == 1) return Middles{std::move(upper), std::nullopt};
    return Middles{std::move(lower), std::move(upper)};
  };
  // Date-times or durations: equal ones are alike, whichever is selected.
  auto cell_middles = [&]<class Cell>(const std::vector<Cell>& cells) {
    std::vector<Cell> items(cells.begin() + s.begin, cells.begin() + s.end);
    auto [lower, upper] = select_middles(items, m, std::less<>());
    if constexpr (std::is_same_v<Cell, DateTime>) return middles(DynValue::scalar_datetime(lower), DynValue::scalar_datetime(upper));
    else return middles(DynValue::scalar_duration(lower), DynValue::scalar_duration(upper));
  };
  switch (values.form()) {
    case HeldValues::Form::Int: {
      const auto& ints = values.ints();
      auto [lower, upper] = middle_words(n, word_parts(1, [&](std::size_t, auto fn) {
        for (std::uint32_t i = s.begin; i < s.end; ++i) fn(int_key(ints[i]));
      }));
      return middles_of(n, int_of_word(lower), int_of_word(upper));
    }
    case HeldValues::Form::Float: {
      // Admitted floats are all NaN, or hold none.
      const auto& floats = values.floats();
      if (std::isnan(floats[s.begin])) return middles_of(n, floats[s.begin], floats[s.begin]);
      auto [lower, upper] = middle_words(n, word_parts(1, [&](std::size_t, auto fn) {
        for (std::uint32_t i = s.begin; i < s.end; ++i) fn(float_word(floats[i]));
      }));
      return middles_of(n, word_float(lower), word_float(upper));
    }
    case HeldValues::Form::DateTime:
      return cell_middles(values.datetimes());
    case HeldValues::Form::Duration:
      return cell_middles(values.durations());
    case HeldValues::Form::Dynamic:
      break;
    default:
      fault("registry admitted ValueMedian for mixed dynamic value roles");
  }
  const std::vector<DynValue>& v = values.dynamic();
  if (std::all_of(v.begin() + s.begin, v.begin() + s.end, is_number)) {
    // The midpoint takes numbers as doubles; their ranks are the same as doubles.
    std::vector<double> items(n);
    for (std::size_t k = 0; k < n; ++k) {
      const DynValue& x = v[s.begin + k];
      items[k] = x.scalar_kind() == ValueKind::Int ? static_cast<double>(x.int_payload()) : x.float_payload();
    }
    auto [lower, upper] = select_middles(items, m, std::less<>());
    return middles(DynValue::scalar_float(lower), DynValue::scalar_float(upper));
  }
  std::vector<const DynValue*> items(n);
  for (std::size_t k = 0; k < n; ++k) items[k] = &v[s.begin + k];
  auto [lower, upper] = select_middles(items, m, [](const DynValue* a, const DynValue* b) {
    return is_less(value_ordering_compare(*a, *b), "median values were checked for comparability");
  });
  return middles(*lower, *upper);
}

Middles median_middles_of_pieces(ColumnType type, const std::vector<std::vector<CellRun>>& pieces) {
  std::size_t n = 0;
  for (const auto& piece : pieces)
    for (const CellRun& run : piece) n += run.size;
  ensure(n != 0, "a median selects from a non-empty lane");
  // Each pass reads the pieces side by side on the pool.
  auto select = [&](auto word_of) {
    return middle_words(n, word_parts(pieces.size(), [&](std::size_t p, auto fn) {
      for (const CellRun& run : pieces[p])
        for (std::size_t k = 0; k < run.size; ++k) fn(word_of(run.cells[k]));
    }));
  };
  if (type == ColumnType::Int) {
    auto [lower, upper] = select([](std::int64_t cell) { return int_key(cell); });
    return middles_of(n, int_of_word(lower), int_of_word(upper));
  }
  auto [lower, upper] = select([](std::int64_t cell) { return float_word(std::bit_cast<double>(cell)); });
  return middles_of(n, word_float(lower), word_float(upper));
}

}  // namespace rozodudo::query
