// Every grouped kernel against the per-group fold on the same layer: the same
// groups with the same element each (a value, a failure's text, or nothing),
// over layers with one group, a group per element, failures first, last or
// alone in a group, an emptied group, mixed types, and groups side by side over
// many members.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "fixture.hpp"
#include "query/error/causes.hpp"
#include "query/grouping/lifted.hpp"

namespace rozodudo::query::testing {
namespace {

// A member: its group, then its value (an Int, a Float, a truth value) or a failure.
struct Member {
  std::uint32_t group;
  std::optional<Value> value;  // none: the element failed
};
Member m(std::uint32_t g, Value v) { return {g, std::move(v)}; }
Member fail(std::uint32_t g) { return {g, std::nullopt}; }

struct KernelCase {
  std::string name;
  std::uint32_t groups;
  std::vector<Member> members;  // in lane order
  bool masks = false;           // a mask lane (values are truth values)
  bool typed = true;            // the value folds have a kernel for its column
  std::vector<OperationId> only;  // when given, the operations checked (the others have no kernel here)
  bool kernels_only = false;      // many members, there for the kernels' pieces
};

std::vector<KernelCase> cases() {
  std::vector<Member> one, each, wide;
  for (std::int64_t i = 0; i < 700; ++i) one.push_back(m(0, Value(i * 7 - 300)));
  for (std::uint32_t i = 0; i < 700; ++i) each.push_back(m(i, Value(static_cast<std::int64_t>(i) - 9)));
  // Sums that wrap.
  for (std::uint32_t i = 0; i < 6; ++i) wide.push_back(m(i % 2, Value(std::int64_t{INT64_MAX - 3})));
  // Over a pass's worth of members, groups side by side (runs of 1 to 5, one
  // run across a piece edge): folded a piece at a time where the ids run
  // densely; a failure, a group left empty or a group resumed after another
  // sends them to the general fold.
  std::vector<Member> runs, float_runs;
  std::uint32_t g = 0;
  for (std::uint32_t i = 0; i < 70'000; ++g) {
    const std::uint32_t length = (i < 16'000 && i + 5 > 16'000) ? 900 : 1 + g % 5;
    for (std::uint32_t k = 0; k < length; ++k, ++i) {
      runs.push_back(m(g, Value(static_cast<std::int64_t>(i % 1000) * 7 - 300)));
      float_runs.push_back(m(g, Value(static_cast<double>(i % 1000) * 0.25 - 40.0)));
    }
  }
  const std::uint32_t run_groups = g;
  // Many groups met in no order (ids scattered, as a key met in edge order
  // gives): folded by ranges of group ids on the pool. Most groups hold one
  // member; the last members fall in fifty groups, where the order of
  // addition shows in Float sums.
  constexpr std::uint32_t kScattered = 66'000;
  std::vector<Member> scattered, float_scattered;
  for (std::uint32_t i = 0; i < 70'000; ++i) {
    const std::uint32_t group = i < kScattered ? i * 7'919 % kScattered : i * 13 % 50;
    scattered.push_back(m(group, Value(i % 3 == 0 ? INT64_MAX - 3 : static_cast<std::int64_t>(i % 1000) - 300)));
    float_scattered.push_back(m(group, Value(i % 7 == 0 ? 1e17 : static_cast<double>(i % 1000) * 0.3 - 40.0)));
  }
  std::vector<Member> scattered_broken = float_scattered;
  scattered_broken[68'000] = fail(scattered_broken[68'000].group);
  for (Member& member : scattered_broken)
    if (member.group == 40'000) member.group = kScattered;
  // Several members of each of many groups, met in no order: each range of
  // ids gets its members from every piece of the lane, in lane order, with
  // sums whose order of addition shows.
  constexpr std::uint32_t kSpread = 200'000;
  std::vector<Member> spread_ints, spread_floats;
  for (std::uint32_t i = 0; i < kSpread; ++i) {
    const std::uint32_t group = i * 7'919 % kScattered;
    spread_ints.push_back(m(group, Value(i % 5 == 0 ? INT64_MIN + 7 : static_cast<std::int64_t>(i % 977) - 400)));
    spread_floats.push_back(m(group, Value(i % 11 == 0 ? -1e16 : static_cast<double>(i % 1000) * 0.1 - 40.0)));
  }
  spread_floats[kSpread - 3] = fail(spread_floats[kSpread - 3].group);
  // Groups of tens of thousands of members, met alternately.
  std::vector<Member> long_groups;
  for (std::uint32_t i = 0; i < 70'000; ++i)
    long_groups.push_back(m(i % 3 == 0 ? 0 : 1, Value(static_cast<double>(i % 977) * 1.75 + 1e6)));
  std::vector<Member> broken = runs, emptied = runs, resumed = runs;
  broken[16'384] = fail(broken[16'384].group);
  for (Member& member : emptied)
    if (member.group > 9'000) ++member.group;
  resumed.push_back(m(3, Value(std::int64_t{5})));
  // The large lists are moved in: a list initializer would copy each of them.
  std::vector<KernelCase> out;
  for (auto& [name, groups, members] : std::initializer_list<std::tuple<const char*, std::uint32_t, std::vector<Member>*>>{
           {"dense_runs", run_groups, &runs},
           {"dense_float_runs", run_groups, &float_runs},
           {"runs_broken_by_a_failure", run_groups, &broken},
           {"runs_with_a_group_left_empty", run_groups + 1, &emptied},
           {"a_run_resumed_after_others", run_groups, &resumed},
           {"scattered_groups", kScattered, &scattered},
           {"scattered_float_groups", kScattered, &float_scattered},
           {"scattered_with_a_failure_and_a_group_left_empty", kScattered + 1, &scattered_broken},
           {"groups_longer_than_a_spread_run", 2, &long_groups},
           {"many_members_of_scattered_groups", kScattered, &spread_ints},
           {"many_members_of_scattered_float_groups", kScattered, &spread_floats}})
    out.push_back({name, groups, std::move(*members), false, true, {}, true});
  std::vector<KernelCase> small = {
      {"one_group", 1, one},
      {"group_per_element", 700, each},
      {"int_sums_wrap", 2, wide},
      {"floats", 3, {m(0, Value(0.1)), m(1, Value(-2.5)), m(0, Value(0.2)), m(2, Value(1e300)), m(0, Value(0.3)),
                     m(2, Value(1e300)), m(1, Value(-0.0))}},
      {"failure_first_last_and_alone", 4,
       {m(1, Value(std::int64_t{1})), fail(0), m(0, Value(std::int64_t{5})), m(2, Value(std::int64_t{2})),
        m(1, Value(std::int64_t{3})), fail(2), fail(3), fail(1)}},
      // A lane whose first element failed holds dynamic values: the fold answers.
      {"failure_first_in_the_lane", 2, {fail(0), m(0, Value(std::int64_t{5})), m(1, Value(std::int64_t{1}))}, false,
       false},
      {"a_group_left_empty", 3, {m(0, Value(std::int64_t{4})), m(2, Value(std::int64_t{6}))}},
      {"empty_lane", 2, {}},
      {"mixed_types", 2, {m(0, Value(std::int64_t{1})), m(0, Value(2.5)), m(1, Value("x")), m(1, Value("y"))}, false, false},
      {"masks", 4, {m(0, Value(true)), m(0, Value(true)), m(1, Value(false)), m(1, Value(true)), fail(2),
                    m(2, Value(false)), m(3, Value(false)), fail(3)}, true},
      {"masks_one_group", 1, {m(0, Value(true)), fail(0), m(0, Value(false))}, true},
      {"repeated_ints", 3,
       {m(0, Value(std::int64_t{4})), m(1, Value(std::int64_t{4})), m(0, Value(std::int64_t{4})),
        m(0, Value(std::int64_t{-1})), m(2, Value(std::int64_t{7})), m(1, Value(std::int64_t{4}))}},
      // NaNs are one key, the zeros one key, 2.0 one key.
      {"float_equivalence", 2,
       {m(0, Value(std::nan(""))), m(0, Value(-std::nan(""))), m(0, Value(0.0)), m(0, Value(-0.0)), m(1, Value(2.0)),
        m(1, Value(2.5)), m(1, Value(2.0)), m(1, Value(1e300))},
       false, true, {OperationId::Count, OperationId::UniqueCount}},
      {"texts", 3,
       {m(0, Value("ab")), m(1, Value("ab")), m(0, Value("ab")), m(0, Value("b")), fail(2), m(2, Value("c")),
        m(1, Value(""))},
       false, true, {OperationId::Count, OperationId::First, OperationId::Last, OperationId::UniqueCount}},
  };
  std::move(small.begin(), small.end(), std::back_inserter(out));
  return out;
}

// Made once per process: the tests take the cases by address, so registering
// them copies none of the large member lists.
const std::vector<KernelCase>& case_table() {
  static const std::vector<KernelCase> table = cases();
  return table;
}

std::vector<const KernelCase*> case_addresses() {
  std::vector<const KernelCase*> out;
  for (const KernelCase& c : case_table()) out.push_back(&c);
  return out;
}

class GroupedKernels : public ::testing::TestWithParam<const KernelCase*> {
 protected:
  // A node per member of the largest case, made once for every case.
  static const Quorvel& shared_record() {
    static const Quorvel record = [] {
      StateRows rows;
      for (std::int64_t n = 0; n < 200'001; ++n) rows.nodes.push_back({Identifier(n)});
      return record_of(rows);
    }();
    return record;
  }
  const Quorvel& record = shared_record();
  const GraphState& graph = *record.state;
  std::vector<Value> kept;
  bool distinct = false;  // the layers' members are distinct nodes; whether they say so

  DynIndex node(std::size_t n) {
    return DynIndex::node(*find_node_address(graph, IdentifierRef::borrowed(Identifier(static_cast<std::int64_t>(n)))));
  }

  template <LaneKind K>
  LayerRef layer_of(const KernelCase& c) {
    auto keys = std::make_shared<GroupKeys>();
    for (std::uint32_t g = 0; g < c.groups; ++g) keys->push_value(DynValue::scalar_int(g));
    GroupingLayer layer{K, Arity::Ordered, keys, HeldLane(lane_parts_of<K>())};
    kept.reserve(c.members.size());
    LaneBatch batch;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& member = c.members[i];
      using T = std::conditional_t<K == LaneKind::IndexedMask, Mask, DynValue>;
      Part<T> part;
      if (!member.value) {
        part = Part<T>::failed_with(new_failure<ModuloByZeroCause>("Modulo"));
      } else if constexpr (K == LaneKind::IndexedMask) {
        part = Part<T>(member.value->as_bool());
      } else {
        kept.push_back(*member.value);
        part = Part<T>(DynValue::scalar(value_view(kept.back())));
      }
      batch.push(IndexedElement<T>{node(i), std::move(part)});
      layer.group_of.push_back(member.group);
      if (batch.size == kBatch) {
        layer.members.append_visible(batch);
        batch.clear();
      }
    }
    if (batch.size) layer.members.append_visible(batch);
    layer.distinct_members = distinct;
    return std::make_shared<const GroupingLayer>(std::move(layer));
  }

  // One line per group: its key, then each element's value or "!" and the failure text.
  std::vector<std::string> lines(const GroupingLayer& layer) {
    std::vector<std::string> out;
    const GroupOrder order = layer.group_order();
    auto failed = layer.group_failures.begin();
    LaneBatch batch;
    for (std::uint32_t g = 0; g < layer.group_count(); ++g) {
      std::string line = std::to_string(g) + ":";
      if (failed != layer.group_failures.end() && failed->group == g) line += " group!" + (failed++)->failure->text();
      for (std::uint32_t at = order.offsets[g]; at < order.offsets[g + 1]; ++at) {
        layer.members.gather(batch, &order.order[at], 1);
        if (!batch.failures.empty()) line += " !" + batch.failures[0].failure->text();
        else if (layer.kind == LaneKind::BareMask || layer.kind == LaneKind::IndexedMask)
          line += batch.masks[0] ? " true" : " false";
        else line.append(" ").append(dyn_value_debug(dyn_value_to_owned(batch.values.get(0))));
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_P(GroupedKernels, AnswerAsTheFoldOverEachGroup) {
  const KernelCase& c = *GetParam();
  const LaneKind kind = c.masks ? LaneKind::IndexedMask : LaneKind::IndexedValue;
  const LayerRef layer = c.masks ? layer_of<LaneKind::IndexedMask>(c) : layer_of<LaneKind::IndexedValue>(c);
  const EvalContext context{graph, nullptr};
  std::vector<OperationId> ids{OperationId::Count, OperationId::First, OperationId::Last, OperationId::UniqueCount};
  if (!c.only.empty()) {
    ids = c.only;
  } else if (c.masks) {
    ids.insert(ids.end(), {OperationId::All, OperationId::Any});
  } else {
    ids.insert(ids.end(), {OperationId::Sum, OperationId::Mean, OperationId::Variance, OperationId::StandardDeviation,
                           OperationId::Maximum, OperationId::Minimum});
  }
  for (OperationId id : ids) {
    const OperationRow& row = operation_row(id);
    SCOPED_TRACE(std::string(row.label));
    auto kernel = apply_grouped_kernel(context, *layer, id);
    const bool value_fold = id != OperationId::Count && id != OperationId::First && id != OperationId::Last &&
                            !(c.masks && id == OperationId::UniqueCount);
    if (!c.typed && value_fold) {
      EXPECT_FALSE(kernel.has_value()) << "a kernel took a column it does not cover";
      continue;
    }
    ASSERT_TRUE(kernel.has_value());
    auto fold = apply_grouped_lane_operation(context, layer, grouped_form_of(id, kind, layer->arity),
                                             row.lanes[static_cast<int>(kind)].apply[0], OperationPayload{},
                                             EvaluatedOperands{});
    ASSERT_TRUE(fold.ok()) << fold.error()->text();
    const GroupingLayer& folded = *fold.value();
    EXPECT_EQ((*kernel)->kind, folded.kind);
    EXPECT_EQ((*kernel)->arity, folded.arity);
    EXPECT_EQ(lines(**kernel), lines(folded));
    EXPECT_EQ((*kernel)->keys, layer->keys);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupedKernels, ::testing::ValuesIn(case_addresses()),
                         [](const auto& info) { return info.param->name; });

// The failure of a group before the operation stays its answer, kernel or fold.
TEST(GroupedKernelsFailedGroups, KeepTheirFailure) {
  StateRows rows;
  rows.nodes.push_back({Identifier(std::int64_t{0})});
  const Quorvel record = record_of(rows);
  auto keys = std::make_shared<GroupKeys>();
  keys->push_value(DynValue::scalar_int(0));
  keys->push_value(DynValue::scalar_int(1));
  GroupingLayer layer{LaneKind::IndexedValue, Arity::Ordered, keys, HeldLane(lane_parts_of<LaneKind::IndexedValue>())};
  LaneBatch batch;
  batch.push(IndexedElement<DynValue>{DynIndex::node(0), Part<DynValue>(DynValue::scalar_int(4))});
  layer.members.append_visible(batch);
  layer.group_of.push_back(1);
  layer.group_failures.push_back({0, new_failure<ModuloByZeroCause>("Modulo")});
  const EvalContext context{*record.state, nullptr};
  auto kernel = apply_grouped_kernel(context, layer, OperationId::Sum);
  ASSERT_TRUE(kernel.has_value());
  ASSERT_EQ((*kernel)->group_failures.size(), 1u);
  EXPECT_EQ((*kernel)->group_failures[0].group, 0u);
  EXPECT_EQ((*kernel)->group_of, std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query::testing {
namespace {

// The apply of the operation under test, counted: an element-wise operation
// over a layer runs once, whatever the number of groups.
ApplyFn counted_apply = nullptr;
int apply_calls = 0;
EvalResult count_apply(const EvalContext& context, const OperationPayload& payload, DynLane input,
                       const EvaluatedOperands& operands) {
  ++apply_calls;
  return counted_apply(context, payload, std::move(input), operands);
}

// Element-wise operations run once over all members answer as the fold over
// each group's lane, on the same layers as the kernels. Those that drop
// elements tell the survivors' groups by index where the members say their
// indices are distinct, else leave it to the fold.
TEST_P(GroupedKernels, ElementWiseOperationsOverAllMembersAnswerAsTheFold) {
  const KernelCase& c = *GetParam();
  if (c.kernels_only) return;
  const LaneKind kind = c.masks ? LaneKind::IndexedMask : LaneKind::IndexedValue;
  const EvalContext context{graph, nullptr};
  std::vector<OperationId> ids =
      c.masks ? std::vector<OperationId>{OperationId::Not}
              : std::vector<OperationId>{OperationId::Negate, OperationId::Absolute, OperationId::SquareRoot,
                                         OperationId::IsInt, OperationId::CastString};
  ids.insert(ids.end(), {OperationId::OnErrorDrop, OperationId::Errors});
  kept.reserve(2 * c.members.size());  // both layers borrow their texts from it
  std::vector<LayerRef> layers;
  for (bool says_distinct : {true, false}) {
    distinct = says_distinct;
    layers.push_back(c.masks ? layer_of<LaneKind::IndexedMask>(c) : layer_of<LaneKind::IndexedValue>(c));
  }
  for (const LayerRef& layer : layers)
  for (OperationId id : ids) {
    const bool says_distinct = layer->distinct_members;
    const OperationRow& row = operation_row(id);
    SCOPED_TRACE(std::string(row.label) + (says_distinct ? " distinct" : ""));
    counted_apply = row.lanes[static_cast<int>(kind)].apply[0];
    apply_calls = 0;
    const bool dropping = row.emission != Emission::Preserving;
    const GroupLaneForm form = grouped_form_of(id, kind, layer->arity);
    auto whole = apply_grouped_lane_operation(context, layer, form, &count_apply, OperationPayload{},
                                              EvaluatedOperands{}, id, true, dropping);
    ASSERT_TRUE(whole.ok()) << whole.error()->text();
    if (says_distinct || !dropping) { EXPECT_EQ(apply_calls, 1); }
    auto fold =
        apply_grouped_lane_operation(context, layer, form, counted_apply, OperationPayload{}, EvaluatedOperands{});
    ASSERT_TRUE(fold.ok()) << fold.error()->text();
    EXPECT_EQ(whole.value()->kind, fold.value()->kind);
    EXPECT_EQ(whole.value()->arity, fold.value()->arity);
    EXPECT_EQ(lines(*whole.value()), lines(*fold.value()));
    EXPECT_EQ(whole.value()->keys, layer->keys);
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
