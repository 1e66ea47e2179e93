/*
 * Keeps a batch's values and indices in the narrowest form that fits and falls back to one object
 * per position when a newcomer does not fit. A value column is all Null, typed cells with a
 * validity bitmap, references held as addresses or texts, or dynamic values; an index column is
 * addresses, address pairs, runs under shared parents, or full indices. Reads rebuild a value from
 * the current form, so conversions to objects fill the new form before they switch the flag. A
 * batch may carry a selection, which flatten applies by settling deferred failures and then moving
 * the selected positions to the front.
 */
#include "query/element/batch.hpp"

#include <bit>

namespace rozodudo::query {
namespace {

// Works in place, so the selection must be strictly ascending. With {2, 0} the first step would
// overwrite cell 0 with cell 2, and the second would read that copy instead of the old cell 0.
template <class T>
void gather_cells(T* cells, const std::uint16_t* selection, std::uint32_t count) {
  // Ascending positions: every source is at or after its destination.
  for (std::uint32_t k = 0; k < count; ++k) cells[k] = cells[selection[k]];
}

// Whether the value can live in a typed cell. A boxed text cannot: the cell would keep only a
// view, and the box may be freed with the value.
bool borrowed_scalar(const DynValue& value) {
  return value.role() == ValueRole::Scalar && (value.scalar_kind() != ValueKind::String || value.borrows());
}

}  // namespace

void ValueColumn::own() {
  const void* from = std::exchange(borrowed_, nullptr);
  with_typed_column(type_, [&]<ColumnType T>() {
    std::copy_n(static_cast<const CellOf<T>*>(from), size_, reinterpret_cast<CellOf<T>*>(storage_.get()));
  });
}

DynValue ValueColumn::held_value(std::uint32_t i) const {
  if (held_ == Held::IndexTexts) {
    // Texts of the column's own store are copied out, so the value outlives the batch.
    const std::string_view text = index_text_cells()[i];
    IdentifierRef id = owns_texts() ? IdentifierRef(MaybeOwnedText::owned(std::string(text)))
                                    : IdentifierRef::borrowed_text(text);
    return DynValue::index(DynIndexView{reference_domain_, DynIndexView::Payload(std::in_place_index<1>, std::move(id))});
  }
  // The remaining forms keep one entity address per position, so the index is built once and the
  // cases differ in what they wrap around it.
  DynIndex index;
  index.set_entity(reference_domain_, reference_addresses()[i]);
  switch (held_) {
    case Held::Entities:
      return DynValue::entity(EntityRef{std::move(index), reference_graph_});
    case Held::Indices:
      return DynValue::index(resolve_dyn_index(index, *reference_graph_));
    case Held::IndexPairs: {
      DynIndex child;
      child.set_entity(reference_child_domain_, reference_children()[i]);
      return DynValue::index(resolve_dyn_index(DynIndex::expanded(std::move(index), std::move(child)), *reference_graph_));
    }
    // One failure shape serves the whole column. With held_entities_ set it is first combined with
    // the entity at children[i]; either way it is then placed at the element of addresses[i].
    case Held::Failures: {
      const FailureRef shape = held_entities_ ? failure_for_entity(held_shape_, *reference_graph_,
                                                                   reference_child_domain_, reference_children()[i])
                                              : held_shape_;
      return DynValue::failure(failure_at_element(shape, *reference_graph_, index));
    }
    case Held::None:
    case Held::IndexTexts:
      break;
  }
  fault("a column read references it does not hold");
}

void ValueColumn::make_references_dynamic() const {
  dynamic_.clear();
  dynamic_.reserve(kBatch);
  for (std::uint32_t i = 0; i < size_; ++i) dynamic_.push_back(held_value(i));
  // Reset last, because held_value switches on held_ and faults on None.
  held_ = Held::None;
}

void ValueColumn::push_placeholder() {
  settle_references();
  // An empty cell, so that a pass over the whole column (owning its texts, say) reads no garbage.
  if (type_ == ColumnType::Dynamic) dynamic_.emplace_back();
  else with_typed_column(type_, [&]<ColumnType T>() { cells<T>()[size_] = CellOf<T>{}; });
  ++size_;
}

// Appends one value, staying typed while the kinds agree. Int after Int stays typed, Float after
// Int makes the column dynamic rather than widening, and a Null joins a typed column through the
// validity bitmap.
void ValueColumn::push(const DynValue& value) {
  if (type_ == ColumnType::Dynamic || !borrowed_scalar(value)) {
    make_dynamic();
    dynamic_.push_back(value);
    ++size_;
    return;
  }
  const auto kind = static_cast<ColumnType>(value.scalar_kind());
  if (kind == ColumnType::Null) {
    // A Null's cell is empty, never garbage: typed kernels read every cell.
    if (type_ != ColumnType::Null) {
      set_null(size_);
      with_typed_column(type_, [&]<ColumnType T>() { cells<T>()[size_] = CellOf<T>{}; });
    }
    ++size_;
    return;
  }
  if (type_ == ColumnType::Null) {
    // Earlier positions, all Null, stay Null (and empty) in the typed column.
    const std::uint32_t nulls = size_;
    // Null, Null, Int 5 becomes an Int column with cells 0, 0, 5 whose first two positions are
    // marked Null.
    type_ = kind;
    for (std::uint32_t i = 0; i < nulls; ++i) set_null(i);
    with_typed_column(kind, [&]<ColumnType T>() { std::fill_n(cells<T>(), nulls, CellOf<T>{}); });
  } else if (type_ != kind) {
    make_dynamic();
    dynamic_.push_back(value);
    ++size_;
    return;
  }
  const ValueRef scalar = value.as_scalar();
  // A text cell stores only the view; boxed texts have already gone to the dynamic form above.
  with_typed_column(kind, [&]<ColumnType T>() {
    if constexpr (T == ColumnType::String) cells<T>()[size_] = scalar.text();
    else if constexpr (T == ColumnType::Int) cells<T>()[size_] = scalar.as_int();
    else if constexpr (T == ColumnType::Float) cells<T>()[size_] = scalar.as_float();
    else if constexpr (T == ColumnType::Bool) cells<T>()[size_] = scalar.as_bool();
    else if constexpr (T == ColumnType::DateTime) cells<T>()[size_] = scalar.as_datetime();
    else cells<T>()[size_] = scalar.as_duration();
  });
  ++size_;
}

// Replaces the content with count positions of other, beginning at from, in the same form. The two
// must be different columns, since clear runs before other is read, and from + count must stay
// within other's size.
void ValueColumn::assign(const ValueColumn& other, std::uint32_t from, std::uint32_t count) {
  clear();
  type_ = other.type_;
  size_ = count;
  if (other.held_ == Held::IndexTexts) {
    // Owned texts are copied: the other column's store is not this one's.
    held_ = Held::IndexTexts;
    reference_domain_ = other.reference_domain_;
    auto* cells = reinterpret_cast<std::string_view*>(storage_.get());
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::string_view text = other.index_text_cells()[from + k];
      cells[k] = other.owns_texts() ? texts().copy(text) : text;
    }
    return;
  }
  if (other.held_ != Held::None) {
    held_ = other.held_;
    held_shape_ = other.held_shape_;
    held_entities_ = other.held_entities_;
    reference_domain_ = other.reference_domain_;
    reference_child_domain_ = other.reference_child_domain_;
    reference_graph_ = other.reference_graph_;
    // Addresses fill the first kBatch slots of storage_ and children the next kBatch, so the two
    // parts are copied separately.
    std::copy_n(other.reference_addresses() + from, count, reinterpret_cast<std::uint32_t*>(storage_.get()));
    ends_ = other.ends_;
    if (held_children())
      std::copy_n(other.reference_children() + from, count, reinterpret_cast<std::uint32_t*>(storage_.get()) + kBatch);
    return;
  }
  if (type_ == ColumnType::Dynamic) {
    dynamic_.assign(other.dynamic_.begin() + from, other.dynamic_.begin() + from + count);
    return;
  }
  with_typed_column(type_, [&]<ColumnType T>() {
    std::copy_n(other.cells<T>() + from, count, reinterpret_cast<CellOf<T>*>(storage_.get()));
  });
  // Marked one by one because from need not be a multiple of 64: with from = 70, bit 6 of word 1
  // becomes bit 0 of word 0.
  if (other.validity())
    for (std::uint32_t i = 0; i < count; ++i)
      if (!other.valid(from + i)) set_null(i);
}

DynValue ValueColumn::get(std::uint32_t i) const {
  if (held_ != Held::None) return held_value(i);
  if (type_ == ColumnType::Dynamic) return dynamic_[i];
  // Answered before the cell is read, since an empty cell would pass for 0 or an empty text.
  if (type_ == ColumnType::Null || !valid(i)) return DynValue::null_scalar();
  DynValue out;
  with_typed_column(type_, [&]<ColumnType T>() {
    const CellOf<T> cell = cells<T>()[i];
    if constexpr (T == ColumnType::String)
      out = owns_texts() ? DynValue::scalar(ValueRef(MaybeOwnedText::owned(std::string(cell))))
                         : DynValue::scalar_text(cell);
    else if constexpr (T == ColumnType::Int) out = DynValue::scalar_int(cell);
    else if constexpr (T == ColumnType::Float) out = DynValue::scalar_float(cell);
    else if constexpr (T == ColumnType::Bool) out = DynValue::scalar_bool(cell != 0);
    else if constexpr (T == ColumnType::DateTime) out = DynValue::scalar_datetime(cell);
    else out = DynValue::scalar_duration(cell);
  });
  return out;
}

void ValueColumn::make_dynamic() {
  settle_references();
  if (type_ == ColumnType::Dynamic) return;
  dynamic_.clear();
  dynamic_.reserve(kBatch);
  for (std::uint32_t i = 0; i < size_; ++i) dynamic_.push_back(get(i));
  // Switched only after the loop: get(i) must still see the old type, or it would index the
  // half-filled dynamic_.
  type_ = ColumnType::Dynamic;
  borrowed_ = nullptr;
  compact_ = nullptr;
  validity_.clear();
}

// Gathers from an array that holds only the cells of valid positions, packed together. False
// leaves the column as it was, for gather to handle; without a bitmap there is nothing to rank by.
bool ValueColumn::gather_compact(const std::uint16_t* selection, std::uint32_t count) {
  if (validity_.empty()) return false;
  // The cell of a valid position is the compact cell of its rank among the valid ones.
  std::uint32_t before[kBatch / 64];
  std::uint32_t valid_count = 0;
  for (std::uint32_t w = 0; w < kBatch / 64; ++w) {
    before[w] = valid_count;
    // Bits at or past size_ are masked off. For size_ 70, word 0 keeps all 64 bits and word 1
    // keeps 70 - 64 = 6. A full word is handled apart because shifting by 64 is undefined.
    const std::uint32_t left = size_ > w * 64 ? size_ - w * 64 : 0;
    const std::uint64_t in_size = left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
    valid_count += static_cast<std::uint32_t>(std::popcount(validity_[w] & in_size));
  }
  const std::uint64_t* validity = validity_.data();
  std::uint32_t valid_kept = 0;
  for (std::uint32_t k = 0; k < count; ++k) valid_kept += (validity[selection[k] >> 6] >> (selection[k] & 63)) & 1;
  const bool gathered = with_typed_column(type_, [&]<ColumnType T>() {
    const auto* from = static_cast<const CellOf<T>*>(std::exchange(compact_, nullptr));
    // If each kept position is valid and no valid one is dropped, the packed cells already are the
    // result in order, so they are borrowed without a copy.
    if (valid_kept == count && count == valid_count) {
      borrowed_ = from;
      validity_.clear();
      return;
    }
    auto* into = reinterpret_cast<CellOf<T>*>(storage_.get());
    // Collected aside, because valid(p) and the ranks still read the old bitmap.
    std::uint64_t kept[kBatch / 64] = {};
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = selection[k];
      // The valid positions below p in its word. With word 0 as 0b1011 and p = 3, below is 0b0011,
      // so the cell is from[0 + 2].
      const std::uint64_t below = validity_[p >> 6] & ((std::uint64_t{1} << (p & 63)) - 1);
      if (!valid(p)) {
        into[k] = CellOf<T>{};
        continue;
      }
      into[k] = from[before[p >> 6] + static_cast<std::uint32_t>(std::popcount(below))];
      kept[k >> 6] |= std::uint64_t{1} << (k & 63);
    }
    if (valid_kept == count) validity_.clear();
    else std::copy(std::begin(kept), std::end(kept), validity_.begin());
  });
  if (gathered) size_ = count;
  return gathered;
}

// Keeps the positions named by a strictly ascending selection and renumbers them from 0 to count -
// 1.
void ValueColumn::gather(const std::uint16_t* selection, std::uint32_t count) {
  if (size_ == 0) return;
  if (held_ == Held::IndexTexts) {
    gather_cells(reinterpret_cast<std::string_view*>(storage_.get()), selection, count);
  } else if (held_ != Held::None) {
    gather_cells(reinterpret_cast<std::uint32_t*>(storage_.get()), selection, count);
    if (held_children())
      gather_cells(reinterpret_cast<std::uint32_t*>(storage_.get()) + kBatch, selection, count);
  } else if (type_ == ColumnType::Dynamic) {
    for (std::uint32_t k = 0; k < count; ++k)
      if (selection[k] != k) dynamic_[k] = std::move(dynamic_[selection[k]]);
    dynamic_.resize(count);
  } else {
    if (compact_ && gather_compact(selection, count)) return;
    with_typed_column(type_, [&]<ColumnType T>() {
      if (borrowed_) {
        // Only the kept cells are copied out of the borrowed column.
        const auto* from = static_cast<const CellOf<T>*>(std::exchange(borrowed_, nullptr));
        auto* into = reinterpret_cast<CellOf<T>*>(storage_.get());
        for (std::uint32_t k = 0; k < count; ++k) into[k] = from[selection[k]];
      } else {
        gather_cells(cells<T>(), selection, count);
      }
    });
    if (!validity_.empty()) {
      // Bits are renumbered with the cells: selecting {1, 5}, where only 5 is Null, leaves bit 0
      // set and bit 1 clear.
      std::vector<std::uint64_t> kept(kBatch / 64, 0);
      for (std::uint32_t k = 0; k < count; ++k)
        if (valid(selection[k])) kept[k >> 6] |= std::uint64_t{1} << (k & 63);
      validity_.swap(kept);
    }
  }
  size_ = count;
}

// Appends the values of other at the given positions, which may repeat or come in any order. False
// means the forms do not match and nothing was appended. The caller keeps size_ + count within
// kBatch; past it, addresses would run into the children.
bool ValueColumn::append_from(const ValueColumn& other, const std::uint32_t* positions, std::uint32_t count) {
  if (count == 0) return true;
  const std::uint32_t at = size_;
  if (at == 0 && type_ == ColumnType::Null) {
    // An empty column takes the form of the first values it meets.
    clear();
    type_ = other.type_;
    held_ = other.held_;
    held_shape_ = other.held_shape_;
    held_entities_ = other.held_entities_;
    ends_ = other.ends_;
    reference_domain_ = other.reference_domain_;
    reference_child_domain_ = other.reference_child_domain_;
    reference_graph_ = other.reference_graph_;
  }
  if (other.held_ == Held::IndexTexts || held_ == Held::IndexTexts) {
    if (held_ != other.held_ || reference_domain_ != other.reference_domain_) return false;
    auto* cells = reinterpret_cast<std::string_view*>(storage_.get());
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::string_view text = other.index_text_cells()[positions[k]];
      cells[at + k] = other.owns_texts() ? texts().copy(text) : text;
    }
    size_ += count;
    return true;
  }
  if (other.held_ != Held::None || held_ != Held::None) {
    if (held_ != other.held_ || reference_domain_ != other.reference_domain_ ||
        reference_graph_ != other.reference_graph_ ||
        (held_ == Held::IndexPairs && reference_child_domain_ != other.reference_child_domain_) ||
        (held_ == Held::Failures && (held_shape_ != other.held_shape_ || held_entities_ != other.held_entities_ ||
                                     reference_child_domain_ != other.reference_child_domain_)))
      return false;
    // One ends_ value describes the whole column, so a disagreement drops it to kNoEnds instead of
    // refusing the append.
    if (ends_ != other.ends_) ends_ = kNoEnds;
    auto* addresses = reinterpret_cast<std::uint32_t*>(storage_.get());
    for (std::uint32_t k = 0; k < count; ++k) addresses[at + k] = other.reference_addresses()[positions[k]];
    if (held_children())
      for (std::uint32_t k = 0; k < count; ++k) addresses[kBatch + at + k] = other.reference_children()[positions[k]];
    size_ += count;
    return true;
  }
  if (type_ == ColumnType::Dynamic || other.type_ == ColumnType::Dynamic) {
    if (type_ != other.type_) return false;
    const DynValue* values = other.dynamic();
    for (std::uint32_t k = 0; k < count; ++k) dynamic_.push_back(values[positions[k]]);
    size_ += count;
    return true;
  }
  if (other.type_ == ColumnType::Null) {
    if (type_ != ColumnType::Null)
      with_typed_column(type_, [&]<ColumnType T>() {
        // Both steps are needed: get goes by the mark, while code that passes over whole columns
        // reads the cell.
        std::fill_n(cells<T>() + at, count, CellOf<T>{});
        for (std::uint32_t k = 0; k < count; ++k) set_null(at + k);
      });
    size_ += count;
    return true;
  }
  if (type_ == ColumnType::Null) {
    // Earlier positions, all Null, stay Null (and empty) in the typed column.
    type_ = other.type_;
    with_typed_column(type_, [&]<ColumnType T>() { std::fill_n(cells<T>(), at, CellOf<T>{}); });
    for (std::uint32_t i = 0; i < at; ++i) set_null(i);
  }
  if (type_ != other.type_) return false;
  with_typed_column(type_, [&]<ColumnType T>() {
    const CellOf<T>* from = other.cells<T>();
    CellOf<T>* into = cells<T>() + at;
    // Views are copied first; texts kept in other's store are then replaced by copies in this
    // column's own, so no cell points into other's store.
    for (std::uint32_t k = 0; k < count; ++k) into[k] = from[positions[k]];
    if constexpr (T == ColumnType::String)
      if (other.owns_texts())
        for (std::uint32_t k = 0; k < count; ++k) into[k] = texts().copy(into[k]);
  });
  if (other.validity())
    for (std::uint32_t k = 0; k < count; ++k)
      if (!other.valid(positions[k])) set_null(at + k);
  size_ += count;
  return true;
}

void IndexColumn::push(const DynIndex& index) { push(DynIndex(index)); }

DynIndex IndexColumn::pair_at(std::uint32_t i) const {
  DynIndex parent, child;
  parent.set_entity(domain_, addresses_[i]);
  child.set_entity(child_domain_, children_[i]);
  return DynIndex::expanded(std::move(parent), std::move(child));
}

// In this form addresses_[i] is a run number, not an entity address: it picks the shared parent in
// parents_.
DynIndex IndexColumn::run_at(std::uint32_t i) const {
  DynIndex child;
  child.set_entity(child_domain_, children_[i]);
  return DynIndex::expanded(parents_[addresses_[i]], std::move(child));
}

void IndexColumn::unnest() const {
  indices_.clear();
  indices_.reserve(kBatch);
  for (std::uint32_t i = 0; i < size_; ++i) indices_.push_back(run_at(i));
  nested_ = false;
  parents_.clear();
}

// Appends n children under one parent, storing the parent once. Parent A with children 7 and 9,
// then B with 4, gives parents_ {A, B}, addresses_ {0, 0, 1} and children_ {7, 9, 4}.
void IndexColumn::push_run(const DynIndex& parent, IndexDomain child, const std::uint32_t* children, std::uint32_t n) {
  if (n == 0) return;
  if (size_ == 0) {
    addressed_ = false;
    paired_ = false;
    nested_ = true;
    domain_ = IndexDomain::Expanded;
    child_domain_ = child;
    indices_.clear();
    parents_.clear();
    if (!children_) children_.reset(new std::uint32_t[kBatch]);
  }
  if (nested_ && child == child_domain_) {
    const auto run = static_cast<std::uint32_t>(parents_.size());
    parents_.push_back(parent);
    std::fill_n(addresses_.get() + size_, n, run);
    std::copy_n(children, n, children_.get() + size_);
    size_ += n;
    return;
  }
  // Reached when the column has another form or its runs another child domain; push then converts
  // the column as needed.
  for (std::uint32_t k = 0; k < n; ++k) {
    DynIndex c;
    c.set_entity(child, children[k]);
    push(DynIndex::expanded(parent, std::move(c)));
  }
}

void IndexColumn::unpair() {
  indices_.clear();
  indices_.reserve(kBatch);
  for (std::uint32_t i = 0; i < size_; ++i) indices_.push_back(pair_at(i));
  paired_ = false;
}

// The first index picks the form: an entity index starts an address column, any other a list of
// full indices. An emptied column chooses anew, whatever form it had before.
void IndexColumn::push(DynIndex&& index) {
  if (size_ == 0) {
    addressed_ = is_entity_domain(index.domain());
    paired_ = false;
    nested_ = false;
    domain_ = index.domain();
    indices_.clear();
  }
  // Pairs and runs are dissolved first, so the rest deals only with addresses or full indices.
  if (paired_) unpair();
  if (nested_) unnest();
  if (addressed_ && index.domain() == domain_) {
    addresses_[size_++] = index.address();
    return;
  }
  if (addressed_) {
    // Another domain joins: every index takes the 16-byte form.
    indices_.reserve(kBatch);
    for (std::uint32_t i = 0; i < size_; ++i) indices_.push_back(get(i));
    addressed_ = false;
  }
  indices_.push_back(std::move(index));
  ++size_;
}

void IndexColumn::gather(const std::uint16_t* selection, std::uint32_t count) {
  if (size_ == 0) return;
  if (addressed_) {
    gather_cells(addresses_.get(), selection, count);
  } else if (paired_ || nested_) {
    // In a nested column these are run numbers, so parents_ stays whole, even where a run has lost
    // its last position, and the numbers keep their meaning.
    gather_cells(addresses_.get(), selection, count);
    gather_cells(children_.get(), selection, count);
  } else {
    for (std::uint32_t k = 0; k < count; ++k)
      if (selection[k] != k) indices_[k] = std::move(indices_[selection[k]]);
    indices_.resize(count);
  }
  size_ = count;
}

// Makes the failures so far only marked by position and merges them into failures, which must be
// ascending by position and stays so. At equal positions the newly made one comes first.
void LaneBatch::settle_deferred() {
  if (!deferred.any()) return;
  std::vector<PositionedFailure> merged;
  merged.reserve(failures.size() + kBatch / 8);
  auto made = failures.begin();
  for (std::uint32_t w = 0; w < kBatch / 64; ++w) {
    // Takes set bits from the lowest up: 0b10100 in word 1 gives positions 66 and then 68.
    for (std::uint64_t bits = deferred.words[w]; bits != 0; bits &= bits - 1) {
      const std::uint32_t p = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
      for (; made != failures.end() && made->position < p; ++made) merged.push_back(std::move(*made));
      merged.push_back({p, deferred.maker->failure_at(*this, p)});
    }
  }
  for (; made != failures.end(); ++made) merged.push_back(std::move(*made));
  failures.swap(merged);
  // With the marks gone, a second call returns at once and makes no failure twice.
  deferred.clear();
}

// Applies the selection for good: afterwards position k holds what selection_[k] named, and size
// is the selected count.
void LaneBatch::flatten() {
  if (!selected_) return;
  // The maker reads positions as they were made.
  settle_deferred();
  const std::uint32_t n = selected_count_;
  const std::uint16_t* sel = selection_.data();
  index.gather(sel, n);
  values.gather(sel, n);
  gather_cells(masks.data(), sel, n);
  if (!failures.empty()) {
    std::size_t kept = 0;
    // Both lists ascend, so one pass is enough. With sel {2, 5, 9} and failures at 5 and 7, the
    // first moves to position 1 and the second is dropped. A match does not advance k, so another
    // failure at the same position is kept too.
    std::uint32_t k = 0;
    for (PositionedFailure& f : failures) {
      while (k < n && sel[k] < f.position) ++k;
      if (k < n && sel[k] == f.position) failures[kept++] = PositionedFailure{k, std::move(f.failure)};
    }
    failures.resize(kept);
  }
  size = n;
  selected_ = false;
}

}  // namespace rozodudo::query
