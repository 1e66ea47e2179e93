"""Reading results whose elements are failures.

65,536 nodes whose `f` (1000.0 and up) overflows `exp()`, so that the cast to
Int fails at every one, all with the same `m`: one group.
- "a failed group broadcast": `f.group_by(m).exp().cast(Int).on_error_raise()
  .sum().broadcast()`, every member holding the group's one failure, whose text
  lists all 65,536; and the same handed out by `broadcast_via(m)`.
- "plain failures": `f.exp().cast(Int)`, a failure of its own at each node.
Each is evaluated off the clock and its view read whole into a list: a shared
failure should cost a member what a failure of its own costs. No peer
(`BENCH_ONLY=failures:`).
"""

from __future__ import annotations

from functools import cache

from workloads.common import Prepared, workload

SIZE = 65_536


@cache
def _record():
    import rozodudo._rozodudo as rz

    return rz.quorvel.PyQuorvel().add_nodes([(i, {"f": 1000.0 + i, "m": 0}) for i in range(SIZE)])


def _read(name, expression):
    """A row: the view of `expression(q, f, m)` read into a list."""

    @workload(name, SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        f, m = q.nodes().attribute("f"), q.nodes().attribute("m")
        series = _record().query(expression(q, f, m))
        return {"rozodudo": Prepared(series.evaluate, list)}


def _failed_group(q, f, m):
    return f.group_by(m).exp().cast(q.PyCastTarget.Int).on_error_raise().sum()


_read("failures: a failed group broadcast, read", lambda q, f, m: _failed_group(q, f, m).broadcast())
_read("failures: a failed group broadcast_via, read", lambda q, f, m: _failed_group(q, f, m).broadcast_via(m))
_read("failures: plain, one per node, read", lambda q, f, m: f.exp().cast(q.PyCastTarget.Int))
