/*
 * Turns a live lane into flat batches that own their texts, and builds live lanes over those
 * batches again. Storing pulls the lane to its end, settles each batch and moves borrowed texts
 * into blocks held beside the batches. Reopening gives a multiple lane a stream that walks the
 * batches from a start place for a fixed count, and gives the other arities their one element at
 * once. The streams refer to the stored lane and the graph state without owning them, so both must
 * outlive the stream. Reopening by span finds its bounds with binary searches, which need lead
 * addresses in ascending order.
 */
#include "query/dynamic/stored_lane.hpp"

#include <algorithm>
#include <cstring>

#include "query/graph/chunk_span.hpp"
#include "query/materialize.hpp"

namespace rozodudo::query {
namespace {

// Texts a batch borrows from the state move into storage of the stored lane:
// one block per batch for a typed text column, one per text otherwise.
class TextOwner {
 public:
  explicit TextOwner(std::vector<std::unique_ptr<char[]>>& blocks) : blocks_(blocks) {}

  // The copy gets a block of its own. An empty text allocates nothing and comes back as a view
  // that points nowhere.
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* at = block(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  // An index value whose identifiers and values read the kept copies of their texts.
  DynIndexView keep(const DynIndexView& view) {
    using P = DynIndexView::Payload;
    switch (view.domain) {
      case IndexDomain::Node:
      case IndexDomain::Group:
      case IndexDomain::Attribute: {
        const IdentifierRef& id = view.identifier();
        // An integer identifier has no text to move, so the view is returned as it came.
        if (id.is_int()) return view;
        return {view.domain, P(std::in_place_index<1>, IdentifierRef::borrowed_text(keep(std::get<MaybeOwnedText>(id).view())))};
      }
      case IndexDomain::Value:
        if (!std::holds_alternative<MaybeOwnedText>(view.value())) return view;
        return {view.domain, P(std::in_place_index<3>, ValueRef::borrowed_text(keep(view.value().text())))};
      // Parent and child are index views themselves, so the same function runs on both, however
      // deep the nesting goes. A missing child stays missing.
      case IndexDomain::Expanded: {
        ResolvedPair<IdentifierRef, ValueRef> pair{keep(view.pair().parent), std::nullopt};
        if (view.pair().child) pair.child = keep(*view.pair().child);
        return {view.domain, P(std::in_place_index<7>, std::move(pair))};
      }
      default:
        return view;
    }
  }
  // The vector may move its pointers when it grows, but the characters stay where they were
  // allocated, so views into earlier blocks remain valid.
  char* block(std::size_t size) { return blocks_.emplace_back(new char[size]).get(); }

  // A text column takes two passes: the first adds up the sizes, the second copies into one block
  // and points the cells at it. Cells "ab", Null and "cde" need 5 bytes, and the two texts land at
  // offsets 0 and 2. A dynamic column is rewritten value by value.
  void own_texts(ValueColumn& values) {
    if (values.type() == ColumnType::String) {
      std::string_view* cells = values.cells<ColumnType::String>();
      std::size_t total = 0;
      for (std::uint32_t i = 0; i < values.size(); ++i)
        if (values.valid(i)) total += cells[i].size();
      // With nothing but Nulls and empty texts there are no bytes to keep, so no block is made.
      if (total == 0) return;
      char* at = block(total);
      for (std::uint32_t i = 0; i < values.size(); ++i) {
        // An empty text may point nowhere: nothing to copy.
        if (!values.valid(i) || cells[i].empty()) continue;
        std::memcpy(at, cells[i].data(), cells[i].size());
        cells[i] = std::string_view(at, cells[i].size());
        at += cells[i].size();
      }
    } else if (values.type() == ColumnType::Dynamic && !values.references()) {
      DynValue* dynamic = values.dynamic();
      for (std::uint32_t i = 0; i < values.size(); ++i) {
        DynValue& value = dynamic[i];
        // An index value's box holds a view whose texts may borrow.
        if (value.role() == ValueRole::Index) {
          // The new view is complete before the assignment replaces the value it was read from.
          value = DynValue::index(keep(value.as_index()));
          continue;
        }
        if (!value.borrows()) continue;
        if (value.role() == ValueRole::Scalar && value.scalar_kind() == ValueKind::String) {
          value.set_text(keep(value.as_scalar().text()));
        } else if (value.role() == ValueRole::Attribute) {
          IdentifierRef name = value.as_attribute();
          if (!name.is_int())
            value = DynValue::attribute(IdentifierRef::borrowed_text(keep(std::get<MaybeOwnedText>(name).view())));
        }
      }
    }
  }

 private:
  std::vector<std::unique_ptr<char[]>>& blocks_;
};

// The entity address that leads an element of a lane split by address: its
// own, or the parent's of an expanded index.
std::uint32_t lead_address(const IndexColumn& index, std::uint32_t i) {
  // Addressed and paired columns keep the addresses in an array of their own. Otherwise the walk
  // goes from parent to parent until it meets an index that is not expanded: ((node 7, x), y)
  // leads with 7.
  if (index.addressed() || index.paired()) return index.addresses()[i];
  const DynIndex* at = &index.indices()[i];
  while (at->domain() == IndexDomain::Expanded) at = &at->pair().parent;
  return at->address();
}

template <class E>
class StoredLaneStream final : public LaneStream<E>, public KeptBatchSource {
 public:
  using Place = StoredLane::Place;
  // A start past the last batch is allowed with a count of 0, because left_ is tested before
  // batch_ is used to reach a batch.
  StoredLaneStream(const StoredLane& lane, const GraphState& graph, Place from, std::uint64_t count)
      : lane_(lane), graph_(graph), batch_(from.batch), offset_(from.offset), left_(count) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    if (left_ == 0 || capacity == 0) return false;
    const LaneBatch& from = lane_.batches()[batch_];
    // A pull stops at the end of the stored batch even when more was asked for. At offset 900 of a
    // batch of 1000, a capacity of 300 brings 100 elements, and the next pull starts on the
    // following batch. Stored batches are not empty, so the count is at least 1 here.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>({capacity, kBatch, from.size - offset_, left_}));
    copy_stored_batch(from, offset_, count, out, graph_);
    step(count);
    return true;
  }
  SizeHint size_hint() const override { return {left_, left_}; }
  // Whole batches whose values hold no entity reference are read as stored:
  // there is nothing to bind to the reading state.
  bool read_kept(const std::function<void(const LaneBatch&)>& read) override {
    const auto& batches = lane_.batches();
    if (offset_ != 0) return false;
    // The checks run over the whole range before the first read, so a false answer leaves the
    // stream unmoved and next_batch can still serve it. The range must also end on a batch
    // boundary: with 150 elements left and two batches of 100, covered reaches 200 and the answer
    // is false.
    std::size_t end = batch_;
    for (std::uint64_t covered = 0; covered < left_; ++end) {
      if (end == batches.size()) return false;
      const LaneBatch& b = batches[end];
      if (b.values.references() || b.values.type() == ColumnType::Dynamic) return false;
      covered += b.size;
      if (covered > left_) return false;
    }
    for (std::size_t b = batch_; b < end; ++b) read(batches[b]);
    batch_ = end;
    left_ = 0;
    return true;
  }
  // Skipping copies nothing.
  std::uint64_t advance_by(std::uint64_t n) override {
    while (n != 0 && left_ != 0) {
      const auto count = static_cast<std::uint32_t>(
          std::min<std::uint64_t>({n, lane_.batches()[batch_].size - offset_, left_}));
      step(count);
      n -= count;
    }
    return n;
  }

 private:
  // The count must not pass the end of the current batch, since moving on to the next one depends
  // on the offset meeting its size exactly.
  void step(std::uint32_t count) {
    offset_ += count;
    left_ -= count;
    if (offset_ == lane_.batches()[batch_].size) {
      ++batch_;
      offset_ = 0;
    }
  }

  const StoredLane& lane_;
  const GraphState& graph_;
  std::size_t batch_;
  std::uint32_t offset_;
  std::uint64_t left_;
};

}  // namespace

void copy_stored_batch(const LaneBatch& from, std::uint32_t first, std::uint32_t count, LaneBatch& out,
                       const GraphState& graph) {
  // The failures below are appended, so what `out` held before has to go first.
  out.clear();
  if (from.index.size() != 0) {
    if (from.index.addressed()) {
      std::memcpy(out.index.start_addresses(from.index.domain(), count), from.index.addresses() + first,
                  count * sizeof(std::uint32_t));
    } else {
      for (std::uint32_t i = 0; i < count; ++i) out.index.push(from.index.get(first + i));
    }
  }
  // A typed column without Nulls is read in place: the stored lane outlives the stream.
  const bool borrowed = from.values.validity() == nullptr && with_typed_column(from.values.type(), [&]<ColumnType T>() {
    out.values.borrow_typed<T>(from.values.cells<T>() + first, count);
  });
  // A column that could not be borrowed, such as one with Nulls, is copied.
  if (!borrowed) out.values.assign(from.values, first, count);
  if (out.values.references()) {
    out.values.rebind_references(&graph);
  } else if (out.values.type() == ColumnType::Dynamic) {
    // Only the state pointer changes and the address stays, so `graph` must give the entity the
    // same address as the state it was stored from.
    DynValue* values = out.values.dynamic();
    for (std::uint32_t i = 0; i < count; ++i)
      if (values[i].role() == ValueRole::EntityReference)
        values[i] = DynValue::entity(EntityRef{values[i].as_entity().index, &graph});
  }
  std::copy_n(from.masks.begin() + first, count, out.masks.begin());
  // Positions become relative to the copied part: with first 100 and count 50, a failure at 120
  // moves to 20 and one at 150 is left out.
  for (const PositionedFailure& f : from.failures)
    if (f.position >= first && f.position < first + count) out.failures.push_back({f.position - first, f.failure});
  out.size = count;
}

StoredLane StoredLane::store(DynLane lane) {
  StoredLane stored;
  stored.kind_ = lane.kind();
  stored.arity_ = lane.arity();
  TextOwner texts(stored.texts_);
  // The morsels of a cached lane read its batches at once, each on its own
  // thread: a stored batch leaves nothing for a read to settle.
  auto keep = [&](LaneBatch&& batch) {
    batch.settle_for_readers();
    // An empty batch must not be kept: first_led_from reads the element at size - 1, and a stream
    // counts on getting at least one element from a batch.
    if (batch.size == 0) return;
    texts.own_texts(batch.values);
    stored.count_ += batch.size;
    stored.batches_.push_back(std::move(batch));
  };
  with_lane_kind(stored.kind_, [&]<LaneKind K>() {
    with_arity(stored.arity_, [&]<Arity A>() {
      auto typed = std::move(lane).template unwrap<K, A>();
      LaneBatch batch;
      if constexpr (is_multiple(A)) {
        while (typed->next_batch(batch, kBatch)) {
          keep(std::move(batch));
          batch = LaneBatch();
        }
      } else if constexpr (A == Arity::Single) {
        // An empty single lane leaves no batch behind, which reopen reads as no element.
        if (!typed) return;
        batch.push(std::move(*typed));
        keep(std::move(batch));
      } else {
        batch.push(std::move(typed));
        keep(std::move(batch));
      }
    });
  });
  return stored;
}

// The first search finds the batch whose last element reaches the address, the second the element
// within it. For batches led by [1, 3, 5] and [5, 8], address 5 gives batch 0, offset 2, and
// address 6 gives batch 1, offset 1. Address 9 gives the place past the end, batch 2, offset 0.
StoredLane::Place StoredLane::first_led_from(std::uint32_t address) const {
  const auto batch = std::partition_point(batches_.begin(), batches_.end(), [&](const LaneBatch& b) {
    return lead_address(b.index, b.size - 1) < address;
  });
  if (batch == batches_.end()) return {batches_.size(), 0};
  std::uint32_t low = 0, high = batch->size;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (lead_address(batch->index, mid) < address) low = mid + 1;
    else high = mid;
  }
  return {static_cast<std::size_t>(batch - batches_.begin()), low};
}

DynLane StoredLane::reopen(const GraphState& graph, const ChunkSpan* span) const {
  Place from;
  std::uint64_t count = count_;
  // The span narrows multiple lanes only and is ignored for the other arities. Its end address is
  // exclusive, as `to` is the first element led from there.
  if (span != nullptr && is_multiple(arity_)) {
    from = first_led_from(span->first_address);
    const Place to = first_led_from(span->end_address);
    count = 0;
    // Whole batches are counted from the start batch up to the end batch, then the offsets correct
    // both ends. From batch 0, offset 2, to batch 1, offset 1, with 3 elements in batch 0, this
    // gives 3 + 1 - 2 = 2.
    for (std::size_t b = from.batch; b < to.batch; ++b) count += batches_[b].size;
    count = count + to.offset - from.offset;
  }
  return with_lane_kind(kind_, [&]<LaneKind K>() {
    return with_arity(arity_, [&]<Arity A>() {
      using E = ElementOf<K>;
      if constexpr (is_multiple(A)) {
        return DynLane::make<K, A>(std::make_unique<StoredLaneStream<E>>(*this, graph, from, count));
      } else {
        std::optional<E> element;
        if (!batches_.empty()) {
          LaneBatch one;
          copy_stored_batch(batches_.front(), 0, 1, one, graph);
          FailureCursor failures(one.failures);
          element = one.template take<E>(0, failures);
        }
        if constexpr (A == Arity::Single) return DynLane::make<K, A>(std::move(element));
        else {
          ensure(element.has_value(), "a stored definite lane holds its element");
          return DynLane::make<K, A>(std::move(*element));
        }
      }
    });
  });
}

}  // namespace rozodudo::query
