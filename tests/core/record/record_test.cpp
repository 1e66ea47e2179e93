// The record's change pipeline: hooks, application on a copy, versions, and the
// record-level operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "core/quorvel/record.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo::testing {
namespace {

// The plugin list is empty but never null, so a test can read r.plugins->size() on the result and
// get 0.
Quorvel record_of(const StateRows& layout) {
  return {SharedState::make(make_state(layout)), std::make_shared<const std::vector<PluginEntry>>()};
}

// The braced list a caller writes is copied into the vector, whose elements are then moved into
// the ChangeList. The vector is a by-value parameter, so nothing of the caller's is emptied.
ChangeList changes(std::vector<Change> list) { return ChangeList(std::make_move_iterator(list.begin()),
                                                                 std::make_move_iterator(list.end())); }

Change add_nodes(std::vector<NodeEntry> entries) { return change::AddNodes{make_node_batch(std::move(entries))}; }

// A success maps to "(ok)" instead of reading an error that is not there, so a test that expected
// a failure prints a plain mismatch between two strings.
std::string error_of(const Result<Quorvel, QuorvelError>& r) {
  return r.ok() ? std::string("(ok)") : r.error().message();
}

// Records every hook call as "<plugin>:<hook>:<kind>".
struct Log {
  // Plugins of one test append to the same vector, so their entries show the order of calls across
  // plugins and not just within one.
  std::vector<std::string> calls;
};

// Logs each hook call first and then runs the matching callback, so a call is on record even when
// its callback returns an error. The log is held by reference and must outlive the plugin; the
// tests declare the Log before the plugins for that reason of lifetime.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, Log& log) : name_(std::move(name)), log_(log) {}

  // The four callbacks start empty and may be replaced between calls. A record holds the plugin
  // through a shared pointer, so a new callback takes effect for records that already carry this
  // plugin.
  std::function<Result<ChangeList, QuorvelError>(Change)> on_pre;
  std::function<Result<void, QuorvelError>(const Change&)> on_post;
  std::function<Result<ChangeList, QuorvelError>(const Quorvel&)> on_initialize;
  std::function<Result<ChangeList, QuorvelError>(const Quorvel&)> on_finalize;

  Result<ChangeList, QuorvelError> initialize(const Quorvel& r) override {
    log_.calls.push_back(name_ + ":initialize");
    // With no callback set, an empty change list is returned: the plugin asks for nothing to be
    // changed, and this is not an error.
    return on_initialize ? on_initialize(r) : ChangeList{};
  }
  Result<ChangeList, QuorvelError> finalize(const Quorvel& r) override {
    log_.calls.push_back(name_ + ":finalize");
    return on_finalize ? on_finalize(r) : ChangeList{};
  }
  Result<ChangeList, QuorvelError> pre_hook(const Quorvel& r, Change c) override {
    // The kind is read here, before the change is moved into the callback or the base class; after
    // the move it could no longer be relied on.
    log_.calls.push_back(name_ + ":pre_" + std::string(change_hook_stem(c.index())));
    if (on_pre) return on_pre(std::move(c));
    // Without a callback the base class decides. The first test relies on this passing the change
    // on, since both nodes still arrive.
    return Plugin::pre_hook(r, std::move(c));
  }
  Result<void, QuorvelError> post_hook(const Quorvel& before, const Quorvel& after, const Change& c) override {
    // The node counts of both records go into the entry, for example "P:post_add_nodes:0->2",
    // which shows what state the hook was given on each side of the change.
    log_.calls.push_back(name_ + ":post_" + std::string(change_hook_stem(c.index())) + ":" +
                         std::to_string(before.state->node_count) + "->" +
                         std::to_string(after.state->node_count));
    return on_post ? on_post(c) : Result<void, QuorvelError>{};
  }

 private:
  std::string name_;
  Log& log_;
};

// Puts the plugins straight into the list, under the integer names 0, 1 and so on, without going
// through add_plugin. No initialize hook runs and the state is left alone, so a log starts out
// empty. The record is taken by value, so the caller's own record keeps its old plugin list.
Quorvel with_plugins(Quorvel record, std::vector<std::shared_ptr<Plugin>> plugins) {
  auto list = std::make_shared<std::vector<PluginEntry>>();
  int64_t i = 0;
  for (auto& p : plugins) list->push_back({Identifier(i++), p});
  record.plugins = std::move(list);
  return record;
}

// A hook that returns this error should surface as "No node selected". None of the lists used with
// it could give that text from an unknown or repeated node, so a match shows the hook's own error
// came through.
QuorvelError plugin_error() { return QuorvelError(quorvel_error::NoNodeSelected{}); }

// Pre-hooks run plugin by plugin: P sees both changes before Q sees the first. Post-hooks run
// change by change: P and Q for the first change, then P and Q for the second.
TEST(ApplyChanges, PostHooksRunPerChangeThenPerPluginWithBeforeAndAfter) {
  Log log;
  auto p = std::make_shared<RecordingPlugin>("P", log);
  auto q = std::make_shared<RecordingPlugin>("Q", log);
  Quorvel r = with_plugins(record_of({}), {p, q});
  // Both post-hook rounds log 0->2, not 0->1 and 1->2. The hooks run after the whole list has been
  // applied and get the record before the first change and the one after the last.
  auto out = apply_changes(r, changes({add_nodes({{"a", {}}}), add_nodes({{"b", {}}})}));
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_EQ(log.calls, (std::vector<std::string>{
                           "P:pre_add_nodes", "P:pre_add_nodes", "Q:pre_add_nodes", "Q:pre_add_nodes",
                           "P:post_add_nodes:0->2", "Q:post_add_nodes:0->2", "P:post_add_nodes:0->2",
                           "Q:post_add_nodes:0->2"}));
}

TEST(ApplyChanges, PreHookReplacementAndDropping) {
  Log log;
  auto p = std::make_shared<RecordingPlugin>("P", log);
  auto q = std::make_shared<RecordingPlugin>("Q", log);
  // P replaces the change by two; Q sees both.
  p->on_pre = [](Change) -> Result<ChangeList, QuorvelError> {
    // The incoming change for "a" is not passed on, so it is replaced and not added to. The count
    // of 2 below confirms that only "x" and "y" were created.
    return changes({add_nodes({{"x", {}}}), add_nodes({{"y", {}}})});
  };
  Quorvel r = with_plugins(record_of({}), {p, q});
  auto out = apply_changes(r, changes({add_nodes({{"a", {}}})}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->state->node_count, 2u);
  EXPECT_TRUE(lookup_node(*out->state, NodeIndex("x")) && lookup_node(*out->state, NodeIndex("y")));
  // Q is asked once for each change that P returned, not once for the change the caller supplied.
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "Q:pre_add_nodes"), 2);

  // Dropping everything returns the same record; later plugins are not asked.
  log.calls.clear();
  // The record r needs no rebuilding, because its plugin list points to this same P.
  p->on_pre = [](Change) -> Result<ChangeList, QuorvelError> { return ChangeList{}; };
  auto same = apply_changes(r, changes({add_nodes({{"a", {}}})}));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->state == r.state);
  // Q is missing from the log and there are no post-hook entries: once no change is left, the
  // pipeline stops before reaching either.
  EXPECT_EQ(log.calls, std::vector<std::string>{"P:pre_add_nodes"});
}

TEST(ApplyChanges, EmptyListWithPluginsIsTheSameRecordWithoutPluginsANewVersion) {
  Log log;
  Quorvel plain = record_of({.nodes = {{"a"}}});
  // With no plugins an empty list still goes through application: the contents are equal, but the
  // state is a new one with a higher version. Code that uses the version to detect changes will
  // see one here.
  auto fresh = apply_changes(plain, {});
  ASSERT_TRUE(fresh.ok());
  // The dumps match two lines further down while this comparison is false, so equal contents alone
  // do not make two states equal.
  EXPECT_FALSE(fresh->state == plain.state);
  EXPECT_GT(fresh->state->version, plain.state->version);
  EXPECT_EQ(dump_state(*fresh->state), dump_state(*plain.state));

  Quorvel hooked = with_plugins(plain, {std::make_shared<RecordingPlugin>("P", log)});
  // With a plugin present the same empty list returns the state it was given, and no hook is
  // called.
  auto same = apply_changes(hooked, {});
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->state == hooked.state);
  EXPECT_TRUE(log.calls.empty());
}

// Each failure point leaves the record exactly as it was.
TEST(ApplyChanges, FailuresLeaveTheRecordUnchanged) {
  Log log;
  auto p = std::make_shared<RecordingPlugin>("P", log);
  Quorvel r = with_plugins(record_of({.nodes = {{"a", attrs({{"k", Value(int64_t{1})}})}}}), {p});
  // The dump catches a change to the contents, and the version catches a state that was replaced
  // by one with the same contents.
  const std::string before = dump_state(*r.state);
  const auto version = r.state->version;

  // The cases share one plugin, and arm sets its callbacks just before the case runs. Callbacks
  // stay set afterwards, so the order of the cases matters.
  struct Case {
    const char* name;
    std::function<void()> arm;
    ChangeList list;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"pre-hook error", [&] { p->on_pre = [](Change) -> Result<ChangeList, QuorvelError> {
                                        return Err{plugin_error()};
                                      }; },
                   changes({add_nodes({{"b", {}}})}), "No node selected"});
  // Clearing on_pre undoes the first case; otherwise its hook error would come back before any
  // change was applied. Adding "b" succeeds here before "zz" fails, so a change made directly to
  // the record would show up as an extra node in the dump.
  cases.push_back({"second change fails", [&] { p->on_pre = nullptr; },
                   changes({add_nodes({{"b", {}}}), change::RemoveNodes{{"zz"}}, add_nodes({{"c", {}}})}),
                   "Cannot find node with index `\"zz\"`"});
  cases.push_back({"post-hook error", [&] {
                     // This error arises after "b" has been added to the copy, so it tests that
                     // finished work is thrown away too. The pre-hook callback is still null from
                     // the case before.
                     p->on_post = [](const Change&) -> Result<void, QuorvelError> { return Err{plugin_error()}; };
                   },
                   changes({add_nodes({{"b", {}}})}), "No node selected"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    // The list is moved out of the case, so each case can be run only once.
    auto out = apply_changes(r, std::move(c.list));
    EXPECT_EQ(error_of(out), c.error);
    EXPECT_EQ(dump_state(*r.state), before);
    EXPECT_EQ(r.state->version, version);
  }
}

// Edge tags are random, so tests ask the state for an index instead of writing one down. The state
// must hold at least one edge, since front() on an empty list is undefined.
EdgeIndex first_edge(const GraphState& s) { return edge_index_at(s, edge_addresses(s).front()); }
// The tag prints as sixteen hexadecimal digits followed by the offset: 12345 is 0x3039, which
// gives `0000000000003039:9`. Offset 9 also lies beyond the single edge of the graphs used here.
EdgeIndex missing_edge() { return EdgeIndex{12345, 9}; }

// Every kind applied once on a small graph; the error cases name their text.
struct KindCase {
  const char* name;
  // The change is made from the state and not stored ready-made, because an edge index is known
  // only once the record has been built.
  std::function<Change(const GraphState&)> make;
  std::string error;  // empty: succeeds
  // Runs only after a success. Left null, the case asserts just that the change is accepted.
  std::function<void(const GraphState&)> check = nullptr;
};

class ChangeKinds : public ::testing::TestWithParam<KindCase> {};

// Each case builds its own record, so cases cannot affect each other. Node "a" has attribute k and
// no group, "b" is in group "g" without attributes, and one edge runs from "a" to "b" with
// attribute w. The expected counts and errors in the table follow from this graph.
TEST_P(ChangeKinds, AppliesOrFailsWithItsText) {
  Quorvel r = record_of({.groups = {"g"},
                         .nodes = {{"a", attrs({{"k", Value(int64_t{1})}})}, {"b", {}, {"g"}}},
                         .edges = {{"a", "b", attrs({{"w", Value(2.0)}})}}});
  const KindCase& c = GetParam();
  // The change is built from the same state it is applied to, so an index from first_edge is valid
  // for it.
  auto out = apply_changes(r, changes({c.make(*r.state)}));
  if (c.error.empty()) {
    ASSERT_TRUE(out.ok()) << error_of(out);
    if (c.check) c.check(*out->state);
  } else {
    // Epoch tags are random: "{e}" stands for the first edge's index.
    std::string expected = c.error;
    // The replaced length 3 is that of "{e}". Texts without the marker are compared as they stand.
    if (auto at = expected.find("{e}"); at != std::string::npos)
      expected.replace(at, 3, edge_index_to_string(first_edge(*r.state)));
    EXPECT_EQ(error_of(out), expected);
  }
}


// The lambda at the end turns each case name into a test name, so names must be unique and use
// only letters, digits or underscores, or the suite fails to register.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ChangeKinds,
    ::testing::Values(
        KindCase{"AddNodes", [](auto&) { return add_nodes({{"c", {}}}); }, "",
                 [](const GraphState& s) { EXPECT_EQ(s.node_count, 3u); }},
        KindCase{"AddNodesExisting", [](auto&) { return add_nodes({{"a", {}}}); },
                 "Node with index `\"a\"` already exists"},
        KindCase{"AddNodesInNewGroup",
                 [](auto&) -> Change { return change::AddNodesInGroup{make_node_batch({}), "h"}; }, "",
                 [](const GraphState& s) { EXPECT_TRUE(find_group(s.groups, GroupIndex("h"))); }},
        KindCase{"AddEdgesUnknownTarget",
                 [](auto&) -> Change {
                   // Two parallel edges from "a" to "b" precede the bad one, and the error names
                   // only "zz": the repeated pair of ends is not what gets refused.
                   return change::AddEdges{make_edge_batch({{"a", "b", {}}, {"a", "b", {}}, {"a", "zz", {}}})};
                 },
                 "Cannot find node with index `\"zz\"`"},
        KindCase{"AddEdgesInGroup",
                 [](auto&) -> Change { return change::AddEdgesInGroup{make_edge_batch({{"b", "a", {}}}), "g"}; },
                 "", [](const GraphState& s) { EXPECT_EQ(s.edge_count, 2u); }},
        KindCase{"RemoveNodesMissing", [](auto&) -> Change { return change::RemoveNodes{{"a", "zz"}}; },
                 "Cannot find node with index `\"zz\"`"},
        KindCase{"RemoveEdges", [](auto& s) -> Change { return change::RemoveEdges{{first_edge(s)}}; }, "",
                 [](const GraphState& s) { EXPECT_EQ(s.edge_count, 0u); }},
        KindCase{"RemoveEdgesMissing", [](auto&) -> Change { return change::RemoveEdges{{missing_edge()}}; },
                 "Cannot find edge with index `0000000000003039:9`"},
        KindCase{"SetNodeAttributes",
                 [](auto&) -> Change { return change::SetNodeAttributes{{"a"}, attrs({{"z", Value("t")}})}; }, "",
                 [](const GraphState& s) { EXPECT_EQ(node_attributes_of(s, node_at(s, "a")).size(), 2u); }},
        KindCase{"ReplaceNodeAttributes",
                 [](auto&) -> Change { return change::ReplaceNodeAttributes{{"a"}, {}}; }, "",
                 [](const GraphState& s) { EXPECT_TRUE(node_attributes_of(s, node_at(s, "a")).empty()); }},
        KindCase{"RemoveNodeAttributesMissing",
                 [](auto&) -> Change { return change::RemoveNodeAttributes{{"a"}, {"k", "q"}}; },
                 "Attribute `\"q\"` does not exist on node `\"a\"`"},
        KindCase{"SetEdgeAttributesMissingEdge",
                 [](auto&) -> Change { return change::SetEdgeAttributes{{missing_edge()}, {}}; },
                 "Cannot find edge with index `0000000000003039:9`"},
        KindCase{"ReplaceEdgeAttributes",
                 [](auto& s) -> Change { return change::ReplaceEdgeAttributes{{first_edge(s)}, {}}; }, ""},
        KindCase{"RemoveEdgeAttributesMissing",
                 [](auto& s) -> Change { return change::RemoveEdgeAttributes{{first_edge(s)}, {"nope"}}; },
                 "Attribute `\"nope\"` does not exist on edge `{e}`"},
        KindCase{"AddGroupExisting", [](auto&) -> Change { return change::AddGroup{"g"}; },
                 "Group with index `\"g\"` already exists"},
        KindCase{"RemoveGroups", [](auto&) -> Change { return change::RemoveGroups{{"g"}}; }, "",
                 [](const GraphState& s) { EXPECT_FALSE(find_group(s.groups, GroupIndex("g"))); }},
        KindCase{"RemoveGroupsMissing", [](auto&) -> Change { return change::RemoveGroups{{"zz"}}; },
                 "Cannot find group with index `\"zz\"`"},
        KindCase{"AddNodesToNewGroupEmpty", [](auto&) -> Change { return change::AddNodesToGroup{"h", {}}; }, "",
                 [](const GraphState& s) { EXPECT_TRUE(find_group(s.groups, GroupIndex("h"))); }},
        KindCase{"AddNodesToGroupAlreadyIn", [](auto&) -> Change { return change::AddNodesToGroup{"g", {"b"}}; },
                 "Node with index `\"b\"` already in group `\"g\"`"},
        KindCase{"RemoveNodesFromMissingGroup",
                 [](auto&) -> Change { return change::RemoveNodesFromGroup{"zz", {}}; },
                 "Cannot find group with index `\"zz\"`"},
        KindCase{"RemoveNodesFromGroupNotIn",
                 [](auto&) -> Change { return change::RemoveNodesFromGroup{"g", {"a"}}; },
                 "Node with index `\"a\"` not in group `\"g\"`"},
        KindCase{"AddEdgesToGroup", [](auto& s) -> Change { return change::AddEdgesToGroup{"g", {first_edge(s)}}; },
                 ""},
        KindCase{"RemoveEdgesFromGroupNotIn",
                 [](auto& s) -> Change { return change::RemoveEdgesFromGroup{"g", {first_edge(s)}}; },
                 "Edge with index `{e}` not in group `\"g\"`"},
        KindCase{"FreezeSchema", [](auto&) -> Change { return change::FreezeSchema{}; }, "",
                 [](const GraphState& s) { EXPECT_EQ(s.schema->schema_type, SchemaType::Provided); }},
        KindCase{"UnfreezeSchema", [](auto&) -> Change { return change::UnfreezeSchema{}; }, "",
                 [](const GraphState& s) { EXPECT_EQ(s.schema->schema_type, SchemaType::Inferred); }},
        KindCase{"Clear", [](auto&) -> Change { return change::Clear{}; }, "",
                 [](const GraphState& s) {
                   // Clearing removes the group as well as the nodes and edges, so "g" must not be
                   // left behind as an empty group.
                   EXPECT_EQ(s.node_count, 0u);
                   EXPECT_EQ(s.edge_count, 0u);
                   EXPECT_FALSE(find_group(s.groups, GroupIndex("g")));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The schema type decides what happens on a mismatch: a provided schema is refused, while an
// inferred one is extended from the data.
TEST(SetSchema, ProvidedMustFitAndInferredWidens) {
  Quorvel r = record_of({.groups = {"g"}, .nodes = {{"a", attrs({{"k", Value(int64_t{1})}})}, {"b", {}, {"g"}}}});
  // Provided without the group that holds "b".
  Schema provided;
  provided.schema_type = SchemaType::Provided;
  // Attribute k of node "a" is covered as an Int, so "a" fits and the refusal can only be about
  // "b", whose group the schema does not define.
  provided.ungrouped.nodes.emplace("k", inferred_attribute_data_type(DataType(DataTypeKind::Int)));
  auto refused = set_schema(r, Shared<Schema>::make(provided));
  EXPECT_EQ(error_of(refused), "Group with index `\"g\"` is not defined in the schema");

  // Inferred empty schema: built from the data; the change keeps the schema it was given.
  auto given = Shared<Schema>::make(Schema{});
  // Starting from nothing, the installed schema gains group "g" from node "b" and the ungrouped
  // attribute "k" from node "a".
  auto widened = set_schema(r, given);
  ASSERT_TRUE(widened.ok()) << error_of(widened);
  const Schema& installed = *widened->state->schema;
  EXPECT_TRUE(installed.groups.contains(GroupIndex("g")));
  EXPECT_TRUE(installed.ungrouped.nodes.contains(AttributeName("k")));
  // Widening happens on a copy. The caller's schema stays empty, so it can be shared with other
  // records.
  EXPECT_TRUE(given->ungrouped.nodes.empty());

  // Provided on an empty record is installed as supplied.
  auto empty = set_schema(record_of({}), Shared<Schema>::make(provided));
  // There is no data to check or to learn from, so the schema must come out equal to the one
  // supplied, including an attribute that no node has.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty->state->schema, provided);
}

// Follows a plugin from being added to being removed, with its initialize and finalize hooks each
// returning a change that must go through the normal pipeline.
TEST(RecordOperations, PluginsInitializeAndFinalize) {
  Log log;
  auto p = std::make_shared<RecordingPlugin>("P", log);
  p->on_initialize = [](const Quorvel&) -> Result<ChangeList, QuorvelError> {
    return changes({add_nodes({{"init", {}}})});
  };
  p->on_finalize = [](const Quorvel&) -> Result<ChangeList, QuorvelError> {
    return changes({change::RemoveNodes{{"init"}}});
  };
  Quorvel r = record_of({});
  auto added = add_plugin(r, Identifier(int64_t{1}), p);
  ASSERT_TRUE(added.ok()) << error_of(added);
  EXPECT_EQ(added->plugins->size(), 1u);
  EXPECT_EQ(added->state->node_count, 1u);
  // The plugin is already in the list when its initialize changes are applied, so its own pre- and
  // post-hooks see the node "init" being added, taking the count from 0 to 1.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"P:initialize", "P:pre_add_nodes", "P:post_add_nodes:0->1"}));

  // The integer name 1 and the text "1" are different names.
  auto twice = add_plugin(*added, Identifier(int64_t{1}), p);
  // An integer name is printed bare as `1`, while a text name is printed with quotes, as for "x"
  // further down.
  EXPECT_EQ(error_of(twice), "Plugin with name `1` already exists");
  EXPECT_TRUE(add_plugin(*added, Identifier("1"), std::make_shared<Plugin>()).ok());

  log.calls.clear();
  // Finalize runs first and its changes are applied while the plugin is still listed; only the
  // result has the plugin left out. Taking it out earlier would lose the hook calls checked below.
  auto removed = remove_plugin(*added, Identifier(int64_t{1}));
  ASSERT_TRUE(removed.ok()) << error_of(removed);
  EXPECT_TRUE(removed->plugins->empty());
  // The node added by initialize is gone again, so the change returned by finalize was really
  // applied.
  EXPECT_EQ(removed->state->node_count, 0u);
  EXPECT_EQ(log.calls.front(), "P:finalize");
  EXPECT_EQ(log.calls[1], "P:pre_remove_nodes");  // its own hooks still ran
  EXPECT_EQ(error_of(remove_plugin(r, Identifier("x"))), "Plugin with name `\"x\"` does not exist");
  // Adding and removing both returned new records, so the record they started from still has no
  // plugins.
  EXPECT_EQ(r.plugins->size(), 0u);
}

TEST(RecordOperations, ClearKeepsTheSchemaInForce) {
  Quorvel r = record_of({.nodes = {{"a", attrs({{"k", Value(int64_t{1})}})}}});
  // Freezing turns the schema inferred from k = 1 into a provided one, with k fixed as an Int.
  Quorvel frozen = freeze_schema(r).value();
  Quorvel cleared = clear(frozen).value();
  EXPECT_EQ(cleared.state->node_count, 0u);
  EXPECT_EQ(cleared.state->schema->schema_type, SchemaType::Provided);
  // The graph is empty by now, so only the kept schema can object: it has k as an Int and refuses
  // the text. Had clear reset the schema, this node would have been accepted.
  auto refused = apply_changes(cleared, changes({add_nodes({{"b", attrs({{"k", Value("text")}})}})}));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuorvelErrorKind::Schema);
}

TEST(RecordOperations, WithSchemaAndContainsEdge) {
  Schema s;
  s.schema_type = SchemaType::Provided;
  // A provided schema keeps its type, and the record starts with no nodes.
  Quorvel r = with_schema(Shared<Schema>::make(s));
  EXPECT_EQ(r.state->schema->schema_type, SchemaType::Provided);
  EXPECT_TRUE(node_addresses(*r.state).empty());

  Quorvel g = record_of({.nodes = {{"a"}, {"b"}}, .edges = {{"a", "b"}}});
  // The graph has one edge, so its offset is 0 and the next offset, 1, is the first one out of
  // range.
  EdgeIndex e = first_edge(*g.state);
  EXPECT_TRUE(contains_edge(g, e));
  EXPECT_FALSE(contains_edge(g, EdgeIndex{e.tag, e.offset + 1}));  // offset == edge count
  // Where contains_edge answers with a bool, require_edge turns an unknown index into an error
  // that names it.
  EXPECT_EQ(require_edge(g, missing_edge()).error().message(), "Cannot find edge with index `0000000000003039:9`");
}

// Order is kept and later repeats are dropped. The integer 1 and the text "1" count as different,
// so three nodes become two. Edges are compared by tag and offset together: {1, 2} and {1, 3}
// share a tag but both stay.
TEST(Dedup, KeepsFirstOccurrences) {
  EXPECT_EQ(dedup_node_indices({Identifier(int64_t{1}), Identifier("1"), Identifier(int64_t{1})}),
            (std::vector<NodeIndex>{Identifier(int64_t{1}), Identifier("1")}));
  EXPECT_EQ(dedup_edge_indices({EdgeIndex{1, 2}, EdgeIndex{1, 2}, EdgeIndex{1, 3}}),
            (std::vector<EdgeIndex>{EdgeIndex{1, 2}, EdgeIndex{1, 3}}));
}

}  // namespace
}  // namespace rozodudo::testing
