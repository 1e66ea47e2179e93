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


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to narrow the affinity")
@pytest.mark.parametrize("width", [2, None], ids=["two", "full"])
@pytest.mark.parametrize("steps, narrowed", [
    # Narrowed before the import: the pool is one thread, the caller's.
    ("os.sched_setaffinity(0, {cpus[0]})\nwork()\n", True),
    # Narrowed after the import, before any work: the width was already fixed.
    ("import rozodudo._rozodudo\nos.sched_setaffinity(0, {cpus[0]})\nwork()\n", False),
    # Narrowed once the pool runs: only the calling thread moves, the workers stay.
    ("work()\nos.sched_setaffinity(0, {cpus[0]})\nwork()\n", False),
], ids=["affinity-set-first", "affinity-set-after-import", "affinity-set-late"])
def test_the_pool_follows_the_affinity_it_starts_under(steps, narrowed, width):
    probe = WORK.replace("{width}", str(width)) + steps + "print(len(os.listdir('/proc/self/task')), len(cpus))\n"
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True, timeout=300)
    threads, cpus = map(int, done.stdout.split())
    assert threads == 1 if narrowed else 1 < threads <= cpus
