"""Capturing membership, indexing, string, structure and traversal operations: plans, refusals, the method surface."""

import inspect

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

D = rz.quorvel.PyEdgeDirection
NAME = q.nodes().attribute("name")
NAME_PLAN = 'Attribute attribute="name"'


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda: q.groups().edges(D.Outgoing), TypeError, "Group edges carry no direction"),
        (lambda: q.groups().via_edges(D.Incoming), TypeError, "Group edges carry no direction"),
        (lambda: q.nodes().neighbors(None), TypeError, None),
        (lambda: NAME.is_in("abc"), TypeError, "expected a sequence of values; `str` and `bytes` are single values"),
        (lambda: NAME.is_in(b"abc"), TypeError, "expected a sequence of values; `str` and `bytes` are single values"),
        (lambda: q.groups().attribute("x"), TypeError, "not applicable"),
        (lambda: q.groups().via_groups(), TypeError, "not applicable"),
        (lambda: q.nodes().node_count(), TypeError, "not applicable"),
        (lambda: q.nodes().attribute("age").index(), TypeError, "not applicable"),
        (lambda: q.nodes().index().select(), TypeError, "not applicable"),
        (lambda: q.nodes().take(-1), OverflowError, None),
        (lambda: q.nodes().take(2.0), TypeError, None),
        (lambda: NAME.slice(-1, 2), OverflowError, None),
        (lambda: NAME.greater_than(1).trim(), TypeError, "not applicable"),
        # The direction is converted before groups refuse one.
        (lambda: q.groups().edges(5), TypeError, "argument 'direction': 'int' object cannot be cast as 'PyEdgeDirection'"),
        (lambda: q.groups().via_edges(5), TypeError,
         "argument 'direction': 'int' object cannot be cast as 'PyEdgeDirection'"),
    ],
    ids=["group-edges", "group-via-edges", "neighbors-none", "is-in-str", "is-in-bytes", "group-attribute",
         "via-groups-of-groups", "node-count-of-nodes", "index-of-values", "select-of-indices", "take-negative",
         "take-float", "slice-negative", "trim-of-masks", "group-edges-bad-direction", "group-via-edges-bad-direction"],
)
def test_refused_captures(build, error, text):
    with pytest.raises(error) as caught:
        build()
    if text:
        assert text in str(caught.value)


@pytest.mark.parametrize(
    "build, plan",
    [
        (lambda: q.groups().edges(), "MemberEdges\n└─ AllGroups"),
        (lambda: q.groups().edges(None), "MemberEdges\n└─ AllGroups"),
        (lambda: q.groups().via_edges(), "ViaMemberEdges\n└─ AllGroups"),
        (lambda: q.nodes().edges(), "Edges direction=both\n└─ AllNodes"),
        (lambda: q.nodes().edges(D.Incoming), "Edges direction=incoming\n└─ AllNodes"),
        (lambda: q.nodes().neighbors(), "Neighbors direction=both\n└─ AllNodes"),
        (lambda: q.nodes().via_neighbors(direction=D.Outgoing), "ViaNeighbors direction=outgoing\n└─ AllNodes"),
        (lambda: q.nodes().via_edges(), "ViaEdges direction=both\n└─ AllNodes"),
        (lambda: q.edges().nodes(), "Nodes\n└─ AllEdges"),
        (lambda: q.groups().nodes(), "Nodes\n└─ AllGroups"),
        (lambda: q.edges().via_nodes(), "ViaNodes\n└─ AllEdges"),
        (lambda: q.edges().groups(), "Groups\n└─ AllEdges"),
        (lambda: q.nodes().via_groups(), "ViaGroups\n└─ AllNodes"),
        (lambda: q.groups().node_count(), "NodeCount\n└─ AllGroups"),
        (lambda: q.groups().edge_count(), "EdgeCount\n└─ AllGroups"),
        (lambda: q.edges().via_target_node(), "Endpoint role=target\n└─ AllEdges"),
        (lambda: q.nodes().attributes(), "Attributes\n└─ AllNodes"),
        (lambda: q.nodes().has_attribute("age"), 'HasAttribute attribute="age"\n└─ AllNodes'),
        (lambda: q.edges().in_group("g"), 'InGroup group_index="g"\n└─ AllEdges'),
        (lambda: q.nodes().index().resolve().select(), "Select\n└─ Resolve\n   └─ Index\n      └─ AllNodes"),
        # References reached by a via form carry on: plain forms, lookups and counts.
        (lambda: q.nodes().via_neighbors().in_group(1), "InGroup group_index=1\n└─ ViaNeighbors direction=both"),
        (lambda: q.nodes().via_groups().node_count(), "NodeCount\n└─ ViaGroups"),
        (lambda: q.nodes().via_neighbors().neighbors(), "Neighbors direction=both\n└─ ViaNeighbors direction=both"),
        (lambda: q.nodes().via_edges().index(), "Index\n└─ ViaEdges direction=both"),
    ],
    ids=lambda v: v.split("\n")[0] if isinstance(v, str) else "",
)
def test_structure_plans(build, plan):
    assert build().explain().startswith(plan)


def test_source_node_is_the_selected_endpoint():
    assert q.edges().source_node().explain() == q.edges().via_source_node().select().explain()
    assert q.edges().target_node().explain().startswith("Select\n└─ Endpoint role=target")


@pytest.mark.parametrize(
    "build, head, children",
    [
        (lambda: NAME.slice(1, 3), "Slice start=1 end=3", []),
        (lambda: NAME.pad_start(5, "x"), "PadStart width=5", ['character: "x"']),
        (lambda: NAME.pad_end(0, "x"), "PadEnd width=0", ['character: "x"']),
        (lambda: NAME.is_in(["a", "b"]), "IsIn", ['argument: ["a", "b"]']),
        (lambda: NAME.is_in([]), "IsIn", ["argument: []"]),
        (lambda: NAME.greater_than("a").is_in([True, False]), "IsIn", ["argument: [true, false]"]),
        (lambda: NAME.replace("a", "b"), "Replace", ['old: "a"', 'new: "b"']),
        (lambda: NAME.replace_all("a", "b"), "ReplaceAll", ['old: "a"', 'new: "b"']),
        (lambda: NAME.split(","), "Split", ['delimiter: ","']),
        (lambda: NAME.matches("a.*"), "Matches", ['pattern: "a.*"']),
        (lambda: NAME.strip_prefix("a"), "StripPrefix", ['prefix: "a"']),
        (lambda: NAME.strip_suffix("a"), "StripSuffix", ['suffix: "a"']),
        (lambda: NAME.contains("a"), "Contains", ['argument: "a"']),
        (lambda: NAME.starts_with("a"), "StartsWith", ['argument: "a"']),
        (lambda: NAME.ends_with("a"), "EndsWith", ['argument: "a"']),
        (lambda: NAME.length(), "Length", []),
        (lambda: NAME.trim(), "Trim", []),
        (lambda: NAME.trim_start(), "TrimStart", []),
        (lambda: NAME.trim_end(), "TrimEnd", []),
        (lambda: NAME.lowercase(), "Lowercase", []),
        (lambda: NAME.uppercase(), "Uppercase", []),
        (lambda: NAME.reverse(), "Reverse", []),
        (lambda: NAME.discard_index().trim(), "Trim", []),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_string_and_membership_plans(build, head, children):
    lines = build().explain().split("\n")
    assert lines[0] == head
    labelled = [line[3:] for line in lines if line.startswith(("├─ ", "└─ ")) and ": " in line]
    assert labelled == children


def test_is_in_of_an_expression_prints_its_plan_under_argument():
    plan = NAME.is_in(q.nodes().attribute("dept")).explain()
    assert plan.endswith('└─ argument: Attribute attribute="dept"\n   └─ AllNodes')


METHOD_ORDER = (
    "cache explain on_missing_drop on_missing_replace filter and_ or_ xor not_ first last reverse_order "
    "shuffle unorder sort sort_by drop_duplicates is_duplicated unique take is_bool is_datetime "
    "is_duration is_float is_null is_int is_string abs neg sign ceil cbrt exp floor log round sqrt trim "
    "trim_start trim_end lowercase uppercase reverse length slice starts_with ends_with contains matches "
    "strip_prefix strip_suffix replace replace_all pad_start pad_end split attribute attributes resolve "
    "select parent_index child_index has_attribute in_group add subtract multiply power modulo divide "
    "clip cast equal_to not_equal_to greater_than greater_than_or_equal_to less_than "
    "less_than_or_equal_to is_in index discard_index discard_value enumerate errors on_error_raise "
    "on_error_drop on_error_replace on_error_raise_when kind name count sum mean std var all any max min "
    "median mode product n_unique random edges neighbors via_edges via_neighbors nodes via_nodes groups "
    "via_groups node_count edge_count source_node target_node via_source_node via_target_node group_by "
    "having keys ungroup ungroup_keyed broadcast broadcast_via bucket_errors key_errors "
    "on_bucket_error_drop on_bucket_error_raise on_key_error_drop on_key_error_raise transition inherit"
).split()


def test_method_surface():
    names = [n for n, v in vars(q.PyExpression).items() if callable(v) and not n.startswith("_")]
    assert len(METHOD_ORDER) == 133
    assert names == METHOD_ORDER
    for name in names:
        assert getattr(q.PyExpression, name).__text_signature__.startswith("($self")
    assert q.PyExpression.add.__text_signature__ == "($self, argument)"
    assert q.PyExpression.pad_start.__text_signature__ == "($self, width, character)"
    for name in ("edges", "via_edges"):
        assert inspect.signature(getattr(q.PyExpression, name)).parameters["direction"].default is None
    for name in ("neighbors", "via_neighbors"):
        assert inspect.signature(getattr(q.PyExpression, name)).parameters["direction"].default is ...


SWEEP_RECEIVERS = {
    "nodes": q.nodes(), "edges": q.edges(), "groups": q.groups(), "values": NAME, "bare": NAME.discard_index(),
    "masks": NAME.greater_than("a"), "node-references": q.nodes().via_neighbors(),
    "edge-references": q.edges().via_source_node(), "group-references": q.nodes().via_groups(),
    "indices": q.nodes().index(), "pairs": q.nodes().via_edges().index(), "pieces": NAME.split(","),
}
SWEEP_ARGUMENTS = [(), ("a",), (1,), (True,), (D.Outgoing,), (1, 2), ("a", "b"), (2, "x"), (["a"],), (NAME,)]
# Grouping builds later.
SWEEP_SKIPPED = {"group_by", "having", "broadcast_via"}


@pytest.mark.parametrize("receiver", SWEEP_RECEIVERS, ids=str)
def test_no_method_call_ends_in_an_internal_fault(receiver):
    faults, built = [], 0
    for name in dir(q.PyExpression):
        if name.startswith("_") or name in SWEEP_SKIPPED:
            continue
        for arguments in SWEEP_ARGUMENTS:
            try:
                getattr(SWEEP_RECEIVERS[receiver], name)(*arguments)
                built += 1
            except Exception:
                pass
            except BaseException as fault:
                faults.append((name, arguments, str(fault)))
    assert faults == []
    assert built >= 20  # a receiver that refused every call would prove nothing
