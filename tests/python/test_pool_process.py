"""The worker pool where it meets the process: the interpreter's exit, forks, and the address space a process may
have. Each case runs in child interpreters whose CPU affinity is fixed first (the pool's width is read at import),
each bounded by time: a child that hangs fails its case, a child that dies fails it too."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from shared import SANITIZED, TIME_SCALE

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs fork, /proc and affinity")

CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
WIDTHS = {"two": CPUS[:2], "full": CPUS}

PRELUDE = """
import os, sys, threading, time
os.sched_setaffinity(0, {cpus})
from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import querying as q
A = q.nodes().attribute("a")
def threads():
    # a hand stands in for a caller while it waits, and is not the pool's width
    return sum(open(f"/proc/self/task/{{t}}/comm").read() != "rozodudo hand\\n" for t in os.listdir("/proc/self/task"))
"""


def source(cpus, template, **fields):
    return textwrap.dedent(PRELUDE).format(cpus=cpus) + textwrap.dedent(template).format(**fields)


def run(cpus, template, timeout=120, **fields):
    done = subprocess.run([sys.executable, "-c", source(cpus, template, **fields)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


# Since 3.12 the interpreter warns at a fork beside other threads (a
# DeprecationWarning, shown for code of __main__, which a child's is): the
# cases that fork so on purpose leave out that warning alone.
FORK_BESIDE_THREADS = """
import warnings
warnings.filterwarnings("ignore", category=DeprecationWarning,
                        message=r"This process \\(pid=\\d+\\) is multi-threaded, use of fork\\(\\) may lead to deadlocks")
"""


# Threads inside a call that releases the interpreter lock when the program
# ends: the interpreter ends them where they take the lock back, and the
# process ends as after any C call, with status 0.
# Daemon threads make the call over and over; the program ends once every
# thread is in its loop and ten calls have ended.
LOOPING_UNTIL_TEN_CALLS = """
entered = threading.Semaphore(0)
calls = threading.Semaphore(0)
def loop():
    entered.release()
    while True:
        {call}
        calls.release()
for _ in range({threads}):
    threading.Thread(target=loop, daemon=True).start()
for _ in range({threads}):
    assert entered.acquire(timeout=60)
for _ in range(10):
    assert calls.acquire(timeout=60)
"""


EXITING = """
r = qv.PyQuorvel().add_nodes([(i, {{"a": i, "s": "t%d" % (i % 7)}}) for i in range({nodes})])
rows = [(10**6 + i, {{"a": i}}) for i in range(20_000)]
stored = {stored!r}
""" + LOOPING_UNTIL_TEN_CALLS

EXITING_CALLS = [
    ("node_indices", 1000, "r.node_indices()"),
    ("evaluate", 200_000, "r.query(A.sort()).evaluate()"),
    ("view", 1000, "list(r.query(A).evaluate())"),
    ("_to_bytes", 200_000, "r._to_bytes()"),
    ("add_nodes", 1000, "r.add_nodes(rows)"),
    ("overview", 20_000, "r.overview()"),
    ("to_polars", 20_000, "r.to_polars()"),
    ("from_ron", 1000, "qv.PyQuorvel.from_ron(stored)"),
]


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    from rozodudo._rozodudo import quorvel as qv
    path = str(tmp_path_factory.mktemp("exiting") / "record.ron")
    qv.PyQuorvel().add_nodes([(i, {"a": i, "s": "t%d" % (i % 7)}) for i in range(5000)]).to_ron(path)
    return path


def exiting_children(programs, at_once, env=None):
    """Each program's outcome, `at_once` children running at a time."""
    outcomes = []
    for first in range(0, len(programs), at_once):
        children = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env) for program in programs[first:first + at_once]]
        for child in children:
            _, err = child.communicate(timeout=60 * TIME_SCALE)
            outcomes.append((child.returncode, err))
    return outcomes


# The interpreter ends a daemon thread that comes back for its lock during the
# exit by pthread_exit, whose unwinding leaves the stack frames the sanitizer
# poisoned as they were; the thread's last cleanup then writes there. Only
# Polars' allocator does so here (its per-thread cache, as a thread ends), so
# only that row stays out of the sanitizer's runs.
def sanitizer_misreads(name):
    return pytest.mark.skipif(SANITIZED and name == "to_polars",
                              reason="Polars' allocator writes where the ending of the thread left poisoned stack")


@pytest.mark.parametrize("width", WIDTHS, ids=list(WIDTHS))
@pytest.mark.parametrize("nodes, call", [pytest.param(*c[1:], id=c[0], marks=sanitizer_misreads(c[0]))
                                         for c in EXITING_CALLS])
def test_threads_inside_a_call_at_exit_end_quietly(nodes, call, width, stored):
    program = source(WIDTHS[width], EXITING, nodes=nodes, call=call, threads=3, stored=stored)
    assert exiting_children([program] * 4, 4) == [(0, "")] * 4


# Many threads inside calls that read the engine's tables, caches and pool
# while the process's exit runs its destructors: none of these is destroyed
# under a call. Fifty threads on three CPUs over at most 20,000 nodes, in forty
# children a kind, each group of three CPUs running a few of them at once.
# The exit handlers of a library loaded before ours run after our destructors:
# here one that sleeps a tenth of a second, while the threads still inside
# calls run on. Freed memory is overwritten, so that a call that reads it
# meets garbage.
MANY_EXITING = ["overview", "evaluate", "to_polars", "_to_bytes", "from_ron", "add_nodes"]
THREE_CPUS = [CPUS[i:i + 3] for i in range(0, len(CPUS) - 2, 3)] or [CPUS]
EXIT_HANDLERS_BEFORE_OURS = """
import ctypes
libc = ctypes.CDLL(None)
libc.__cxa_atexit(libc.usleep, ctypes.c_void_p({microseconds}), None)
"""


@pytest.mark.parametrize("nodes, call", [pytest.param(*c[1:], id=c[0], marks=sanitizer_misreads(c[0]))
                                         for c in EXITING_CALLS if c[0] in MANY_EXITING])
def test_many_threads_inside_calls_at_exit_end_quietly(nodes, call, stored):
    programs = [EXIT_HANDLERS_BEFORE_OURS.format(microseconds=900_000) + source(THREE_CPUS[k % len(THREE_CPUS)], EXITING, nodes=min(nodes, 20_000),
                                                  call=call, threads=50, stored=stored) for k in range(40)]
    outcomes = exiting_children(programs, max(4, 2 * len(THREE_CPUS)), env={**os.environ, "MALLOC_PERTURB_": "165"})
    assert [o for o in outcomes if o != (0, "")] == []


# The main thread inside the call as well when a signal's handler ends the
# program, its pool work under way: the threads that come back from the call
# for the lock meanwhile must never read their thread state once the ending
# interpreter has freed it. Such a death is rare (one child in some hundreds),
# so the children run in rounds, up to a few hundred, while the bound allows;
# the exit handler holds the process past the interpreter's end.
SIGNALLED_EXIT = """
import random, signal, types
rec = qv.PyQuorvel._from_bytes(open({big!r}, "rb").read())
box = types.ModuleType("box"); box.kept = [None] * 8; sys.modules["box"] = box
signal.signal(signal.SIGALRM, lambda *args: sys.exit(0))
go = threading.Event()
def loop(k):
    go.wait()
    while True:
        box.kept[k % 8] = rec.overview()
for k in range(50):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
go.set()
time.sleep(random.uniform(0.01, 0.3))
signal.setitimer(signal.ITIMER_REAL, 0.002)
while True:
    box.kept[7] = rec.overview()
"""
SIGNALLED_CHILDREN = 300
SIGNALLED_SECONDS = 40


@pytest.fixture(scope="module")
def big_stored(tmp_path_factory):
    from rozodudo._rozodudo import quorvel as qv
    n = 300_000
    r = qv.PyQuorvel().add_nodes([(i, {"a": i, "s": "t%d" % (i % 1000)}) for i in range(n)])
    r = r.add_edges([(i, (7 * i + 1) % n, {"w": i / 2}) for i in range(n)])
    r = r.add_group("g").add_nodes_to_group(list(range(0, n, 3)), "g")
    path = tmp_path_factory.mktemp("exiting") / "big.bytes"
    path.write_bytes(r._to_bytes())
    return str(path)


def test_threads_coming_back_from_a_call_as_a_signal_ends_the_program_end_quietly(big_stored):
    programs = [EXIT_HANDLERS_BEFORE_OURS.format(microseconds=200_000) + source(cpus, SIGNALLED_EXIT, big=big_stored)
                for cpus in THREE_CPUS]
    at_once = max(4, 2 * len(THREE_CPUS))
    outcomes = []
    bound = time.monotonic() + SIGNALLED_SECONDS
    while len(outcomes) < SIGNALLED_CHILDREN and time.monotonic() < bound:
        batch = [programs[k % len(programs)] for k in range(at_once)]
        outcomes += exiting_children(batch, at_once, env={**os.environ, "MALLOC_PERTURB_": "165"})
    assert [o for o in outcomes if o != (0, "")] == []


# What keeps them out of that window, seen without waiting for it: once the
# last exit function has run, a thread that comes back from a call takes the
# lock no more. The first registered, run last, registers one more: added while
# the exit runs, that one is never called, and it is dropped after the one with
# which the extension closes the gate. Its argument's dropping sleeps without
# the lock; meanwhile each looping thread counts at most the one call it had
# come back from before the gate closed.
AFTER_OURS = """
import atexit, time
class Watching:
    def __del__(self):
        seen = calls[0]
        time.sleep(0.5)
        print(calls[0] - seen)
atexit.register(lambda: atexit.register(print, Watching()))
"""
LOOPING_AT_EXIT = """
r = qv.PyQuorvel().add_nodes([(i, {{"a": i, "s": "t%d" % (i % 7)}}) for i in range(20_000)])
calls = [0]
def loop():
    while True:
        r.overview()
        calls[0] += 1
for _ in range({threads}):
    threading.Thread(target=loop, daemon=True).start()
while calls[0] < 30:
    time.sleep(0.01)
"""


@pytest.mark.parametrize("width", WIDTHS, ids=list(WIDTHS))
def test_threads_inside_a_call_take_the_lock_no_more_once_the_last_exit_function_has_run(width):
    threads = 3
    program = AFTER_OURS + source(WIDTHS[width], LOOPING_AT_EXIT, threads=threads)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120 * TIME_SCALE)
    assert (done.returncode, done.stderr) == (0, "")
    assert int(done.stdout) <= threads


# Exit functions that wait for a thread still inside a call: registered before
# the import, they run after the extension's, and the thread must still come
# back from its call and end. Each program runs beside the same program with a
# sleep in place of the call and no rozodudo, and ends as that one does: its
# status, its output (the exit functions' and the thread's result) and the
# last line of its errors. The thread loops on the call until an exit function
# asks it to stop, so the exit begins while it is inside one.
WAITED_AT_EXIT = """
import atexit, os, signal, sys, threading, time
os.sched_setaffinity(0, {cpus})
stop = threading.Event()
started = threading.Event()
results = []
{before}
{load}
def loop():
    started.set()
    while not stop.is_set():
        {call}
    results.append("done")
{start}
assert started.wait(60)
time.sleep(0.05)
{end}
"""
LOADING = """
from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import querying as q
rec = qv.PyQuorvel._from_bytes(open({big!r}, "rb").read())
"""
SORTING = 'rec.query(q.nodes().attribute("s").sort()).evaluate()'
SLEEPING = "time.sleep(0.03)"
JOINING = """
def joined():
    stop.set()
    worker.join({timeout})
    print("joined", results)
atexit.register(joined)
"""
THREAD = "worker = threading.Thread(target=loop, daemon=True)\nworker.start()"
POOL_JOINED = """
from multiprocessing.pool import ThreadPool
pool = ThreadPool(1)
def joined():
    stop.set()
    pool.close()
    pool.join()
    print("joined", results)
atexit.register(joined)
"""
ENDS = {
    "falling-off-the-end": "",
    "sys.exit": "sys.exit(3)",
    "uncaught-exception": "raise RuntimeError('ended')",
    "signal-handler": "signal.signal(signal.SIGALRM, lambda *args: sys.exit(4))\n"
                      "signal.setitimer(signal.ITIMER_REAL, 0.01)\ntime.sleep(30)",
    "ctrl-c": "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
              "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)",
}
WAITED_SHAPES = {
    **{"join-then-" + end: {"before": JOINING.format(timeout=""), "end": code} for end, code in ENDS.items()},
    "imported-inside-a-function": {"before": JOINING.format(timeout=""),
                                   "load": "def load():\n    global q, rec\n" + textwrap.indent(LOADING, "    ")
                                           + "load()"},
    "join-with-a-timeout": {"before": JOINING.format(timeout=2)},
    "thread-pool": {"before": POOL_JOINED, "start": "pool.apply_async(loop)"},
    # The pool's thread that runs the callbacks, joined with the pool.
    "thread-pool-callback": {"before": POOL_JOINED, "start": "pool.apply_async(int, callback=lambda _: loop())"},
    "weakref-finalize": {"before": """
        import weakref
        class Owner:
            pass
        owner = Owner()
        weakref.finalize(owner, lambda: (stop.set(), worker.join(), print("joined", results)))
        """},
    "forking": {"before": FORK_BESIDE_THREADS + textwrap.dedent("""
        def forking():
            stop.set()
            pid = os.fork()
            if pid == 0:
                os.write(1, b"child\\n")
                os._exit(0)
            os.waitpid(pid, 0)
            worker.join()
            print("joined", results)
        atexit.register(forking)
        """)},
    "queue-listener": {"before": """
        import logging, logging.handlers, queue
        class Text:
            def __str__(self):
                loop()
                return "logged"
        records = queue.Queue()
        listener = logging.handlers.QueueListener(records, logging.StreamHandler(sys.stdout))
        listener.start()
        def stopped():
            stop.set()
            listener.stop()
            print("stopped", results)
        atexit.register(stopped)
        """, "start": 'records.put(logging.makeLogRecord({"msg": "%s", "args": (Text(),)}))'},
    # `logging`'s own exit function takes each handler's lock, which a daemon
    # thread holds while the extension makes the text of what it logs.
    "logging-a-value": {"before": """
        atexit.register(print, "ended")
        import logging
        logging.basicConfig(stream=open(os.devnull, "w"))
        class Slow:
            def __repr__(self):
                time.sleep(0.03)
                return "slow"
        rec = Slow()
        """, "call": 'logging.warning("%r", rec)',
        "start": "for _ in range(3):\n    threading.Thread(target=loop, daemon=True).start()"},
}
WAITED_CHILDREN = 3
WAITED_SECONDS = 30


def ended_children(programs, limit):
    """Each program's status, output and last line of errors, all run at once; None for one still running at the
    limit."""
    children = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for program in programs]
    outcomes = []
    bound = time.monotonic() + limit
    for child in children:
        try:
            out, err = child.communicate(timeout=max(0.1, bound - time.monotonic()))
            outcomes.append((child.returncode, out, (err.strip().splitlines() or [""])[-1]))
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate(timeout=30)
            outcomes.append(None)
    return outcomes


# 3.12 refuses a fork in an exit function (RuntimeError: can't fork at
# interpreter shutdown), with or without rozodudo; 3.13 allows it again.
@pytest.mark.parametrize("shape", [pytest.param(shape, marks=pytest.mark.skipif(
    shape == "forking" and sys.version_info[:2] == (3, 12), reason="3.12 refuses a fork during the exit"))
    for shape in WAITED_SHAPES])
def test_an_exit_function_registered_before_the_import_waits_for_a_thread_inside_a_call(shape, big_stored):
    fields = {"start": THREAD, "end": "", "load": LOADING, "call": SORTING, **WAITED_SHAPES[shape]}
    fields["before"] = textwrap.dedent(fields["before"])
    fields["load"] = fields["load"].format(big=big_stored)
    program = WAITED_AT_EXIT.format(cpus=WIDTHS["two"], **fields)
    reference = WAITED_AT_EXIT.format(cpus=WIDTHS["two"], **{**fields, "load": "",
                                                             "call": WAITED_SHAPES[shape].get("call", SLEEPING)})
    outcomes = ended_children([reference] + [program] * WAITED_CHILDREN, WAITED_SECONDS * TIME_SCALE)
    assert outcomes[0] is not None and outcomes[0][1] != ""
    assert outcomes[1:] == [outcomes[0]] * WAITED_CHILDREN


# The rule behind the cases above, for every kind of call at once: the
# extension registers no destructor to run at exit for any object a call may
# reach. A preloaded shim lists what it registers, at load and as its calls
# first make their function-local objects. The C++ library's stream guard is
# the one left: it frees nothing a call reads.
REGISTERED_AT_EXIT = """
import ctypes
shim = ctypes.CDLL({shim!r})
shim.registered_at_exit.restype = ctypes.c_char_p
r = qv.PyQuorvel().add_nodes([(i, {{"a": i, "s": "t%d" % (i % 7)}}) for i in range({nodes})])
rows = [(10**6 + i, {{"a": i}}) for i in range(20_000)]
stored = {stored!r}
S = q.nodes().attribute("s")
for call in {calls!r} + [
        "r.query(A.group_by(S).mean()).evaluate()",
        "list(r.query(S.filter(S.starts_with('t1')).cast(q.PyCastTarget.Int)).evaluate())",
        "r.query(A.modulo(3).n_unique()).evaluate()",
        "r.add_group('g').add_nodes_to_group([1, 2], 'g').keep_nodes(q.nodes().filter(A.greater_than(5)))",
        "r.to_arrow()"]:
    eval(call)
print(shim.registered_at_exit().decode())
"""


# The sanitizer's runtime must come first in the preload list, and intercepts the registrations itself.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime takes the registrations first")
@pytest.mark.parametrize("width", WIDTHS, ids=list(WIDTHS))
def test_the_extension_registers_no_destructor_to_run_at_exit(width, stored, tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the shim")
    shim = tmp_path / "exit_destructors.so"
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(shim),
                    str(pathlib.Path(__file__).parent / "data" / "exit_destructors.c"), "-ldl", "-lpthread"],
                   check=True, timeout=120)
    calls = [c[2] for c in EXITING_CALLS]
    program = source(WIDTHS[width], REGISTERED_AT_EXIT, shim=str(shim), nodes=20_000, stored=stored, calls=calls)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120 * TIME_SCALE,
                          env={**os.environ, "LD_PRELOAD": str(shim)})
    assert done.returncode == 0, done.stderr[-2000:]
    registered = [line for line in done.stdout.splitlines() if line and not line.startswith("_ZNSt8ios_base4InitD1Ev ")]
    assert registered == []


# The same for threads running Python code under our frames when the program
# ends: a hook, a generator or producer read as rows, a user object's
# conversion, a writer, or a finalizer the collector runs while a view makes
# its items. The interpreter ends them inside that code, which drops and takes
# back the interpreter lock as it runs. Each case runs in enough children to
# meet a death in one run of twenty.
RUNNING_PYTHON = """
def spin():
    for _ in range(20_000):
        pass
class Hook:
    def pre_add_nodes(self, record, change):
        spin()
class Producer:
    def collect_nodes(self):
        return [(10**6 + i, {{"a": i}}) for i in range(50_000)]
def rows():
    for i in range(50_000):
        yield (10**6 + i, {{"a": i}})
class Count:
    def __index__(self):
        spin()
        return 5
class Writer:
    def write(self, record):
        spin()
# At most 20 cycles wait for their finalizers: a collection under way holds
# the next one back, so unbounded garbage would make each one longer than the last.
waiting = [0]
class Cycle:
    def __init__(self):
        self.me = self
        waiting[0] += 1
    def __del__(self):
        spin()
        waiting[0] -= 1
def leave_garbage():
    while waiting[0] < 20:
        Cycle()
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range(2000)])
hooked = r.add_plugin("h", Hook())
""" + LOOPING_UNTIL_TEN_CALLS

RUNNING_PYTHON_CALLS = [
    ("hook", "hooked.add_nodes([(10**7, {})])"),
    ("generator", "r.add_nodes(rows())"),
    ("producer", "r.add_nodes(Producer())"),
    ("conversion", "r.query(A.sort().take(Count())).evaluate()"),
    ("writer", "r.export(Writer())"),
    ("finalizer", "leave_garbage(); list(r.query(A).evaluate())"),
]
RUNS = 30


@pytest.mark.parametrize("width", WIDTHS, ids=list(WIDTHS))
@pytest.mark.parametrize("call", [c[1] for c in RUNNING_PYTHON_CALLS], ids=[c[0] for c in RUNNING_PYTHON_CALLS])
def test_threads_running_python_code_inside_a_call_at_exit_end_quietly(call, width):
    program = source(WIDTHS[width], RUNNING_PYTHON, call=call, threads=3)
    outcomes = []
    for _ in range(RUNS // 10):
        children = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True) for _ in range(10)]
        for child in children:
            _, err = child.communicate(timeout=60 * TIME_SCALE)
            outcomes.append((child.returncode, err))
    assert [o for o in outcomes if o != (0, "")] == []


# A fork waits until no other thread is inside the pool, and the child gets a
# pool of its own. Each case forks many times (enough to meet a hang of one
# fork in fifty) and waits for every child for a bounded time. They fork beside
# threads on purpose: the interpreter's warning of that (3.12 on) is left out,
# by its text.
FORKING = FORK_BESIDE_THREADS + """
def reap(pids, seconds):
    until = time.monotonic() + seconds
    outcomes = []
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > until:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            time.sleep(0.002)
    return outcomes
rows = [(i, {{"a": (i * 7919) % 100_003}}) for i in range(100_000)]
expected = [(0, 0), (47_318, 1)]
{body}
"""

# Each trial is a fresh process (whose pool has not opened yet) that ends by
# its `trial(k)`, four at a time.
TRIALS = """
trials = []
for k in range({trials}):
    trial_pid = os.fork()
    if trial_pid == 0:
        try:
            trial(k)
        finally:
            os._exit(4)
    trials.append(trial_pid)
    if len(trials) == 4:
        print(*reap(trials, 60))
        trials = []
print(*reap(trials, 60))
"""

# One trial: a thread makes the process's first heavy call, which opens the
# pool, and the main thread forks while it may be under way.
OPENING = """
def child():
    r = qv.PyQuorvel().add_nodes(rows)
    os._exit(0 if list(r.query(A.sort().take(2)).evaluate()) == expected else 3)
def trial(k):
    delay = k % 9 / 1000
    opener = threading.Thread(target=lambda: qv.PyQuorvel().add_nodes(rows))
    opener.start()
    time.sleep(delay)
    {fork}
    opener.join()
    outcome = reap([pid], 30)[0] if pid else 0
    os._exit(outcome if isinstance(outcome, int) else 2)
""" + TRIALS

FORK_BY_HAND = """pid = os.fork()
    if pid == 0:
        child()"""
FORK_BY_MULTIPROCESSING = """import multiprocessing
    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    process.join(30)
    hung = process.exitcode is None
    if hung:
        process.kill()
        process.join()
    pid = 0
    if hung or process.exitcode:
        os._exit(1)"""

# Forks while two threads run queries; each child runs one of its own, on its
# calling thread, and ends at once or by the interpreter's exit, which waits
# for no thread of the parent's coming back from its call.
QUERYING = """
import random
r = qv.PyQuorvel().add_nodes(rows)
running = True
def loop():
    while running:
        r.query(A.sum()).evaluate()
loops = [threading.Thread(target=loop) for _ in range(2)]
for t in loops:
    t.start()
pids = []
for _ in range({trials}):
    time.sleep(random.uniform(0.005, 0.03))
    pid = os.fork()
    if pid == 0:
        out = list(r.query(A.sort().take(2)).evaluate())
        {end}(0 if out == expected and threads() == 1 else 3)
    pids.append(pid)
running = False
for t in loops:
    t.join()
print(*reap(pids, 60))
"""

# Forks while another thread is inside a read, held there by a finalizer that
# the read's collection runs: a group's view (its run of groups collects once
# made) or a view of failures (its block collects once made, before the view
# moves past it). The child, which has no such thread, reads every view: the
# interrupted one from where it stood, each element once.
INSIDE_A_READ = """
import gc
r = qv.PyQuorvel().add_nodes([(i, {{"a": i % 10}}) for i in range(50_000)])
def trial(k):
    os._exit(attempt(k))
def attempt(k):
    grouped = r.query(A.group_by(A.modulo(5))).evaluate()
    views = [grouped[key] for key in grouped.keys()]
    failures = r.query(q.nodes().attribute("b")).evaluate()
    interrupted = (views[0], failures)[k % 2]
    inside = threading.Event()
    class Cycle:
        def __init__(self):
            self.me = self
        def __del__(self):
            if threading.current_thread() is not threading.main_thread() and not inside.is_set():
                inside.set()
                time.sleep(0.5)
    def reader():
        first = interrupted.__next__
        gc.collect()
        gc.disable()
        for _ in range(5000):
            Cycle()
        gc.enable()
        first()
    threading.Thread(target=reader).start()
    if not inside.wait(60):
        return 5
    pid = os.fork()
    if pid == 0:
        counts = [len(list(view)) for view in views]
        indices = [index for index, _ in failures]
        os._exit(0 if counts == [10_000] * 5 and indices == list(range(50_000)) else 3)
    outcome = reap([pid], 30)[0]
    return outcome if isinstance(outcome, int) else 2
""" + TRIALS

FORKING_CASES = [
    ("opening", OPENING.format(trials=120, fork=FORK_BY_HAND)),
    ("opening-multiprocessing", OPENING.format(trials=24, fork=FORK_BY_MULTIPROCESSING)),
    ("querying", QUERYING.format(trials=150, end="os._exit")),
    ("querying-then-exiting", QUERYING.format(trials=40, end="sys.exit")),
    ("inside-a-read", INSIDE_A_READ.format(trials=8)),
]


# The sanitizer's allocator has no fork handler: a child forked while another
# thread of the parent holds one of its locks waits on that lock for good. The
# cases whose parent forks beside threads that allocate stay out of its runs.
FORKING_BESIDE_ALLOCATING_THREADS = {"opening", "opening-multiprocessing", "querying", "querying-then-exiting",
                                     "process-pool"}


def forking_cases(cases):
    return [pytest.param(body, id=name, marks=pytest.mark.skipif(
        SANITIZED and name in FORKING_BESIDE_ALLOCATING_THREADS,
        reason="the sanitizer's allocator leaves a lock another thread held locked in a forked child"))
        for name, body in cases]


@pytest.mark.parametrize("width", WIDTHS, ids=list(WIDTHS))
@pytest.mark.parametrize("body", forking_cases(FORKING_CASES))
def test_a_forked_child_never_waits_on_the_parents_pool(body, width):
    outcomes = run(WIDTHS[width], FORKING, timeout=600, body=body)
    assert outcomes and set(outcomes) == {"0"}, outcomes


# Forks in quick succession once the workers have started: by hand, two at a
# time, and through a process pool, whose start forks four at once. Each fork
# costs what the first one does; a fork that waits for a worker to come back
# to its seat waits seconds, and the time limit of the case ends it.
BACK_TO_BACK = """
r = qv.PyQuorvel().add_nodes(rows)
pids = []
for k in range({pairs}):
    for _ in range(2):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if k % 10 or list(r.query(A.sort().take(2)).evaluate()) == expected else 3)
        pids.append(pid)
    if len(pids) >= 20:
        print(*reap(pids, 30))
        pids = []
print(*reap(pids, 30))
"""

POOL_STARTS = """
import multiprocessing
r = qv.PyQuorvel().add_nodes(rows)
for _ in range({starts}):
    with multiprocessing.get_context("fork").Pool(4) as workers:
        print(*[0 if n == len(rows) else 1 for n in workers.map(len, [rows] * 4)])
"""

# Forks right after loops that the main thread shares with its hand, alone on
# the pool: the fork waits for none of their threads, and the child and the
# parent then answer as before.
AFTER_SHARED_LOOPS = """
r = qv.PyQuorvel().add_nodes(rows)
low = r.query(q.nodes().filter(A.less_than(50_000)))
kept = sum(1 for _ in low.evaluate())
pids = []
for k in range({forks}):
    low.evaluate()
    pid = os.fork()
    if pid == 0:
        os._exit(0 if sum(1 for _ in low.evaluate()) == kept and list(r.query(A.sort().take(2)).evaluate()) == expected else 3)
    pids.append(pid)
    if sum(1 for _ in low.evaluate()) != kept or list(r.query(A.sort().take(2)).evaluate()) != expected:
        print(5)
    if len(pids) >= 20:
        print(*reap(pids, 30))
        pids = []
print(*reap(pids, 30))
"""

QUICK_FORKS = [
    ("pairs", BACK_TO_BACK.format(pairs=120)),
    ("after-shared-loops", AFTER_SHARED_LOOPS.format(forks=120)),
    ("process-pool", POOL_STARTS.format(starts=5)),
]


@pytest.mark.parametrize("width", WIDTHS, ids=list(WIDTHS))
@pytest.mark.parametrize("body", forking_cases(QUICK_FORKS))
def test_forks_in_quick_succession_cost_what_one_does(body, width):
    outcomes = run(WIDTHS[width], FORKING, timeout=40 * TIME_SCALE, body=body)
    assert outcomes and set(outcomes) == {"0"}, outcomes


# The workers a call starts: as many as its elements can use, and under a cap
# on the address space no more than a quarter of the room left takes.
STARTING = """
import resource
def used():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
{cap}
room = {limit} - used()
r = qv.PyQuorvel().add_nodes([(i, {{"a": i}}) for i in range({nodes})])
r.query(A.sort()).evaluate()
print(threads() - 1, room >> 20)
"""

WORKER_ROOM = 72  # MiB a worker reserves: its stack and its heap


@pytest.mark.parametrize("nodes, capped", [
    (1000, False),
    (30_000, False),
    (100_000, False),
    pytest.param(300_000, True, marks=pytest.mark.address_space_cap),
], ids=["few-elements", "below-two-slices", "six-slices", "capped-address-space"])
def test_the_pool_starts_only_the_workers_the_work_and_the_room_allow(nodes, capped):
    limit = 3 << 29
    cap = f"resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))" if capped else ""
    workers, room = map(int, run(WIDTHS["full"], STARTING, cap=cap, limit=limit if capped else 0, nodes=nodes))
    usable = max(min(nodes // 16_384, len(CPUS)) - 1, 0)
    assert workers <= usable
    if capped:
        assert workers * WORKER_ROOM <= room // 4
        # the room is read before the record is built; a worker's worth of slack
        usable = min(usable, room // 4 // WORKER_ROOM - 1)
    assert workers >= usable
