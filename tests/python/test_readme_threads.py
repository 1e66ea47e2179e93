"""The README's account of the worker pool: as wide as the CPU affinity the module is imported under, and fixed
from then on. Each child fixes its affinity first, two CPUs or the machine's full width."""

import os
import subprocess
import sys

import pytest

WORK = """
import os
cpus = sorted(os.sched_getaffinity(0))[:{width}]
os.sched_setaffinity(0, cpus)
def work():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"v": (i * 7919) % 100003}) for i in range(200_000)])
    record.query(q.nodes().attribute("v").sort()).evaluate()
"""


# Many threads make their first heavy calls at once (sorts, bulk adds, the
# byte form, the overview), after the affinity moved to one CPU or where it
# stays: the pool stays as wide as the affinity at import allowed, for good.
BURST = """
import threading, time
import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
records = []
for n in (40_000, 60_000, 80_000, 160_000):
    record = rz.quorvel.PyQuorvel()
    for start in range(0, n, 10_000):  # changes too small to start a worker
        record = record.add_nodes([(i, {"a": (i * 7919) % 1000}) for i in range(start, start + 10_000)])
    records.append(record)
MOVE
rows = [(10**7 + i, {"a": i}) for i in range(20_000)]
calls = [lambda r: r.query(q.nodes().attribute("a").sort()).evaluate(), lambda r: r.add_nodes(rows),
         lambda r: r._to_bytes(), lambda r: r.overview()]
start, tids = threading.Barrier(32, timeout=120), []
def heavy(k):
    tids.append(threading.get_native_id())
    start.wait()
    calls[k % 4](records[k // 4 % 4])
threads = [threading.Thread(target=heavy, args=(k,)) for k in range(32)]
for t in threads:
    t.start()
for t in threads:
    t.join()
# a joined thread's task leaves /proc/self/task a moment after it
while any(os.path.exists(f"/proc/self/task/{t}") for t in tids):
    time.sleep(0.001)
"""


def children(program, runs, at_once=4):
    """The output of `runs` children running `program`, `at_once` of them side by side."""
    outputs = []
    for first in range(0, runs, at_once):
        batch = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for _ in range(min(at_once, runs - first))]
        for child in batch:
            try:
                out, err = child.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                for other in batch:
                    other.kill()
                raise
            assert child.returncode == 0, err
            outputs.append(out)
    return outputs


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to narrow the affinity")
@pytest.mark.parametrize("width", [2, None], ids=["two", "full"])
@pytest.mark.parametrize("steps, narrowed, runs", [
    # Narrowed before the import: the pool is one thread, the caller's.
    ("os.sched_setaffinity(0, {cpus[0]})\nwork()\n", True, 1),
    # Narrowed after the import, before any work: the width was already fixed.
    ("import rozodudo._rozodudo\nos.sched_setaffinity(0, {cpus[0]})\nwork()\n", False, 1),
    # Narrowed once the pool runs: only the calling thread moves, the workers stay.
    ("work()\nos.sched_setaffinity(0, {cpus[0]})\nwork()\n", False, 1),
    # A pool grown past its width in one run of ten is met in enough children.
    (BURST.replace("MOVE", "os.sched_setaffinity(0, {cpus[0]})"), False, 12),
    (BURST.replace("MOVE", ""), False, 12),
], ids=["affinity-set-first", "affinity-set-after-import", "affinity-set-late", "burst-after-narrowing",
        "burst-kept"])
def test_the_pool_follows_the_affinity_it_starts_under(steps, narrowed, runs, width):
    # a hand stands in for a caller while it waits, and is not the pool's width
    probe = WORK.replace("{width}", str(width)) + steps + (
        "print(sum(open(f'/proc/self/task/{t}/comm').read() != 'rozodudo hand\\n' for t in os.listdir('/proc/self/task')),"
        " len(cpus))\n")
    for out in children(probe, runs):
        threads, cpus = map(int, out.split())
        assert threads == 1 if narrowed else 1 < threads <= cpus


# Calls that keep the interpreter lock (bulk changes, the text form, a table's
# columns read for a bulk add) still run their loops on the pool: the workers
# do a share of the call's work (at two threads about a quarter; a worker that
# only spins down after earlier work gains far less). The table's last key is
# null, so the call stops once its columns are read, before the add.
SHARED = """
import os, tempfile
cpus = sorted(os.sched_getaffinity(0))[:{width}]
os.sched_setaffinity(0, cpus)
import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
n = 600_000
record = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i, "b": str(i)}) for i in range(n)]).add_edges(
    [(i, (i * 7919) % n, {"w": i}) for i in range(n)])
record.query(q.nodes().attribute("a").sort()).evaluate()  # the pool is open
path = os.path.join(tempfile.mkdtemp(), "r.ron")
calls = {"remove_nodes": lambda: record.remove_nodes(list(range(0, n, 2))),
         "remove_edges": lambda: record.remove_edges(record.edge_indices()[::2]),
         "to_ron": lambda: record.to_ron(path),
         "from_ron": lambda: rz.quorvel.PyQuorvel.from_ron(path)}
if CALL == "from_ron":
    record.to_ron(path)
if CALL == "read_columns":
    import pyarrow as pa
    texts = pa.array([str(i) for i in range(n)])
    table = pa.table({"id": pa.array([*range(n - 1), None], pa.int64()), **{f"t{c}": texts for c in range(8)}})
    def read_columns():
        try:
            rz.quorvel.PyQuorvel().add_nodes((table, "id"))
        except RuntimeError:
            pass
    calls["read_columns"] = read_columns
def ticks():
    out = {}
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        out[int(tid)] = int(fields[11]) + int(fields[12])
    return out
share = 0.0
for _ in range(3):  # ticks are samples: a share can fall short once
    before = ticks()
    calls[CALL]()
    after = ticks()
    gained = {tid: t - before.get(tid, 0) for tid, t in after.items()}
    share = max(share, sum(t for tid, t in gained.items() if tid != os.getpid()) / max(1, sum(gained.values())))
    if share >= 0.12:
        break
print(share)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs for a worker")
@pytest.mark.parametrize("width", [2, None], ids=["two", "full"])
@pytest.mark.parametrize("call", ["remove_nodes", "remove_edges", "to_ron", "from_ron", "read_columns"])
def test_calls_holding_the_lock_run_on_the_pool(call, width):
    [out] = children(SHARED.replace("{width}", str(width)).replace("CALL", repr(call)), 1)
    assert float(out) >= 0.12
