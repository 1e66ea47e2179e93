"""Traversals over the shared graph (NODES nodes with `age`, EDGES random edges).

- "neighbour ages, every node": for every node its distinct neighbours (both
  directions), and the mean `age` over all (node, neighbour) pairs. Ours:
  `nodes().via_neighbors().attribute("age").mean()`. Polars: the edges as a frame of
  pairs in both directions (made once, as our adjacency is), `unique`, a join with
  the ages, `mean`. igraph: `get_adjlist(mode="all")` with a set per node; networkx:
  `all_neighbors` with a set per node.
- "k-hop reach of 1000 seeds" (k = 2, 3): the number of distinct nodes reached from nodes
  0..999 (marked by a `seed` attribute). Ours: `neighbors()` applied k times to the seeds (nodes at walk length
  exactly k), then `count()`. Polars: k joins of the frontier with the pairs frame, each followed by
  `unique`. igraph: the union of `neighborhood(seeds, order=k, mode="all")` (nodes
  within k hops); networkx: k frontier expansions through `all_neighbors`.
"""

from __future__ import annotations

from workloads.common import EDGES, NODES, cold, edge_pairs, node_tuples, optional

SEEDS = 1000

pl = optional("polars")
ig = optional("igraph")
nx = optional("networkx")


def _pair_mean(ages, neighbour_lists):
    """The mean age over (node, distinct neighbour) pairs."""
    total = count = 0
    for adjacent in neighbour_lists:
        for n in set(adjacent):
            total += ages[n]
            count += 1
    return total / count


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    if pl is None:
        print("query_traversal: polars is needed to load the record; skipped")
        return []
    nodes = node_tuples()
    pairs = edge_pairs()
    ages = [a["age"] for _, a in nodes]
    node_frame = pl.DataFrame({"id": range(NODES), "age": ages, "seed": [i < SEEDS for i in range(NODES)]})
    edge_frame = pl.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]})
    record = rz.quorvel.PyQuorvel().add_nodes((node_frame, "id")).add_edges((edge_frame, "s", "t"))
    seeds = q.nodes().filter(q.nodes().attribute("seed").equal_to(True))

    mean_age = record.query(q.nodes().via_neighbors().attribute("age").mean())
    # Both directions of every edge, as the adjacency holds them.
    both = pl.concat([edge_frame, edge_frame.select(s="t", t="s")])
    ages_frame = node_frame.select("id", "age")
    ages_runners = {
        "rozodudo": mean_age.evaluate,
        "polars": lambda: both.unique().join(ages_frame, left_on="t", right_on="id")["age"].mean(),
    }
    seed_frame = node_frame.filter(pl.col("seed")).select(s="id")
    reach_runners = {}
    for k in (2, 3):
        expression = seeds
        for _ in range(k):
            expression = expression.neighbors()
        # The count of distinct reached nodes, as Polars' frame height gives it: the
        # answer without turning each node into a Python object on either side.
        series = record.query(expression.count())

        def pl_reach(k=k):
            frontier = seed_frame
            for _ in range(k):
                frontier = frontier.join(both, on="s").select(s="t").unique()
            return frontier.height

        if series.evaluate() != pl_reach():
            raise AssertionError(f"{k}-hop reach: the counts differ from Polars'")
        reach_runners[k] = {"rozodudo": series.evaluate, "polars": pl_reach}

    if ig:
        g = ig.Graph(n=NODES, edges=pairs, directed=True)

        ages_runners["igraph"] = cold(lambda: _pair_mean(ages, g.get_adjlist(mode="all")))
        for k in (2, 3):
            def ig_reach(k=k):
                reached = set()
                for hood in g.neighborhood(vertices=range(SEEDS), order=k, mode="all"):
                    reached.update(hood)
                return len(reached)

            reach_runners[k]["igraph"] = ig_reach

    if nx:
        h = nx.MultiDiGraph()
        h.add_nodes_from(range(NODES))
        h.add_edges_from(pairs)

        ages_runners["networkx"] = lambda: _pair_mean(ages, (nx.all_neighbors(h, v) for v in h.nodes))
        for k in (2, 3):
            def nx_reach(k=k):
                frontier = set(range(SEEDS))
                for _ in range(k):
                    frontier = {n for v in frontier for n in nx.all_neighbors(h, v)}
                return len(frontier)

            reach_runners[k]["networkx"] = nx_reach

    return [
        ("neighbour ages, every node", f"{NODES}/{EDGES}", ages_runners),
        ("2-hop reach of 1000 seeds", f"{NODES}/{EDGES}", reach_runners[2]),
        ("3-hop reach of 1000 seeds", f"{NODES}/{EDGES}", reach_runners[3]),
    ]


WORKLOADS = _workloads()
