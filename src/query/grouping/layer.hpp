#pragma once
// Grouping layers. `group_by(key)` splits an indexed lane by the key each
// element has. The columnar form of one layer is: the keys, one typed column
// in the order each key is first seen; the members (elements whose key was
// computed) held whole in arrival order, with a dense group id beside each;
// and the key failures apart, in arrival order. One group's members together
// are a stable reordering by group id with offsets (`GroupOrder`), made only
// where an operation or a result needs them; within a group, members keep
// arrival order because ids are handed out in lane order and the reordering is
// stable.
//
// The per-entry form (a bucket of elements per key, `build_reference_partitions`)
// is the reference the layer is tested against.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "query/dynamic/evaluated_argument.hpp"
#include "query/expressions/node.hpp"
#include "query/morsels.hpp"
#include "query/operations/lanes/ordering.hpp"

namespace rozodudo::query {

// An element whose grouping key failed: its index as it stood in the lane.
// The failure may be kept unmade (`unmade_in`, the state of the index): then
// `failure` is its shape, made at the index only when read.
// With `entity`, the shape stands for its failure at that entity of the
// same state (`failure_for_entity`).
struct KeyFailure {
  DynIndex index;
  FailureRef failure;
  const GraphState* unmade_in = nullptr;
  bool entity = false;
  IndexDomain entity_domain = IndexDomain::Node;
  std::uint32_t entity_address = 0;

  FailureRef made() const {
    if (!unmade_in) return failure;
    const FailureRef& shape =
        entity ? failure_for_entity(failure, *unmade_in, entity_domain, entity_address) : failure;
    return failure_at_element(shape, *unmade_in, index);
  }
};

// The failures alone, in order: what an operation that cannot keep key
// failures apart reports as one failure.
std::vector<FailureRef> key_failures_into_failure_list(std::vector<KeyFailure> key_failures);

// The keys of one layer, in first-seen order: values (a typed column while
// they allow) or truth values of a mask key.
class GroupKeys {
 public:
  explicit GroupKeys(bool truth = false) : truth_(truth) {}

  bool truth() const { return truth_; }
  std::uint32_t size() const { return truth_ ? static_cast<std::uint32_t>(truths_.size()) : values_.size(); }
  const HeldValues& values() const { return values_; }
  const std::vector<std::uint8_t>& truths() const { return truths_; }
  // The key of group g as group key material: a value key in the domain its
  // value came from, a mask key in the boolean domain.
  DynIndexOwned owned(std::uint32_t g) const;

  void push_value(const DynValue& key) { values_.push(key); }
  // Key g of `other`, its text kept in this table's store.
  void push_value_from(const GroupKeys& other, std::uint32_t g) { values_.push_from(other.values_, g); }
  void push_int(std::int64_t key) { values_.push_int(key); }
  // The index value of the entity at `address` in `graph`, kept as the address.
  void push_index_address(IndexDomain domain, std::uint32_t address, const GraphState* graph) {
    values_.push_index_address(domain, address, graph);
  }
  // Room for `n` such keys, written as addresses in place.
  std::uint32_t* start_index_addresses(IndexDomain domain, std::uint32_t n, const GraphState* graph) {
    return values_.start_index_addresses(domain, n, graph);
  }
  void push_truth(bool key) { truths_.push_back(key ? 1 : 0); }
  // The values at `positions` (ascending) of a key column, texts kept.
  void append_values(const ValueColumn& column, const std::uint32_t* positions, std::uint32_t n) {
    values_.append(column, positions, n);
  }
  // Room for `n` Int keys, written in place.
  std::int64_t* start_ints(std::uint32_t n) { return values_.start_cells(ColumnType::Int, n); }

 private:
  bool truth_;
  HeldValues values_;
  std::vector<std::uint8_t> truths_;
};

// The members of each group together: `order` lists members group by group,
// group g being order[offsets[g] .. offsets[g + 1]).
struct GroupOrder {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> offsets;
};

// A group whose lane failed as a whole (its value is the failure).
struct GroupFailure {
  std::uint32_t group;
  FailureRef failure;
};

struct GroupingLayer {
  LaneKind kind = LaneKind::IndexedValue;  // of the members' lane
  Arity arity = Arity::Ordered;            // of each group's lane
  // Shared by every layer an operation derives from this one: operations
  // inside groups leave the keys alone.
  std::shared_ptr<const GroupKeys> keys;
  HeldLane members;
  // By member; an element-wise step's layer shares its input's.
  SharedColumn<std::uint32_t> group_of;
  // No two members share an index (a layer straight from a lane, and what
  // element-wise operations make of it): a subsequence of them is told by index.
  bool distinct_members = false;
  // Shared by the layers and results derived from this one, which keep them as they are.
  SharedColumn<KeyFailure> key_failures;
  // Ascending by group; such a group has no members.
  std::vector<GroupFailure> group_failures;
  // A nested layer: the inner groups of every group, as one flat layer whose
  // group i lies in group `outer_of[i]` (ascending); `members` is then empty.
  std::shared_ptr<const GroupingLayer> inner;
  std::vector<std::uint32_t> outer_of;
  // Of a nested layer, by group: its inner key failures are
  // inner->key_failures[inner_failure_offsets[g], inner_failure_offsets[g + 1]).
  std::vector<std::uint32_t> inner_failure_offsets;
  // Layers whose columns (texts kept in their stores) this one may borrow.
  std::vector<std::shared_ptr<const GroupingLayer>> holds;
  // The layer whose members formed the groups (none: this one). A layer an
  // operation derives from another keeps it, so that each group's member list
  // (what broadcasting hands values back to) outlives the operations.
  std::shared_ptr<const GroupingLayer> formed;

  std::uint32_t group_count() const { return keys->size(); }
  // The layer holding every group's members as grouping met them.
  const GroupingLayer& forming() const { return formed ? *formed : *this; }
  // A stable counting sort of the members by group id.
  GroupOrder group_order() const;
};

// Builds the layer of one indexed lane of any kind and arity, keyed by `values`
// or, when it is null, by the truth values of `masks`. A repeated index ends it
// with DuplicateIndex ("partition construction") before its key is asked for.
Result<GroupingLayer, FailureRef> build_grouping_layer(DynLane input, const GraphState& graph,
                                                       const EvaluatedValueArgument& values,
                                                       const EvaluatedMaskArgument& masks);

// The same by a value key whose lane `keys` (a multiple lane of indexed
// values) is read alongside the input: over entity addresses each element's
// key is matched to it by address in one ascending pass (the key lane holding
// the input's entities or more), over other indices taken from a key batch
// over the same places, with no table by index. At the first batch that
// cannot be matched, a repeated index or keys left over that may repeat one
// (`unique_keys` says they cannot), the argument `prepare` makes (the key
// evaluated again, so the key must not draw at random) answers the rest, its
// own failure first, exactly as the keyed form would from the start.
using KeyPreparation = std::function<Result<EvaluatedValueArgument, FailureRef>()>;
Result<GroupingLayer, FailureRef> build_grouping_layer_aligned(DynLane input, DynLane keys, const GraphState& graph,
                                                               const KeyPreparation& prepare, bool unique_keys = false);

// The same with the input lane and its key lane (`input`, `keys`: lanes over
// one kind of selector) read in morsels on the pool: each morsel is keyed apart
// with a key table of its own (or, Int keys nearly all new, none: each element
// its own key), then the morsels are put end to end in lane order, each
// morsel's keys entering the layer's table in its first-seen order, which
// gives the ids of one pass; each morsel's keys are matched to its input by
// address as the one pass matches them. None where the lanes do not split, a
// key batch cannot be matched with its input batch, or an index repeats: the
// one pass answers then, failures included.
std::optional<GroupingLayer> build_grouping_layer_in_morsels(const ErasedNode& input, const ErasedNode& keys,
                                                             const EvalContext& context,
                                                             const MorselLimits& limits = {});

// The same by the key `index().parent_index()` of the traversal whose (parent,
// child) pairs index the input (the input being that traversal or attributes
// read from it): each element's key is its parent entity, read from the index
// column, with no key lane. `distinct` says the pairs cannot repeat, so none
// is looked for. A batch that is not of entity pairs (a failed element of the
// traversal) hands the rest to the argument `prepare` makes.
Result<GroupingLayer, FailureRef> build_grouping_layer_by_parent(DynLane input, const GraphState& graph, bool distinct,
                                                                 const KeyPreparation& prepare);

// The same from a lane's batches as morsels left them, when every batch holds
// entity pairs of one pair of domains beside Int or Float cells of one type,
// no failure among them, and the pairs cannot repeat: each new parent opens
// the next group, and the batches are copied in place on the pool and freed
// there (`batches` is left empty). None when a batch is of another form, the
// batches left as they were.
std::optional<GroupingLayer> build_grouping_layer_of_pieces(std::vector<LaneBatch>& batches, LaneKind kind,
                                                           Arity arity, const GraphState& graph);

// The key of every member of a flat layer, read beside the members in arrival
// order (one ascending pass over both, as `match_alongside` matches them):
// what grouping inside each group then reads instead of asking the key by index.
struct MemberKeys {
  bool truth = false;
  HeldValues values;                        // value keys; a placeholder where one failed
  // Value keys that are all entity references of one domain into one state,
  // held as addresses instead (a failed member's place 0).
  bool by_reference = false;
  std::vector<std::uint32_t> references;
  IndexDomain reference_domain = IndexDomain::Node;
  const GraphState* reference_graph = nullptr;
  std::vector<std::uint8_t> truths;         // mask keys
  std::vector<PositionedFailure> failures;  // by member, ascending
};

// None where the key is not read alongside or its lane cannot be matched with
// the members; the key then answers by index.
std::optional<MemberKeys> read_member_keys(const GroupingLayer& layer, const EvaluatedValueArgument& values,
                                           const EvaluatedMaskArgument& masks);

// What `build_grouping_layer` makes of the lane of the members `order[0..n)`
// of `layer`, each keyed by its member key.
Result<GroupingLayer, FailureRef> build_grouping_layer_of_members(const GroupingLayer& layer, const std::uint32_t* order,
                                                                  std::uint32_t n, const MemberKeys& keys,
                                                                  const GraphState& graph);

// What grouping inside each group of a flat layer makes of all of them at once:
// one flat layer of every group's inner groups, group by group (the members in
// group order, each group's keys in its own first-seen order), `outer_of` the
// group each inner group lies in, and the inner key failures of group g at
// [failure_offsets[g], failure_offsets[g + 1]).
struct InnerLayer {
  GroupingLayer layer;
  std::vector<std::uint32_t> outer_of;
  std::vector<std::uint32_t> failure_offsets;
};

// The same as `build_grouping_layer_of_members` over each group of `layer` (in
// `order`, its group order) in turn, its layers put end to end, in one pass over
// the members with one key table: the cost follows the members, not the groups.
// None where members may repeat an index across groups (not `distinct_members`).
std::optional<InnerLayer> build_inner_layer_of_members(const GroupingLayer& layer, const GroupOrder& order,
                                                       const MemberKeys& keys, const GraphState& graph);

// The per-entry form: one bucket per key, each with its members' indices, its
// key and its elements, in the steps of the definition (no columns, no typed
// tables).
template <LaneKind K>
struct ReferenceBucket {
  std::vector<DynIndex> member_indices;
  DynIndexOwned key;
  std::vector<ElementOf<K>> members;
};
template <LaneKind K>
struct ReferencePartitions {
  std::vector<ReferenceBucket<K>> buckets;
  std::vector<KeyFailure> key_failures;
};
template <LaneKind K>
Result<ReferencePartitions<K>, FailureRef> build_reference_partitions(LaneStream<ElementOf<K>>& input,
                                                                      const GraphState& graph,
                                                                      const EvaluatedValueArgument& values,
                                                                      const EvaluatedMaskArgument& masks);

}  // namespace rozodudo::query
