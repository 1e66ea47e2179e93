"""An allocation the process cannot make ends in MemoryError naming what was
under way, and the record stays as it was; never a crash, never an operation's
failure value. Each case runs in a fresh interpreter whose address space is
capped, so the machine running the tests is never at risk, and whose CPU
affinity is fixed first (the pool's width, read at import, sets what it
reserves): each outcome is the same at every width."""

import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from shared import SANITIZED

LIMIT = 3 << 29  # 1.5 GiB
capped = pytest.mark.address_space_cap

CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
WIDTHS = {"two": CPUS[:2], "full": CPUS}
AFFINITY = "import os\nos.sched_setaffinity(0, {cpus})\n" if CPUS else ""

PRELUDE = """
import resource
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv
S = q.nodes().attribute("s")
r = qv.PyQuorvel().add_nodes([(i, {{"s": "y"}}) for i in range(30)]).add_node("t", {{"s": "y" * {text}}})
{setup}
try:
    print("done", {call})
except MemoryError as error:
    print("MemoryError", str(error))
print(len(r.node_indices()), len(r.node("t").attributes()["s"]))
"""


def run(call, text=1, setup="", width="two"):
    source = AFFINITY.format(cpus=WIDTHS[width]) + textwrap.dedent(PRELUDE).format(
        limit=LIMIT, call=call, text=text, setup=setup)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# The text literal is copied as the expression is built; a second copy is the
# one the cap refuses.
BUILDING = [
    ("add_node", "r.add_node(1000, {'s': big})"),
    ("add_nodes", "r.add_nodes([(1000, {'s': big})])"),
    ("equal_to", "S.equal_to(big)"),
    ("add", "S.add(big)"),
    ("contains", "S.contains(big)"),
    ("replace", "S.replace(big, 'x')"),
    ("replace_all", "S.replace_all('x', big)"),
    ("is_in", "S.is_in([big])"),
]


@capped
@pytest.mark.parametrize("method, call", BUILDING, ids=[c[0] for c in BUILDING])
def test_building_past_the_memory_limit_raises_memory_error(method, call):
    failed, unchanged = run(call, setup='big = "y" * 600_000_000')
    assert failed == f"MemoryError out of memory while running `{method}`"
    assert unchanged == "31 1"


# Evaluation: the texts a query produces exceed what the process may hold.
EVALUATING = [
    ("replace_all", "list(r.query(S.replace_all('y', 'yyyy')).evaluate())", 250_000_000, "ReplaceAll"),
    # 31 texts of 1 GiB each: every one fits a lane, the lane does not
    ("multiply", "list(r.query(S.multiply(2**30)).evaluate())", 1, "Multiply"),
]


@capped
@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("method, call, text, operation", EVALUATING, ids=[c[0] for c in EVALUATING])
def test_evaluating_past_the_memory_limit_names_the_operation(method, call, text, operation, width):
    failed, unchanged = run(call, text, width=width)
    assert failed == f"MemoryError out of memory while evaluating `{operation}`"
    assert unchanged == f"31 {text}"


# A repetition or a padding that no lane text may hold fails before anything is
# asked of the allocator; a padding the allocator refuses is the element's
# failure too, not the call's.
TOO_LONG = [
    ("repetition", "S.multiply(2**31)", "Multiply", "capacity overflow"),
    ("padding", "S.pad_end(2**33, 'x')", "PadEnd",
     "memory allocation failed because the computed capacity exceeded the collection's maximum"),
    ("padding-refused", "S.pad_start(2**31, 'x')", "PadStart",
     "memory allocation failed because the memory allocator returned an error"),
]


@capped
@pytest.mark.parametrize("op, operation, text", [c[1:] for c in TOO_LONG], ids=[c[0] for c in TOO_LONG])
def test_a_text_too_long_to_make_is_the_elements_failure(op, operation, text):
    call = f"[(type(f).__name__, str(f)) for [(_, f)] in [list(qv.PyQuorvel().add_node(0, {{'s': 'abc'}}).query({op}).evaluate())]]"
    [outcome, _] = run(call)
    assert outcome == "done " + repr([("ExternalError", f"operation `{operation}` failed at element `0`: {text}")])


@capped
def test_evaluating_past_the_memory_limit_in_a_stage_without_a_kernel_names_the_method():
    # every node of one group reaches every other: 144M pairs, past the cap
    setup = ("g = qv.PyQuorvel().add_nodes([(i, {}) for i in range(12_000)]).add_group('g')"
             ".add_nodes_to_group(list(range(12_000)), 'g')")
    failed, unchanged = run("g.query(q.nodes().via_groups().via_nodes().discard_index()).evaluate()", setup=setup)
    assert failed == "MemoryError out of memory while running `evaluate`"
    assert unchanged == "31 1"


@capped
def test_gathering_from_many_elements_of_one_large_group_walks_the_group_once():
    # 20,000 nodes each lead to the one group, whose 20,000 members are the
    # answer; walked for every element, their lists would pass the cap.
    setup = ("g = qv.PyQuorvel().add_nodes([(i, {}) for i in range(20_000)]).add_group('g')"
             ".add_nodes_to_group(list(range(20_000)), 'g')")
    done, unchanged = run("list(g.query(q.nodes().via_groups().nodes()).evaluate()) == list(range(20_000))",
                          setup=setup, width="full")
    assert done == "done True"
    assert unchanged == "31 1"


# The first call that needs the worker pool, where its threads cannot all be
# made: with the address space nearly spent (8, 40 or 100 MiB left), or under
# a cap on threads (none left, or a few). Each ends as the work does on the
# threads there are (done, or MemoryError naming the method when memory is
# short), never as a crash, and the record stays as it was.
POOLED = """
import mmap, os, resource, threading
resource.setrlimit(resource.RLIMIT_AS, ({space}, {space}))
import polars as pl, pyarrow as pa
from rozodudo._rozodudo import quorvel as qv
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(30)])
rows = [(100 + i, {{"a": i, "s": "v%d" % i}}) for i in range(70_000)]
table = pa.table({{"id": list(range(100, 70_100)), "a": list(range(70_000))}})
frame = pl.DataFrame({{"id": list(range(100, 70_100)), "s": ["x" * 20] * 70_000}})
data = open({folder!r} + "/record.bytes", "rb").read()
def used():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
def leave_room(mib):
    global filler
    filler = mmap.mmap(-1, {space} - used() - (mib << 20))
def tasks_of(uid):
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            status = dict(line.split(":", 1) for line in open("/proc/" + pid + "/status"))
        except OSError:
            continue
        if status["Uid"].split()[0] == uid:
            count += int(status["Threads"])
    return count
def cap_holds():
    # with no task left under the cap, a new thread must be refused
    cap = tasks_of(str(os.getuid()))
    resource.setrlimit(resource.RLIMIT_NPROC, (cap, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
    probe = threading.Thread(target=lambda: None)
    try:
        probe.start()
    except RuntimeError:
        return True
    probe.join()
    return False
def leave_threads(more):
    # The kernel holds root to no cap on processes: such a child runs on as a
    # user of its own where it may.
    if os.getuid() == 0:
        try:
            os.setgroups([])
            os.setgid(54_321)
            os.setuid(54_321)
        except OSError:
            pass
    if not cap_holds():
        print("skip: the cap on processes does not hold here (a privileged user)")
        raise SystemExit(0)
    cap = tasks_of(str(os.getuid())) + more
    resource.setrlimit(resource.RLIMIT_NPROC, (cap, cap))
{cap}
try:
    print("done", type({call}).__name__)
except MemoryError as error:
    print("MemoryError", str(error))
print(len(r.node_indices()))
"""

POOLED_CALLS = [
    ("add_nodes", "r.add_nodes(rows)"),
    ("add_nodes", "r.add_nodes((table, 'id'))"),
    ("add_nodes", "r.add_nodes((frame, 'id'))"),
    ("_from_bytes", "qv.PyQuorvel._from_bytes(data)"),
    ("from_ron", "qv.PyQuorvel.from_ron({folder!r} + '/record.ron')"),
]


# The fillers read the process's size from /proc.
linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and an address-space cap")


@pytest.fixture(scope="module")
def stored():
    # written by another process, so that the one under test starts its pool in
    # the call; readable by a child that runs as another user
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    source = ("from rozodudo._rozodudo import quorvel as qv\n"
              "r = qv.PyQuorvel().add_nodes([(i, {'a': i, 's': 't'}) for i in range(30_000)])\n"
              f"open({str(folder)!r} + '/record.bytes', 'wb').write(r._to_bytes())\n"
              f"r.to_ron({str(folder)!r} + '/record.ron')\n"
              "big = qv.PyQuorvel().add_nodes([(i, {'s': 't%d' % i}) for i in range(300_000)])\n"
              f"open({str(folder)!r} + '/big.bytes', 'wb').write(big._to_bytes())\n")
    subprocess.run([sys.executable, "-c", source], check=True, timeout=300)
    yield folder
    shutil.rmtree(folder)


CAPS = [("space", 8), ("space", 40), ("space", 100), ("threads", 0), ("threads", 2)]
# A cap on threads needs none on the address space: that one only keeps a
# runaway child small, and the sanitizer's shadow memory could not live under it.
THREADS_SPACE = resource.RLIM_INFINITY if SANITIZED else 4 * LIMIT


@linux_only
@pytest.mark.parametrize("cap, left", [pytest.param(cap, left, marks=[capped] if cap == "space" else [])
                                       for cap, left in CAPS], ids=[f"{cap}-{left}" for cap, left in CAPS])
@pytest.mark.parametrize("method, call", POOLED_CALLS, ids=["rows", "arrow", "polars", "bytes", "ron"])
def test_a_pool_that_cannot_start_its_threads_leaves_the_work_on_the_calling_thread(stored, method, call, cap, left):
    source = AFFINITY.format(cpus=WIDTHS["full"]) + textwrap.dedent(POOLED).format(
        space=LIMIT if cap == "space" else THREADS_SPACE, folder=stored, call=call.format(folder=stored),
        cap=f"leave_room({left})" if cap == "space" else f"leave_threads({left})")
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if done.stdout.startswith("skip: "):
        pytest.skip(done.stdout[len("skip: "):].strip())
    outcome, unchanged = done.stdout.splitlines()
    short_of_memory = f"MemoryError out of memory while running `{method}`"
    assert outcome in (("done PyQuorvel", short_of_memory) if cap == "space" else ("done PyQuorvel",))
    assert unchanged == "30"



# Methods that read no arguments name themselves too.
NAMELESS = """
import mmap, resource
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
from rozodudo._rozodudo import quorvel as qv
big = qv.PyQuorvel._from_bytes(open({folder!r} + "/big.bytes", "rb").read())
def used():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
filler = mmap.mmap(-1, {limit} - used() - (2 << 20))
try:
    print("done", type({call}).__name__)
except MemoryError as error:
    print("MemoryError", str(error))
print(big.node_count())
"""

NAMELESS_CALLS = [
    ("node_indices", "big.node_indices()"),
    ("_to_bytes", "big._to_bytes()"),
    ("to_arrow", "big.to_arrow()"),
]


@capped
@linux_only
@pytest.mark.parametrize("method, call", NAMELESS_CALLS, ids=[c[0] for c in NAMELESS_CALLS])
def test_a_method_without_arguments_is_named_when_memory_runs_out(stored, method, call):
    source = AFFINITY.format(cpus=WIDTHS["full"]) + textwrap.dedent(NAMELESS).format(
        limit=LIMIT, folder=stored, call=call)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, unchanged = done.stdout.splitlines()
    assert outcome.startswith("done ") or outcome == f"MemoryError out of memory while running `{method}`"
    assert unchanged == "300000"


class Refusing:
    """A source whose next row cannot be made."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        return self

    def __next__(self):
        raise self.error


# The interpreter's own MemoryError has no text; one with words is someone's own.
BARE = [
    ("bare", MemoryError(), "out of memory while running `add_nodes`"),
    ("worded", MemoryError("no room left"), "no room left"),
]


@pytest.mark.parametrize("error, text", [c[1:] for c in BARE], ids=[c[0] for c in BARE])
def test_a_memory_error_from_the_interpreter_names_the_method(error, text):
    from rozodudo._rozodudo import quorvel as qv

    with pytest.raises(MemoryError) as caught:
        qv.PyQuorvel().add_nodes(Refusing(error))
    assert str(caught.value) == text


def runs_of(source, runs, timeout):
    """(status, stdout, the end of stderr) of `runs` children of `source`, three at a time, each killed at `timeout`."""
    outcomes = []
    for first in range(0, runs, 3):
        children = [subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True) for _ in range(first, min(first + 3, runs))]
        for child in children:
            try:
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate(timeout=30)
            outcomes.append((child.returncode, out, err[-300:]))
    return outcomes


# A record dropped with the address space spent: freeing makes no allocation
# it cannot do without, so a drop ends the process no more than a call does.
# Before the drop every byte left is taken; in the bulk add, first all but
# 4 MiB are, and the add runs out of them (dropping the state it had begun)
# or just fits.
DROPPED = """
import mmap, os, resource
from rozodudo._rozodudo import quorvel as qv
r = qv.PyQuorvel().add_nodes([(i, {{}}) for i in range({nodes})])
rows = [({nodes} + i, {{"s": "%0{text}d" % i}}) for i in range({added})]
def used():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used() + (256 << 20), resource.RLIM_INFINITY))
def take_every_byte(fill):
    # the pages not mapped yet, then what the heap holds free
    for make, error in ((lambda size: mmap.mmap(-1, size), OSError), (bytearray, MemoryError)):
        for size in (1 << 24, 1 << 20, 1 << 16, 1 << 12, 1 << 10):
            while True:
                try:
                    fill.append(make(size))
                except error:
                    break
fill = []
outcome = b"dropped"
added = None
if {added}:
    fill.append(mmap.mmap(-1, resource.getrlimit(resource.RLIMIT_AS)[0] - used() - (4 << 20)))
    try:
        added = r.add_nodes(rows)
        outcome = b"done"
    except MemoryError:
        outcome = b"MemoryError"
os.write(1, outcome)
take_every_byte(fill)
del r, added
os.write(1, b" freed")
"""

# (nodes held, rows added, each with a text of this many characters)
DROPS = [("300k", 300_000, 0, 0), ("1m", 1_000_000, 0, 0), ("bulk-add", 300_000, 2_000, 1_000)]
# A drop that aborted did so in about 1 run in 3 at the least: 6 runs, 3 at a time.
DROP_RUNS = 6


@linux_only
@capped
@pytest.mark.parametrize("nodes, added, text", [c[1:] for c in DROPS], ids=[c[0] for c in DROPS])
def test_a_record_dropped_with_the_address_space_spent_is_freed_without_a_crash(nodes, added, text):
    source = AFFINITY.format(cpus=WIDTHS["full"]) + textwrap.dedent(DROPPED).format(
        nodes=nodes, added=added, text=text)
    outcomes = runs_of(source, DROP_RUNS, timeout=120)
    expected = ("done freed", "MemoryError freed") if added else ("dropped freed",)
    assert [o for o in outcomes if o[0] != 0 or o[1] not in expected] == []


# Each call keeps its results until one fails, then gives a little back and
# goes on, under a cap of what is in use plus 16 MiB: the refusals fall at
# every allocation of the call in turn. The loop runs inside a function, so
# that no exception unwinds at module level with no memory left.
FILLED = """
import resource
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(2000)])
A = q.nodes().attribute("a")
call = lambda i: {call}
made = [None] * {rounds}
def fill_up():
    failed = 0
    for i in range(len(made)):
        try:
            made[i] = call(i)
        except MemoryError:
            failed += 1
            if i:
                made[i // 2] = None
    return failed
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), resource.RLIM_INFINITY))
failed = fill_up()
made.clear()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(failed > 0, len(r.node_indices()), sum(r.node(i).attributes()["a"] for i in range(2000)))
"""

FILLING = [
    ("new-groups", "r.add_nodes_to_group([i % 1000], 'g%d' % i)"),
    ("attributes", "qv.PyQuorvel().add_nodes([(j, {'a': j, 'b': 'x'}) for j in range(50)])"),
    ("made-texts", "(r.query(A.cast(q.PyCastTarget.String).mode()).evaluate(), bytearray(2048))"),
    ("arithmetic", "list(r.query(A.modulo(3).add(i)).evaluate())"),
]
# The attribute case died in about half the runs: 6 runs, 3 at a time.
FILL_RUNS = 6


@linux_only
@capped
@pytest.mark.parametrize("call", [c[1] for c in FILLING], ids=[c[0] for c in FILLING])
def test_calls_that_fill_the_address_space_end_in_memory_error_every_time(call):
    source = AFFINITY.format(cpus=WIDTHS["two"]) + textwrap.dedent(FILLED).format(call=call, rounds=30_000)
    outcomes = runs_of(source, FILL_RUNS, timeout=240)
    assert [o for o in outcomes if o[:2] != (0, "True 2000 1999000\n")] == []


# Threads that have made good calls, then find the address space spent: each
# one's next call ends in MemoryError or the answer, never in the death of the
# process (a thread's first throw makes the C++ runtime's block of exception
# state, which a cap refuses as it does any allocation). The cap comes once
# the good calls are made, so that every thread could start.
SPENT_AFTER_GOOD_CALLS = """
import ctypes, os, resource, threading
os.sched_setaffinity(0, {cpus})
# Two heaps of the C library's at most, not one a thread: a thread's heap is
# reserved whole at its start, so that filling 80 of them would touch gigabytes
# of memory below the cap, where the case needs only the cap's room spent.
ctypes.CDLL(None).mallopt(-8, 2)  # M_ARENA_MAX
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv
r = qv.PyQuorvel().add_nodes([(i, {{"a": (i * 7919) % 100_003}}) for i in range(100_000)])
A = q.nodes().attribute("a")
good, capped = threading.Barrier({threads} + 1), threading.Barrier({threads} + 1)
outcomes = []
def fill():
    # down to pages: a thread still filling when others free their room then
    # fills that room quickly
    hold, size = [], 1 << 26
    while size >= 4096:
        try:
            hold.append(bytearray(size))
        except MemoryError:
            size //= 2
    return hold
def call():
    for _ in range(5):
        r.query(A.sum()).evaluate()
    good.wait(timeout=120)
    capped.wait(timeout=120)
    hold = fill()
    try:
        list(r.query(A.sort()).evaluate())
        outcome = "answer"
    except MemoryError:
        outcome = "MemoryError"
    del hold
    outcomes.append(outcome)
threads = [threading.Thread(target=call) for _ in range({threads})]
for t in threads:
    t.start()
good.wait(timeout=120)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + ({room} << 20), resource.RLIM_INFINITY))
capped.wait(timeout=120)
for t in threads:
    t.join(timeout=120)
    assert not t.is_alive()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(len(outcomes), sorted(set(outcomes)))
"""


@linux_only
@capped
@pytest.mark.skipif(len(CPUS) < 3, reason="the pool has two workers only on three CPUs or more")
@pytest.mark.parametrize("threads, room, expected", [
    (1, 64, "1 ['MemoryError']"),
    (80, 400, None),
], ids=["one-thread", "eighty-threads"])
def test_threads_that_made_good_calls_end_their_next_refused_call_in_memory_error(threads, room, expected):
    source = textwrap.dedent(SPENT_AFTER_GOOD_CALLS).format(cpus=CPUS[:3], threads=threads, room=room)
    outcomes = runs_of(source, 10, timeout=240)
    assert [o for o in outcomes if o[0] != 0] == []
    for _, out, _ in outcomes:
        count, kinds = out.strip().split(" ", 1)
        assert int(count) == threads and set(eval(kinds)) <= {"answer", "MemoryError"}, out
        if expected is not None:
            assert out.strip() == expected


# Every allocation point of a call, refused one at a time: a preloaded shim
# takes the place of the global operator new, the C allocator, the worker
# library's cache-aligned allocator and the extension's mappings, counts the
# call's allocations, then for each k refuses the k-th. The call's points run in one child, one CPU wide so
# that the count is the same on each run; it prints each point before it
# tries it, so that a child that dies names the point.
FAULTED = """
import ctypes, datetime as dt, os
os.sched_setaffinity(0, {cpus})
shim = ctypes.CDLL({shim!r})
shim.failing_arm.argtypes = [ctypes.c_long]
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv
A = q.nodes().attribute("a")
S = q.nodes().attribute("s")
T = q.nodes().attribute("t")
base = dt.datetime(2020, 1, 1)
r = qv.PyQuorvel().add_nodes(
    [(i, {{"a": i, "s": "t%d" % (i % 7), "t": base + dt.timedelta(hours=i * 37 % 50)}}) for i in range(60)]
    + [("n%d" % i, {{"a": -i}}) for i in range(6)])
r = r.add_edges([(i, (i * 7) % 60, {{"w": i}}) for i in range(60)])
r = r.add_group("g").add_nodes_to_group([1, 2, 3], "g").add_group("h")

class Hooks:
    def pre_add_nodes_to_group(self, record, change):
        return None

def plain(value):
    # a grouped result by its groups, a view by its elements, a failure by its
    # class and text; records compare by content (their stored forms may list
    # a map's entries in another order)
    if isinstance(value, q.PyGroupedResult):
        return [(plain(k), plain(value[k])) for k in value.keys()]
    if isinstance(value, (q.PyResultView, list)):
        return [plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    if isinstance(value, BaseException):
        return type(value).__name__, str(value)
    return value

{setup}
call = lambda: plain({call})
before = r._to_bytes()
answer = call()
shim.failing_arm(0)
call()
points = shim.failing_disarm()
refused, problems = 0, []
for k in range(1, points + 1):
    os.write(1, b"%d " % k)
    shim.failing_arm(k)
    try:
        got = call()
    except MemoryError:
        got = MemoryError
    shim.failing_disarm()
    refused += got is MemoryError
    if got is not MemoryError and got != answer:
        problems.append(("wrong answer", k))
    if r._to_bytes() != before:
        problems.append(("record changed", k))
    elif call() != answer:
        problems.append(("wrong answer after", k))
    if len(problems) > 5:
        break
print()
print(points, refused > 0, problems)
"""

FAULTING = [
    ("new-groups", "r.add_nodes_to_group([4, 5], 'new')"),
    ("attributes", "r.add_nodes([(100 + j, {'a': j, 'b': 'x'}) for j in range(20)])"),
    ("mode-of-made-texts", "r.query(A.cast(q.PyCastTarget.String).mode()).evaluate()"),
    ("n-unique-of-made-texts", "r.query(A.cast(q.PyCastTarget.String).n_unique()).evaluate()"),
    ("arithmetic", "r.query(A.modulo(3).add(1)).evaluate()"),
    ("comparison", "r.query(A.greater_than(5)).evaluate()"),
    ("grouped-read", "r.query(A.group_by(A.modulo(5))).evaluate()"),
    ("grouped-read-of-texts", "r.query(A.group_by(S)).evaluate()"),
    ("date-time-sort", "r.query(T.on_error_drop().sort()).evaluate()"),
    ("date-time-median", "r.query(T.on_error_drop().median()).evaluate()"),
    ("index-n-unique", "r.query(q.nodes().index().n_unique()).evaluate()"),
    ("keep-by-query", "r.keep_nodes(q.nodes().filter(A.greater_than(20)))"),
    ("keep-by-index", "r.keep_nodes(list(range(0, 60, 3)) + ['n1'])"),
    ("keep-arithmetic-query", "r.keep_nodes(q.nodes().filter(A.modulo(2).equal_to(0)))"),
    ("membership", "r.add_nodes_to_group([4, 5, 6, 4], 'g')"),
    ("edge-membership", "r.add_edges_to_group(r.edge_indices()[:3], 'h')"),
    ("membership-removal", "r.remove_nodes_from_group([1, 2], 'g')"),
    ("membership-with-a-plugin", "p.add_nodes_to_group([4, 5, 6, 4], 'g')", "p = r.add_plugin('p', Hooks())"),
    # each evaluation compiles its patterns anew; a match at the end of the
    # text compiles the reverse program while matching
    ("valid-and-invalid-patterns", "[r.query(S.matches('(t|u)[0-9]+$').any()).evaluate(), "
                                   "r.query(S.matches('(').discard_index().count()).evaluate()]"),
]


@pytest.fixture(scope="module")
def failing_allocations(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the allocation shim")
    shim = tmp_path_factory.mktemp("shim") / "failing_allocations.so"
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(shim),
                    str(pathlib.Path(__file__).parent / "data" / "failing_allocations.cpp"), "-ldl"],
                   check=True, timeout=120)
    return shim


@linux_only
# The sanitizer replaces the allocators itself; a second replacement beside it would not be the one called.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.parametrize("case", FAULTING, ids=[c[0] for c in FAULTING])
def test_each_allocation_of_a_call_refused_in_turn_ends_in_memory_error_or_the_answer(failing_allocations, case):
    each_point_refused_in_turn(failing_allocations, case)


def each_point_refused_in_turn(shim, case):
    """FAULTED's child over `case` (its id, its call, then lines of set-up) under the shim."""
    _, call, *setup = case
    source = textwrap.dedent(FAULTED).format(cpus=CPUS[:1], shim=str(shim), call=call, setup="\n".join(setup))
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, LD_PRELOAD=str(shim)))
    tried = done.stdout.splitlines()
    # a child that died names the point it died at
    assert done.returncode == 0, (tried[0].split()[-1:] if tried else None, done.stderr[-2000:])
    # the regex engine's own report of a walk that a refusal unwound
    assert "Stack not empty" not in done.stderr
    assert tried[-1].split(" ", 2)[1:] == ["True", "[]"]


# Out of memory for good in a fresh process: every allocation from the k-th on
# refused, the interpreter's and the loader's too, but for the room that a
# new-handler hands back (a pattern's compile runs on such a reserve), which
# the shim keeps for that thread as a cap would. Such a process has not yet
# unwound an exception through a frame of the C library, and the first one to
# do so loads the unwinder's library there, which it cannot: no exception of
# ours crosses such a frame, and for those of the regex engine's once-calls
# (a pattern's reverse program, the workers' warm-up) the library is loaded
# at import.
FOR_GOOD = """
A = q.nodes().attribute("a")
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(60)]).add_edges([(i, i * 7 % 60, {{}}) for i in range(60)])
{setup}
call = lambda: {call}
answer = {answer}
k = {k}
shim.failing_everywhere(1)
shim.failing_rooms_taken({rooms_taken})
got = {arming}
print(shim.failing_disarm(), outcome(got, answer){again})
"""

# How the refused call runs, what follows it, and the endings that keep the
# promise: on the thread that made the record; or as the first call into the
# extension of a new thread, then the call once more on another new one,
# with memory back, which gives the answer.
ARMINGS = {
    "this-thread": ("refused(call, k, shim.failing_arm_from)", "", (["MemoryError"], ["answer"])),
    "new-thread": ("on_a_new_thread(lambda: refused(call, k, shim.failing_arm_from))",
                   ", outcome(on_a_new_thread(call), answer)", (["MemoryError", "answer"], ["answer", "answer"])),
}


def for_good(shim, call, setup="", answer="call()", arming="this-thread", rooms_taken=0, **options):
    """The points of FOR_GOOD over `call`, armed as ARMINGS says, the first `rooms_taken` rooms that a
    new-handler hands back taken by another thread, that broke the promise (with `options` of
    each_point_in_a_child)."""
    armed, again, endings = ARMINGS[arming]
    ended = each_point_in_a_child(shim, FOR_GOOD, call=call, setup=setup, answer=answer, arming=armed, again=again,
                                  rooms_taken=rooms_taken, **options)
    return {k: e for k, e in ended.items() if e[1:] not in endings}


# A record past the size from which a call starts the pool's workers, made in
# changes too small to start them: the first pooled call starts them, and
# their warm-up compiles and runs a pattern.
BIG = ("big = qv.PyQuorvel()\n"
       "for first in range(0, 100_000, 10_000):\n"
       "    big = big.add_nodes([(i, {'a': i}) for i in range(first, first + 10_000)])")

TEXTS = "t = qv.PyQuorvel().add_nodes([(i, {'s': 't%d' % i}) for i in range(60)])"
MATCH = "list(t.query(q.nodes().attribute('s').matches('(t|u)[0-9]+$')).evaluate())"
MANY_TEXTS = "t = qv.PyQuorvel().add_nodes([(i, {'s': 't%d' % i}) for i in range(1000)])"
SHORT_MATCH = "list(t.query(q.nodes().attribute('s').matches('t[0-3]$')).evaluate())"

# (id, call, set-up, the answer where the call must not run before it is armed, options of for_good)
FOR_GOOD_CALLS = [
    ("filter", "list(r.query(q.nodes().filter(A.greater_than(10))).evaluate())", "", "call()", {}),
    ("keep-by-traversal",
     "sorted(r.keep_nodes(q.nodes().filter(A.less_than(20)).neighbors(qv.PyEdgeDirection.Outgoing)).node_indices())",
     "", "call()", {}),
    ("grouped-fold", "dict(r.query(A.group_by(A.modulo(5)).sum()).evaluate())", "", "call()", {}),
    # the end anchor makes the engine compile the reverse program, in a once-call of its own
    ("end-anchored-match", MATCH, TEXTS, "call()", {}),
    ("end-anchored-match-on-a-new-thread", MATCH, TEXTS, "call()", {"arming": "new-thread"}),
    ("end-anchored-match-of-many-short-texts", SHORT_MATCH, MANY_TEXTS, "call()", {}),
    ("end-anchored-match-of-many-short-texts-on-a-new-thread", SHORT_MATCH, MANY_TEXTS, "call()",
     {"arming": "new-thread"}),
    # another thread takes the room that the compile's reserve hands back: the
    # engine unwinds through its compile, whose cleanups allocate as they log
    ("end-anchored-match-with-the-room-taken", SHORT_MATCH, MANY_TEXTS, "call()", {"rooms_taken": 1}),
    ("end-anchored-match-with-the-room-taken-on-a-new-thread", SHORT_MATCH, MANY_TEXTS, "call()",
     {"rooms_taken": 1, "arming": "new-thread"}),
    # the process's first pooled call: the workers start and warm up inside it
    # (about 480 points: every 6th)
    ("first-pooled-filter", "len(list(big.query(q.nodes().filter(A.greater_than(10))).evaluate()))", BIG,
     "99_989", {"cpus": 3, "every": 6}),
]


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.parametrize("call, setup, answer, options", [c[1:] for c in FOR_GOOD_CALLS],
                         ids=[c[0] for c in FOR_GOOD_CALLS])
def test_every_allocation_refused_from_each_point_on_in_a_fresh_process_ends_in_memory_error(failing_allocations,
                                                                                             call, setup, answer,
                                                                                             options):
    assert for_good(failing_allocations, call, setup, answer, **options) == {}


# A cache made on a thread new to the worker library, which has no arena of
# its own yet, with the k-th allocation of that library's own allocator
# refused (that allocator alone: what this reads is what the library does
# there), then the series read again on another new thread, which must find
# the cache to make or made. A thread the pool did not make now calls the
# library not at all (work this small stays on it): the points may be none.
NEW_THREAD = """
A = q.nodes().attribute("a")
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(60)])
series = r.query(A.modulo(3).cache().add(1))
answer = list(r.query(A.modulo(3).cache().add(1)).evaluate())

shim.failing_kinds(4)
got = on_a_new_thread(lambda: refused(lambda: list(series.evaluate()), {k}, shim.failing_arm))
points = shim.failing_disarm()
print(points, outcome(got, answer), outcome(on_a_new_thread(lambda: list(series.evaluate())), answer))
"""

# Each k runs in a child of its own, one CPU wide so that the count is the
# same in each (or three, where the pool must have workers: the count then
# moves a little with their timing); k = 0 counts the points.
ONE_POINT = """
import ctypes, os, threading
os.sched_setaffinity(0, {cpus})
shim = ctypes.CDLL({shim!r})
shim.failing_arm.argtypes = shim.failing_arm_from.argtypes = [ctypes.c_long]
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv

def refused(call, k, arm):
    arm(k)
    try:
        return call()
    except MemoryError:
        return MemoryError
    finally:
        shim.failing_disarm()

def on_a_new_thread(f):
    out = []
    thread = threading.Thread(target=lambda: out.append(f()))
    thread.start()
    thread.join()
    return out[0] if out else "died"

def outcome(got, answer):
    return "MemoryError" if got is MemoryError else "answer" if got == answer else "wrong"
"""


def one_point_child(shim, cpus, program, **fields):
    """What a fresh child of ONE_POINT then `program`, `cpus` wide under the shim, printed; or how it ended."""
    source = textwrap.dedent(ONE_POINT).format(cpus=cpus, shim=str(shim)) + textwrap.dedent(program).format(**fields)
    try:
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, LD_PRELOAD=str(shim)))
    except subprocess.TimeoutExpired:
        return ["hung"]
    return done.stdout.split() if done.returncode == 0 else ["died", done.returncode, done.stderr[-300:]]


def each_point_in_a_child(shim, program, cpus=1, every=1, least=1, **fields):
    """The outcome of each point of `program` (every `every`-th of them), refused in a fresh child `cpus` CPUs
    wide, a few children at a time; the program has `least` points at least."""
    from concurrent.futures import ThreadPoolExecutor

    if len(CPUS) < cpus:
        pytest.skip(f"needs {cpus} CPUs")

    def child(k, first):
        return one_point_child(shim, CPUS[first:first + cpus], program, k=k, **fields)

    counted = child(0, 0)
    assert counted[1:] and counted[0] not in ("died", "hung"), counted
    points = int(counted[0])
    assert points >= least
    # at most four CPUs' worth of children at once
    width = max(1, min(4, len(CPUS)) // cpus)
    points = range(1, points + 1, every)
    with ThreadPoolExecutor(width) as children:
        ended = children.map(lambda k: child(k, k % width * cpus), points)
        return dict(zip(points, ended))


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
def test_a_cache_made_on_a_new_thread_with_an_allocation_refused_is_made_by_the_next_read(failing_allocations):
    ended = each_point_in_a_child(failing_allocations, NEW_THREAD, least=0)
    assert {k: e for k, e in ended.items() if e[1:] not in (["MemoryError", "answer"], ["answer", "answer"])} == {}



# A series whose first evaluation fills its cache, each allocation point of
# that evaluation refused in turn (all in one child), each time on a new
# series: a refused insert loses only the new entry, and the same series
# evaluated again gives the answer (once, it raised the fault of a cache
# left half-written from then on).
CACHE_REFUSED = """
S = q.nodes().attribute("s")
A = q.nodes().attribute("a")
r = qv.PyQuorvel().add_nodes([(i, {{"a": i, "s": "t%d" % (i % 7)}}) for i in range(60)])
make = lambda: {series}
read = lambda series: {read}(series.evaluate())
answer = read(make())
shim.failing_arm(0)
read(make())
points = shim.failing_disarm()
problems = []
for k in range(1, points + 1):
    series = make()
    got = refused(lambda: read(series), k, shim.failing_arm)
    if got is not MemoryError and got != answer:
        problems.append(("wrong answer", k))
    try:
        again = outcome(read(series), answer)
    except BaseException as error:
        again = type(error).__name__
    if again != "answer":
        problems.append((again, k))
print(points, problems)
"""

CACHED = [
    ("expression-cache", "r.query(A.cache().add(1))", "list"),
    ("series-cache", "r.query(A.add(1)).cache()", "list"),
    ("grouped-cache", "r.query(A.group_by(S).sum().cache())", "dict"),
]


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.parametrize("series, read", [c[1:] for c in CACHED], ids=[c[0] for c in CACHED])
def test_a_cache_whose_first_fill_is_refused_is_filled_by_the_next_evaluation(failing_allocations, series, read):
    source = textwrap.dedent(ONE_POINT).format(cpus=CPUS[:1], shim=str(failing_allocations)) + textwrap.dedent(
        CACHE_REFUSED).format(series=series, read=read)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, LD_PRELOAD=str(failing_allocations)))
    assert done.returncode == 0, done.stderr[-2000:]
    points, problems = done.stdout.split(" ", 1)
    assert int(points) > 0
    assert problems.strip() == "[]"


# ---- bulk changes and the worker library's allocations ----

# Small bulk changes, each allocation point of every kind refused in turn by
# FAULTED's program: a refusal once left the worker library half set up for
# the next change, which then died in it. (Added edges get indices of their
# own each time: those changes are compared by their counts.)
SMALL_BULK = [
    ("small-add-edges", "r.add_edges([(j, (j * 3) % 60, {'w': j}) for j in range(20)]).edge_count()"),
    ("small-remove-nodes", "r.remove_nodes([1, 2, 3, 'n1'])"),
    ("small-remove-nodes-by-query", "r.remove_nodes(q.nodes().filter(A.less_than(10)))"),
    ("small-remove-edges", "r.remove_edges(r.edge_indices()[:5])"),
    ("small-keep-edges-by-index", "r.keep_edges(r.edge_indices()[::4])"),
    ("small-keep-edges-by-query", "r.keep_edges(q.edges().filter(q.edges().attribute('w').greater_than(30)))"),
    ("small-intersect", "r.intersect(other)", "other = qv.PyQuorvel().add_nodes([(i, {}) for i in range(0, 60, 2)])"),
    ("small-difference", "r.difference(other)", "other = qv.PyQuorvel().add_nodes([(i, {}) for i in range(0, 60, 2)])"),
    ("small-polars-nodes", "r.add_nodes((frame, 'id'))",
     "import polars\nframe = polars.DataFrame({'id': list(range(100, 130)), 'a': list(range(30))})"),
    ("small-polars-edges", "r.add_edges((frame, 's', 't')).edge_count()",
     "import polars\nframe = polars.DataFrame({'s': list(range(30)), 't': list(range(1, 31)), 'w': list(range(30))})"),
    ("small-provided-schema", "r.add_nodes([(100 + j, {'a': j}) for j in range(20)])",
     "from rozodudo._rozodudo import datatype, schema\n"
     "r = qv.PyQuorvel.with_schema(schema.PySchema({}, schema.PyGroupSchema("
     "{'a': schema.PyAttributeDataType(datatype.PyInt())}, {}), schema.PySchemaType.Provided))"
     ".add_nodes([(i, {'a': i}) for i in range(60)])"),
    ("small-replaced-removal", "p.remove_nodes([1, 2])",
     "from rozodudo._rozodudo import plugins\n"
     "class Replacing:\n"
     "    def pre_remove_nodes(self, record, change):\n"
     "        return plugins.PyRemoveNodes([4, 5, 6])\n"
     "p = r.add_plugin('p', Replacing())"),
]


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.parametrize("case", SMALL_BULK, ids=[c[0] for c in SMALL_BULK])
def test_each_allocation_of_a_small_bulk_change_refused_in_turn_leaves_the_next_change_right(failing_allocations,
                                                                                             case):
    each_point_refused_in_turn(failing_allocations, case)


# The worker library's allocations that each small bulk change makes, on the
# thread that imported the module and on a new one, two CPUs wide so that the
# pool has an arena the change could enter: none, so none can be refused.
SMALL_BULK_COUNTED = """
import ctypes, os, threading
os.sched_setaffinity(0, {cpus})
shim = ctypes.CDLL({shim!r})
shim.failing_arm.argtypes = [ctypes.c_long]
import polars
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv
A = q.nodes().attribute("a")
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(60)])
r = r.add_edges([(i, (i * 7) % 60, {{"w": i}}) for i in range(60)])
frame = polars.DataFrame({{"id": list(range(100, 130)), "a": list(range(30))}})
calls = [
    lambda: r.add_nodes([(100 + j, {{"a": j}}) for j in range(30)]),
    lambda: r.add_nodes((frame, "id")),
    lambda: r.add_edges([(j, j, {{"w": j}}) for j in range(20)]),
    lambda: r.remove_nodes([1, 2, 3]),
    lambda: r.keep_nodes(list(range(0, 60, 3))),
    lambda: r.keep_nodes(q.nodes().filter(A.greater_than(20))),
    lambda: r.keep_edges(r.edge_indices()[::4]),
]
shim.failing_kinds(4)
counts = []
def count():
    for call in calls:
        shim.failing_arm(0)
        call()
        counts.append(shim.failing_disarm())
count()
thread = threading.Thread(target=count)
thread.start()
thread.join()
print(counts)
"""


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.skipif(len(CPUS) < 2, reason="the pool has an arena only on two CPUs or more")
def test_a_small_bulk_change_makes_no_allocation_of_the_worker_library(failing_allocations):
    source = textwrap.dedent(SMALL_BULK_COUNTED).format(cpus=CPUS[:2], shim=str(failing_allocations))
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, LD_PRELOAD=str(failing_allocations)))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == str([0] * 14)


# A bulk change on the pool, two CPUs wide (one worker beside the caller), in a
# fresh interpreter for each k with the k-th allocation of the worker library
# refused: the first change on the pool meets every first allocation (the
# worker's start, its slot's and the caller's queues, the tasks). Then the
# same change and a small one are right. A refusal inside a loop's own
# bookkeeping once left it waiting for good, or ran a task on a frame left.
POOLED_REFUSED = """
import ctypes, os
os.sched_setaffinity(0, {cpus})
shim = ctypes.CDLL({shim!r})
shim.failing_arm.argtypes = [ctypes.c_long]
from rozodudo._rozodudo import quorvel as qv
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(60)])
many = [(1000 + j, {{"a": j}}) for j in range(70_000)]
gone = list(range(1000, 61000))
change = lambda: r.add_nodes(many).remove_nodes(gone).node_count()
shim.failing_kinds(4)
shim.failing_arm({k})
try:
    got = change()
except MemoryError:
    got = "MemoryError"
points = shim.failing_disarm()
print(points, got, change(), r.add_nodes([(100 + j, {{}}) for j in range(30)]).node_count())
"""


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.skipif(len(CPUS) < 2, reason="the pool starts workers only on two CPUs or more")
def test_each_allocation_of_the_worker_library_on_the_pool_refused_in_turn_leaves_the_pool_usable(
        failing_allocations):
    def refused(k):
        source = textwrap.dedent(POOLED_REFUSED).format(cpus=CPUS[:2], shim=str(failing_allocations), k=k)
        try:
            done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120,
                                  env=dict(os.environ, LD_PRELOAD=str(failing_allocations)))
        except subprocess.TimeoutExpired:
            pytest.fail(f"the change with refusal {k} never ended")
        assert done.returncode == 0, (k, done.stderr[-2000:])
        points, got, again, small = done.stdout.split()
        assert (got, again, small) in [("MemoryError", "10060", "90"), ("10060", "10060", "90")], k
        return int(points), got

    points, _ = refused(0)
    # the count moves a little with the worker's timing: a few past it refuse nothing
    outcomes = [refused(k)[1] for k in range(1, points + 8)]
    assert "MemoryError" in outcomes


# ---- a new thread's first pooled call, three CPUs wide ----

# The armed call is a new thread's first call that the pool would take (on
# three CPUs it has two workers), with the k-th allocation of the worker
# library's own allocator refused; then the same call on another new thread.
# A refusal while the library made a calling thread's own records once left
# them half made, and a slot of the arena refused its first task was still
# handed loops of the library's own: the call, or a later thread's, died.
# The records are built in steps below the pool's 2^14 rows, so that no call
# before the armed one enters the pool.
FIRST_POOLED = """
A = q.nodes().attribute("a")

def built(n):
    r = qv.PyQuorvel()
    for j in range(0, n, 10_000):
        r = r.add_nodes([(i, {{"a": i, "s": "t%d" % (i % 7)}}) for i in range(j, min(n, j + 10_000))])
    return r

{setup}
call = lambda: {call}

def refused():
    shim.failing_arm({k})
    try:
        got = call()
    except MemoryError:
        got = MemoryError
    return got, shim.failing_disarm()

shim.failing_kinds(4)
got, points = on_a_new_thread(refused)
again = on_a_new_thread(call)
answer = call()
print(points, "MemoryError" if got is MemoryError else "answer" if got == answer else "wrong",
      "answer" if again == answer else "wrong")
"""

FIRST_POOLED_CALLS = [
    ("query-of-100-nodes", "r.query(A.sum()).evaluate()", "r = built(100)"),
    ("query-of-100000-nodes", "r.query(A.sum()).evaluate()", "r = built(100_000)"),
    ("add-nodes-of-50000-rows", "r.add_nodes(rows).node_count()",
     "r = built(100)\nrows = [(1000 + j, {'a': j}) for j in range(50_000)]"),
    ("first-overview", "str(r.overview())", "r = built(100_000)"),
    # long enough for the sort to go to a hand whole
    ("first-long-sort", "list(r.query(A.sort()).evaluate())[-1]", "r = built(270_000)"),
]


def first_pooled_call_refused(shim, case, k):
    _, call, setup = case
    return one_point_child(shim, CPUS[:3], FIRST_POOLED, call=call, setup=setup, k=k)


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.skipif(len(CPUS) < 3, reason="the pool has two workers only on three CPUs or more")
@pytest.mark.parametrize("case", FIRST_POOLED_CALLS, ids=[c[0] for c in FIRST_POOLED_CALLS])
def test_a_new_threads_first_pooled_call_with_an_allocation_refused_leaves_the_next_thread_right(
        failing_allocations, case):
    from concurrent.futures import ThreadPoolExecutor

    counted = first_pooled_call_refused(failing_allocations, case, 0)
    assert counted[1:] == ["answer", "answer"], counted
    points = int(counted[0])
    # every point of the thread's set-up and its first tasks, then a sample;
    # the count moves a little with the workers' timing
    ks = sorted(set(range(1, min(points, 40) + 1)) | set(range(40, points + 5, 5))) if points else []
    with ThreadPoolExecutor(2) as children:
        ended = dict(zip(ks, children.map(lambda k: first_pooled_call_refused(failing_allocations, case, k), ks)))
    assert {k: e for k, e in ended.items() if e[1:] not in (["MemoryError", "answer"], ["answer", "answer"])} == {}


# Threads whose first pooled calls are refused in turn in one process, the k-th
# allocation of the worker library's allocator on the k-th thread, each
# followed by the same call on another new thread: a set-up left half made by
# one refusal once killed a later thread's set-up (in the library's own
# allocator), three threads on.
REFUSED_IN_TURN = """
A = q.nodes().attribute("a")
r = qv.PyQuorvel()
for j in range(0, {nodes}, 10_000):
    r = r.add_nodes([(i, {{"a": i}}) for i in range(j, min({nodes}, j + 10_000))])
call = lambda: r.query(A.sum()).evaluate()
answer = {nodes} * ({nodes} - 1) // 2
shim.failing_kinds(4)
wrong = [k for k in range(1, 41) if on_a_new_thread(lambda: refused(call, k, shim.failing_arm)) not in (answer, MemoryError)
         or on_a_new_thread(call) != answer]
print(wrong)
"""


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.skipif(len(CPUS) < 3, reason="the pool has two workers only on three CPUs or more")
@pytest.mark.parametrize("nodes", [100, 100_000])
def test_threads_whose_first_pooled_calls_are_refused_in_turn_leave_every_later_thread_right(
        failing_allocations, nodes):
    source = textwrap.dedent(ONE_POINT).format(cpus=CPUS[:3], shim=str(failing_allocations)) + textwrap.dedent(
        REFUSED_IN_TURN).format(nodes=nodes)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, LD_PRELOAD=str(failing_allocations)))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["[]"]


# ---- a thread's own state ----

# A thread's first call into the extension, on a new thread or, where `where`
# is the calling one, the process's first such call, with the k-th allocation
# of the whole process refused (the C library's thread-local storage and its
# records of what to destroy at the thread's end among them); then the same
# call on another new thread.
THREAD_FIRST = """
import tempfile, threading
A = q.nodes().attribute("a")
r = qv.PyQuorvel().add_nodes([(i, {{"a": i, "s": "v%d" % (i % 7)}}) for i in range(60)])
folder = tempfile.TemporaryDirectory()
path = folder.name + "/record.ron"
r.to_ron(path)
call = lambda: {call}

def here(f):
    return f()

def first():
    # a file read refused its mapping is the file error of kind "out of memory"
    try:
        return refused(call, {k}, shim.failing_arm)
    except OSError as error:
        return MemoryError if str(error).endswith(": out of memory") else error

answer = on_a_new_thread(call)
shim.failing_everywhere(1)
got = {where}(first)
points = shim.failing_disarm()
print(points, outcome(got, answer), outcome(on_a_new_thread(call), answer))
"""

THREAD_FIRST_CALLS = [
    ("query", "on_a_new_thread", "list(r.query(A.modulo(3).add(1)).evaluate())"),
    ("add-nodes-of-new-values", "on_a_new_thread",
     "r.add_nodes([('n%d' % j, {'a': j}) for j in range(40)]).node_count()"),
    ("from-ron", "on_a_new_thread", "qv.PyQuorvel.from_ron(path).node_count()"),
    ("first-from-ron-of-the-process", "here", "qv.PyQuorvel.from_ron(path).node_count()"),
]


@linux_only
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own operator new takes the place of the shim's")
@pytest.mark.parametrize("where, call", [c[1:] for c in THREAD_FIRST_CALLS], ids=[c[0] for c in THREAD_FIRST_CALLS])
def test_a_threads_first_call_with_an_allocation_refused_ends_in_memory_error_or_the_answer(failing_allocations,
                                                                                           where, call):
    ended = each_point_in_a_child(failing_allocations, THREAD_FIRST, where=where, call=call)  # a hundred or so
    assert {k: e for k, e in ended.items() if e[1:] not in (["MemoryError", "answer"], ["answer", "answer"])} == {}
