#pragma once
// What an evaluated argument answers for one subject element: a value (or a
// boolean), a failure, or absent. One class serves every source (a literal, the
// one element of a single or definite lane, a lane keyed by index) and policy
// (none, drop, replace); lookups are a switch, not a virtual call per element.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hash_table.hpp"

#include "core/result.hpp"
#include "query/dynamic/stream.hpp"
#include "query/graph/chunk_span.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {

// The argument lane collected once, with its elements found by index. Entity
// indices of one domain (the common case) are found through a table by address
// (masks keep one byte per address there; sound Int or Float values of one type
// keep their cells there, until an element of another kind arrives); any other
// index through a hash map.
template <class T>
class KeyedArgument {
 public:
  // A repeated index fails with DuplicateIndex ("ArgumentPreparation") at once.
  // Under a span (a run of leaves evaluated alone), tables by address cover the
  // span's addresses only.
  static Result<KeyedArgument, FailureRef> prepare(LaneStream<IndexedElement<T>>& stream, const GraphState& graph,
                                                   const ChunkSpan* span = nullptr);

  bool empty() const { return count_ == 0; }
  std::optional<Part<T>> find(const DynIndex& index) const;

  // The address table of a mask argument (code 1 false, 2 true, 0 none, 3 a
  // failure): element functions read it directly.
  // The code of `address` is codes[address - base] below `size`.
  struct MaskTable {
    const std::uint8_t* codes;
    std::size_t size;
    IndexDomain domain;
    std::uint32_t base;
  };
  std::optional<MaskTable> mask_table() const {
    if constexpr (kMasks) {
      if (dense_ && count_ != 0) return MaskTable{codes_.data(), codes_.size(), dense_domain_, base_};
    }
    return std::nullopt;
  }
  // The typed address table of a value argument (every element a sound value
  // of one Int or Float column): cells by address, `held` 1 where one is.
  struct ValueTable {
    ColumnType type;
    const std::uint64_t* cells;
    const std::uint8_t* held;
    std::size_t size;
    IndexDomain domain;
    std::uint32_t base;
  };
  std::optional<ValueTable> value_table() const {
    if constexpr (!kMasks) {
      if (typed_ && count_ != 0)
        return ValueTable{typed_type_, cells_.data(), held_.data(), held_.size(), dense_domain_, base_};
    }
    return std::nullopt;
  }
  // The same into `out`: false when no element has the index. The dense mask
  // table, the common case, answers inline.
  bool find_into(const DynIndex& index, Part<T>& out) const {
    if constexpr (kMasks) {
      if (dense_ && index.domain() == dense_domain_) {
        const std::uint32_t at = index.address() - base_;
        const std::uint8_t code = at < codes_.size() ? codes_[at] : 0;
        if (code == kTrue || code == kFalse) {
          out.clear_failure();
          out.value() = code == kTrue;
          return true;
        }
        if (code == 0) return false;
      }
    }
    auto found = find(index);
    if (!found) return false;
    out = std::move(*found);
    return true;
  }

 private:
  static constexpr bool kMasks = std::is_same_v<T, Mask>;
  // Mask codes in the address table.
  static constexpr std::uint8_t kFalse = 1, kTrue = 2, kFailed = 3;

  bool insert(const DynIndex& index, Part<T>&& part);
  // The common insert of a mask over the table's domain, inline; false when
  // the general insert must decide (another domain, a repeat, outside the table).
  bool insert_address(IndexDomain domain, std::uint32_t address, bool mask) {
    const std::uint32_t at = address - base_;
    if (dense_ && count_ != 0 && domain == dense_domain_ && at < codes_.size() && codes_[at] == 0) {
      codes_[at] = mask ? kTrue : kFalse;
      ++count_;
      return true;
    }
    return false;
  }
  // A whole batch of masks of the table's domain without failures, inline;
  // false (and the table as it was) when any address needs the general insert:
  // outside the table, or already taken (by an earlier batch or this one).
  bool insert_addresses(IndexDomain domain, const std::uint32_t* addresses, const std::uint8_t* masks,
                        std::uint32_t n) {
    if (!dense_ || count_ == 0 || domain != dense_domain_) return false;
    std::uint8_t* codes = codes_.data();
    const std::uint32_t base = base_;
    std::uint32_t highest = 0, lowest = ~std::uint32_t{0};
    bool rising = static_cast<std::int64_t>(addresses[0]) > last_;
    for (std::uint32_t k = 0; k < n; ++k) {
      highest = std::max(highest, addresses[k]);
      lowest = std::min(lowest, addresses[k]);
      rising &= k == 0 || addresses[k] > addresses[k - 1];
    }
    if (lowest < base_ || highest - base_ >= codes_.size()) return false;
    // Arithmetic, not a branch: masks of real data are unpredictable (a mask byte is 0 or 1).
    static_assert(kTrue == kFalse + 1);
    if (rising && ascending_) {
      // Addresses rising since the first: none can repeat, so the table is only written.
      for (std::uint32_t k = 0; k < n; ++k) codes[addresses[k] - base] = static_cast<std::uint8_t>(kFalse + (masks[k] & 1));
      last_ = addresses[n - 1];
      count_ += n;
      return true;
    }
    ascending_ = false;
    std::uint8_t before[kBatch];
    std::uint8_t taken = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      before[k] = codes[addresses[k] - base];
      taken |= before[k];
      codes[addresses[k] - base] = static_cast<std::uint8_t>(kFalse + (masks[k] & 1));
    }
    if (taken != 0) {
      // Undone in reverse, so a repeat within the batch gets its first code back too.
      for (std::uint32_t k = n; k-- > 0;) codes[addresses[k] - base] = before[k];
      return false;
    }
    count_ += n;
    return true;
  }
  // Notes an address written into the mask table: while every one rises, no
  // later batch needs to read the table to find a repeat.
  void follow(std::uint32_t address) {
    if (static_cast<std::int64_t>(address) <= last_) ascending_ = false;
    last_ = address;
  }
  // Bounds the address table by what the state holds in the first index's
  // domain, and sizes the mask table for all of it at once.
  void size_table_for(const DynIndex& first, const GraphState& graph);
  // Sets the addresses the table holds for `domain`: the span's, else every
  // present one.
  void bound_table(IndexDomain domain, const GraphState& graph);
  void leave_dense();
  // A whole batch of sound typed values into the typed table; false (and the
  // table as it was) when the batch does not fit it.
  bool insert_typed(const LaneBatch& batch, const GraphState& graph);
  // Moves the typed table into parts by position, for the general insert.
  void leave_typed();

  std::size_t count_ = 0;
  std::int64_t last_ = -1;  // the last address written into the mask table
  bool ascending_ = true;
  std::vector<Part<T>> values_;  // by position; masks keep only their failures here
  bool dense_ = true;
  IndexDomain dense_domain_ = IndexDomain::Node;
  const ChunkSpan* span_ = nullptr;             // the run of leaves under evaluation, if any
  std::uint32_t base_ = 0;                     // the first address the table holds
  std::uint32_t limit_ = 0;                    // one past the addresses the table may hold; others go to the map
  std::vector<std::uint32_t> by_address_;      // values: position + 1, 0 for none
  std::vector<std::uint8_t> codes_;            // masks: a code per address, 0 for none
  HashMap<std::uint32_t, std::uint32_t> failed_at_;  // masks: address to failure position
  bool typed_ = !kMasks;                        // values: the typed table holds every element
  ColumnType typed_type_ = ColumnType::Null;
  std::vector<std::uint64_t> cells_;            // values: a cell per address (Int or Float bits)
  std::vector<std::uint8_t> held_;              // values: 1 where the typed table holds an element
  HashMap<DynIndex, std::uint32_t, DynIndexHash> positions_;
};

// A keyed argument over the entities of its subject or more, in the same
// order (an expression that splits by address, as the lanes it serves do): its
// lane is read a batch at a time beside the subject's and matched to it by
// address in one ascending pass, passing over the elements the subject lacks;
// a batch holding the subject's elements in the same places answers them in
// place, no table made. The first batch that cannot be matched (or any lookup
// by index) turns it into the table by index for the rest of the evaluation,
// built from the lane evaluated afresh; both answer alike, the lane's indices
// being unique.
template <class T>
struct AlongsideLane {
  StreamBox<IndexedElement<T>> stream;
  std::function<KeyedArgument<T>()> prepare;
  LaneBatch batch;
  // A mask lane matched with a subject's visible elements by address keeps
  // the elements of its last batch not yet matched: `batch` from `at` on.
  std::uint32_t at = 0;
  // The last address it read, while its addresses rise (unique, ascending).
  std::uint32_t last = 0;
  std::size_t failure = 0;  // the first failure of `batch` at or after `at`
  bool rising = true;
  bool skipped = false;
  bool started = false;
  LaneBatch matched;
  bool active = true;
};

// The lane's answers for the visible elements of `subject` (entity addresses),
// each matched with the lane's element of its address; while the lane's
// addresses rise, an element the subject lacks is passed over, and the lane's
// elements left in a batch answer the subject's next batch. A batch of the
// lane over the subject's own places answers in place; otherwise masks and
// failures are spread over the subject's positions (the cells elsewhere mean
// nothing), values and their failures put one per visible element, in order.
// Null where an element finds none (the lane holds fewer, or another order),
// the lane then left where it stopped.
template <class T>
const LaneBatch* match_alongside(AlongsideLane<T>& lane, const LaneBatch& subject);

template <class T>
class EvaluatedArgument {
 public:
  enum class Source : std::uint8_t { LiteralValue, LiteralMask, Single, Definite, Keyed };
  enum class Policy : std::uint8_t { None, Drop, Replace };

  struct Lookup {
    std::optional<Part<T>> part;
    ArgumentMissingReason reason = ArgumentMissingReason::Uncovered;
  };

  // The literal's lane value is made once; only an entity reference is located
  // per lookup, so that its failure names the asking operation.
  static EvaluatedArgument literal_value(const DynValueOwned* literal, const GraphState& graph);
  static EvaluatedArgument literal_mask(bool literal);
  static EvaluatedArgument single(std::optional<Part<T>> element);
  static EvaluatedArgument definite(Part<T> element);
  static EvaluatedArgument keyed(KeyedArgument<T> keyed);
  static EvaluatedArgument alongside(StreamBox<IndexedElement<T>> stream, std::function<KeyedArgument<T>()> prepare);

  EvaluatedArgument with_drop() &&;
  EvaluatedArgument with_replacement(std::shared_ptr<const EvaluatedArgument> replacement) &&;

  // The one answer of a literal, or of the element of a single or definite lane,
  // which every subject shares; null for a keyed argument or an empty lane.
  const Part<T>* constant() const { return element_ && source_ != Source::Keyed ? &*element_ : nullptr; }
  // The mask table of a keyed mask argument; a subject it does not cover takes
  // the policy through resolve.
  std::optional<typename KeyedArgument<T>::MaskTable> mask_table() const {
    if (source_ != Source::Keyed) return std::nullopt;
    return keyed().mask_table();
  }

  // The typed address table of a keyed value argument.
  std::optional<typename KeyedArgument<T>::ValueTable> value_table() const {
    if (source_ != Source::Keyed) return std::nullopt;
    return keyed().value_table();
  }

  // A keyed argument whose policy drops the subjects it does not cover.
  bool drops_uncovered() const { return source_ == Source::Keyed && policy_ == Policy::Drop; }

  // While the argument's lane is read beside its subject's.
  bool reads_alongside() const { return alongside_ && alongside_->active; }
  // The argument's batch answering a batch of the subject, matched by address
  // (`match_alongside`): a subject without a selection is answered element
  // for element. Null once it answers by index instead, which a mismatch
  // brings about. A subject with a selection is answered only where
  // `selected` is asked for.
  const LaneBatch* alongside(const LaneBatch& subject, bool selected = false) const;

  // The answer without policy.
  Lookup lookup(const GraphState& graph, const DynIndex* subject, std::string_view operation) const;
  // The answer with the policy applied: none means "drop the subject element".
  // Without a policy an absent answer is an ArgumentMissing failure, at the
  // subject element when there is one.
  std::optional<Part<T>> resolve(const GraphState& graph, const DynIndex* subject, std::string_view operation) const;
  // The same without copying a constant answer: a pointer to the answer (the
  // argument's own element, or `scratch` filled in), null to drop the subject.
  const Part<T>* resolve_ref(const GraphState& graph, const DynIndex* subject, std::string_view operation,
                             Part<T>& scratch) const {
    // A literal, or the one element of a single or definite lane, answers alike for every subject.
    if (element_ && source_ != Source::Keyed) return &*element_;
    if (source_ == Source::Keyed && subject && keyed().find_into(*subject, scratch)) return &scratch;
    auto answer = resolve(graph, subject, operation);
    if (!answer) return nullptr;
    scratch = std::move(*answer);
    return &scratch;
  }

 private:
  Source source_ = Source::Single;
  Policy policy_ = Policy::None;
  const DynValueOwned* literal_value_ = nullptr;
  bool literal_mask_ = false;
  std::optional<Part<T>> element_;
  const KeyedArgument<T>& keyed() const {
    if (!keyed_) settle_keyed();
    return *keyed_;
  }
  // Leaves the lane read alongside for the table by index.
  void settle_keyed() const;
  // Made on first use when the lane is read alongside.
  mutable std::optional<KeyedArgument<T>> keyed_;
  std::shared_ptr<AlongsideLane<T>> alongside_;
  std::shared_ptr<const EvaluatedArgument> replacement_;
};

using EvaluatedValueArgument = std::shared_ptr<const EvaluatedArgument<DynValue>>;
using EvaluatedMaskArgument = std::shared_ptr<const EvaluatedArgument<Mask>>;

extern template class KeyedArgument<DynValue>;
extern template class KeyedArgument<Mask>;
extern template class EvaluatedArgument<DynValue>;
extern template class EvaluatedArgument<Mask>;

}  // namespace rozodudo::query
