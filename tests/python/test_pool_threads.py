"""The threads the pool keeps: a burst of callers makes hands, at most two per caller (one for its loops, one
for a step run once that it meets inside a piece of its own loop) and no more than the pool's slots for them,
and once the burst is over they end, so that the process comes back to the pool's width within a short while.
Callers at once each get the answers one caller alone gets. Each case runs in a child bounded by time, pinned
to three CPUs (the pool's width is read at import), or to up to eight where callers' hands have room to stay
up between loops."""

import os
import subprocess
import sys
import textwrap

import pytest

from shared import TIME_SCALE

CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and affinity"),
    pytest.mark.skipif(len(CPUS) < 3, reason="needs three CPUs"),
]

HANDS = 64  # the pool's slots for hands
BACK_WITHIN = 3  # seconds: an idle hand ends after about one

CHILD = """
import os, sys, threading, time
os.sched_setaffinity(0, {cpus})
from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import querying as q
A = q.nodes().attribute("a")
def threads():
    return len(os.listdir("/proc/self/task"))
def named(t):
    try:
        return open(f"/proc/self/task/{{t}}/comm").read()
    except OSError:  # ended since the listing
        return ""
def hands():
    return sum(named(t) == "rozodudo hand\\n" for t in os.listdir("/proc/self/task"))
def back_to(width):
    until = time.monotonic() + {back}
    while threads() > width and time.monotonic() < until:
        time.sleep(0.05)
    return threads()
def morsel_record():
    # Lanes from 65,536 entities split in morsels, each loop over them a trip a call.
    rows = [(i, {{"a": (i * 7919) % 100_003}}) for i in range(70_000)]
    return [v["a"] for _, v in rows], qv.PyQuorvel().add_nodes(rows)
def whole_answers(big, values):
    # Answers that a piece lost or run twice changes, with their plain values: a lane over every morsel in
    # node order, its sum, the same lane through a step run once inside the morsels, and a sort (the values
    # are distinct, so its order is one).
    plus_one = [(i, v + 1) for i, v in enumerate(values)]
    return ([big.query(A.add(1)), big.query(A.add(1).sum()), big.query(A.cache().add(1)), big.query(A.sort())],
            [plus_one, sum(values) + len(values), plus_one, sorted(enumerate(values), key=lambda p: p[1])])
def at_once(count, call, sample=None):
    # Callers released together, each running `call`, while the main thread runs `sample`, if any, every
    # millisecond; back once they all are done.
    ready = threading.Barrier(count + 1)
    def released():
        ready.wait(timeout=120)
        call()
    callers = [threading.Thread(target=released) for _ in range(count)]
    for t in callers:
        t.start()
    ready.wait(timeout=120)
    while sample is not None and any(t.is_alive() for t in callers):
        sample()
        time.sleep(0.001)
    for t in callers:
        t.join(timeout=120)
        assert not t.is_alive()
def peaks(count, call, with_hands=False):
    # The most threads the process had while the callers ran at once, and the most hands among them.
    most = [0, 0]
    def sample():
        most[0] = max(most[0], threads())
        if with_hands:
            most[1] = max(most[1], hands())
    at_once(count, call, sample)
    return most
def answers_at_once(count, series, expected, calls):
    # Callers released together, each evaluating the series in turn: how many answers were not the expected.
    wrong = []
    def call():
        for k in range(calls):
            got = series[k % len(series)].evaluate()
            if not isinstance(got, (int, float)):
                got = list(got)
            if got != expected[k % len(series)]:
                if k % len(series) not in wrong:  # said at once: a piece run twice may end the process next
                    sys.stderr.write(f"series {{k % len(series)}}: {{str(got)[:60]}}\\n")
                wrong.append(k % len(series))
    at_once(count, call)
    return len(wrong)
rows = [(i, {{"a": (i * 7919) % 100_003}}) for i in range(60_000)]
r = qv.PyQuorvel().add_nodes(rows)
r.query(A.sort()).evaluate()
width = threads() - hands()  # the main thread and the workers the sort started
{body}
"""

# Callers all at once, each making heavy calls (a sort, a bulk change, a group count, a byte form), while the
# main thread counts the process's threads.
BURST = """
def call():
    for _ in range(2):
        r.query(A.sort()).evaluate()
        qv.PyQuorvel().add_nodes(rows[:20_000])
        r.query(A.group_by(A.modulo(7)).count()).evaluate()
        r._to_bytes()
most, _ = peaks({callers}, call)
print(width, most, back_to(width))
"""

# Callers all at once, each making a lane over the record split in morsels through a step run once inside the
# morsels, which a caller taking its morsels beside its hand hands to a second hand; the main thread counts the
# process's threads and the hands among them.
ONCE_INSIDE = """
values, big = morsel_record()
once = big.query(A.cache().add(1))
def call():
    for _ in range(100):
        once.evaluate()
print(width, *peaks({callers}, call, with_hands=True), back_to(width))
"""

# Threads that each make one pooled call and end, a few at a time.
SHORT_LIVED = """
def call():
    r.query(A.sort()).evaluate()
for _ in range(100):
    batch = [threading.Thread(target=call) for _ in range(20)]
    for t in batch:
        t.start()
    for t in batch:
        t.join(timeout=120)
        assert not t.is_alive()
print(width, 0, back_to(width))
"""

# Callers at once, each folding the record in morsels over and over and making whole lanes of it (a caller
# takes morsels itself beside its hand, which may come late, or not at all when the caller was done first):
# every answer is the plain one.
FOLDS = """
values, big = morsel_record()
lanes, plain = whole_answers(big, values)
# The folds six times as often as the lanes, whose answers cost more to read.
series = [big.query(A.sum()), big.query(A.min()), big.query(A.max())] * 6 + lanes
wrong = answers_at_once({callers}, series, [sum(values), min(values), max(values)] * 6 + plain, 300)
print(width, wrong, back_to(width))
"""

# One caller's calls, one after another, then none: the hand that looked for its caller's next loop, and the
# workers, sleep once the calls stop, so the idle process spends no CPU.
IDLE = """
s = r.query(A.sum())
for _ in range(300):
    s.evaluate()
time.sleep(0.2)
start = time.process_time()
time.sleep(0.5)
print(width, round((time.process_time() - start) * 1000), threads())
"""


# Callers at once on a pool with room for their hands to stay up between loops, each taking part in its own
# loops over pieces, whose pieces merge (an Int sum) or stop at the first (a Float sum, folded again in one
# pass), and making whole lanes of the record: every answer is the plain one, and once the calls stop the
# hands and the workers sleep.
BESIDE = """
values, big = morsel_record()
halves = 0.0
for v in values:
    halves += v / 2
lanes, plain = whole_answers(big, values)
series = [big.query(A.sum()), big.query(A.divide(2).sum())] * 8 + lanes
wrong = answers_at_once({callers}, series, [sum(values), halves] * 8 + plain, 400)
time.sleep(0.2)
start = time.process_time()
time.sleep(0.5)
print(width, wrong, round((time.process_time() - start) * 1000))
"""


def counts(body, cpus=3, **fields):
    source = textwrap.dedent(CHILD).format(
        cpus=CPUS[:cpus], back=BACK_WITHIN, body=textwrap.dedent(body).format(**fields))
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300 * TIME_SCALE)
    assert done.returncode == 0, done.stderr
    return list(map(int, done.stdout.split()))


@pytest.mark.parametrize("callers", [8, 32, 100])
def test_a_burst_of_callers_makes_a_hand_at_most_per_caller_and_leaves_none_behind(callers):
    width, most, after = counts(BURST, callers=callers)
    assert width == 3
    # Their work meets no step run once inside a piece of a caller's own loop: one hand a caller.
    assert most <= width + callers + min(callers, HANDS)
    assert after == width


@pytest.mark.parametrize("callers", [8, 32, 100])
def test_callers_meeting_a_step_run_once_inside_their_morsels_make_two_hands_each_at_most(callers):
    width, most, most_hands, after = counts(ONCE_INSIDE, callers=callers)
    assert width == 3
    assert most_hands <= min(2 * callers, HANDS)
    assert most <= width + callers + min(2 * callers, HANDS)
    assert after == width


def test_short_lived_threads_leave_no_hand_behind():
    width, _, after = counts(SHORT_LIVED)
    assert after == width


@pytest.mark.parametrize("callers", [1, 3, 16])
def test_callers_folding_in_morsels_at_once_each_get_the_plain_answer(callers):
    width, wrong, _ = counts(FOLDS, callers=callers)
    assert width == 3
    assert wrong == 0


@pytest.mark.skipif(len(CPUS) < 4, reason="needs four CPUs")
@pytest.mark.parametrize("callers", [2, 3, 8])
def test_callers_beside_each_other_take_part_get_the_plain_answer_and_then_sleep(callers):
    width, wrong, busy_ms = counts(BESIDE, cpus=min(len(CPUS), 8), callers=callers)
    assert width == 3
    assert wrong == 0
    assert busy_ms < 50


def test_the_hand_and_the_workers_sleep_once_a_callers_calls_stop():
    width, busy_ms, _ = counts(IDLE)
    assert width == 3
    assert busy_ms < 50
