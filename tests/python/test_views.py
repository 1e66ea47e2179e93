import pytest

from rozodudo._rozodudo import quorvel as qv

Q = qv.PyQuorvel
D = qv.PyEdgeDirection


@pytest.fixture
def graph():
    """a has a self-loop; two parallel edges a->b; c has no edges; group g holds a and the loop."""
    r = Q().add_nodes([("a", {"age": 3, "none": None}), ("b", {}), (5, {})])
    r = r.add_edges([("a", "a", {"kind": "loop"}), ("a", "b", {}), ("a", "b", {})])
    loop = r.edge_indices()[0]
    return r.add_group("g").add_nodes_to_group(["a"], "g").add_edges_to_group([loop], "g")


def test_node_view_reads(graph):
    a = graph.node("a")
    assert a.index() == "a"
    assert a.attributes() == {"age": 3, "none": None}
    assert a.attribute("age") == 3 and a.attribute("none") is None
    assert a.groups() == ["g"]
    assert repr(a) == 'NodeView("a")' and repr(graph.node(5)) == "NodeView(5)"


@pytest.mark.parametrize("direction,edges,neighbors,degree", [
    (D.Both, 3, ["a", "b"], 4),
    (D.Outgoing, 3, ["a", "b"], 3),
    (D.Incoming, 1, ["a"], 1),
    (None, 3, ["a", "b"], 4),
], ids=["both", "outgoing", "incoming", "default"])
def test_self_loops_and_parallel_edges(graph, direction, edges, neighbors, degree):
    a = graph.node("a")
    args = () if direction is None else (direction,)
    assert len(a.edges(*args)) == edges
    assert a.neighbors(*args) == neighbors
    assert a.degree(*args) == degree


def test_edges_to(graph):
    a, b = graph.node("a"), graph.node("b")
    loop, ab1, ab2 = graph.edge_indices()
    assert a.edges_to("b") == [ab1, ab2]
    assert a.edges_to("b", D.Incoming) == []
    assert b.edges_to("a") == []
    assert b.edges_to("a", direction=D.Incoming) == [ab1, ab2]
    assert a.edges_to("a") == [loop]
    with pytest.raises(IndexError, match="Cannot find node with index `\"zz\"`"):
        a.edges_to("zz")
    with pytest.raises(TypeError, match="Expected a single node selection"):
        a.edges_to(1.5)
    with pytest.raises(TypeError, match="argument 'direction'"):
        a.edges(None)


def test_missing_attribute_is_a_key_error(graph):
    with pytest.raises(KeyError) as info:
        graph.node("b").attribute("age")
    assert info.value.args[0] == 'Attribute `"age"` does not exist on node `"b"`'
    e = graph.edge(graph.edge_indices()[1])
    with pytest.raises(KeyError) as info:
        e.attribute("kind")
    assert info.value.args[0].startswith('Attribute `"kind"` does not exist on edge `')


def test_edge_view(graph):
    loop = graph.edge_indices()[0]
    e = graph.edge(loop)
    assert e.index() == loop and e.index() is not e.index()
    assert (e.source(), e.target()) == ("a", "a")
    assert e.attributes() == {"kind": "loop"}
    assert e.groups() == ["g"]
    assert repr(e) == f"EdgeView({loop})"


def test_group_view(graph):
    g = graph.group("g")
    assert g.index() == "g" and g.nodes() == ["a"] and len(g.edges()) == 1
    assert (g.node_count(), g.edge_count()) == (1, 1)
    assert repr(g) == 'GroupView("g")'
    empty = graph.add_group(7).group(7)
    assert (empty.nodes(), empty.edges(), empty.node_count(), empty.edge_count()) == ([], [], 0, 0)


@pytest.mark.parametrize("call,text", [
    (lambda r: r.node("zz"), 'Cannot find node with index `"zz"`'),
    (lambda r: r.group(1), "Cannot find group with index `1`"),
], ids=["node", "group"])
def test_missing_entities(graph, call, text):
    with pytest.raises(IndexError) as info:
        call(graph)
    assert info.value.args[0] == text


def test_views_keep_their_record(graph):
    a = graph.node("a")
    smaller = graph.remove_nodes(["a"])
    assert a.attributes()["age"] == 3 and len(a.edges()) == 3
    assert graph.node("a").index() == "a"
    with pytest.raises(IndexError):
        smaller.node("a")
    assert graph.node("a") is not graph.node("a")
    assert graph.node("a") != graph.node("a")
