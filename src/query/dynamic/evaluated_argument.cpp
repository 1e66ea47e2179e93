/*
 * Gives an operation the part an argument holds for a subject, whether it comes from a literal, a
 * single element or a keyed lane. prepare drains a keyed lane into a table that moves one way from
 * its narrowest form to more general ones: raw cells by address, then positions by address (codes
 * for masks), then a hash map by index. An argument made by alongside puts this off: its lane is
 * read in step with the subject's batches, and the table is built once the two stop matching.
 * lookup then finds the part, and resolve applies the drop or replace policy where there is none.
 */
#include "query/dynamic/evaluated_argument.hpp"

#include <algorithm>
#include <bit>

#include "core/fault.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

namespace {
bool entity_domain(IndexDomain d) {
  return d == IndexDomain::Node || d == IndexDomain::Edge || d == IndexDomain::Group;
}
// Anything but a node or an edge becomes a group, so callers check entity_domain first.
DynIndex entity_index(IndexDomain d, std::uint32_t address) {
  if (d == IndexDomain::Node) return DynIndex::node(address);
  if (d == IndexDomain::Edge) return DynIndex::edge(address);
  return DynIndex::group(address);
}
// The size of a table by address that holds every entity of the domain, from
// what the state holds; none when its entities are too spread out for one.
std::uint32_t address_limit(IndexDomain d, const GraphState& graph) {
  const PresentExtent extent = d == IndexDomain::Node   ? present_extent(graph.node_keys)
                               : d == IndexDomain::Edge ? present_extent(graph.edge_endpoints)
                                                        : present_extent(graph.groups.records);
  return extent.dense_enough() ? static_cast<std::uint32_t>(extent.end) : 0;
}
// Cells are kept as raw 64-bit words and reread here by the column's type. Int and Float are
// enough because insert_typed refuses other types.
DynValue typed_cell_value(ColumnType type, std::uint64_t cell) {
  if (type == ColumnType::Int) return DynValue::scalar_int(std::bit_cast<std::int64_t>(cell));
  return DynValue::scalar_float(std::bit_cast<double>(cell));
}
}  // namespace

// Writes a whole batch into the typed table, or returns false with the held elements unchanged, so
// that prepare can leave the typed form and insert the same batch element by element. Failures,
// validity, another column type or a change of domain all refuse the batch.
template <class T>
bool KeyedArgument<T>::insert_typed(const LaneBatch& batch, const GraphState& graph) {
  const ColumnType type = batch.values.type();
  const IndexDomain domain = batch.index.domain();
  if (!batch.index.addressed() || !entity_domain(domain) || !batch.failures.empty() || batch.values.validity() ||
      (type != ColumnType::Int && type != ColumnType::Float))
    return false;
  if (count_ == 0) {
    dense_domain_ = domain;
    typed_type_ = type;
    bound_table(domain, graph);
    // One byte and one cell for each address in the range. An empty range gives empty vectors, and
    // the range check below then refuses the batch.
    held_.assign(limit_ - base_, 0);
    cells_.assign(held_.size(), 0);
  } else if (domain != dense_domain_ || type != typed_type_) {
    return false;
  }
  const std::uint32_t* addresses = batch.index.addresses();
  // Float cells are read through the Int pointer as well: only their bits are copied, and
  // typed_type_ says how to read them back.
  const auto* cells = reinterpret_cast<const std::uint64_t*>(batch.values.cells<ColumnType::Int>());
  const std::uint32_t count = batch.count();
  const std::uint32_t base = base_;
  std::uint32_t highest = 0, lowest = ~std::uint32_t{0};
  // Compared with the last address of the earlier batches, so rising covers the whole lane so far.
  // With last_ at 9, a batch of 10, 12, 15 rises; one of 9, 12 does not, since 9 may be a repeat.
  bool rising = static_cast<std::int64_t>(addresses[batch.position(0)]) > last_;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t address = addresses[batch.position(k)];
    highest = std::max(highest, address);
    lowest = std::min(lowest, address);
    rising &= k == 0 || address > addresses[batch.position(k - 1)];
  }
  // The lower bound is tested first, because highest - base is unsigned and would wrap for
  // addresses below the base. Nothing has been written yet at this point.
  if (lowest < base || highest - base >= held_.size()) return false;
  if (rising && ascending_) {
    // Addresses rising since the first: none can repeat, so the table is only written.
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = batch.position(k);
      held_[addresses[p] - base] = 1;
      cells_[addresses[p] - base] = cells[p];
    }
    last_ = addresses[batch.position(count - 1)];
    count_ += count;
    return true;
  }
  // Cleared for good: last_ is no longer kept up from here, so a later batch must not take the
  // rising road again.
  ascending_ = false;
  // Claimed first, so that a repeat (with an earlier batch or within this one)
  // leaves the table as it was for the general insert to report.
  std::uint8_t before[kBatch];
  std::uint8_t taken = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint8_t& held = held_[addresses[batch.position(k)] - base];
    before[k] = held;
    taken |= held;
    held = 1;
  }
  if (taken != 0) {
    // Undone in reverse, so that an address repeated within the batch ends with its oldest state.
    // If a new address 7 comes twice, before holds 0 then 1; going backwards writes 1, then 0, and
    // the address is free again.
    for (std::uint32_t k = count; k-- > 0;) held_[addresses[batch.position(k)] - base] = before[k];
    return false;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t p = batch.position(k);
    cells_[addresses[p] - base] = cells[p];
  }
  count_ += count;
  return true;
}

// Moves the typed table to the general dense form, in address order. by_address_ stores the
// position in values_ plus one, so that 0 can mean no element: the first held address gets 1 and
// points at values_[0].
template <class T>
void KeyedArgument<T>::leave_typed() {
  typed_ = false;
  if constexpr (!kMasks) {
    if (count_ == 0) return;
    values_.reserve(count_);
    by_address_.assign(held_.size(), 0);
    for (std::uint32_t at = 0; at < held_.size(); ++at) {
      if (!held_[at]) continue;
      values_.push_back(Part<T>(typed_cell_value(typed_type_, cells_[at])));
      by_address_[at] = static_cast<std::uint32_t>(values_.size());
    }
  }
  cells_ = {};
  held_ = {};
}

// Moves the elements from the table by address to the hash map, for when one arrives that the
// table cannot hold. The typed form is left first, since the loops below read only codes_ or
// by_address_.
template <class T>
void KeyedArgument<T>::leave_dense() {
  if (typed_) leave_typed();
  dense_ = false;
  if constexpr (kMasks) {
    // Masks move into positions as parts; failures keep theirs.
    std::vector<Part<T>> parts;
    for (std::uint32_t at = 0; at < codes_.size(); ++at) {
      const std::uint8_t code = codes_[at];
      if (code == 0) continue;
      const std::uint32_t address = at + base_;
      // Only failed masks have an entry in values_, found through failed_at_; true and false are
      // rebuilt from their codes. The new vector replaces values_ after the loop, because this
      // line still reads the old positions.
      Part<T> part = code == kFailed ? values_[failed_at_.at(address)] : Part<T>(code == kTrue);
      positions_.emplace(entity_index(dense_domain_, address), static_cast<std::uint32_t>(parts.size()));
      parts.push_back(std::move(part));
    }
    values_ = std::move(parts);
    codes_.clear();
    codes_.shrink_to_fit();
    failed_at_.clear();
  } else {
    // Values stay where they are in values_; only the way to them changes, with the one added to
    // each stored position taken off again.
    for (std::uint32_t at = 0; at < by_address_.size(); ++at)
      if (by_address_[at] != 0) positions_.emplace(entity_index(dense_domain_, at + base_), by_address_[at] - 1);
    by_address_.clear();
    by_address_.shrink_to_fit();
  }
}

// Sets the table's range before the first element goes in. A mask table gets its full size at
// once, while a value table grows as insert needs it.
template <class T>
void KeyedArgument<T>::size_table_for(const DynIndex& first, const GraphState& graph) {
  if (!entity_domain(first.domain())) return;
  bound_table(first.domain(), graph);
  if constexpr (kMasks) codes_.resize(limit_ - base_, 0);
}

template <class T>
void KeyedArgument<T>::bound_table(IndexDomain domain, const GraphState& graph) {
  // The comparison relies on each entity domain being numbered one above its span kind, so the two
  // enums must keep their order together. With a span from 4096 to 8192 the table has 4096 places,
  // and address 5000 sits at place 904.
  if (span_ && static_cast<int>(domain) - 1 == static_cast<int>(span_->kind)) {
    base_ = span_->first_address;
    limit_ = span_->end_address;
    return;
  }
  base_ = 0;
  // A limit of 0 leaves no address that fits, which sends the elements to the hash map.
  limit_ = address_limit(domain, graph);
}

// Adds one element, or returns false for an index already present. The repeat is found before the
// part is moved or anything is stored, so the table is unchanged and the caller can still report
// the index.
template <class T>
bool KeyedArgument<T>::insert(const DynIndex& index, Part<T>&& part) {
  if (dense_) {
    if (count_ == 0 && entity_domain(index.domain())) dense_domain_ = index.domain();
    if (index.domain() == dense_domain_ && entity_domain(index.domain()) && index.address() >= base_ &&
        index.address() < limit_) {
      const std::uint32_t address = index.address();
      const std::uint32_t at = address - base_;
      const std::uint32_t size = limit_ - base_;
      if constexpr (kMasks) {
        if (at >= codes_.size()) codes_.resize(size, 0);
        if (codes_[at] != 0) return false;
        follow(address);
        if (part.failed()) {
          failed_at_.emplace(address, static_cast<std::uint32_t>(values_.size()));
          values_.push_back(std::move(part));
          codes_[at] = kFailed;
        } else {
          codes_[at] = part.value() ? kTrue : kFalse;
        }
      } else {
        // Doubles, but reaches at least the address and never passes the range. With 8 places in a
        // range of 100, place 10 grows the table to 16; with 60 places, place 60 grows it to 100,
        // not 120.
        if (at >= by_address_.size())
          by_address_.resize(std::min<std::size_t>(std::max<std::size_t>(at + 1, by_address_.size() * 2), size), 0);
        if (by_address_[at] != 0) return false;
        values_.push_back(std::move(part));
        by_address_[at] = static_cast<std::uint32_t>(values_.size());
      }
      ++count_;
      return true;
    }
    // An element of another domain or outside the range ends the dense form. With nothing held
    // there is nothing to move, and dropping the flag is enough.
    if (count_ != 0) leave_dense();
    dense_ = false;
  }
  if (!positions_.emplace(index, static_cast<std::uint32_t>(values_.size())).second) return false;
  values_.push_back(std::move(part));
  ++count_;
  return true;
}

// Builds the table from a stream, trying whole batches first and single elements after. An index
// that comes twice fails the whole argument, with the repeated element attached to the failure.
template <class T>
[[gnu::flatten]] Result<KeyedArgument<T>, FailureRef> KeyedArgument<T>::prepare(LaneStream<IndexedElement<T>>& stream,
                                                                const GraphState& graph, const ChunkSpan* span) {
  KeyedArgument keyed;
  keyed.span_ = span;
  LaneBatch batch;
  while (stream.next_batch(batch, kBatch)) {
    if constexpr (!kMasks) {
      if (keyed.typed_) {
        if (keyed.insert_typed(batch, graph)) continue;
        // The refused batch is not lost: it falls through to the loop over elements below, and
        // later batches go there directly.
        keyed.leave_typed();
        if (auto hint = stream.size_hint(); hint.upper) keyed.values_.reserve(keyed.values_.size() + *hint.upper);
      }
    }
    FailureCursor failed(batch.failures);
    const bool addressed = batch.index.addressed();
    // Masks without selection or failures are offered as one block. A refused block is taken
    // element by element, so insert_addresses must leave nothing behind when it answers false.
    if constexpr (kMasks) {
      if (addressed && !batch.selected() && batch.failures.empty() &&
          keyed.insert_addresses(batch.index.domain(), batch.index.addresses(), batch.masks.data(), batch.size))
        continue;
    }
    for (std::uint32_t k = 0; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      const FailureRef* failure = failed.at(p);
      if constexpr (kMasks) {
        // Masks of the table's domain, the common case, go straight into the table.
        if (!failure && addressed && keyed.insert_address(batch.index.domain(), batch.index.addresses()[p], batch.masks[p]))
          continue;
      }
      DynIndex index = batch.index.get(p);
      Part<T> part;
      if (failure) {
        part = Part<T>::failed_with(*failure);
      } else if constexpr (kMasks) {
        part.value() = batch.masks[p] != 0;
      } else {
        part.value() = batch.values.get(p);
      }
      // Must come before insert, which tests the address against base_ and limit_. Later elements
      // skip it, as moving the range would misplace those already held.
      if (keyed.count_ == 0) keyed.size_table_for(index, graph);
      if (!keyed.insert(index, std::move(part))) {
        DynIndexOwned owned = resolve_dyn_index_owned(index, graph);
        auto duplicate = new_failure<DuplicateIndexCause>("ArgumentPreparation", owned);
        return Err{failure_with_element(duplicate, std::move(owned))};
      }
    }
  }
  return keyed;
}

// Looks up one index in whichever form the table has now. No entry gives an empty optional, while
// an element that failed gives a failed part.
template <class T>
std::optional<Part<T>> KeyedArgument<T>::find(const DynIndex& index) const {
  if (count_ == 0) return std::nullopt;
  if (dense_) {
    if (index.domain() != dense_domain_) return std::nullopt;
    const std::uint32_t address = index.address();
    // Below the base this wraps to a large number, which the size checks then turn away: base 4096
    // and address 100 give 4294963300. One comparison thus covers both ends of the range.
    const std::uint32_t at = address - base_;
    if constexpr (kMasks) {
      if (at >= codes_.size() || codes_[at] == 0) return std::nullopt;
      if (codes_[at] == kFailed) return values_[failed_at_.at(address)];
      return Part<T>(codes_[at] == kTrue);
    } else {
      if (typed_) {
        if (at >= held_.size() || !held_[at]) return std::nullopt;
        return Part<T>(typed_cell_value(typed_type_, cells_[at]));
      }
      if (at >= by_address_.size() || by_address_[at] == 0) return std::nullopt;
      return values_[by_address_[at] - 1];
    }
  }
  auto it = positions_.find(index);
  if (it == positions_.end()) return std::nullopt;
  return values_[it->second];
}

// Keeps the pointer, so the literal must outlive the argument. Most literals are located once
// here; an entity reference is left for lookup, which locates it for the operation at hand and can
// return a failure naming that operation.
template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::literal_value(const DynValueOwned* literal, const GraphState& graph) {
  EvaluatedArgument a;
  a.source_ = Source::LiteralValue;
  a.literal_value_ = literal;
  if constexpr (std::is_same_v<T, DynValue>) {
    if (literal->role() != ValueRole::EntityReference) {
      auto located = locate_argument_value(*literal, graph, "");
      a.element_ = Part<T>(std::move(located).value());
    }
  }
  return a;
}

template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::literal_mask(bool literal) {
  EvaluatedArgument a;
  a.source_ = Source::LiteralMask;
  a.literal_mask_ = literal;
  if constexpr (std::is_same_v<T, Mask>) a.element_ = Part<T>(literal);
  return a;
}

// The element may be absent here: lookup then reports it as Empty and the policy decides. A
// definite argument always has its part, so no policy ever applies to it.
template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::single(std::optional<Part<T>> element) {
  EvaluatedArgument a;
  a.source_ = Source::Single;
  a.element_ = std::move(element);
  return a;
}

template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::definite(Part<T> element) {
  EvaluatedArgument a;
  a.source_ = Source::Definite;
  a.element_ = std::move(element);
  return a;
}

template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::keyed(KeyedArgument<T> keyed) {
  EvaluatedArgument a;
  a.source_ = Source::Keyed;
  a.keyed_ = std::move(keyed);
  return a;
}

// Marked as Keyed from the start, although its table does not exist yet; prepare is kept to make
// it if the lane cannot be read in step.
template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::alongside(StreamBox<IndexedElement<T>> stream,
                                                     std::function<KeyedArgument<T>()> prepare) {
  EvaluatedArgument a;
  a.source_ = Source::Keyed;
  a.alongside_ = std::make_shared<AlongsideLane<T>>();
  a.alongside_->stream = std::move(stream);
  a.alongside_->prepare = std::move(prepare);
  return a;
}

// Gives up reading in step. The stream is dropped before prepare runs, and what was already pulled
// from it is not reused: the table comes from prepare alone.
template <class T>
void EvaluatedArgument<T>::settle_keyed() const {
  ensure(alongside_ != nullptr, "a keyed argument without its table");
  alongside_->active = false;
  alongside_->stream.reset();
  keyed_ = alongside_->prepare();
}

// Finds the lane's elements for the subject's visible ones by walking both in order, resuming
// where the last call stopped. The answer is the lane's own batch or its matched copy, so it is
// good only until the next call. Null means the walk cannot answer, perhaps after elements were
// consumed, so the caller must turn to the table and not retry.
template <class T>
const LaneBatch* match_alongside(AlongsideLane<T>& lane, const LaneBatch& subject) {
  constexpr bool kMasks = std::is_same_v<T, Mask>;
  if (subject.index.size() != subject.size || !subject.index.addressed()) return nullptr;
  const std::uint32_t count = subject.count();
  const std::uint32_t n = subject.size;
  const IndexDomain domain = subject.index.domain();
  const std::uint32_t* mine = subject.index.addresses();
  LaneBatch& out = lane.matched;
  LaneBatch& batch = lane.batch;
  out.clear();
  std::uint8_t* masks = out.masks.data();
  // Values are gathered from each batch of the lane once it is left (or at
  // the end), at the subject's next places.
  std::uint32_t taken[kBatch];
  std::uint32_t pending = 0;
  // taken holds places in the current lane batch, so this must run before that batch is refilled.
  const auto gather = [&] {
    if constexpr (!kMasks) {
      if (!out.values.append_from(batch.values, taken, pending)) return false;
      pending = 0;
    }
    return true;
  };
  // The matched batch takes the subject's addresses: masks over all its
  // places, values one per visible element.
  const auto addressed = [&]() -> const LaneBatch* {
    if constexpr (kMasks) {
      std::copy_n(mine, n, out.index.start_addresses(domain, n));
      out.size = n;
    } else {
      std::uint32_t* addresses = out.index.start_addresses(domain, count);
      for (std::uint32_t k = 0; k < count; ++k) addresses[k] = mine[subject.position(k)];
      out.size = count;
    }
    return &out;
  };
  // Pulled by the subject's extent: as many elements as its positions, or as
  // the addresses it spans where they rise (a batch left out what it dropped),
  // so that a lane that dropped what the subject dropped holds the same elements.
  std::size_t extent = n;
  if (count != 0) {
    const std::uint32_t first = mine[subject.position(0)];
    const std::uint32_t last = mine[subject.position(count - 1)];
    // A subject of 300 elements spanning addresses 1000 to 1999 asks for 1000 elements, or for
    // kBatch if that is smaller.
    if (last > first) extent = std::max<std::size_t>(n, std::min<std::size_t>(std::size_t{last} - first + 1, kBatch));
  }
  const auto refill = [&] {
    if (!gather() || !lane.stream->next_batch(batch, extent)) return false;
    batch.flatten();
    // Failures left unmade stay so only where the batch answers in place and
    // each is its shape at its own element.
    if (batch.deferred.any() && !batch.deferred.maker->shape()) batch.settle_deferred();
    lane.at = 0;
    lane.failure = 0;
    return batch.index.size() == batch.size && batch.index.addressed() && batch.index.domain() == domain;
  };
  if (count != 0 && lane.at == batch.size && !refill()) return nullptr;
  // A fresh batch over the subject's own places, the subject's elements in
  // them: it answers in place, nothing copied.
  if (count != 0 && lane.at == 0 && batch.size == n) {
    const std::uint32_t* theirs = batch.index.addresses();
    // Differences are gathered by XOR and OR, so the result is 0 only if all compared addresses
    // are equal. With a selection only the visible places count, and the rest of the lane's batch
    // is passed over.
    std::uint32_t differ = 0;
    bool rises = !lane.started || theirs[0] > lane.last;
    if (subject.selected()) {
      for (std::uint32_t k = 0; k < count; ++k) differ |= mine[subject.position(k)] ^ theirs[subject.position(k)];
    } else {
      for (std::uint32_t p = 0; p < n; ++p) differ |= mine[p] ^ theirs[p];
    }
    // Counted as an integer, so that the loop runs a word of addresses at a time.
    std::uint32_t falls = 0;
    for (std::uint32_t p = 1; p < n; ++p) falls |= static_cast<std::uint32_t>(theirs[p] <= theirs[p - 1]);
    rises = rises && falls == 0;
    const bool skips = count != n;
    // Rising addresses cannot repeat. Without that proof the batch is accepted only if nothing has
    // been passed over, neither here nor earlier, because a repeat among skipped elements would go
    // unnoticed where the table reports it.
    if (differ == 0 && (rises || (!skips && !lane.skipped))) {
      lane.rising = lane.rising && rises;
      lane.skipped = lane.skipped || skips;
      lane.started = true;
      lane.last = theirs[n - 1];
      lane.at = n;
      return &batch;
    }
  }
  if (batch.deferred.any()) {
    // Copied into the matched batch, failures are made ones.
    batch.settle_deferred();
    // Settling may change the list of failures, so the cursor is found again as the first failure
    // at or after the lane's place.
    lane.failure = static_cast<std::size_t>(
        std::lower_bound(batch.failures.begin(), batch.failures.end(), lane.at,
                         [](const PositionedFailure& f, std::uint32_t at) { return f.position < at; }) -
        batch.failures.begin());
  }
  // The common case first: the lane's next elements are the subject's, one for one.
  if (count != 0 && batch.size - lane.at >= count) {
    const std::uint32_t* theirs = batch.index.addresses() + lane.at;
    bool same = true;
    bool rises = !lane.started || theirs[0] > lane.last;
    for (std::uint32_t k = 0; k < count; ++k) {
      same &= mine[subject.position(k)] == theirs[k];
      rises &= k == 0 || theirs[k] > theirs[k - 1];
    }
    if (same && (rises || !lane.skipped)) {
      const std::uint32_t end = lane.at + count;
      if constexpr (kMasks) {
        const std::uint8_t* cells = batch.masks.data() + lane.at;
        for (std::uint32_t k = 0; k < count; ++k) masks[subject.position(k)] = cells[k];
      } else {
        for (std::uint32_t k = 0; k < count; ++k) taken[k] = lane.at + k;
        pending = count;
        if (!gather()) return nullptr;
      }
      while (lane.failure < batch.failures.size() && batch.failures[lane.failure].position < end) {
        // Failures move from lane places to places in the matched batch. With the lane at 40 and
        // visible subject places 2, 5 and 9, a failure at 41 lands at 5 for masks, which keep the
        // subject's layout, and at 1 for values, which are packed.
        const PositionedFailure& f = batch.failures[lane.failure++];
        if (f.position >= lane.at)
          out.failures.push_back({kMasks ? subject.position(f.position - lane.at) : f.position - lane.at, f.failure});
      }
      lane.rising = lane.rising && rises;
      lane.started = true;
      lane.last = theirs[count - 1];
      lane.at = end;
      return addressed();
    }
  }
  // The general walk, one element at a time. For subject 4, 9 and a rising lane 4, 6, 9, the 6 is
  // passed over and both are matched. If the lane holds 4, 12, then 9 is not covered and the walk
  // gives up, leaving the table to report it missing.
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t p = subject.position(k);
    const std::uint32_t address = mine[p];
    for (;;) {
      if (lane.at == batch.size) {
        if (!refill()) return nullptr;
        // The refill has just set both cursors to 0, so settling needs no new search for the
        // failure cursor here.
        batch.settle_deferred();
        continue;
      }
      const std::uint32_t theirs = batch.index.addresses()[lane.at];
      const bool rises = !lane.started || theirs > lane.last;
      lane.rising = lane.rising && rises;
      if (lane.skipped && !lane.rising) return nullptr;
      // Passing over a smaller address is sound only in a rising lane, where the wanted one can
      // still follow. A larger address means the wanted one was not found in order.
      if (theirs != address && !(theirs < address && lane.rising)) return nullptr;
      lane.started = true;
      lane.last = theirs;
      const std::uint32_t at = lane.at++;
      while (lane.failure < batch.failures.size() && batch.failures[lane.failure].position < at) ++lane.failure;
      if (theirs != address) {
        lane.skipped = true;
        continue;
      }
      const bool failed = lane.failure < batch.failures.size() && batch.failures[lane.failure].position == at;
      if constexpr (kMasks) masks[p] = batch.masks[at];
      else taken[pending++] = at;
      // Values are packed, so their place is k, counted over the whole subject; pending would be
      // wrong, as it restarts with each lane batch.
      if (failed) out.failures.push_back({kMasks ? p : k, batch.failures[lane.failure].failure});
      break;
    }
  }
  if (!gather()) return nullptr;
  return addressed();
}

// The body is defined only in this source file, so these instantiations are what callers elsewhere
// link against.
template const LaneBatch* match_alongside(AlongsideLane<Mask>&, const LaneBatch&);
template const LaneBatch* match_alongside(AlongsideLane<DynValue>&, const LaneBatch&);

// Returns the lane's elements matched to the subject, or null when the caller must use lookup. A
// subject with a selection is tried only if the caller says it accepts one; otherwise, as after a
// failed match, the argument settles into its table.
template <class T>
const LaneBatch* EvaluatedArgument<T>::alongside(const LaneBatch& subject, bool selected) const {
  if (!reads_alongside()) return nullptr;
  if (!subject.selected() || selected)
    if (const LaneBatch* matched = match_alongside(*alongside_, subject)) return matched;
  settle_keyed();
  return nullptr;
}

template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::with_drop() && {
  policy_ = Policy::Drop;
  return std::move(*this);
}

template <class T>
EvaluatedArgument<T> EvaluatedArgument<T>::with_replacement(std::shared_ptr<const EvaluatedArgument> replacement) && {
  policy_ = Policy::Replace;
  replacement_ = std::move(replacement);
  return std::move(*this);
}

// Finds the part before any policy is applied. Without one, the reason tells a single argument
// that turned out empty from a keyed one that does not cover the subject or was given none.
template <class T>
typename EvaluatedArgument<T>::Lookup EvaluatedArgument<T>::lookup(const GraphState& graph, const DynIndex* subject,
                                                                   std::string_view operation) const {
  switch (source_) {
    case Source::LiteralValue:
      if constexpr (std::is_same_v<T, DynValue>) {
        if (element_) return {*element_};
        auto located = locate_argument_value(*literal_value_, graph, operation);
        if (!located.ok()) return {Part<T>::failed_with(std::move(located).error())};
        return {Part<T>(std::move(located).value())};
      } else {
        // A literal of the wrong kind for the argument is a broken invariant, not a failure of the
        // data, so it faults instead of returning a failed part.
        fault("registry routed a value literal to a mask argument");
      }
    case Source::LiteralMask:
      if constexpr (std::is_same_v<T, Mask>) {
        return {Part<T>(literal_mask_)};
      } else {
        fault("registry routed a mask literal to a dynamic-value argument");
      }
    case Source::Single:
      if (!element_) return {std::nullopt, ArgumentMissingReason::Empty};
      return {*element_};
    case Source::Definite:
      return {*element_};
    case Source::Keyed:
      if (subject)
        if (auto found = keyed().find(*subject)) return {std::move(found)};
      return {std::nullopt, ArgumentMissingReason::Uncovered};
  }
  return {};
}

// Applies the policy to a missing part only: a part that failed counts as found and is returned as
// it is, neither dropped nor replaced.
template <class T>
std::optional<Part<T>> EvaluatedArgument<T>::resolve(const GraphState& graph, const DynIndex* subject,
                                                     std::string_view operation) const {
  Lookup found = lookup(graph, subject, operation);
  if (found.part) return std::move(found.part);
  switch (policy_) {
    case Policy::Drop:
      return std::nullopt;
    case Policy::Replace:
      // The replacement resolves the same subject under its own policy, so it can in turn drop,
      // replace or fail.
      return replacement_->resolve(graph, subject, operation);
    case Policy::None:
      break;
  }
  auto failure = new_failure<ArgumentMissingCause>(operation, found.reason);
  // The missing element is attached to the failure only when there is a subject to name.
  if (subject) failure = failure_with_element(failure, resolve_dyn_index_owned(*subject, graph));
  return Part<T>::failed_with(std::move(failure));
}

template class KeyedArgument<DynValue>;
template class KeyedArgument<Mask>;
template class EvaluatedArgument<DynValue>;
template class EvaluatedArgument<Mask>;

}  // namespace rozodudo::query
