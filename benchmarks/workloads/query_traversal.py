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

from functools import cache

from workloads.common import EDGES, NODES, cold, edge_pairs, node_ages, optional, plain_igraph, plain_networkx, workload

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


@cache
def _data():
    """The node and edge frames, the record loaded from them, and the edges in both
    directions, as the adjacency holds them."""
    import rozodudo._rozodudo as rz

    pairs = edge_pairs()
    node_frame = pl.DataFrame({"id": range(NODES), "age": node_ages(), "seed": [i < SEEDS for i in range(NODES)]})
    edge_frame = pl.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]})
    record = rz.quorvel.PyQuorvel().add_nodes((node_frame, "id")).add_edges((edge_frame, "s", "t"))
    both = pl.concat([edge_frame, edge_frame.select(s="t", t="s")])
    return node_frame, record, both


def _skipped():
    print("query_traversal: polars is needed to load the record; skipped")
    return {}


@workload("neighbour ages, every node", f"{NODES}/{EDGES}")
def _neighbournode_ages():
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return _skipped()
    node_frame, record, both = _data()
    mean_age = record.query(q.nodes().via_neighbors().attribute("age").mean())
    ages_frame = node_frame.select("id", "age")
    ages = node_ages()
    runners = {
        "rozodudo": mean_age.evaluate,
        "polars": lambda: both.unique().join(ages_frame, left_on="t", right_on="id")["age"].mean(),
    }
    if ig:
        g = plain_igraph()
        runners["igraph"] = cold(lambda: _pair_mean(ages, g.get_adjlist(mode="all")))
    if nx:
        h = plain_networkx()
        runners["networkx"] = lambda: _pair_mean(ages, (nx.all_neighbors(h, v) for v in h.nodes))
    return runners


def _reach(k):
    @workload(f"{k}-hop reach of {SEEDS} seeds", f"{NODES}/{EDGES}")
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            return _skipped()
        node_frame, record, both = _data()
        expression = q.nodes().filter(q.nodes().attribute("seed").equal_to(True))
        for _ in range(k):
            expression = expression.neighbors()
        # The count of distinct reached nodes, as Polars' frame height gives it: the
        # answer without turning each node into a Python object on either side.
        series = record.query(expression.count())
        seed_frame = node_frame.filter(pl.col("seed")).select(s="id")

        def pl_reach():
            frontier = seed_frame
            for _ in range(k):
                frontier = frontier.join(both, on="s").select(s="t").unique()
            return frontier.height

        if series.evaluate() != pl_reach():
            raise AssertionError(f"{k}-hop reach: the counts differ from Polars'")
        runners = {"rozodudo": series.evaluate, "polars": pl_reach}
        if ig:
            g = plain_igraph()

            def ig_reach():
                reached = set()
                for hood in g.neighborhood(vertices=range(SEEDS), order=k, mode="all"):
                    reached.update(hood)
                return len(reached)

            runners["igraph"] = ig_reach
        if nx:
            h = plain_networkx()

            def nx_reach():
                frontier = set(range(SEEDS))
                for _ in range(k):
                    frontier = {n for v in frontier for n in nx.all_neighbors(h, v)}
                return len(frontier)

            runners["networkx"] = nx_reach
        return runners


_reach(2)
_reach(3)
