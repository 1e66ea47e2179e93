"""Operations inside groups.

- "edges by source city": over the shared graph, the count of edges and the mean
  `age` of their targets per `city` of their source. Ours: two series,
  `edges().group_by(city).count()` and
  `edges().via_target_node().attribute("age").group_by(city).mean()`, where city is
  `edges().via_source_node().attribute("city")`, each evaluated to its grouped
  result. Polars: the edge frame joined to the node frame on source and on target,
  then `group_by("city").agg(pl.len(), pl.col("age").mean())`, its rows read.
- "sum over a million groups of one": `age` summed per node grouped by a `key`
  attribute with one distinct value per node, evaluated to its grouped result (a
  dict of a million entries). Polars: `group_by("key").agg(pl.col("age").sum())`
  read into a dict the same size. Beside it, our ungrouped sum of the same
  elements (`nodes().attribute("age").sum()`).
- "element operation inside a thousand groups": nodes grouped by a `band`
  attribute with 1,000 distinct values, `group_by(band).attribute("age")
  .multiply(2).sum()`, beside the same query without `group_by` plus one grouped
  sum (`group_by(band).attribute("age").sum()`): the multiply inside groups
  should cost what it costs outside them.
"""

from __future__ import annotations

import random

from workloads.common import NODES, edge_pairs, node_tuples, optional

pl = optional("polars")


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    if pl is None:
        print("query_grouped: polars is needed to load the record; skipped")
        return []
    nodes = node_tuples()
    pairs = edge_pairs()
    keys = list(range(NODES))
    random.Random(5).shuffle(keys)
    node_frame = pl.DataFrame({
        "id": range(NODES),
        "age": [a["age"] for _, a in nodes],
        "city": [a["city"] for _, a in nodes],
        "key": keys,
        "band": [k % 1000 for k in keys],
    })
    edge_frame = pl.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]})
    record = rz.quorvel.PyQuorvel().add_nodes((node_frame, "id")).add_edges((edge_frame, "s", "t"))

    city = q.edges().via_source_node().attribute("city")
    counts = record.query(q.edges().group_by(city).count())
    means = record.query(q.edges().via_target_node().attribute("age").group_by(city).mean())

    def ours_edges():
        return counts.evaluate(), means.evaluate()

    def polars_edges():
        cities = node_frame.select("id", "city")
        ages = node_frame.select("id", "age")
        joined = edge_frame.join(cities, left_on="s", right_on="id").join(ages, left_on="t", right_on="id")
        return joined.group_by("city").agg(pl.len(), pl.col("age").mean()).rows()

    grouped = record.query(q.nodes().attribute("age").group_by(q.nodes().attribute("key")).sum())
    plain = record.query(q.nodes().attribute("age").sum())

    band = q.nodes().attribute("band")
    doubled = record.query(q.nodes().group_by(band).attribute("age").multiply(2).sum())
    doubled_plain = record.query(q.nodes().attribute("age").multiply(2).sum())
    band_sums = record.query(q.nodes().group_by(band).attribute("age").sum())

    def plain_and_grouped_sum():
        return doubled_plain.evaluate(), band_sums.evaluate()

    def polars_groups():
        out = node_frame.group_by("key").agg(pl.col("age").sum())
        return dict(zip(out["key"].to_list(), out["age"].to_list()))

    return [
        ("edges by source city: count and mean target age", len(pairs),
         {"rozodudo": ours_edges, "polars": polars_edges}),
        ("sum over a million groups of one, read as a dict", NODES,
         {"rozodudo": grouped.evaluate, "polars": polars_groups}),
        ("sum over a million groups of one, beside our ungrouped sum", NODES,
         {"rozodudo": grouped.evaluate, "ungrouped": plain.evaluate}),
        ("element operation inside a thousand groups, beside ungrouped plus one grouped sum", NODES,
         {"rozodudo": doubled.evaluate, "ungrouped + grouped sum": plain_and_grouped_sum}),
    ]


WORKLOADS = _workloads()
