"""The record against its peers on one graph: building from Polars frames, reading
one attribute of every node, and exporting everything to Polars.

igraph and rustworkx number their nodes themselves, so building them from the
frames includes mapping the edge frame's ids onto node positions (a join in Polars)."""

from __future__ import annotations

from workloads.common import EDGES, NODES, cold, edge_pairs, node_tuples, optional, workload

import rozodudo._rozodudo as rz

pl = optional("polars")
nx = optional("networkx")
ig = optional("igraph")
rx = optional("rustworkx")

_cache = {}


def frames():
    if "frames" not in _cache:
        nodes = node_tuples()
        _cache["frames"] = (
            pl.DataFrame({
                "id": [i for i, _ in nodes],
                "age": [a["age"] for _, a in nodes],
                "score": [a["score"] for _, a in nodes],
                "city": [a["city"] for _, a in nodes],
            }),
            pl.DataFrame({"s": [s for s, _ in edge_pairs()], "t": [t for _, t in edge_pairs()]}),
        )
    return _cache["frames"]


def build_ours():
    nodes, edges = frames()
    return rz.quorvel.PyQuorvel().add_nodes((nodes, "id")).add_edges((edges, "s", "t"))


def build_networkx_from_frames():
    nodes, edges = frames()
    g = nx.MultiDiGraph()
    g.add_nodes_from((row[0], {"age": row[1], "score": row[2], "city": row[3]})
                     for row in nodes.iter_rows())
    g.add_edges_from(edges.iter_rows())
    return g


def mapped_endpoints():
    """The edge frame's source and target ids as node positions, in edge order."""
    nodes, edges = frames()
    position = nodes.select(pl.col("id"), pl.int_range(pl.len(), dtype=pl.Int64).alias("p"))
    mapped = (edges.join(position, left_on="s", right_on="id", how="left", maintain_order="left")
              .join(position, left_on="t", right_on="id", how="left", maintain_order="left", suffix="_t"))
    return list(zip(mapped["p"].to_list(), mapped["p_t"].to_list()))


def build_igraph_from_frames():
    nodes, _ = frames()
    g = ig.Graph(n=nodes.height, edges=mapped_endpoints(), directed=True)
    for column in nodes.columns:
        g.vs[column] = nodes[column].to_list()
    return g


def build_rustworkx_from_frames():
    nodes, _ = frames()
    g = rx.PyDiGraph()
    g.add_nodes_from(nodes.to_dicts())
    g.add_edges_from_no_data(mapped_endpoints())
    return g


def keeping(name, make):
    """`make` as a build runner whose first graph (the warm-up's) the later
    workloads read, instead of building it once more."""
    def run():
        graph = make()
        _cache.setdefault(name, graph)
        return graph
    return run


def record():
    if "record" not in _cache:
        _cache["record"] = build_ours()
    return _cache["record"]


def graph():
    if "nx" not in _cache:
        _cache["nx"] = build_networkx_from_frames()
    return _cache["nx"]


def read_attribute_ours():
    q = rz.querying
    return list(record().query(q.nodes().attribute("age")).evaluate())


def read_attribute_networkx():
    return list(graph().nodes(data="age"))


def read_attribute_polars():
    nodes, _ = frames()
    return nodes.select("id", "age").rows()


def export_ours():
    return record().to_polars()


def export_networkx():
    g = graph()
    return pl.DataFrame([{"node_index": n, **d} for n, d in g.nodes(data=True)])


@workload("build from Polars frames", f"{NODES}/{EDGES}")
def _build():
    if pl is None:
        return {}
    build = {"rozodudo": keeping("record", build_ours)}
    if nx:
        build["networkx"] = cold(keeping("nx", build_networkx_from_frames))
    if ig:
        build["igraph"] = cold(build_igraph_from_frames)
    if rx:
        build["rustworkx"] = cold(build_rustworkx_from_frames)
    return build


@workload("one attribute of every node", str(NODES))
def _read():
    if pl is None:
        return {}
    return {"rozodudo": read_attribute_ours, "polars": read_attribute_polars,
            **({"networkx": read_attribute_networkx} if nx else {})}


@workload("export all to Polars", f"{NODES}/{EDGES}")
def _export():
    if pl is None:
        return {}
    return {"rozodudo": export_ours, **({"networkx": export_networkx} if nx else {})}
