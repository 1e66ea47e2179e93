// Uniqueness and mode: unique and drop_duplicates (the first element of every
// value, lazily), n_unique, is_duplicated (two passes over the lane held as
// its batches) and mode. Values count as the same under value equivalence
// (Int 2 and Float 2.0, every NaN, both zeros), entity references when they
// name the same entity; masks by their truth value.
// Every key of a lane gets a number in order of first appearance, so outputs
// follow lane order whatever the table's order. Failed elements are never keys.
// A table outlives the batches its keys came from: a made text (one in its
// batch's store) enters as a copy into the table's own store.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>

#include "core/hash/mix.hpp"
#include "core/loops.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/grouping/key_ids.hpp"
#include "query/operations/lanes/fold_merge.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

template <LaneKind K>
constexpr bool kMaskLane = K == L::IndexedMask || K == L::BareMask;

template <class P>
constexpr bool is_hashed = false;
template <class P>
constexpr bool is_hashed<Hashed<P>> = true;

// The probes of index keys, which only the identifier tables take.
template <class P>
constexpr bool kIndexProbe =
    std::is_same_v<P, IndexIntProbe> || std::is_same_v<P, IndexTextProbe> || std::is_same_v<P, BatchIndexTextProbe>;
template <class P>
constexpr bool kIndexProbe<Hashed<P>> = kIndexProbe<P>;

// An entity reference held as its address in a column of references.
struct ReferenceProbe {
  const GraphState* graph;
  IndexDomain domain;
  std::uint32_t address;
};

// The distinct keys of a lane, numbered in order of first appearance. Numbers
// that equal an integer (every Int, a Float of an integer value) are keyed by
// that integer in a table of words; every other value by itself, a made text
// by its copy in `texts_`. Index values of nodes or groups are keyed by
// their identifiers, in tables of their own per domain, whether they come as
// probes of their keys or as lane values.
template <bool Masks>
class KeyNumbers {
 public:
  // The key's number, and whether it is new.
  template <class Probe>
  std::pair<std::uint32_t, bool> number(const Probe& probe) {
    if constexpr (kIndexProbe<Probe>) {
      return number_index(*index_key_of(probe));
    } else {
      if (auto w = integer_of(probe)) {
        if constexpr (is_hashed<Probe>) return number_in(ints_, Hashed<std::int64_t>{*w, probe.hash});
        else return number_in(ints_, *w);
      }
      if (auto key = index_key_of(probe)) return number_index(*key);
      if constexpr (std::is_same_v<Probe, DynValue>) {
        if (probe.role() == ValueRole::EntityReference) {
          const EntityRef ref = probe.as_entity();
          if (takes_references_of(ref.graph)) return number(ReferenceProbe{ref.graph, ref.index.domain(), ref.index.address()});
        }
      }
      return number_other(probe);
    }
  }
  // References of one state are keyed by domain and address, the first state
  // met's in a table of their own; any other's as lane values (they never
  // meet the first's).
  std::pair<std::uint32_t, bool> number(const ReferenceProbe& probe) {
    if (!takes_references_of(probe.graph)) return number_other(DynValue::entity(reference_of(probe)));
    references_graph_ = probe.graph;
    return number_in(references_, (static_cast<std::uint64_t>(probe.domain) << 32) | probe.address);
  }
  bool takes_references_of(const GraphState* graph) const {
    return references_graph_ == nullptr || references_graph_ == graph;
  }
  static EntityRef reference_of(const ReferenceProbe& probe) {
    DynIndex index;
    index.set_entity(probe.domain, probe.address);
    return EntityRef{std::move(index), probe.graph};
  }
  std::size_t size() const { return count_; }

  // For `visit_hashed_keys`: the hash in the table the probe belongs to
  // (index keys are not fetched ahead).
  template <class P>
  std::size_t hash_of(const P& probe) const {
    if constexpr (kIndexProbe<P>) {
      return 0;
    } else {
      if (auto w = integer_of(probe)) return ints_.hash_function()(*w);
      return others_.hash_function()(probe);
    }
  }
  template <class P>
  void prefetch(const Hashed<P>& probe) const {
    if constexpr (!kIndexProbe<P>) {
      if (auto w = integer_of(probe.probe)) ints_.prefetch(Hashed<std::int64_t>{*w, probe.hash});
      else others_.prefetch(probe);
    }
  }

 private:
  // The identifier of an index value of nodes or groups; `kept` when its
  // text outlives the table's use (the state holds it), else it is copied
  // into `texts_` when new.
  struct IndexKey {
    std::size_t domain;  // 0 nodes, 1 groups
    bool text;
    std::int64_t word;
    std::string_view bytes;
    bool kept;
  };
  static std::size_t domain_slot(IndexDomain d) { return d == IndexDomain::Group ? 1 : 0; }
  static std::optional<IndexKey> index_key_of(IndexIntProbe p) { return IndexKey{domain_slot(p.domain), false, p.value, {}, true}; }
  static std::optional<IndexKey> index_key_of(IndexTextProbe p) { return IndexKey{domain_slot(p.domain), true, 0, p.text, true}; }
  static std::optional<IndexKey> index_key_of(BatchIndexTextProbe p) {
    return IndexKey{domain_slot(p.domain), true, 0, p.text, false};
  }
  static std::optional<IndexKey> index_key_of(const DynValue& v) {
    if (v.role() != ValueRole::Index) return std::nullopt;
    const DynIndexView& index = v.as_index();
    if (index.domain != IndexDomain::Node && index.domain != IndexDomain::Group) return std::nullopt;
    const IdentifierRef& id = index.identifier();
    if (id.is_int()) return IndexKey{domain_slot(index.domain), false, id.as_int(), {}, true};
    return IndexKey{domain_slot(index.domain), true, 0, id.text(), false};
  }
  template <class P>
  static std::optional<IndexKey> index_key_of(const P&) {
    return std::nullopt;
  }
  template <class P>
  static std::optional<IndexKey> index_key_of(const Hashed<P>& h) {
    return index_key_of(h.probe);
  }

  std::pair<std::uint32_t, bool> number_index(const IndexKey& key) {
    const std::uint32_t next = count_;
    if (!key.text) {
      const auto [it, added] = index_ints_[key.domain].try_emplace(key.word, next);
      if (!added) return {it->second, false};
    } else {
      auto& table = index_texts_[key.domain];
      if (const auto it = table.find(key.bytes); it != table.end()) return {it->second, false};
      table.emplace(key.kept ? key.bytes : texts_.copy(key.bytes), next);
    }
    ++count_;
    return {next, true};
  }

  static std::optional<std::int64_t> integer_of(IntProbe p) { return p.value; }
  static std::optional<std::int64_t> integer_of(FloatProbe p) { return integer_of_float(p.value); }
  static std::optional<std::int64_t> integer_of(TextProbe) { return std::nullopt; }
  static std::optional<std::int64_t> integer_of(BatchTextProbe) { return std::nullopt; }
  // Index keys are index values, never numbers.
  static std::optional<std::int64_t> integer_of(IndexIntProbe) { return std::nullopt; }
  static std::optional<std::int64_t> integer_of(IndexTextProbe) { return std::nullopt; }
  static std::optional<std::int64_t> integer_of(BatchIndexTextProbe) { return std::nullopt; }
  static std::optional<std::int64_t> integer_of(const DynValue& v) {
    // Failure values have no equivalence key.
    if (v.role() == ValueRole::Failure) (void)value_equivalence_key(v);
    if (v.role() != ValueRole::Scalar) return std::nullopt;
    if (v.scalar_kind() == ValueKind::Int) return v.int_payload();
    if (v.scalar_kind() == ValueKind::Float) return integer_of_float(v.float_payload());
    return std::nullopt;
  }
  template <class P>
  static std::optional<std::int64_t> integer_of(const Hashed<P>& h) {
    return integer_of(h.probe);
  }

  template <class W>
  W key_value(W w) { return w; }
  std::int64_t key_value(const Hashed<std::int64_t>& h) { return h.probe; }

  template <class Table, class Key>
  std::pair<std::uint32_t, bool> number_in(Table& table, const Key& key) {
    const auto next = count_;
    auto it = table.lazy_emplace(key, [&](const auto& construct) noexcept { construct(key_value(key), next); });
    if (it->second != next) return {it->second, false};
    ++count_;
    return {next, true};
  }
  template <class Key>
  std::pair<std::uint32_t, bool> number_other(const Key& key) {
    const auto next = count_;
    auto it = emplace_key(others_, key, texts_, next);
    if (it->second != next) return {it->second, false};
    ++count_;
    return {next, true};
  }

  HashMap<std::int64_t, std::uint32_t, IntKeyHash, IntKeyEq> ints_;
  LaneKeyMap<std::uint32_t> others_;
  HashMap<std::uint64_t, std::uint32_t> references_;
  const GraphState* references_graph_ = nullptr;
  HashMap<std::int64_t, std::uint32_t> index_ints_[2];
  HashMap<std::string_view, std::uint32_t> index_texts_[2];
  TextStore texts_;  // copies of the made texts among the keys
  std::uint32_t count_ = 0;
};

template <>
class KeyNumbers<true> {
 public:
  std::pair<std::uint32_t, bool> number(bool mask) {
    std::int32_t& id = ids_[mask];
    if (id >= 0) return {static_cast<std::uint32_t>(id), false};
    id = static_cast<std::int32_t>(size_++);
    return {static_cast<std::uint32_t>(id), true};
  }
  std::size_t size() const { return size_; }

 private:
  std::int32_t ids_[2] = {-1, -1};
  std::uint32_t size_ = 0;
};

// `fn(position, key)` for each visible element that did not fail (values as
// typed probes, masks as bools); `failed(position, failure)` for the others,
// which stops the walk when it answers false. False when stopped.
template <bool Masks, class Fn, class Failed>
bool visit_lane_keys(const KeyNumbers<Masks>& keys, const LaneBatch& batch, Fn&& fn, Failed&& failed) {
  if constexpr (!Masks) {
    const ValueColumn& column = batch.values;
    if (column.references() && !column.validity()) {
      const std::uint32_t* addresses = column.reference_addresses();
      const ReferenceProbe first{column.reference_graph(), column.reference_domain(), 0};
      return walk_sound(
          batch,
          [&](std::uint32_t, std::uint32_t p) {
            ReferenceProbe probe = first;
            probe.address = addresses[p];
            fn(p, probe);
          },
          failed);
    }
    bool stopped = false;
    if (visit_index_keys(keys, batch, fn, failed, stopped)) return !stopped;
    return visit_hashed_keys(keys, batch, fn, failed);
  } else {
    FailureCursor failures(batch.failures);
    for (std::uint32_t k = 0; k < batch.count(); ++k) {
      const std::uint32_t p = batch.position(k);
      if (const FailureRef* f = failures.at(p)) {
        if (!failed(p, *f)) return false;
        continue;
      }
      fn(p, batch.masks[p] != 0);
    }
    return true;
  }
}

// The element value a key stands for, kept past its batch: a made text as
// its copy in `keep`.
inline DynValue value_of(const auto& probe, TextStore& keep) { return key_of(probe, keep); }
inline DynValue value_of(const ReferenceProbe& probe, TextStore&) {
  return DynValue::entity(KeyNumbers<false>::reference_of(probe));
}
inline bool value_of(bool mask, TextStore&) { return mask; }

// Unique and drop_duplicates: each batch keeps, through its selection, its
// failures and the first element of each key.
template <LaneKind K>
class DistinctLaneStream final : public LaneStream<ElementOf<K>> {
 public:
  explicit DistinctLaneStream(StreamBox<ElementOf<K>> input) : input_(std::move(input)) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    while (input_->next_batch(out, capacity)) {
      const std::uint32_t n = out.count();
      std::uint16_t* keep = out.selection_buffer();
      std::uint32_t kept = 0;
      // Kept positions are written behind the one being read, so in place is safe.
      visit_lane_keys<kMaskLane<K>>(
          keys_, out,
          [&](std::uint32_t p, const auto& key) {
            if (keys_.number(key).second) keep[kept++] = static_cast<std::uint16_t>(p);
          },
          [&](std::uint32_t p, const FailureRef&) {
            keep[kept++] = static_cast<std::uint16_t>(p);
            return true;
          });
      if (kept == n && !out.selected()) return true;
      out.select(kept);
      if (kept != 0) return true;
    }
    return false;
  }
  SizeHint size_hint() const override { return {0, input_->size_hint().upper}; }

 private:
  StreamBox<ElementOf<K>> input_;
  KeyNumbers<kMaskLane<K>> keys_;
};

// is_duplicated: the lane held as its batches, every element's key number
// beside it; once the counts are known each batch is marked in place (a failed
// element keeps its failure) and the batches are handed out again.
template <LaneKind InK, LaneKind OutK>
StreamBox<ElementOf<OutK>> mark_duplicates(LaneStream<ElementOf<InK>>& input) {
  KeyNumbers<kMaskLane<InK>> keys;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> counts;
  std::vector<LaneBatch> batches;
  LaneBatch batch;
  while (input.next_batch(batch, kBatch)) {
    visit_lane_keys<kMaskLane<InK>>(
        keys, batch,
        [&](std::uint32_t, const auto& key) {
          auto [id, fresh] = keys.number(key);
          if (fresh) counts.push_back(0);
          ++counts[id];
          ids.push_back(id);
        },
        [&](std::uint32_t, const FailureRef&) {
          ids.push_back(0);  // never read: the failure answers
          return true;
        });
    if (batch.count() != 0) batches.push_back(std::move(batch));
    batch = LaneBatch();
  }
  const std::uint32_t* id = ids.data();
  for (LaneBatch& stored : batches) {
    FailureCursor failures(stored.failures);
    for (std::uint32_t k = 0; k < stored.count(); ++k, ++id) {
      const std::uint32_t p = stored.position(k);
      stored.masks[p] = !failures.at(p) && counts[*id] > 1;
    }
    stored.values.clear();
  }
  return std::make_unique<ReplayStream<ElementOf<OutK>>>(std::move(batches));
}

// n_unique: the number of distinct keys, or the first failure.
template <LaneKind InK>
Part<DynValue> unique_count(LaneStream<ElementOf<InK>>& input) {
  KeyNumbers<kMaskLane<InK>> keys;
  std::optional<FailureRef> failure;
  LaneBatch batch;
  while (input.next_batch(batch, kBatch)) {
    const bool whole = visit_lane_keys<kMaskLane<InK>>(
          keys, batch, [&](std::uint32_t, const auto& key) { keys.number(key); },
        [&](std::uint32_t, const FailureRef& f) {
          failure = f;
          return false;
        });
    if (!whole) return Part<DynValue>::failed_with(std::move(*failure));
  }
  return Part<DynValue>(DynValue::scalar_int(static_cast<std::int64_t>(keys.size())));
}

// mode: every value of the highest count, once each, in order of first
// appearance; the first failure alone.
template <LaneKind InK>
auto mode_of(LaneStream<ElementOf<InK>>& input) {
  using V = std::conditional_t<kMaskLane<InK>, Mask, DynValue>;
  KeyNumbers<kMaskLane<InK>> keys;
  std::vector<std::uint64_t> counts;
  std::vector<Part<V>> first;
  TextStore kept;  // the first made text of each key
  std::optional<FailureRef> failure;
  LaneBatch batch;
  while (input.next_batch(batch, kBatch)) {
    const bool whole = visit_lane_keys<kMaskLane<InK>>(
          keys, batch,
        [&](std::uint32_t, const auto& key) {
          auto [id, fresh] = keys.number(key);
          if (fresh) {
            counts.push_back(0);
            first.emplace_back(value_of(key, kept));
          }
          ++counts[id];
        },
        [&](std::uint32_t, const FailureRef& f) {
          failure = f;
          return false;
        });
    if (!whole) {
      first.clear();
      first.push_back(Part<V>::failed_with(std::move(*failure)));
      return first;
    }
  }
  const std::uint64_t highest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  std::vector<Part<V>> modes;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (counts[i] == highest) modes.push_back(std::move(first[i]));
  if constexpr (!kMaskLane<InK>) {
    // The modes outlive `kept`: a borrowed text among them, when some lie
    // there, becomes an owned value.
    if (kept.in_use())
      for (Part<V>& mode : modes) {
        const DynValue& v = mode.value();
        if (v.role() == ValueRole::Scalar && v.scalar_kind() == ValueKind::String && v.borrows())
          mode = Part<V>(DynValue::scalar(ValueRef(MaybeOwnedText::owned(std::string(v.text_payload())))));
      }
  }
  return modes;
}

template <LaneKind InK, LaneKind OutK>
struct Stages {
  static EvalResult distinct(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
    return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
      StreamBox<ElementOf<OutK>> out =
          std::make_unique<DistinctLaneStream<InK>>(std::move(input).template unwrap<InK, A>());
      return DynLane::make<OutK, A>(std::move(out));
    });
  }
  static EvalResult duplicated(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
    return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
      auto stream = std::move(input).template unwrap<InK, A>();
      StreamBox<ElementOf<OutK>> out = mark_duplicates<InK, OutK>(*stream);
      return DynLane::make<OutK, A>(std::move(out));
    });
  }
  static EvalResult count(const EvalContext& context, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
    return one_element_stage<InK, OutK, Arity::Definite>(
        context, std::move(input),
        [](const GraphState&, LaneStream<ElementOf<InK>>& stream) { return unique_count<InK>(stream); });
  }
  static EvalResult mode(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
    return with_multiple_arity(input.arity(), [&]<Arity A>() -> EvalResult {
      auto stream = std::move(input).template unwrap<InK, A>();
      auto modes = mode_of<InK>(*stream);
      stream.reset();
      StreamBox<ElementOf<OutK>> out = std::make_unique<VectorStream<ElementOf<OutK>>>(std::move(modes));
      return DynLane::make<OutK, A>(std::move(out));
    });
  }
};

// n_unique over a lane in pieces: each piece's Int cells copied on the pool,
// then counted at once, each key where only it can fall: keys of a narrow
// range as bits of one bitmap a piece (the bitmaps then joined), others parted
// by a hash and every part counted apart. A piece with any other value or a
// failure hands the lane to the one pass.
struct CountPiece {
  std::vector<std::int64_t> cells;
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  bool complete = false;
};

// Copies a batch of plain Int cells; false for any other.
bool take_count_cells(CountPiece& piece, const LaneBatch& batch) {
  const std::uint32_t n = batch.count();
  if (n == 0) return true;
  if (!batch.failures.empty() || batch.values.validity() != nullptr || batch.values.type() != ColumnType::Int) return false;
  const std::int64_t* cells = batch.values.cells<ColumnType::Int>();
  // Room for a morsel's worth at once.
  if (piece.cells.capacity() == 0) piece.cells.reserve(std::size_t{1} << 15);
  const std::size_t at = piece.cells.size();
  if (!batch.selected()) piece.cells.insert(piece.cells.end(), cells, cells + n);
  else
    for (std::uint32_t k = 0; k < n; ++k) piece.cells.push_back(cells[batch.position(k)]);
  for (std::size_t k = at; k < piece.cells.size(); ++k) {
    piece.lo = std::min(piece.lo, piece.cells[k]);
    piece.hi = std::max(piece.hi, piece.cells[k]);
  }
  return true;
}

class UniqueCountPieceFold final : public CellPieces<CountPiece, &take_count_cells> {
 public:
  using CellPieces::CellPieces;

  std::optional<DynLane> finish() override {
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto& piece : pieces_) {
      if (!piece.complete) return std::nullopt;
      lo = std::min(lo, piece.lo);
      hi = std::max(hi, piece.hi);
    }
    const std::uint64_t total = lo > hi ? 0
                                : static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) < kBitmapSpan
                                    ? count_in_bitmaps(lo, static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo))
                                    : count_in_parts();
    return DynLane::make<L::BareValue, Arity::Definite>(Part<DynValue>(DynValue::scalar_int(static_cast<std::int64_t>(total))));
  }

 private:
  static constexpr std::uint64_t kBitmapSpan = std::uint64_t{1} << 20;  // a bitmap of 128 KiB a piece at most
  static constexpr std::size_t kParts = 64;
  // Up to this many words a piece marks its keys in four bitmaps at once.
  static constexpr std::size_t kInterleavedWords = 4096;


  std::uint64_t count_in_bitmaps(std::int64_t lo, std::uint64_t span) {
    const std::size_t words = span / 64 + 1;
    std::vector<std::vector<std::uint64_t>> bitmaps(pieces_.size());
    loops::parallel_pieces(pieces_.size(), [&](std::size_t p) {
      if (pieces_[p].cells.empty()) return;
      std::vector<std::uint64_t>& bits = bitmaps[p];
      const std::vector<std::int64_t>& cells = pieces_[p].cells;
      auto mark = [lo](std::uint64_t* into, std::int64_t key) {
        const std::uint64_t at = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(lo);
        into[at / 64] |= std::uint64_t{1} << (at % 64);
      };
      if (words > kInterleavedWords) {
        bits.assign(words, 0);
        for (std::int64_t key : cells) mark(bits.data(), key);
        return;
      }
      // A narrow range: its few words would take one write after another,
      // each waiting for the last; four bitmaps side by side, joined after.
      bits.assign(4 * words, 0);
      std::uint64_t* const into[4] = {bits.data(), bits.data() + words, bits.data() + 2 * words, bits.data() + 3 * words};
      std::size_t k = 0;
      for (; k + 4 <= cells.size(); k += 4)
        for (std::size_t j = 0; j < 4; ++j) mark(into[j], cells[k + j]);
      for (; k < cells.size(); ++k) mark(into[0], cells[k]);
      for (std::size_t w = 0; w < words; ++w) bits[w] = into[0][w] | into[1][w] | into[2][w] | into[3][w];
      bits.resize(words);
    });
    constexpr std::size_t kStretch = 1024;  // words joined by one task
    std::vector<std::uint64_t> counts((words + kStretch - 1) / kStretch, 0);
    loops::parallel_pieces(counts.size(), [&](std::size_t t) {
      const std::size_t from = t * kStretch, to = std::min(words, from + kStretch);
      for (std::size_t w = from; w < to; ++w) {
        std::uint64_t joined = 0;
        for (const auto& bits : bitmaps)
          if (!bits.empty()) joined |= bits[w];
        counts[t] += static_cast<std::uint64_t>(std::popcount(joined));
      }
    });
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    return total;
  }

  static std::size_t part_of(std::int64_t key) {
    return mixhash::mix(static_cast<std::uint64_t>(key), mixhash::kOdd2) >> 58;
  }

  std::uint64_t count_in_parts() {
    // Each piece's keys by part: a counting pass, then each put in its place.
    struct Parted {
      std::vector<std::int64_t> keys;
      std::array<std::uint32_t, kParts + 1> starts{};
    };
    std::vector<Parted> parted(pieces_.size());
    loops::parallel_pieces(pieces_.size(), [&](std::size_t p) {
      const std::vector<std::int64_t>& cells = pieces_[p].cells;
      std::array<std::uint32_t, kParts + 1> at{};
      for (std::int64_t key : cells) ++at[part_of(key) + 1];
      for (std::size_t k = 1; k <= kParts; ++k) at[k] += at[k - 1];
      parted[p].starts = at;
      parted[p].keys.resize(cells.size());
      for (std::int64_t key : cells) parted[p].keys[at[part_of(key)]++] = key;
    });
    std::array<std::uint64_t, kParts> distinct{};
    loops::parallel_pieces(kParts, [&](std::size_t k) {
      IntKeyIds ids;
      for (const Parted& piece : parted)
        for (std::uint32_t i = piece.starts[k]; i < piece.starts[k + 1]; ++i)
          distinct[k] += ids.find_or_add(piece.keys[i], 0) == IntKeyIds::kNone;
    });
    std::uint64_t total = 0;
    for (std::uint64_t d : distinct) total += d;
    return total;
  }
};

template <LaneKind In, LaneKind Out>
void put(OperationRow& r, ApplyFn apply) {
  r.lanes[static_cast<int>(In)] = stage_lane(Out, apply);
}

}  // namespace

void mode_lanes(OperationRow& r) {
  put<L::IndexedValue, L::BareValue>(r, &Stages<L::IndexedValue, L::BareValue>::mode);
  put<L::BareValue, L::BareValue>(r, &Stages<L::BareValue, L::BareValue>::mode);
  put<L::IndexedMask, L::BareMask>(r, &Stages<L::IndexedMask, L::BareMask>::mode);
  put<L::BareMask, L::BareMask>(r, &Stages<L::BareMask, L::BareMask>::mode);
}

std::unique_ptr<PieceFold> new_unique_count_piece_fold(LaneKind input, std::size_t pieces) {
  if (input != L::IndexedValue && input != L::BareValue) return nullptr;
  return std::make_unique<UniqueCountPieceFold>(pieces);
}

void unique_count_lanes(OperationRow& r) {
  for (auto [in, apply] : {std::pair{L::IndexedValue, &Stages<L::IndexedValue, L::BareValue>::count},
                           {L::BareValue, &Stages<L::BareValue, L::BareValue>::count},
                           {L::IndexedMask, &Stages<L::IndexedMask, L::BareValue>::count},
                           {L::BareMask, &Stages<L::BareMask, L::BareValue>::count}})
    r.lanes[static_cast<int>(in)] = stage_lane(L::BareValue, apply);
}

void is_duplicated_lanes(OperationRow& r) {
  put<L::IndexedValue, L::IndexedMask>(r, &Stages<L::IndexedValue, L::IndexedMask>::duplicated);
  put<L::BareValue, L::BareMask>(r, &Stages<L::BareValue, L::BareMask>::duplicated);
  put<L::IndexedMask, L::IndexedMask>(r, &Stages<L::IndexedMask, L::IndexedMask>::duplicated);
  put<L::BareMask, L::BareMask>(r, &Stages<L::BareMask, L::BareMask>::duplicated);
}

void drop_duplicates_lanes(OperationRow& r) {
  put<L::IndexedValue, L::IndexedValue>(r, &Stages<L::IndexedValue, L::IndexedValue>::distinct);
  put<L::IndexedMask, L::IndexedMask>(r, &Stages<L::IndexedMask, L::IndexedMask>::distinct);
}

void unique_lanes(OperationRow& r) {
  put<L::BareValue, L::BareValue>(r, &Stages<L::BareValue, L::BareValue>::distinct);
  put<L::BareMask, L::BareMask>(r, &Stages<L::BareMask, L::BareMask>::distinct);
}

}  // namespace rozodudo::query
