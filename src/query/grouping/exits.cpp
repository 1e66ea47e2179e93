// The exits of one group layer. Every exit evaluates its context's layer once
// and reads its columns; none makes a lane per group:
// - keys and ungroup_keyed locate each key in the record once and write one
//   element per group, in key order;
// - ungroup hands the members on in group order (the stable reordering by
//   group id, or the members as they are when ids already ascend), after
//   checking that no index repeats;
// - broadcast walks the members of the layer that formed the groups in group
//   order and gives each its group's value by group id, then the key failures;
// - broadcast_via reads the via lane whole (a repeated index fails it), then
//   finds each via value's group in a table of the keys built once.
#include "query/grouping/exits.hpp"

#include "core/hash_table.hpp"
#include <tbb/blocked_range.h>

#include <algorithm>
#include <atomic>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/once.hpp"
#include "core/serial_below.hpp"
#include "query/grouping/held_stream.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/erased_argument.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/error/causes.hpp"
#include "query/execution.hpp"
#include "query/expressions/estimates.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/grouping/layer.hpp"
#include "query/grouping/group_by.hpp"
#include "query/grouping/lifted.hpp"
#include "query/materialize.hpp"

namespace rozodudo::query {
namespace {

enum class Exit : std::uint8_t {
  Keys,
  Ungroup,
  UngroupKeyed,
  Broadcast,
  BroadcastVia,
  KeyErrors,
  BucketErrors,
  DropKeyErrors,
  RaiseKeyErrors,
  DropBucketErrors,
  RaiseBucketErrors,
  Having,
};

struct ExitRow {
  std::string_view method;
  std::string_view name;  // in plans and failures
  std::uint16_t code;     // of the node type
};
constexpr ExitRow kExitRows[] = {{"keys", "Keys", 0x4B59},
                                 {"ungroup", "Ungroup", 0x5547},
                                 {"ungroup_keyed", "UngroupKeyed", 0x554B},
                                 {"broadcast", "Broadcast", 0x4243},
                                 {"broadcast_via", "BroadcastVia", 0x4256},
                                 {"key_errors", "KeyErrors", 0x4B45},
                                 {"bucket_errors", "BucketErrors", 0x4245},
                                 {"on_key_error_drop", "DropKeyErrors", 0x444B},
                                 {"on_key_error_raise", "RaiseKeyErrors", 0x524B},
                                 {"on_bucket_error_drop", "DropBucketErrors", 0x4442},
                                 {"on_bucket_error_raise", "RaiseBucketErrors", 0x5242},
                                 {"having", "Having", 0x4856}};
const ExitRow& row_of(Exit exit) { return kExitRows[static_cast<int>(exit)]; }

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// From this many keys' addresses, a large via's typed answers are made ahead on the pool.
constexpr std::uint32_t kAnswersAheadFrom = std::uint32_t{1} << 16;
// Exits over this many groups copy whole columns on the pool, in pieces of kWholePiece.
constexpr std::uint32_t kWholeFrom = std::uint32_t{1} << 16;
constexpr std::uint32_t kWholePiece = std::uint32_t{1} << 15;

// The indexed lane of a group lane's role: bare lanes gain an index.
constexpr LaneKind indexed_role(LaneKind kind) {
  if (kind == LaneKind::BareValue) return LaneKind::IndexedValue;
  if (kind == LaneKind::BareMask) return LaneKind::IndexedMask;
  return kind;
}

constexpr bool holds_values(LaneKind kind) { return kind == LaneKind::IndexedValue || kind == LaneKind::BareValue; }
constexpr bool holds_masks(LaneKind kind) { return kind == LaneKind::IndexedMask || kind == LaneKind::BareMask; }

FailureRef unresolved_key_failures(const GroupingLayer& layer, std::string_view operation) {
  std::vector<FailureRef> failures;
  failures.reserve(layer.key_failures.size());
  for (const KeyFailure& f : layer.key_failures) failures.push_back(f.made());
  return new_unresolved_group_key_failures(operation, std::move(failures));
}

// The key of group g in the record's lane form. An entity reference into the
// record under evaluation is its address already; anything else is located
// from its resolved form (a missing entity: UnresolvedIndex).
Result<DynIndex, FailureRef> locate_key(const GroupKeys& keys, std::uint32_t g, const GraphState& graph,
                                        std::string_view operation) {
  if (!keys.truth()) {
    const HeldValues& values = keys.values();
    if (values.form() == HeldValues::Form::Indices && values.address_graph() == &graph) {
      DynIndex index;
      index.set_entity(values.address_domain(), values.addresses()[g]);
      return index;
    }
    if (values.form() == HeldValues::Form::Dynamic) {
      const DynValue& value = values.dynamic()[g];
      if (value.role() == ValueRole::EntityReference) {
        const EntityRef ref = value.as_entity();
        if (ref.graph == &graph) return ref.index;
      }
    }
  }
  return locate_index(keys.owned(g), graph, operation);
}

DynLane held_lane(LaneKind kind, std::shared_ptr<const void> keep, const HeldLane& lane,
                  std::optional<std::vector<std::uint32_t>> order) {
  return with_lane_kind(kind, [&]<LaneKind K>() {
    return DynLane::make<K, Arity::Unordered>(
        std::make_unique<HeldLaneStream<K>>(std::move(keep), lane, std::move(order)));
  });
}

// Indexed elements written one by one into a held lane, a batch at a time.
class LaneWriter {
 public:
  explicit LaneWriter(LaneKind kind)
      : kind_(kind), lane_(std::make_shared<HeldLane>(with_lane_kind(kind, []<LaneKind K>() { return lane_parts_of<K>(); }))) {}

  // Starts the next element at `index`; one of the endings below follows.
  void start(const DynIndex& index) {
    if (batch_.size == kBatch) flush();
    batch_.index.push(index);
  }
  void value(const DynValue& value) {
    batch_.values.push(value);
    ++batch_.size;
  }
  // Element i of `values`, whose store this lane may outlive.
  void value(const HeldValues& values, std::uint32_t i) {
    values.put(i, batch_.values);
    ++batch_.size;
  }
  void mask(bool mask) { batch_.masks[batch_.size++] = mask ? 1 : 0; }
  void unit() { ++batch_.size; }
  void failure(FailureRef failure) {
    batch_.failures.push_back({batch_.size, std::move(failure)});
    if (holds_values(kind_)) batch_.values.push_placeholder();
    if (holds_masks(kind_)) batch_.masks[batch_.size] = 0;
    ++batch_.size;
  }

  DynLane finish() {
    flush();
    const HeldLane& lane = *lane_;
    return held_lane(kind_, lane_, lane, std::nullopt);
  }

 private:
  void flush() {
    if (batch_.size) lane_->append_visible(batch_);
    batch_.clear();
  }

  LaneKind kind_;
  std::shared_ptr<HeldLane> lane_;
  LaneBatch batch_;
};

// The one value of every group of a layer of single or definite lanes: the
// member holding it, or the failure standing for it (the group's own, or its
// element's), or none (an empty single group).
class GroupValues {
 public:
  explicit GroupValues(const GroupingLayer& layer)
      : layer_(layer), member_(layer.group_count(), kNone), failure_(layer.group_count(), nullptr) {
    ensure(!is_multiple(layer.arity), "registry selected a one-value group exit for groups of many elements");
    for (std::uint32_t i = 0; i < layer.group_of.size(); ++i) member_[layer.group_of[i]] = i;
    const auto& failed = layer.members.failures();
    if (!failed.empty())
      for (std::uint32_t g = 0; g < member_.size(); ++g)
        if (member_[g] != kNone)
          if (auto it = failed.find(member_[g]); it != failed.end()) failure_[g] = &it->second;
    for (const GroupFailure& f : layer.group_failures) failure_[f.group] = &f.failure;
  }

  const GroupingLayer& layer() const { return layer_; }
  std::uint32_t member(std::uint32_t g) const { return member_[g]; }
  const FailureRef* failure(std::uint32_t g) const { return failure_[g]; }

  // Ends the element `out` started with group g's value, or with the failure
  // that stands for it; an empty group's failure is made by `missing`.
  template <class Missing>
  void write(LaneWriter& out, std::uint32_t g, Missing&& missing) const {
    if (const FailureRef* f = failure_[g]) return out.failure(*f);
    const std::uint32_t i = member_[g];
    if (i == kNone) return out.failure(missing());
    if (holds_values(layer_.kind)) out.value(layer_.members.values(), i);
    else if (holds_masks(layer_.kind)) out.mask(layer_.members.masks()[i] != 0);
    else out.unit();
  }

 private:
  const GroupingLayer& layer_;
  std::vector<std::uint32_t> member_;
  std::vector<const FailureRef*> failure_;
};

EvalResult keys_exit(const LayerRef& layer, const GraphState& graph) {
  if (!layer->key_failures.empty()) return Err{unresolved_key_failures(*layer, "Keys")};
  std::vector<const FailureRef*> failed(layer->group_count(), nullptr);
  for (const GroupFailure& f : layer->group_failures) failed[f.group] = &f.failure;
  LaneWriter out(LaneKind::IndexedUnit);
  for (std::uint32_t g = 0; g < layer->group_count(); ++g) {
    auto key = locate_key(*layer->keys, g, graph, "Keys");
    if (!key.ok()) return Err{std::move(key).error()};
    out.start(key.value());
    if (failed[g]) out.failure(*failed[g]);
    else out.unit();
  }
  return out.finish();
}

// Keys held as addresses of the record under evaluation beside typed Int or
// Float values: both columns written a batch at a time.
std::optional<EvalResult> ungroup_keyed_typed(const LayerRef& layer, const GroupValues& values,
                                              const GraphState& graph) {
  const HeldValues& keys = layer->keys->values();
  const HeldValues& held = layer->members.values();
  if (layer->keys->truth() || keys.form() != HeldValues::Form::Indices || keys.address_graph() != &graph ||
      !holds_values(layer->kind) || (held.form() != HeldValues::Form::Int && held.form() != HeldValues::Form::Float))
    return std::nullopt;
  const bool ints = held.form() == HeldValues::Form::Int;
  const auto* cells = ints ? reinterpret_cast<const std::int64_t*>(held.ints().data())
                           : reinterpret_cast<const std::int64_t*>(held.floats().data());
  auto lane = std::make_shared<HeldLane>(lane_parts_of<LaneKind::IndexedValue>());
  const std::uint32_t groups = layer->group_count();
  LaneBatch batch;
  for (std::uint32_t at = 0; at < groups; at += static_cast<std::uint32_t>(kBatch)) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBatch, groups - at));
    batch.clear();
    std::copy_n(keys.addresses().data() + at, n, batch.index.start_addresses(keys.address_domain(), n));
    std::int64_t* out = ints ? batch.values.start_typed<ColumnType::Int>(n)
                             : reinterpret_cast<std::int64_t*>(batch.values.start_typed<ColumnType::Float>(n));
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t g = at + k;
      const std::uint32_t m = values.member(g);
      out[k] = 0;
      if (const FailureRef* f = values.failure(g)) {
        batch.failures.push_back({k, *f});
      } else if (m == kNone) {
        batch.failures.push_back(
            {k, new_failure_at<MissingGroupAggregateCause>("UngroupKeyed", graph, batch.index.get(k))});
      } else {
        out[k] = cells[m];
      }
    }
    batch.size = n;
    lane->append_visible(batch);
  }
  const HeldLane& whole = *lane;
  return held_lane(LaneKind::IndexedValue, lane, whole, std::nullopt);
}

// The same when every group holds a value and group g's is member g: both
// columns handed over whole, copied on the pool.
std::optional<EvalResult> ungroup_keyed_whole(const LayerRef& layer, const GraphState& graph) {
  const HeldValues& keys = layer->keys->values();
  const HeldValues& held = layer->members.values();
  const std::uint32_t groups = layer->group_count();
  if (layer->keys->truth() || keys.form() != HeldValues::Form::Indices || keys.address_graph() != &graph ||
      !holds_values(layer->kind) || (held.form() != HeldValues::Form::Int && held.form() != HeldValues::Form::Float) ||
      groups < kWholeFrom || layer->members.size() != groups || layer->group_of.size() != groups ||
      !layer->members.failures().empty() || !layer->group_failures.empty())
    return std::nullopt;
  const std::uint32_t* of = layer->group_of.data();
  const std::uint32_t pieces = (groups - 1) / kWholePiece + 1;
  std::atomic<bool> in_place{true};
  loops::parallel_pieces(pieces, [&](std::uint32_t p) {
    const std::uint32_t end = std::min(groups, (p + 1) * kWholePiece);
    for (std::uint32_t g = p * kWholePiece; g < end; ++g)
      if (of[g] != g) {
        in_place.store(false, std::memory_order_relaxed);
        return;
      }
  });
  if (!in_place.load()) return std::nullopt;
  const bool ints = held.form() == HeldValues::Form::Int;
  const auto* cells = ints ? reinterpret_cast<const std::int64_t*>(held.ints().data())
                           : reinterpret_cast<const std::int64_t*>(held.floats().data());
  auto lane = std::make_shared<HeldLane>(lane_parts_of<LaneKind::IndexedValue>());
  const HeldLane::AddressedColumns out =
      lane->start_addressed(keys.address_domain(), ints ? ColumnType::Int : ColumnType::Float, groups);
  loops::parallel_pieces(pieces, [&](std::uint32_t p) {
    const std::uint32_t at = p * kWholePiece;
    const std::uint32_t n = std::min(groups, at + kWholePiece) - at;
    std::copy_n(keys.addresses().data() + at, n, out.addresses + at);
    std::copy_n(cells + at, n, out.cells + at);
  });
  const HeldLane& whole = *lane;
  return held_lane(LaneKind::IndexedValue, lane, whole, std::nullopt);
}

EvalResult ungroup_keyed_exit(const LayerRef& layer, const GraphState& graph) {
  if (!layer->key_failures.empty()) return Err{unresolved_key_failures(*layer, "UngroupKeyed")};
  if (auto whole = ungroup_keyed_whole(layer, graph)) return std::move(*whole);
  const GroupValues values(*layer);
  if (auto typed = ungroup_keyed_typed(layer, values, graph)) return std::move(*typed);
  LaneWriter out(indexed_role(layer->kind));
  for (std::uint32_t g = 0; g < layer->group_count(); ++g) {
    auto located = locate_key(*layer->keys, g, graph, "UngroupKeyed");
    if (!located.ok()) return Err{std::move(located).error()};
    const DynIndex key = std::move(located).value();
    out.start(key);
    values.write(out, g, [&] { return new_failure_at<MissingGroupAggregateCause>("UngroupKeyed", graph, key); });
  }
  return out.finish();
}

// The indices met so far: entity addresses as bits per domain, anything else
// in a hash set.
class SeenIndices {
 public:
  bool insert_address(IndexDomain domain, std::uint32_t address) {
    std::vector<std::uint64_t>& bits = bits_[static_cast<int>(domain) - 1];
    const std::size_t word = address >> 6;
    if (word >= bits.size()) bits.resize(std::max<std::size_t>(word + 1, bits.size() * 2), 0);
    const std::uint64_t bit = std::uint64_t{1} << (address & 63);
    if (bits[word] & bit) return false;
    bits[word] |= bit;
    return true;
  }
  bool insert(const DynIndex& index) {
    if (is_entity_domain(index.domain())) return insert_address(index.domain(), index.address());
    return others_.insert(index).second;
  }

 private:
  std::vector<std::uint64_t> bits_[3];
  HashSet<DynIndex, DynIndexHash> others_;
};

// The first index the members repeat, read in `order` (or their own order).
std::optional<DynIndex> repeated_index(const HeldLane& members, const std::vector<std::uint32_t>* order) {
  SeenIndices seen;
  const std::uint32_t n = order ? static_cast<std::uint32_t>(order->size()) : members.size();
  if (members.addressed()) {
    const IndexDomain domain = members.address_domain();
    const std::uint32_t* addresses = members.addresses().data();
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t i = order ? (*order)[k] : k;
      if (!seen.insert_address(domain, addresses[i])) return members.index(i);
    }
    return std::nullopt;
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t i = order ? (*order)[k] : k;
    DynIndex index = members.index(i);
    if (!seen.insert(index)) return index;
  }
  return std::nullopt;
}

EvalResult ungroup_exit(const LayerRef& layer, const GraphState& graph) {
  if (!layer->key_failures.empty()) return Err{unresolved_key_failures(*layer, "Ungroup")};
  // Group after group, each in arrival order: the members as they are when
  // ids already ascend (one element per group, say), else reordered.
  std::optional<std::vector<std::uint32_t>> order;
  if (!std::is_sorted(layer->group_of.begin(), layer->group_of.end())) order = layer->group_order().order;
  if (is_indexed(layer->kind)) {
    if (auto repeated = repeated_index(layer->members, order ? &*order : nullptr)) {
      DynIndexOwned owned = resolve_dyn_index_owned(*repeated, graph);
      FailureRef failure = new_duplicate_index_failure("indexed values construction", owned);
      return Err{failure_with_element(failure, std::move(owned))};
    }
  }
  if (!layer->group_failures.empty()) {
    std::vector<FailureRef> failures;
    for (const GroupFailure& f : layer->group_failures) failures.push_back(f.failure);
    return Err{new_unresolved_bucket_failures("Ungroup", std::move(failures))};
  }
  return held_lane(layer->kind, layer, layer->members, std::move(order));
}

// Each member of the layer that formed the groups, in group order, with its
// group's value; then the key failures at their indices.
template <LaneKind Out>
class BroadcastStream final : public LaneStream<ElementOf<Out>>, public WholeTypedSource {
 public:
  BroadcastStream(LayerRef layer, const GraphState& graph)
      : layer_(std::move(layer)), forming_(layer_->forming()), values_(*layer_), graph_(graph) {
    if (!std::is_sorted(forming_.group_of.begin(), forming_.group_of.end())) order_ = forming_.group_order().order;
    size_ = static_cast<std::uint32_t>(forming_.group_of.size());
    const HeldValues& held = layer_->members.values();
    if constexpr (Out == LaneKind::IndexedValue) {
      if (held.form() == HeldValues::Form::Int) typed_ = ColumnType::Int;
      if (held.form() == HeldValues::Form::Float) typed_ = ColumnType::Float;
    }
  }

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    const std::size_t room = std::min(capacity, kBatch);
    if (at_ < size_) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(room, size_ - at_));
      members_into(out, n);
      at_ += n;
      return true;
    }
    const auto& failures = layer_->key_failures;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(room, failures.size() - failed_at_));
    if (n == 0) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
      const KeyFailure& f = failures[failed_at_ + k];
      out.index.push(f.index);
      out.failures.push_back({k, f.made()});
      if constexpr (Out == LaneKind::IndexedValue) out.values.push_placeholder();
      if constexpr (Out == LaneKind::IndexedMask) out.masks[k] = 0;
    }
    out.size = n;
    failed_at_ += n;
    return true;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = (size_ - at_) + (layer_->key_failures.size() - failed_at_);
    return {left, left};
  }

  // Members that are nodes or pairs of nodes, every group with its typed
  // value and no key failure: the whole lane at once, the members put in
  // group order on the pool where their ids do not ascend.
  bool give_whole(const std::function<void(const WholeTypedLane&)>& write) override {
    if (at_ != 0 || failed_at_ != 0 || !layer_->key_failures.empty()) return false;
    if (typed_ != ColumnType::Int && typed_ != ColumnType::Float) return false;
    const HeldLane& members = forming_.members;
    const bool pairs = members.paired();
    if (!(members.addressed() || pairs) || members.address_domain() != IndexDomain::Node ||
        (pairs && members.child_domain() != IndexDomain::Node))
      return false;
    const HeldValues& held = layer_->members.values();
    const auto* cells = typed_ == ColumnType::Int ? reinterpret_cast<const std::uint64_t*>(held.ints().data())
                                                  : reinterpret_cast<const std::uint64_t*>(held.floats().data());
    const std::uint32_t groups = layer_->group_count();
    std::vector<std::uint64_t> words(groups);
    for (std::uint32_t g = 0; g < groups; ++g) {
      const std::uint32_t m = values_.member(g);
      if (values_.failure(g) != nullptr || m == kNone) return false;
      words[g] = cells[m];
    }
    WholeTypedLane whole;
    whole.size = size_;
    whole.words = words.data();
    whole.form = typed_ == ColumnType::Int ? ResultValues::Int : ResultValues::Float;
    if (!order_) {
      whole.nodes = members.addresses().data();
      whole.children = pairs ? members.children().data() : nullptr;
      whole.group_of = forming_.group_of.data();
      write(whole);
      at_ = size_;
      return true;
    }
    const std::vector<std::uint32_t>& order = *order_;
    TypedColumn<std::uint32_t> nodes(size_), children(pairs ? size_ : 0), group_of(size_);
    const std::uint32_t* from_nodes = members.addresses().data();
    const std::uint32_t* from_children = pairs ? members.children().data() : nullptr;
    const std::uint32_t* from_groups = forming_.group_of.data();
    auto gather = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const std::uint32_t i = order[k];
        nodes[k] = from_nodes[i];
        if (from_children) children[k] = from_children[i];
        group_of[k] = from_groups[i];
      }
    };
    for_slices(size_, std::size_t{1} << 16, gather);
    whole.nodes = nodes.data();
    whole.children = pairs ? children.data() : nullptr;
    whole.group_of = group_of.data();
    write(whole);
    at_ = size_;
    return true;
  }

 private:
  std::uint32_t member_at(std::uint32_t k) const { return order_ ? (*order_)[k] : k; }

  void members_into(LaneBatch& out, std::uint32_t n) {
    const HeldLane& members = forming_.members;
    if (members.addressed()) {
      std::uint32_t* addresses = out.index.start_addresses(members.address_domain(), n);
      const std::uint32_t* from = members.addresses().data();
      for (std::uint32_t k = 0; k < n; ++k) addresses[k] = from[member_at(at_ + k)];
    } else if (members.paired()) {
      const std::uint32_t* parents = members.addresses().data();
      const std::uint32_t* children = members.children().data();
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = member_at(at_ + k);
        out.index.push_pair(members.address_domain(), parents[i], members.child_domain(), children[i]);
      }
    } else {
      for (std::uint32_t k = 0; k < n; ++k) out.index.push(members.indices()[member_at(at_ + k)]);
    }
    out.size = n;
    const HeldValues& held = layer_->members.values();
    // Typed cells by group id; a position whose group has no value takes its
    // failure and a cell never read.
    if (typed_ == ColumnType::Int || typed_ == ColumnType::Float) {
      std::int64_t* cells = typed_ == ColumnType::Int
                                ? out.values.start_typed<ColumnType::Int>(n)
                                : reinterpret_cast<std::int64_t*>(out.values.start_typed<ColumnType::Float>(n));
      const std::int64_t* from = typed_ == ColumnType::Int ? held.ints().data()
                                                           : reinterpret_cast<const std::int64_t*>(held.floats().data());
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = member_at(at_ + k);
        const std::uint32_t g = forming_.group_of[i];
        const std::uint32_t m = values_.member(g);
        if (values_.failure(g) == nullptr && m != kNone) [[likely]] {
          cells[k] = from[m];
        } else {
          cells[k] = 0;
          out.failures.push_back({k, failure_of(g, i)});
        }
      }
      return;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t i = member_at(at_ + k);
      const std::uint32_t g = forming_.group_of[i];
      const std::uint32_t m = values_.member(g);
      const bool plain = values_.failure(g) == nullptr && m != kNone;
      if (!plain) out.failures.push_back({k, failure_of(g, i)});
      if constexpr (Out == LaneKind::IndexedValue) {
        if (plain) held.put(m, out.values);
        else out.values.push_placeholder();
      } else if constexpr (Out == LaneKind::IndexedMask) {
        out.masks[k] = plain && layer_->members.masks()[m] != 0;
      }
    }
  }

  // The failure member i gets for group g: the group's, or for an empty
  // group a MissingGroupAggregate at the member.
  FailureRef failure_of(std::uint32_t g, std::uint32_t i) const {
    if (const FailureRef* f = values_.failure(g)) return *f;
    return new_failure_at<MissingGroupAggregateCause>("Broadcast", graph_, forming_.members.index(i));
  }

  LayerRef layer_;
  const GroupingLayer& forming_;
  GroupValues values_;
  const GraphState& graph_;
  std::optional<std::vector<std::uint32_t>> order_;
  std::uint32_t size_ = 0;
  std::uint32_t at_ = 0;
  std::size_t failed_at_ = 0;
  ColumnType typed_ = ColumnType::Dynamic;
};

EvalResult broadcast_exit(const LayerRef& layer, const GraphState& graph) {
  return with_lane_kind(indexed_role(layer->kind), [&]<LaneKind Out>() -> EvalResult {
    if constexpr (!LaneTraits<Out>::indexed) {
      fault("registry selected broadcasting into a bare lane");
    } else {
      return DynLane::make<Out, Arity::Unordered>(std::make_unique<BroadcastStream<Out>>(layer, graph));
    }
  });
}

// The groups of a layer by key, as grouping tells keys apart: integers (Ints
// and Floats holding one) by number, other plain values by lenient lane-value
// equality, anything else by its grouping key; truth keys by their truth.
// Keys held as addresses are also found by address, for via values held as
// addresses of the same entities (index values or references alike); the
// tables of values are made only once a value is looked up.
class KeyTable {
 public:
  explicit KeyTable(const GroupKeys& keys) : keys_(keys) {
    if (keys.truth()) {
      for (std::uint32_t g = 0; g < keys.size(); ++g) truths_[keys.truths()[g] != 0] = g;
      return;
    }
    const HeldValues& values = keys.values();
    if (values.form() != HeldValues::Form::Indices) return;
    const std::vector<std::uint32_t>& addresses = values.addresses();
    const std::uint32_t highest = addresses.empty() ? 0 : *std::max_element(addresses.begin(), addresses.end());
    by_address_.assign(addresses.empty() ? 0 : std::size_t{highest} + 1, kNone);
    // The last of equal keys answers, as in the tables of values.
    for (std::uint32_t g = 0; g < addresses.size(); ++g) by_address_[addresses[g]] = g;
  }

  // By address, the group of keys held as addresses (empty for other keys).
  const std::vector<std::uint32_t>& addressed_groups() const { return by_address_; }

  // The groups by address of a via column of index values or references held
  // as addresses of the keys' entities, or null.
  const std::vector<std::uint32_t>* by_address(const ValueColumn& via) const {
    const HeldValues& values = keys_.values();
    if (keys_.truth() || values.form() != HeldValues::Form::Indices) return nullptr;
    if (!(via.references() || (via.index_references() && !via.index_pairs())) ||
        via.reference_domain() != values.address_domain() || via.reference_graph() != values.address_graph())
      return nullptr;
    return &by_address_;
  }

  // The group of a via value, or kNone. A mask key is found by a Bool.
  std::uint32_t find(const DynValue& value) const {
    if (value.role() == ValueRole::Scalar && keys_.truth()) {
      if (value.scalar_kind() == ValueKind::Bool) return truths_[value.as_scalar().as_bool() ? 1 : 0];
      return kNone;
    }
    if (keys_.truth()) return kNone;
    values_made_.call([&] { make_value_tables(); });
    if (value.role() == ValueRole::Scalar) {
      if (auto i = integer_of(value)) {
        auto it = ints_.find(*i);
        return it == ints_.end() ? kNone : it->second;
      }
      auto it = scalars_.find(value);
      return it == scalars_.end() ? kNone : it->second;
    }
    if (others_.empty()) return kNone;
    auto it = others_.find(value_grouping_key(value));
    return it == others_.end() ? kNone : it->second;
  }

 private:
  void make_value_tables() const {
    const HeldValues& values = keys_.values();
    for (std::uint32_t g = 0; g < keys_.size(); ++g) {
      const DynValue key = values.get(g);
      if (key.role() != ValueRole::Scalar) {
        others_.insert_or_assign(value_grouping_key(key), g);
      } else if (auto i = integer_of(key)) {
        ints_.insert_or_assign(*i, g);
      } else {
        scalars_.insert_or_assign(key, g);
      }
    }
  }
  static std::optional<std::int64_t> integer_of(const DynValue& value) {
    if (value.scalar_kind() == ValueKind::Int) return value.int_payload();
    if (value.scalar_kind() == ValueKind::Float) return integer_of_float(value.float_payload());
    return std::nullopt;
  }
  struct OwnedHash {
    std::size_t operator()(const DynIndexOwned& key) const { return hash_dyn_index_view(view_dyn_index_owned(key)); }
  };

  const GroupKeys& keys_;
  std::uint32_t truths_[2] = {kNone, kNone};
  std::vector<std::uint32_t> by_address_;
  mutable OnceFlag values_made_;
  mutable HashMap<std::int64_t, std::uint32_t, IntKeyHash, IntKeyEq> ints_;
  mutable LaneKeyMap<std::uint32_t> scalars_;
  mutable HashMap<DynIndexOwned, std::uint32_t, OwnedHash> others_;
};

FailureRef failure_role_key() { return new_failure<UnsupportedValueRoleCause>("grouping key", "grouping", "failure"); }

// The answer to one via element (index, value or mask) of a layer's groups.
struct ViaAnswers {
  LayerRef layer;
  GroupValues values;
  KeyTable table;
  const GraphState& graph;
  // Of keys held as addresses met in no order (as edges give their sources)
  // beside Int or Float values, for a via about as large as the keys'
  // addresses: each address's member (kNone: no plain answer) and its cell,
  // made on the pool, so that a via read in address order reads both in order
  // too rather than three scattered tables.
  std::vector<std::uint32_t> member_at;
  std::vector<std::int64_t> cell_at;

  ViaAnswers(LayerRef l, const GraphState& g, std::uint32_t via_size)
      : layer(std::move(l)), values(*layer), table(*layer->keys), graph(g) {
    const HeldValues& held = layer->members.values();
    const bool ints = held.form() == HeldValues::Form::Int;
    const std::vector<std::uint32_t>& groups = table.addressed_groups();
    const auto size = static_cast<std::uint32_t>(groups.size());
    if ((!ints && held.form() != HeldValues::Form::Float) || size < kAnswersAheadFrom || via_size < size / 4) return;
    const std::vector<std::uint32_t>& keys = layer->keys->values().addresses();
    if (std::is_sorted(keys.begin(), keys.end())) return;
    const auto* from = ints ? held.ints().data() : reinterpret_cast<const std::int64_t*>(held.floats().data());
    std::uint32_t* members = size_fresh(member_at, size);
    std::int64_t* cells = size_fresh(cell_at, size);
    constexpr std::uint32_t kPiece = std::uint32_t{1} << 14;
    loops::parallel_pieces((size + kPiece - 1) / kPiece, [&](std::uint32_t p) {
      for (std::uint32_t a = p * kPiece; a < std::min(size, (p + 1) * kPiece); ++a) {
        const std::uint32_t g = groups[a];
        const std::uint32_t m = g == kNone || values.failure(g) ? kNone : values.member(g);
        members[a] = m;
        cells[a] = m == kNone ? 0 : from[m];
      }
    });
  }

  // The failure that answers via element p found in group g (kNone: in
  // none), made in `own` where it is new; null when g's value answers it.
  const FailureRef* failure_of(const LaneBatch& via, std::uint32_t p, std::uint32_t g, FailureRef& own) const {
    if (g == kNone) {
      own = new_failure_at<MissingGroupBucketCause>("BroadcastVia", graph, via.index.get(p));
      return &own;
    }
    if (const FailureRef* f = values.failure(g)) return f;
    if (values.member(g) == kNone) {
      own = new_failure_at<MissingGroupAggregateCause>("BroadcastVia", graph, via.index.get(p));
      return &own;
    }
    return nullptr;
  }
};

// Writes the answer for via element p of `via` (no selection) into `out` at
// position k (its index already there).
template <LaneKind Out>
void answer_into(const ViaAnswers& answers, const LaneBatch& via, bool masks, std::uint32_t p, LaneBatch& out,
                 std::uint32_t k, const FailureRef* via_failure) {
  FailureRef own;
  const FailureRef* failure = via_failure;
  std::uint32_t g = kNone;
  if (!failure) {
    if (masks) {
      g = answers.table.find(DynValue::scalar_bool(via.masks[p] != 0));
    } else {
      const DynValue value = via.values.get(p);
      if (value.role() == ValueRole::Failure) {
        own = failure_role_key();
        failure = &own;
      } else {
        g = answers.table.find(value);
      }
    }
    if (!failure) failure = answers.failure_of(via, p, g, own);
  }
  const GroupingLayer& layer = *answers.layer;
  if (failure) out.failures.push_back({k, *failure});
  if constexpr (Out == LaneKind::IndexedValue) {
    if (failure) out.values.push_placeholder();
    else layer.members.values().put(answers.values.member(g), out.values);
  } else if constexpr (Out == LaneKind::IndexedMask) {
    out.masks[k] = !failure && layer.members.masks()[answers.values.member(g)] != 0;
  }
}

// Typed answers to a via batch (no selection, no failure) whose values are
// held as addresses the key table knows, beside Int or Float group values:
// the cells written in one loop. False, nothing written, for any other batch.
bool answer_typed(const ViaAnswers& answers, const LaneBatch& via, LaneBatch& out) {
  const HeldValues& held = answers.layer->members.values();
  const bool ints = held.form() == HeldValues::Form::Int;
  if ((!ints && held.form() != HeldValues::Form::Float) || !via.failures.empty()) return false;
  const std::vector<std::uint32_t>* table = answers.table.by_address(via.values);
  if (!table) return false;
  const std::uint32_t n = via.size;
  const std::uint32_t* addresses = via.values.reference_addresses();
  const std::uint32_t* groups = table->data();
  const auto size = static_cast<std::uint32_t>(table->size());
  const auto* from = ints ? held.ints().data() : reinterpret_cast<const std::int64_t*>(held.floats().data());
  std::int64_t* cells = ints ? out.values.start_typed<ColumnType::Int>(n)
                             : reinterpret_cast<std::int64_t*>(out.values.start_typed<ColumnType::Float>(n));
  // Groups and members are found in passes of independent loads, so that
  // the scattered reads of a batch overlap; a via element without a plain
  // answer is marked kNone and answered after.
  std::uint32_t found[kBatch];
  bool plain = true;
  if (!answers.member_at.empty()) {
    const std::uint32_t* members = answers.member_at.data();
    const std::int64_t* cell_at = answers.cell_at.data();
    for (std::uint32_t k = 0; k < n; ++k) {
      const bool known = addresses[k] < size;
      found[k] = known ? members[addresses[k]] : kNone;
      cells[k] = known ? cell_at[addresses[k]] : 0;
      plain &= found[k] != kNone;
    }
  } else {
    for (std::uint32_t k = 0; k < n; ++k) found[k] = addresses[k] < size ? groups[addresses[k]] : kNone;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t g = found[k];
      const std::uint32_t m = g == kNone || answers.values.failure(g) ? kNone : answers.values.member(g);
      plain &= m != kNone;
      found[k] = m;
    }
    for (std::uint32_t k = 0; k < n; ++k) cells[k] = found[k] == kNone ? 0 : from[found[k]];
  }
  if (plain) return true;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (found[k] != kNone) continue;
    const std::uint32_t g = addresses[k] < size ? groups[addresses[k]] : kNone;
    FailureRef own;
    const FailureRef* failure = answers.failure_of(via, k, g, own);
    ensure(failure != nullptr, "a via element without a member found no failure");
    out.failures.push_back({k, *failure});
  }
  return true;
}

// The via lane, held whole, answered a batch at a time in via order.
template <LaneKind Out>
class BroadcastViaStream final : public LaneStream<ElementOf<Out>> {
 public:
  BroadcastViaStream(std::shared_ptr<const ViaAnswers> answers, std::shared_ptr<const HeldLane> via, bool masks)
      : answers_(std::move(answers)), via_(std::move(via)), masks_(masks) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({capacity, kBatch, via_->size() - at_}));
    out.clear();
    if (n == 0) return false;
    for (std::uint32_t k = 0; k < n; ++k) positions_[k] = at_ + k;
    via_->gather(in_, positions_, n);
    if (Out != LaneKind::IndexedValue || masks_ || !answer_typed(*answers_, in_, out)) {
      FailureCursor failures(in_.failures);
      for (std::uint32_t k = 0; k < n; ++k) answer_into<Out>(*answers_, in_, masks_, k, out, k, failures.at(k));
    }
    out.index.swap(in_.index);
    out.size = n;
    at_ += n;
    return true;
  }
  SizeHint size_hint() const override { return {via_->size() - at_, via_->size() - at_}; }
  std::uint64_t advance_by(std::uint64_t n) override {
    const std::uint64_t skip = std::min<std::uint64_t>(n, via_->size() - at_);
    at_ += static_cast<std::uint32_t>(skip);
    return n - skip;
  }

 private:
  std::shared_ptr<const ViaAnswers> answers_;
  std::shared_ptr<const HeldLane> via_;
  bool masks_;
  std::uint32_t at_ = 0;
  LaneBatch in_;
  std::uint32_t positions_[kBatch];
};

// The via lane of many elements held whole, its indices located in the record
// under evaluation when it was read on another (those it lacks left out); a
// repeated index fails it (DuplicateIndex, "ArgumentPreparation").
template <LaneKind K>
Result<HeldLane, FailureRef> hold_via(StreamBox<ElementOf<K>> stream, const GraphState& from, const GraphState& to) {
  HeldLane held(lane_parts_of<K>());
  held.expect(stream->size_hint());
  held.keep_index_addresses();
  const bool locate = &from != &to && from.version != to.version;
  SeenIndices seen;
  LaneBatch batch, located;
  std::uint32_t positions[kBatch];
  while (stream->next_batch(batch, kBatch)) {
    LaneBatch* source = &batch;
    if (locate) {
      located.clear();
      FailureCursor failures(batch.failures);
      for (std::uint32_t k = 0; k < batch.count(); ++k) {
        auto element = batch.template take<ElementOf<K>>(k, failures);
        if (auto index = locate_dyn_index(resolve_dyn_index_owned(element.index, from), to)) {
          element.index = std::move(*index);
          located.push(std::move(element));
        }
      }
      source = &located;
    }
    const std::uint32_t n = source->count();
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t p = source->position(k);
      const DynIndex index = source->index.get(p);
      if (!seen.insert(index)) {
        DynIndexOwned owned = resolve_dyn_index_owned(index, to);
        FailureRef failure = new_failure<DuplicateIndexCause>("ArgumentPreparation", owned);
        return Err{failure_with_element(failure, std::move(owned))};
      }
      positions[k] = p;
    }
    held.append(*source, positions, n);
  }
  return held;
}

// The failed groups of a layer, by group: a group whose lane failed as a
// whole, or whose one element (single and definite lanes) is a failure.
std::vector<const FailureRef*> failed_groups(const GroupingLayer& layer) {
  std::vector<const FailureRef*> out(layer.group_count(), nullptr);
  if (!is_multiple(layer.arity)) {
    const auto& failed = layer.members.failures();
    for (const auto& [member, failure] : failed) out[layer.group_of[member]] = &failure;
  }
  for (const GroupFailure& f : layer.group_failures) out[f.group] = &f.failure;
  return out;
}

// The layer's key failures as failure values at their elements.
EvalResult key_errors_exit(const LayerRef& layer) {
  LaneWriter out(LaneKind::IndexedValue);
  for (const KeyFailure& f : layer->key_failures) {
    out.start(f.index);
    out.value(DynValue::failure(f.made()));
  }
  return out.finish();
}

// The failed groups' failures as failure values at their located keys.
EvalResult bucket_errors_exit(const LayerRef& layer, const GraphState& graph) {
  const auto failed = failed_groups(*layer);
  LaneWriter out(LaneKind::IndexedValue);
  for (std::uint32_t g = 0; g < layer->group_count(); ++g) {
    if (!failed[g]) continue;
    auto key = locate_key(*layer->keys, g, graph, "BucketErrors");
    if (!key.ok()) return Err{std::move(key).error()};
    out.start(key.value());
    out.value(DynValue::failure(*failed[g]));
  }
  return out.finish();
}

// The groups of `from` that `keep` names, numbered anew in their order, each
// with its members in arrival order; the key failures stay. A kept group
// `turned` names becomes a failed group with that failure, its members gone.
GroupingLayer select_groups(const LayerRef& from, const std::vector<std::uint8_t>& keep,
                            const std::vector<FailureRef>* turned = nullptr) {
  ensure(!from->inner, "registry selected a group kernel at the wrong dynamic nesting depth");
  std::vector<std::uint32_t> id(from->group_count(), kNone);
  auto keys = std::make_shared<GroupKeys>(from->keys->truth());
  for (std::uint32_t g = 0; g < from->group_count(); ++g) {
    if (!keep[g]) continue;
    id[g] = keys->size();
    if (keys->truth()) keys->push_truth(from->keys->truths()[g] != 0);
    else keys->push_value_from(*from->keys, g);
  }
  GroupingLayer out{from->kind, from->arity, keys,
                    with_lane_kind(from->kind, []<LaneKind K>() { return HeldLane(lane_parts_of<K>()); })};
  out.key_failures = from->key_failures;
  // Ascending by group: the failed groups of `from`, then the turned ones, merged.
  std::vector<const FailureRef*> failed(from->group_count(), nullptr);
  for (const GroupFailure& f : from->group_failures) failed[f.group] = &f.failure;
  if (turned)
    for (std::uint32_t g = 0; g < from->group_count(); ++g)
      if ((*turned)[g]) failed[g] = &(*turned)[g];
  for (std::uint32_t g = 0; g < from->group_count(); ++g)
    if (keep[g] && failed[g]) out.group_failures.push_back({id[g], *failed[g]});
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i = 0; i < from->group_of.size(); ++i) {
    const std::uint32_t g = from->group_of[i];
    if (keep[g] && !(turned && (*turned)[g])) kept.push_back(i);
  }
  LaneBatch batch;
  for (std::size_t at = 0; at < kept.size(); at += kBatch) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBatch, kept.size() - at));
    from->members.gather(batch, kept.data() + at, n);
    out.members.append_visible(batch);
    for (std::uint32_t k = 0; k < n; ++k) out.group_of.push_back(id[from->group_of[kept[at + k]]]);
  }
  out.holds.push_back(from);
  return out;
}

// The same selection of a layer and of the layer that formed its groups, so
// that broadcasting still finds each kept group's members.
LayerRef keep_groups(const LayerRef& layer, const std::vector<std::uint8_t>& keep, bool clear_key_failures,
                     const std::vector<FailureRef>* turned = nullptr) {
  GroupingLayer out = select_groups(layer, keep, turned);
  if (clear_key_failures) out.key_failures.clear();
  if (layer->formed) out.formed = std::make_shared<const GroupingLayer>(select_groups(layer->formed, keep));
  return std::make_shared<const GroupingLayer>(std::move(out));
}

// Every group kept as it is, the key failures gone: the keys, group ids and
// failed groups shared, the members copied in order with their index shared,
// and the forming layer shared too, since every group keeps all its members.
LayerRef without_key_failures(const LayerRef& from) {
  ensure(!from->inner, "registry selected a group kernel at the wrong dynamic nesting depth");
  GroupingLayer out{from->kind, from->arity, from->keys,
                    with_lane_kind(from->kind, []<LaneKind K>() { return HeldLane(lane_parts_of<K>()); })};
  out.group_of = from->group_of;
  out.distinct_members = from->distinct_members;
  out.group_failures = from->group_failures;
  out.members.follow_index(from->members);
  const std::uint32_t n = from->members.size();
  std::uint32_t order[kBatch];
  LaneBatch batch;
  for (std::uint32_t at = 0; at < n; at += kBatch) {
    const std::uint32_t count = std::min<std::uint32_t>(kBatch, n - at);
    for (std::uint32_t k = 0; k < count; ++k) order[k] = at + k;
    from->members.gather(batch, order, count);
    out.members.append_visible(batch);
  }
  out.members.settle_index();
  out.holds.push_back(from);
  out.formed = from->formed;
  return std::make_shared<const GroupingLayer>(std::move(out));
}

// The groups whose located key the predicate answers true; a failed group
// stays, and a key that cannot be located or a failed answer fails its group.
LayerRef filter_having(const LayerRef& layer, const GraphState& graph, const EvaluatedMaskArgument& predicate) {
  ensure(!layer->inner, "registry selected a group kernel at the wrong dynamic nesting depth");
  const std::uint32_t groups = layer->group_count();
  std::vector<std::uint8_t> keep(groups, 0);
  std::vector<FailureRef> turned(groups);
  std::vector<std::uint8_t> failed(groups, 0);
  for (const GroupFailure& f : layer->group_failures) failed[f.group] = 1;
  bool changed = false;
  Part<Mask> scratch;
  for (std::uint32_t g = 0; g < groups; ++g) {
    if (failed[g]) {
      keep[g] = 1;
      continue;
    }
    auto key = locate_key(*layer->keys, g, graph, "Having");
    if (!key.ok()) {
      keep[g] = 1;
      turned[g] = std::move(key).error();
      changed = true;
      continue;
    }
    const DynIndex index = std::move(key).value();
    const Part<Mask>* answer = predicate->resolve_ref(graph, &index, "Having", scratch);
    if (answer && answer->failed()) {
      keep[g] = 1;
      turned[g] = answer->failure();
      changed = true;
    } else {
      keep[g] = answer && answer->value();
      changed |= !keep[g];
    }
  }
  if (!changed) return layer;
  return keep_groups(layer, keep, false, &turned);
}

GroupedEvalResult settle_failures(Exit exit, const LayerRef& layer) {
  ensure(!layer->inner, "registry selected a group kernel at the wrong dynamic nesting depth");
  switch (exit) {
    case Exit::RaiseKeyErrors:
      if (!layer->key_failures.empty()) return Err{layer->key_failures.front().made()};
      return layer;
    case Exit::DropKeyErrors:
      if (layer->key_failures.empty()) return layer;
      return without_key_failures(layer);
    case Exit::RaiseBucketErrors:
    case Exit::DropBucketErrors: {
      const auto failed = failed_groups(*layer);
      const auto first = std::find_if(failed.begin(), failed.end(), [](const FailureRef* f) { return f != nullptr; });
      if (first == failed.end()) return layer;
      if (exit == Exit::RaiseBucketErrors) return Err{**first};
      std::vector<std::uint8_t> keep(failed.size());
      for (std::size_t g = 0; g < failed.size(); ++g) keep[g] = failed[g] == nullptr;
      return keep_groups(layer, keep, false);
    }
    default:
      break;
  }
  fault("registry selected a grouped failure policy for another operation");
}

// The exits that give a lane (below the outermost layer: one per group above).
constexpr bool nested_exit(Exit exit) {
  return exit == Exit::Keys || exit == Exit::Ungroup || exit == Exit::UngroupKeyed || exit == Exit::Broadcast ||
         exit == Exit::KeyErrors || exit == Exit::BucketErrors || exit == Exit::BroadcastVia;
}

// Groups [lo, hi) of a flat layer as a layer of their own (ids from 0), with
// the key failures [failures_lo, failures_hi); `order` is the layer's.
GroupingLayer slice_groups(const LayerRef& from, const GroupOrder& order, std::uint32_t lo, std::uint32_t hi,
                           std::uint32_t failures_lo, std::uint32_t failures_hi) {
  auto keys = std::make_shared<GroupKeys>(from->keys->truth());
  for (std::uint32_t g = lo; g < hi; ++g) {
    if (keys->truth()) keys->push_truth(from->keys->truths()[g] != 0);
    else keys->push_value_from(*from->keys, g);
  }
  GroupingLayer out{from->kind, from->arity, keys,
                    with_lane_kind(from->kind, []<LaneKind K>() { return HeldLane(lane_parts_of<K>()); })};
  out.key_failures.edit().assign(from->key_failures.begin() + failures_lo, from->key_failures.begin() + failures_hi);
  for (const GroupFailure& f : from->group_failures)
    if (f.group >= lo && f.group < hi) out.group_failures.push_back({f.group - lo, f.failure});
  const std::uint32_t begin = order.offsets[lo], end = order.offsets[hi];
  LaneBatch batch;
  for (std::uint32_t at = begin; at < end; at += static_cast<std::uint32_t>(kBatch)) {
    const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(kBatch), end - at);
    from->members.gather(batch, order.order.data() + at, n);
    out.members.append_visible(batch);
    for (std::uint32_t k = 0; k < n; ++k) out.group_of.push_back(from->group_of[order.order[at + k]] - lo);
  }
  out.holds.push_back(from);
  return out;
}

// A nested layer around a new inner layer, the outer form kept.
LayerRef rewrap(const LayerRef& outer, LayerRef inner) {
  GroupingLayer out{inner->kind, inner->arity, outer->keys,
                    with_lane_kind(inner->kind, []<LaneKind K>() { return HeldLane(lane_parts_of<K>()); })};
  out.key_failures = outer->key_failures;
  out.group_failures = outer->group_failures;
  out.inner = std::move(inner);
  out.outer_of = outer->outer_of;
  out.inner_failure_offsets = outer->inner_failure_offsets;
  out.holds.push_back(outer);
  out.formed = outer->formed ? outer->formed : outer;
  return std::make_shared<const GroupingLayer>(std::move(out));
}

// The via of broadcast_via read once: a lane of many elements held whole (a
// repeated index fails it), or the one element of a single or definite lane
// held alike.
struct PreparedVia {
  LaneKind kind = LaneKind::IndexedValue;
  Arity arity = Arity::Ordered;
  std::shared_ptr<const HeldLane> held;
};

// What the one-layer node and the nested node of a group operation share:
// their fields, identity, plan and the operation applied to one target layer.
class GroupOperationNode : public ErasedNode {
 public:
  TypeId128 type_id() const override { return key_.type_id(); }
  NodeFlags flags() const override {
    return {0, 0, 0, static_cast<std::uint8_t>(exit_ == Exit::BroadcastVia || exit_ == Exit::Having ? 2 : 1)};
  }
  // Below the outermost layer, the layers to descend first; then the
  // predicate of having, or the via of broadcast_via: an expression, or a
  // series by its state's version and its expression as built.
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    if (layers_above_ != 0) parts.parameter(PlainParameter::layers(layers_above_));
    if (predicate_) parts.argument(predicate_.get());
    parts.operand = via_.get();
    if (series_) {
      parts.series = series_->expression().root().get();
      parts.series_version = series_->record().state->version;
    }
    parts.context = context_.get();
    return parts;
  }
  // The layers above the target are never printed: a plan shows the
  // operation as it would over one layer.
  void explain(ExplainWriter& writer) const override {
    writer.write(row_of(exit_).name);
    writer.push_child(*context_);
    if (via_) writer.push_parameter(*via_, "via");
    if (series_) writer.push_parameter(*series_->optimized().handle.root(), "via");
    if (predicate_) writer.push_parameter(*predicate_, "predicate");
  }

 protected:
  // The operation's estimate from the estimate `c` of the layer it exits.
  Estimate exit_estimate(const Estimate& c, const GraphState& graph, StatisticCache& statistics) const {
    const Estimate none;
    const Estimate& payload = c.group_payload ? *c.group_payload : none;
    switch (exit_) {
      case Exit::Ungroup:
        return estimate_product_rows(c);
      case Exit::UngroupKeyed:
        return Estimate{c.rows, c.rows, c.group_payload ? payload.selectivity : std::nullopt};
      case Exit::Keys:
        return Estimate{c.rows, c.rows, std::nullopt};
      case Exit::Broadcast:
        return Estimate{std::nullopt, c.rows, std::nullopt};
      case Exit::BroadcastVia: {
        Estimate o;
        if (via_) {
          o = via_->estimate(graph, statistics);
        } else if (series_) {
          // A series is estimated against its own record, with its own statistics.
          StatisticCache own(*series_->record().state);
          o = series_->optimized().handle.root()->estimate(*series_->record().state, own);
        }
        return Estimate{o.rows, c.rows, o.selectivity};
      }
      case Exit::DropBucketErrors:
      case Exit::Having:
        return Estimate{std::nullopt, std::nullopt, std::nullopt, c.group_payload};
      case Exit::RaiseBucketErrors:
      case Exit::RaiseKeyErrors:
      case Exit::DropKeyErrors:
        return c;
      case Exit::KeyErrors:
      case Exit::BucketErrors:
        return {};
    }
    return {};
  }

  GroupOperationNode(Exit exit, NodeTypeKey key, NodeRef context, NodeRef via, std::shared_ptr<const BoundSeries> series,
                     ArgumentRef predicate, std::uint64_t layers_above)
      : ErasedNode(nested_depth(std::max({context->depth(), via ? via->depth() : 0u,
                                          predicate ? predicate->depth() : 0u}))),
        exit_(exit),
        key_(key),
        context_(std::move(context)),
        via_(std::move(via)),
        series_(std::move(series)),
        predicate_(std::move(predicate)),
        layers_above_(layers_above) {}

  // The parts rewritten in order: the context, then the via (in the slot of
  // the indexed lane its variant names) or the predicate. A series via is
  // carried as a copy with its optimize-once cell empty, never entered.
  // Nothing when no part changed.
  struct RewrittenParts {
    NodeRef context, via;
    std::shared_ptr<const BoundSeries> series;
    ArgumentRef predicate;
  };
  std::optional<RewrittenParts> rewrite_parts(RewriteContext& context) const {
    NodeRewrite parts(context);
    RewrittenParts out;
    out.context = parts.expression(context_, grouped_slot());
    if (via_) {
      const LaneKind kind = (key_.variant & 4) ? LaneKind::IndexedMask : LaneKind::IndexedValue;
      out.via = parts.expression(via_, lane_slot(kind, static_cast<Arity>(key_.variant & 3)));
    }
    if (series_) out.series = parts.series(series_);
    if (predicate_) out.predicate = parts.argument(predicate_);
    if (!parts.changed()) return std::nullopt;
    return out;
  }

  Result<EvaluatedMaskArgument, FailureRef> evaluate_predicate(const EvalContext& context) const {
    if (exit_ != Exit::Having) return EvaluatedMaskArgument{};
    return predicate_->evaluate_mask(context);
  }

  // The exit applied to one layer (a layer without inner groups).
  EvalResult exit_lane(LayerRef layer, const EvalContext& context, const PreparedVia* via) const {
    ensure(!layer->inner, "registry selected a group kernel at the wrong dynamic nesting depth");
    switch (exit_) {
      case Exit::Keys:
        return keys_exit(layer, context.graph);
      case Exit::Ungroup:
        return ungroup_exit(layer, context.graph);
      case Exit::UngroupKeyed:
        return ungroup_keyed_exit(layer, context.graph);
      case Exit::Broadcast:
        return broadcast_exit(layer, context.graph);
      case Exit::KeyErrors:
        return key_errors_exit(layer);
      case Exit::BucketErrors:
        return bucket_errors_exit(layer, context.graph);
      case Exit::BroadcastVia:
        return answer_via(layer, *via, context.graph);
      default:
        break;
    }
    fault("a grouped expression was evaluated as a lane");
  }


  GroupedEvalResult settle_layer(LayerRef layer, const EvalContext& context,
                                 const EvaluatedMaskArgument& predicate) const {
    if (exit_ == Exit::Having) return filter_having(std::move(layer), context.graph, predicate);
    return settle_failures(exit_, std::move(layer));
  }


  Result<PreparedVia, FailureRef> prepare_via(const EvalContext& context) const {
    const GraphState* via_graph = &context.graph;
    EvalResult evaluated = [&]() -> EvalResult {
      if (via_) return via_->evaluate(context);
      const OptimizedForm& form = series_->optimized();
      via_graph = series_->record().state.get();
      return form.handle.root()->evaluate(EvalContext{*via_graph, form.cache.get()});
    }();
    if (!evaluated.ok()) return Err{std::move(evaluated).error()};
    DynLane via = std::move(evaluated).value();
    PreparedVia prepared{via.kind(), via.arity(), nullptr};
    ensure(prepared.kind == LaneKind::IndexedValue || prepared.kind == LaneKind::IndexedMask,
           "registry selected an indexed dynamic-value operation for a different lane");
    return with_lane_kind(prepared.kind, [&]<LaneKind Via>() -> Result<PreparedVia, FailureRef> {
      if constexpr (Via != LaneKind::IndexedValue && Via != LaneKind::IndexedMask) {
        fault("registry selected an indexed dynamic-value operation for a different lane");
      } else {
        return with_arity(prepared.arity, [&]<Arity A>() -> Result<PreparedVia, FailureRef> {
          auto lane = std::move(via).template unwrap<Via, A>();
          if constexpr (is_multiple(A)) {
            auto held = hold_via<Via>(std::move(lane), *via_graph, context.graph);
            if (!held.ok()) return Err{std::move(held).error()};
            prepared.held = std::make_shared<const HeldLane>(std::move(held).value());
          } else {
            HeldLane one(lane_parts_of<Via>());
            LaneBatch batch;
            if constexpr (A == Arity::Single) {
              if (lane) batch.push(std::move(*lane));
            } else {
              batch.push(std::move(lane));
            }
            one.append_visible(batch);
            prepared.held = std::make_shared<const HeldLane>(std::move(one));
          }
          return prepared;
        });
      }
    });
  }

  // The via answered from one layer's groups, in the via's arity.
  EvalResult answer_via(const LayerRef& layer, const PreparedVia& via, const GraphState& graph) const {
    if (!layer->key_failures.empty()) return Err{unresolved_key_failures(*layer, "BroadcastVia")};
    auto answers = std::make_shared<const ViaAnswers>(layer, graph, via.held->size());
    const bool masks = via.kind == LaneKind::IndexedMask;
    return with_lane_kind(indexed_role(layer->kind), [&]<LaneKind Out>() -> EvalResult {
      if constexpr (!LaneTraits<Out>::indexed) {
        fault("registry selected broadcasting into a bare lane");
      } else {
        return with_arity(via.arity, [&]<Arity A>() -> EvalResult {
          if constexpr (is_multiple(A)) {
            return DynLane::make<Out, A>(std::make_unique<BroadcastViaStream<Out>>(answers, via.held, masks));
          } else {
            std::optional<ElementOf<Out>> element;
            if (via.held->size() != 0) {
              LaneBatch in, out;
              const std::uint32_t first = 0;
              via.held->gather(in, &first, 1);
              out.index.push(in.index.get(0));
              FailureCursor failures(in.failures);
              answer_into<Out>(*answers, in, masks, 0, out, 0, failures.at(0));
              out.size = 1;
              FailureCursor answered(out.failures);
              element.emplace(out.template take<ElementOf<Out>>(0, answered));
            }
            if constexpr (A == Arity::Single) {
              return DynLane::make<Out, A>(std::move(element));
            } else {
              ensure(element.has_value(), "a definite via lane held no element");
              return DynLane::make<Out, A>(std::move(*element));
            }
          }
        });
      }
    });
  }

  Exit exit_;
  NodeTypeKey key_;
  NodeRef context_;
  NodeRef via_;                                 // a via expression
  std::shared_ptr<const BoundSeries> series_;   // a via series
  ArgumentRef predicate_;                       // of having: masks by group key
  std::uint64_t layers_above_;                  // of the target layer; 0 over one layer
};

// A group operation over a receiver of one group layer.
class GroupExitNode final : public GroupOperationNode {
 public:
  GroupExitNode(Exit exit, NodeTypeKey key, NodeRef context, NodeRef via, std::shared_ptr<const BoundSeries> series,
                ArgumentRef predicate = nullptr)
      : GroupOperationNode(exit, key, std::move(context), std::move(via), std::move(series), std::move(predicate), 0) {}

  RewriteOutcome rewrite(RewriteContext& context) const override {
    auto changed = rewrite_parts(context);
    if (!changed) return {shared(), false};
    return {std::make_shared<GroupExitNode>(exit_, key_, std::move(changed->context), std::move(changed->via),
                                            std::move(changed->series), std::move(changed->predicate)),
            true};
  }

  EvalResult evaluate(const EvalContext& context) const override {
    auto grouped = context_->evaluate_grouped(context);
    if (!grouped.ok()) return Err{std::move(grouped).error()};
    std::optional<PreparedVia> via;
    if (exit_ == Exit::BroadcastVia) {
      auto prepared = prepare_via(context);
      if (!prepared.ok()) return Err{std::move(prepared).error()};
      via.emplace(std::move(prepared).value());
    }
    return exit_lane(std::move(grouped).value(), context, via ? &*via : nullptr);
  }

  // The failure policies and having keep the layer: a grouped expression still.
  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    auto grouped = context_->evaluate_grouped(context);
    if (!grouped.ok()) return grouped;
    auto predicate = evaluate_predicate(context);
    if (!predicate.ok()) return Err{std::move(predicate).error()};
    return settle_layer(std::move(grouped).value(), context, predicate.value());
  }

  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    return exit_estimate(context_->estimate(graph, statistics), graph, statistics);
  }
};

// A group operation below the outermost layer of a receiver of two or more
// layers: it descends `layers_above` layers to the target layer and applies
// the operation inside every group of the layer above it. A failing
// operation fails that group only; the layers above keep their groups, keys
// and key failures.
class NestedGroupOperation final : public GroupOperationNode {
 public:
  NestedGroupOperation(Exit exit, NodeTypeKey key, NodeRef context, NodeRef via,
                       std::shared_ptr<const BoundSeries> series, ArgumentRef predicate, std::uint64_t layers_above)
      : GroupOperationNode(exit, key, std::move(context), std::move(via), std::move(series), std::move(predicate),
                           layers_above) {}

  RewriteOutcome rewrite(RewriteContext& context) const override {
    auto changed = rewrite_parts(context);
    if (!changed) return {shared(), false};
    return {std::make_shared<NestedGroupOperation>(exit_, key_, std::move(changed->context), std::move(changed->via),
                                                   std::move(changed->series), std::move(changed->predicate),
                                                   layers_above_),
            true};
  }

  EvalResult evaluate(const EvalContext&) const override {
    fault("a grouped expression was evaluated as a lane");
  }

  // The context first (its failure is the result, nothing else evaluated),
  // then the predicate or the via, once for every target layer.
  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    auto grouped = context_->evaluate_grouped(context);
    if (!grouped.ok()) return grouped;
    LayerRef layer = std::move(grouped).value();
    if (nested_exit(exit_)) {
      std::optional<PreparedVia> via;
      if (exit_ == Exit::BroadcastVia) {
        auto prepared = prepare_via(context);
        if (!prepared.ok()) return Err{std::move(prepared).error()};
        via.emplace(std::move(prepared).value());
      }
      return descend(layer, layers_above_, context, via ? &*via : nullptr);
    }
    auto predicate = evaluate_predicate(context);
    if (!predicate.ok()) return Err{std::move(predicate).error()};
    return descend_grouped(layer, layers_above_, context, predicate.value());
  }

  // Levels above the target keep their estimate.
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    const Estimate c = context_->estimate(graph, statistics);
    return estimate_at_level(c, layers_above_, [&](const Estimate& level) { return exit_estimate(level, graph, statistics); });
  }

 private:
  static void check_descent(const GroupingLayer& layer, std::uint64_t depth) {
    ensure(depth != 0, "registry selected nested group dispatch without an outer group layer");
    ensure(layer.inner != nullptr, "registry selected a nested group operation for a lane payload");
    ensure(depth > 1 || !layer.inner->inner, "registry selected a group kernel at the wrong dynamic nesting depth");
  }

  // A policy or having below the outermost layer: each group of the layer
  // above the innermost settles a layer of its own inner groups, and the
  // results are put back together as one flat inner layer; a group whose
  // settling fails becomes a failed group without inner groups.
  LayerRef descend_grouped(const LayerRef& outer, std::uint64_t depth, const EvalContext& context,
                           const EvaluatedMaskArgument& predicate) const {
    check_descent(*outer, depth);
    if (depth > 1) return rewrap(outer, descend_grouped(outer->inner, depth - 1, context, predicate));
    const GroupingLayer& inner = *outer->inner;
    const GroupOrder order = inner.group_order();
    const GroupingLayer& forming = inner.forming();
    const GroupOrder forming_order = &forming == &inner ? GroupOrder{} : forming.group_order();
    std::vector<const FailureRef*> failed(outer->group_count(), nullptr);
    for (const GroupFailure& f : outer->group_failures) failed[f.group] = &f.failure;
    auto keys = std::make_shared<GroupKeys>(inner.keys->truth());
    auto empty = [](LaneKind kind) {
      return with_lane_kind(kind, []<LaneKind K>() { return HeldLane(lane_parts_of<K>()); });
    };
    GroupingLayer joined{inner.kind, inner.arity, keys, empty(inner.kind)};
    GroupingLayer joined_forming{forming.kind, forming.arity, keys, empty(forming.kind)};
    GroupingLayer out{inner.kind, inner.arity, outer->keys, empty(inner.kind)};
    out.key_failures = outer->key_failures;
    out.inner_failure_offsets.push_back(0);
    std::uint32_t lo = 0;
    for (std::uint32_t g = 0; g < outer->group_count(); ++g) {
      std::uint32_t hi = lo;
      while (hi < outer->outer_of.size() && outer->outer_of[hi] == g) ++hi;
      std::optional<FailureRef> failure;
      if (failed[g]) {
        failure = *failed[g];
      } else {
        auto part = std::make_shared<GroupingLayer>(slice_groups(
            outer->inner, order, lo, hi, outer->inner_failure_offsets[g], outer->inner_failure_offsets[g + 1]));
        if (&forming != &inner)
          part->formed = std::make_shared<const GroupingLayer>(slice_groups(inner.formed, forming_order, lo, hi, 0, 0));
        auto settled = settle_layer(std::move(part), context, predicate);
        if (!settled.ok()) {
          failure = std::move(settled).error();
        } else {
          const LayerRef done = std::move(settled).value();
          const std::uint32_t base = keys->size();
          for (std::uint32_t k = 0; k < done->group_count(); ++k) {
            if (keys->truth()) keys->push_truth(done->keys->truths()[k] != 0);
            else keys->push_value_from(*done->keys, k);
            out.outer_of.push_back(g);
          }
          append_groups(joined, *done, base);
          if (&forming != &inner) append_groups(joined_forming, done->forming(), base);
          joined.holds.push_back(done);
        }
      }
      if (failure) out.group_failures.push_back({g, std::move(*failure)});
      out.inner_failure_offsets.push_back(static_cast<std::uint32_t>(joined.key_failures.size()));
      lo = hi;
    }
    if (&forming != &inner) joined.formed = std::make_shared<const GroupingLayer>(std::move(joined_forming));
    joined.holds.push_back(outer->inner);
    out.inner = std::make_shared<const GroupingLayer>(std::move(joined));
    out.holds.push_back(outer);
    out.formed = outer->formed ? outer->formed : outer;
    return std::make_shared<const GroupingLayer>(std::move(out));
  }

  // Appends the members, group failures and key failures of `part`, its group

  // ids moved up by `base`.
  static void append_groups(GroupingLayer& into, const GroupingLayer& part, std::uint32_t base) {
    LaneBatch batch;
    std::uint32_t positions[kBatch];
    for (std::uint32_t at = 0; at < part.members.size(); at += static_cast<std::uint32_t>(kBatch)) {
      const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(kBatch), part.members.size() - at);
      for (std::uint32_t k = 0; k < n; ++k) positions[k] = at + k;
      part.members.gather(batch, positions, n);
      into.members.append_visible(batch);
    }
    for (std::uint32_t id : part.group_of) into.group_of.push_back(base + id);
    for (const GroupFailure& f : part.group_failures) into.group_failures.push_back({base + f.group, f.failure});
    std::vector<KeyFailure>& failures = into.key_failures.edit();
    failures.insert(failures.end(), part.key_failures.begin(), part.key_failures.end());
  }

  // Below the outermost layer: the exit applied to the inner groups of every

  // The exit applied to the inner groups of every group of the layer just
  // above the target layer, whose entry becomes the exit's lane (or the
  // exit's failure); the layers above stay as they were.
  LayerRef descend(const LayerRef& outer, std::uint64_t depth, const EvalContext& context,
                   const PreparedVia* via) const {
    check_descent(*outer, depth);
    if (depth > 1) return rewrap(outer, descend(outer->inner, depth - 1, context, via));
    const GroupingLayer& inner = *outer->inner;
    const GroupOrder order = inner.group_order();
    const GroupingLayer& forming = inner.forming();
    const GroupOrder forming_order = &forming == &inner ? GroupOrder{} : forming.group_order();
    std::vector<const FailureRef*> failed(outer->group_count(), nullptr);
    for (const GroupFailure& f : outer->group_failures) failed[f.group] = &f.failure;
    std::optional<HeldLane> members;
    std::vector<std::uint32_t> group_of;
    std::vector<GroupFailure> failures;
    LaneKind kind = LaneKind::IndexedValue;
    LaneBatch batch;
    std::uint32_t lo = 0;
    for (std::uint32_t g = 0; g < outer->group_count(); ++g) {
      std::uint32_t hi = lo;
      while (hi < outer->outer_of.size() && outer->outer_of[hi] == g) ++hi;
      if (failed[g]) {
        failures.push_back({g, *failed[g]});
        lo = hi;
        continue;
      }
      auto part = std::make_shared<GroupingLayer>(
          slice_groups(outer->inner, order, lo, hi, outer->inner_failure_offsets[g], outer->inner_failure_offsets[g + 1]));
      if (&forming != &inner)
        part->formed = std::make_shared<const GroupingLayer>(
            slice_groups(inner.formed, forming_order, lo, hi, 0, 0));
      auto out = exit_lane(std::move(part), context, via);
      lo = hi;
      if (!out.ok()) {
        failures.push_back({g, std::move(out).error()});
        continue;
      }
      DynLane lane = std::move(out).value();
      kind = lane.kind();
      if (!members) members.emplace(with_lane_kind(kind, []<LaneKind K>() { return lane_parts_of<K>(); }));
      with_lane_kind(kind, [&]<LaneKind K>() {
        with_arity(lane.arity(), [&]<Arity A>() {
          if constexpr (is_multiple(A)) {
            auto stream = std::move(lane).template unwrap<K, A>();
            while (stream->next_batch(batch, kBatch)) {
              members->append_visible(batch);
              group_of.insert(group_of.end(), batch.count(), g);
            }
          } else {
            auto element = std::move(lane).template unwrap<K, A>();
            batch.clear();
            if constexpr (A == Arity::Single) {
              if (!element) return;
              batch.push(std::move(*element));
            } else {
              batch.push(std::move(element));
            }
            members->append_visible(batch);
            group_of.push_back(g);
          }
        });
      });
    }
    if (!members) {
      kind = output_kind(inner.kind);
      members.emplace(with_lane_kind(kind, []<LaneKind K>() { return lane_parts_of<K>(); }));
    }
    GroupingLayer out{kind, via ? via->arity : Arity::Unordered, outer->keys, std::move(*members)};
    out.group_of = std::move(group_of);
    out.key_failures = outer->key_failures;
    out.group_failures = std::move(failures);
    out.holds.push_back(outer);
    out.formed = outer->formed ? outer->formed : outer;
    return std::make_shared<const GroupingLayer>(std::move(out));
  }

  LaneKind output_kind(LaneKind groups) const {
    switch (exit_) {
      case Exit::Keys:
        return LaneKind::IndexedUnit;
      case Exit::Ungroup:
        return groups;
      case Exit::KeyErrors:
      case Exit::BucketErrors:
        return LaneKind::IndexedValue;
      default:
        return indexed_role(groups);
    }
  }
};

// The receiver's innermost lane against the payload form its kernel was
// chosen for: the shape of a one-value kernel, shape and arity of a multiple
// one (a kernel over any lane checks nothing).
void check_group_kernel_lane(const KernelDescriptor& kernel, const LaneDescriptor& receiver) {
  const LaneTemplate* payload = kernel.receiver.inner.get();
  if (kernel.receiver.kind != LaneTemplate::Kind::Group || payload == nullptr ||
      payload->kind != LaneTemplate::Kind::Lane)
    return;
  const ShapeTemplate::Kind shape = payload->shape.kind;
  if (shape != ShapeTemplate::Kind::Indexed && shape != ShapeTemplate::Kind::Bare) return;
  const bool indexed_kernel = shape == ShapeTemplate::Kind::Indexed;
  const LaneDescriptor& lane = receiver.innermost();
  const bool fits_shape = lane.shape().indexed == indexed_kernel;
  if (payload->arity.kind == ArityTemplate::Kind::Multiple) {
    ensure(fits_shape && is_multiple(lane.arity()),
           indexed_kernel ? "registry selected an indexed multiple group kernel for a different lane state"
                          : "registry selected a bare multiple group kernel for a different lane state");
  } else {
    ensure(fits_shape, indexed_kernel ? "registry selected an indexed group kernel for a different lane shape"
                                      : "registry selected a bare group kernel for a different lane shape");
  }
}

// One capture for every exit kernel: the exit from the kernel's row, the lane
// kind and arity from the receiver's groups, and for broadcast_via the via's
// form (expression or series, and its arity) in the variant.
template <Exit X>
DynExpressionHandle capture_exit(const KernelDescriptor& kernel, const DynExpressionHandle& receiver,
                                 std::span<const CallArgument> arguments, LaneDescriptor output) {
  const DynExpression& expression = receiver.expression();
  check_group_kernel_lane(kernel, receiver.state());
  ensure(expression.grouped, "registry selected a dynamic group operation for an ungrouped expression");
  const LaneKind kind = lane_kind_of(receiver.state());
  NodeRef via;
  std::shared_ptr<const BoundSeries> series;
  ArgumentRef predicate;
  std::uint8_t variant = 0;
  Arity arity = Arity::Unordered;
  LaneKind out = indexed_role(kind);
  if constexpr (X == Exit::BroadcastVia) {
    const auto* source = arguments.empty() ? nullptr : std::get_if<ArgumentSource>(&arguments[0]);
    ensure(source != nullptr, "registry routed an operation without its declared dynamic lane argument");
    const DynExpression& lane = source_handle(*source).expression();
    if (const auto* handle = std::get_if<DynExpressionHandle>(source)) {
      ensure(!lane.grouped, "registry admitted a grouped expression where a dynamic via lane is required");
      via = handle->root();
    } else {
      ensure(!lane.grouped, "registry admitted a grouped series where a dynamic via lane is required");
      ensure(is_multiple(lane.arity), "registry admitted a series via source outside the series arity roster");
      series = std::get<std::shared_ptr<const BoundSeries>>(*source);
      variant = 8;
    }
    ensure(lane.kind == LaneKind::IndexedValue || lane.kind == LaneKind::IndexedMask,
           "registry selected an indexed dynamic-value operation for a different lane");
    variant |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(lane.arity) | (lane.kind == LaneKind::IndexedMask ? 4 : 0));
    arity = lane.arity;
  } else if constexpr (X == Exit::Having) {
    const auto* source = arguments.empty() ? nullptr : std::get_if<DynArgumentRef>(&arguments[0]);
    ensure(source != nullptr, "registry routed an operation without its declared dynamic argument source");
    const bool dropping = argument_drops_missing(**source);
    predicate = convert_argument_corner(**source, ArgumentElement::Mask, Alignment::Keyed, dropping);
    variant = dropping ? 1 : 0;
  } else if constexpr (X == Exit::Keys) {
    out = LaneKind::IndexedUnit;
  } else if constexpr (X == Exit::Ungroup) {
    out = kind;
  }
  // The layers above the target: below the outermost layer the result keeps
  // the outer layers.
  std::uint64_t layers_above = 0;
  for (const LaneDescriptor* at = &receiver.state().payload(); at->is_group(); at = &at->payload()) ++layers_above;
  const bool nested = layers_above != 0;
  // Having and the key-failure policies never look into a lane: one node
  // type serves every lane kind and arity.
  constexpr bool lane_blind = X == Exit::Having || X == Exit::DropKeyErrors || X == Exit::RaiseKeyErrors;
  const NodeTypeKey key{nested ? NodeFamily::NestedGroupOperation : NodeFamily::OperationContext, row_of(X).code,
                        variant, lane_blind ? LaneKind::IndexedValue : kind,
                        lane_blind ? Arity::Ordered : expression.arity};
  NodeRef node = nested ? NodeRef(std::make_shared<NestedGroupOperation>(X, key, expression.root, std::move(via),
                                                                         std::move(series), std::move(predicate),
                                                                         layers_above))
                        : NodeRef(std::make_shared<GroupExitNode>(X, key, expression.root, std::move(via),
                                                                  std::move(series), std::move(predicate)));
  if constexpr (X == Exit::DropKeyErrors || X == Exit::RaiseKeyErrors || X == Exit::DropBucketErrors ||
                X == Exit::RaiseBucketErrors || X == Exit::Having)
    return pair_dynamic_handle(DynExpression{true, kind, expression.arity, std::move(node)}, std::move(output));
  if constexpr (X == Exit::KeyErrors || X == Exit::BucketErrors) out = LaneKind::IndexedValue;
  if (nested) {
    return pair_dynamic_handle(DynExpression{true, out, arity, std::move(node)}, std::move(output));
  }
  return pair_dynamic_handle(DynExpression{false, out, arity, std::move(node)}, std::move(output));
}

}  // namespace

bool applies_below_outer_layer(const KernelDescriptor& kernel) {
  for (CaptureCallback capture :
       {&capture_exit<Exit::Keys>, &capture_exit<Exit::Ungroup>, &capture_exit<Exit::UngroupKeyed>,
        &capture_exit<Exit::Broadcast>, &capture_exit<Exit::KeyErrors>, &capture_exit<Exit::BucketErrors>,
        &capture_exit<Exit::DropKeyErrors>, &capture_exit<Exit::RaiseKeyErrors>, &capture_exit<Exit::DropBucketErrors>,
        &capture_exit<Exit::RaiseBucketErrors>, &capture_exit<Exit::Having>, &capture_exit<Exit::BroadcastVia>})
    if (kernel.capture == capture) return true;
  return false;
}

std::vector<CatalogueEntry> group_exits_section() {
  using namespace tpl;
  // A receiver whose outermost layer holds lanes (member index 0, key index 1
  // of a group key domain). On more layers no kernel fits the outer one and
  // resolution retries on the payload, so every operation here acts on the
  // innermost layer.
  auto layer = [](LaneTemplate payload) {
    return group(I(0, any_index()), I(1, index_roles({role::GroupKeyDomain})), std::move(payload));
  };
  enum class Payload : std::uint8_t { Multiple, Single, Definite };
  // Indexed lanes bind index 2, value 3 and order 4; bare lanes value 2 and order 3.
  auto indexed_payload = [](Payload p) {
    ArityTemplate arity = p == Payload::Multiple ? multiple(O(4)) : p == Payload::Single ? single() : definite();
    return lane(std::move(arity), indexed(I(2, any_index()), V(3, any_value())));
  };
  auto bare_payload = [](Payload p) {
    ArityTemplate arity = p == Payload::Multiple ? multiple(O(3)) : p == Payload::Single ? single() : definite();
    return lane(std::move(arity), bare(V(2, roles({role::AnyValue}))));
  };
  auto any_lane = [] { return lane(A(3, any_arity()), S(2, any_shape())); };
  auto whole_lane = [] { return E(2, lane(any_arity(), any_shape())); };
  auto group_output = [](OutputTemplate payload) {
    OutputTemplate out;
    out.kind = OutputTemplate::Kind::Group;
    out.index = out_I(0);
    out.key = out_I(1);
    out.payload = std::make_shared<const OutputTemplate>(std::move(payload));
    return out;
  };
  auto payload_arity = [](Payload p, VarId order) {
    if (p == Payload::Single) return fixed_arity(Arity::Single);
    if (p == Payload::Definite) return fixed_arity(Arity::Definite);
    return ArityRule{ArityRule::Kind::Multiple, OrderTemplate::Kind::Variable, order, {}};
  };
  const ArityRule unordered = fixed_arity(Arity::Unordered);
  const ValueDescriptor failures = ValueDescriptor::value(Domain::FailureValue);
  auto kernel = [](OutputTemplate output, LaneTemplate receiver, CaptureCallback capture,
                   std::vector<ArgumentSpec> arguments = {}) {
    return KernelDescriptor{std::move(output), std::move(receiver), std::move(arguments), capture,
                            OperationId::Attribute};
  };
  // One kernel per payload form, in the order given; `indexed_out` and
  // `bare_out` give the output of an indexed and of a bare payload form.
  using Form = std::pair<bool, Payload>;  // indexed, arity
  auto per_form = [&](Exit exit, CaptureCallback capture, std::initializer_list<Form> forms, auto indexed_out,
                      auto bare_out, auto arguments) {
    CatalogueEntry e{row_of(exit).method, {}};
    for (const auto& [indexed_lane, p] : forms)
      e.kernels.push_back(indexed_lane ? kernel(indexed_out(p), layer(indexed_payload(p)), capture, arguments(true))
                                       : kernel(bare_out(p), layer(bare_payload(p)), capture, arguments(false)));
    return e;
  };
  auto none = [](bool) { return std::vector<ArgumentSpec>{}; };
  constexpr Payload M = Payload::Multiple, S1 = Payload::Single, D1 = Payload::Definite;
  const std::initializer_list<Form> every_form = {{true, M}, {true, S1}, {true, D1}, {false, M}, {false, S1}, {false, D1}};

  std::vector<CatalogueEntry> section;
  section.push_back(per_form(
      Exit::Broadcast, &capture_exit<Exit::Broadcast>, {{true, S1}, {false, S1}, {true, D1}, {false, D1}},
      [&](Payload) { return out_indexed(out_I(0), out_V(3), unordered); },
      [&](Payload) { return out_indexed(out_I(0), out_V(2), unordered); }, none));
  // The via: indexed values naming keys of the key domain; its index and
  // arity are the output's.
  section.push_back(per_form(
      Exit::BroadcastVia, &capture_exit<Exit::BroadcastVia>, {{true, S1}, {true, D1}, {false, S1}, {false, D1}},
      [&](Payload) { return out_indexed(out_I(4), out_V(3), arity_of(6)); },
      [&](Payload) { return out_indexed(out_I(3), out_V(2), arity_of(5)); }, [](bool indexed_lane) {
        const VarId arity = indexed_lane ? 6 : 5, index = indexed_lane ? 4 : 3, value = indexed_lane ? 5 : 4;
        return std::vector<ArgumentSpec>{expression_arg(
            lane(A(arity, any_arity()), indexed(I(index, any_index()), V(value, signature(I(1))))))};
      }));
  for (CatalogueEntry& e : grouping_section()) section.push_back(std::move(e));
  // having: masks indexed like the group keys.
  section.push_back(CatalogueEntry{
      row_of(Exit::Having).method,
      {kernel(group_output(out_expression(2)), layer(whole_lane()), &capture_exit<Exit::Having>,
              {value_arg(I(1), literal(ValueDescriptor::value(Domain::Mask)), DropRequirement::Either)})}});
  section.push_back(CatalogueEntry{
      row_of(Exit::Keys).method,
      {kernel(out_indexed(out_I(1), out_value(ValueDescriptor::unit()), unordered), layer(any_lane()),
              &capture_exit<Exit::Keys>)}});
  section.push_back(per_form(
      Exit::Ungroup, &capture_exit<Exit::Ungroup>, every_form,
      [&](Payload) { return out_indexed(out_I(2), out_V(3), unordered); },
      [&](Payload) { return out_bare(out_V(2), unordered); }, none));
  section.push_back(per_form(
      Exit::UngroupKeyed, &capture_exit<Exit::UngroupKeyed>, {{true, S1}, {true, D1}, {false, S1}, {false, D1}},
      [&](Payload) { return out_indexed(out_I(1), out_V(3), unordered); },
      [&](Payload) { return out_indexed(out_I(1), out_V(2), unordered); }, none));
  section.push_back(per_form(
      Exit::BucketErrors, &capture_exit<Exit::BucketErrors>, every_form,
      [&](Payload) { return out_indexed(out_I(1), out_value(failures), unordered); },
      [&](Payload) { return out_indexed(out_I(1), out_value(failures), unordered); }, none));
  section.push_back(CatalogueEntry{
      row_of(Exit::KeyErrors).method,
      {kernel(out_indexed(out_I(0), out_value(failures), unordered), layer(any_lane()), &capture_exit<Exit::KeyErrors>)}});
  // The bucket policies keep the layer as it is described, order included.
  for (auto [exit, capture] : {std::pair{Exit::DropBucketErrors, &capture_exit<Exit::DropBucketErrors>},
                               std::pair{Exit::RaiseBucketErrors, &capture_exit<Exit::RaiseBucketErrors>}})
    section.push_back(per_form(
        exit, capture, every_form,
        [&](Payload p) { return group_output(out_indexed(out_I(2), out_V(3), payload_arity(p, 4))); },
        [&](Payload p) { return group_output(out_bare(out_V(2), payload_arity(p, 3))); }, none));
  for (auto [exit, capture] : {std::pair{Exit::DropKeyErrors, &capture_exit<Exit::DropKeyErrors>},
                               std::pair{Exit::RaiseKeyErrors, &capture_exit<Exit::RaiseKeyErrors>}})
    section.push_back(CatalogueEntry{row_of(exit).method,
                                     {kernel(group_output(out_expression(2)), layer(whole_lane()), capture)}});
  return section;
}

}  // namespace rozodudo::query
