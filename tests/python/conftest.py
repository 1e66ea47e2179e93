import pathlib
import subprocess
import sys
import textwrap

import pytest

import rozodudo._rozodudo as rz
from shared import SANITIZED

DATA = pathlib.Path(__file__).parent / "data"

UNDER_SANITIZER = "caps the address space, which the sanitizer's shadow memory fills"


def pytest_configure(config):
    config.addinivalue_line("markers", "address_space_cap: caps the address space (RLIMIT_AS) of a child; "
                                       "skipped under the sanitizers")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason=UNDER_SANITIZER)
    for item in items:
        if "address_space_cap" in item.keywords or "under_memory_limit" in item.fixturenames:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def ext():
    return rz


@pytest.fixture
def under_memory_limit():
    """Runs Python source in a fresh interpreter, in the folder of the stored
    inputs, with its address space capped at 2 GiB: a size taken from an
    untrusted stored count fails there instead of passing unnoticed. Gives
    what it printed."""
    def run(source):
        cap = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
        done = subprocess.run([sys.executable, "-c", cap + textwrap.dedent(source)], cwd=DATA,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return done.stdout
    return run


@pytest.fixture(scope="session")
def people():
    """Nodes 1 to 4 with a name each, an age and a dept but for node 4; records never change, so one serves all."""
    return rz.quorvel.PyQuorvel().add_nodes(
        [
            (1, {"name": "ann", "age": 35, "dept": "eng"}),
            (2, {"name": "bob", "age": 20, "dept": "eng"}),
            (3, {"name": "cid", "age": 50, "dept": "ops"}),
            (4, {"name": "dee"}),
        ]
    )


@pytest.fixture(scope="session")
def linked(people):
    """`people` with edges 1→2 {w: 1}, 2→3 {w: 2}, 1→3 {w: 4} and group "g" = {1, 2}."""
    record = people.add_edges([(1, 2, {"w": 1}), (2, 3, {"w": 2}), (1, 3, {"w": 4})])
    return record.add_group("g").add_nodes_to_group([1, 2], "g")
