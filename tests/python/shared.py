"""What many test modules share: the missing-attribute failure text, small record builders,
the reading of a query's answer into a form that compares exactly, the runner of the
documentation's examples, and the runner of a child program at several pool widths."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)

MISSING_HELP = (
    "help: filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`"
)


def missing_attribute(name, element=4):
    """The text of the failure of reading attribute `name` on an element that lacks it."""
    return f'operation `Attribute` failed at element `{element}`: no attribute `"{name}"`\n' + MISSING_HELP


# `make test-asan` runs the suite against the sanitized build. The sanitizer's
# shadow memory reserves terabytes of address space when the process starts, so
# a cap on the address space leaves it no room for anything: the cases that cap
# it are skipped there (conftest.py).
SANITIZED = bool(os.environ.get("ROZODUDO_SANITIZED"))
# The sanitizer puts guard bytes around each frame's locals: frames take a few
# times the stack they take without it. A test that gives a thread a stack
# sized for a depth gives it this many times that.
STACK_SCALE = 4 if SANITIZED else 1
# It runs about five times slower: a time limit that tells slow from quick
# (not one that only ends a hang) is as many times longer there.
TIME_SCALE = 5 if SANITIZED else 1

ABSENT = object()  # a cell left out of its row


def gap_cell(rng, make, other, missing, null, wrong):
    """A random cell: ABSENT, None or `other` with the given chances, else `make(rng)`."""
    x = rng.random()
    if x < missing:
        return ABSENT
    if x < missing + null:
        return None
    if x < missing + null + wrong:
        return other
    return make(rng)


def nodes(*pairs):
    """A record of nodes given as (index, attributes), added in this order."""
    record = rz.quorvel.PyQuorvel()
    for index, attributes in pairs:
        record = record.add_node(index, attributes)
    return record


def numbered(name, values):
    """A record of nodes 1, 2, ... with attribute `name` set to each of `values` in turn."""
    return nodes(*((n, {name: value}) for n, value in enumerate(values, 1)))


def comparable(value):
    """A result as plain data that compares exactly: values by their repr (so that 1, 1.0 and
    True differ), failures by class and text, a view as the list of its elements, a grouped
    result as its (key, members) pairs beside its key failures."""
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, q.PyGroupedResult):
        return ("groups", [(comparable(k), comparable(value[k])) for k in value.keys()],
                [comparable(f) for f in value.key_failures])
    if isinstance(value, q.PyResultView):
        return [tuple(map(comparable, e)) if isinstance(e, tuple) else comparable(e) for e in value]
    return repr(value)


def is_answer(reading):
    """Whether a reading of `read` is an answer: not a failure the query raised, nor a
    spelling that a sweep recorded as refused, ("refused", class, text). Sweeps count
    the answers they compared, so that one cannot pass on failures alone."""
    return not (isinstance(reading, tuple) and len(reading) == 3 and reading[0] in ("raised", "refused"))


def read(record, query):
    """What `query` (an expression, or a series of `record`) gives over `record`, as `comparable`
    makes it; a failure raised on the way as ("raised", class, text), so that a query must raise
    the same on both paths that a test compares."""
    try:
        series = query if isinstance(query, q.PySeries) else record.query(query)
        return comparable(series.evaluate())
    except Exception as error:
        return ("raised", type(error).__name__, str(error))


def python_blocks(page):
    """(first line, source) of every python code block of a page of docs/."""
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in PYTHON_BLOCK.finditer(text)]


def run_python_blocks(page, name):
    """Runs the blocks of a page in order, in one namespace, as a reader would; the first that
    raises fails the test, naming its line."""
    namespace = {"__name__": name}
    for line, code in python_blocks(page):
        try:
            exec(compile(code, f"{page.name}:{line}", "exec"), namespace)
        except Exception as error:
            pytest.fail(f"the example at docs/{page.name} line {line} fails: {type(error).__name__}: {error}")
    return namespace


CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
needs_two_cpus = pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(CPUS) < 2,
                                    reason="needs two CPUs and affinity")


def lines_at_widths(child, widths, timeout=600):
    """Runs the program `child` once per entry of `widths` (name: the CPUs the child fixes
    its affinity to, formatted in as `cpus`, with this directory as `here`), each within
    `timeout` seconds; the lines each printed, by name."""
    here = os.path.dirname(os.path.abspath(__file__))
    outputs = {}
    for width, cpus in widths.items():
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(child).format(cpus=cpus, here=here)],
                              capture_output=True, text=True, timeout=timeout)
        assert done.returncode == 0, done.stderr
        outputs[width] = done.stdout.splitlines()
    return outputs
