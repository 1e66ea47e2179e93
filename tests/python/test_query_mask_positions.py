"""A filter by a mask read beside its lane keeps exactly the elements whose mask is true.

The kept positions of a batch are found eight masks at a time, so what matters is where
the true masks fall: none, all, one in a word, the first and last of a batch, and a
batch whose length is not a multiple of eight."""

import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

SIZES = [1, 7, 8, 9, 63, 64, 65, 255, 256, 257, 1023, 1024, 1025, 3001]
REMOVED = set(range(300, 340)) | {1024, 2047}


def _m(i):
    return (i * 37) % 11


@pytest.fixture(scope="module", params=SIZES)
def record(request):
    n = request.param
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"m": _m(i), "edge": i % 256 in (0, 255)}) for i in range(n)])
    gone = sorted(i for i in REMOVED if i < n)
    if gone:
        r = r.remove_nodes(gone)
    return n, r


CASES = {
    "one value in eleven": (lambda m: m.equal_to(3), lambda i: _m(i) == 3),
    "more than half": (lambda m: m.greater_than(4), lambda i: _m(i) > 4),
    "none": (lambda m: m.less_than(0), lambda i: False),
    "all": (lambda m: m.greater_than(-1), lambda i: True),
}


@pytest.mark.parametrize("case", CASES)
def test_filter_keeps_the_true_masks(record, case):
    n, r = record
    mask, expected = CASES[case]
    kept = [i for i in range(n) if i not in REMOVED and expected(i)]
    nodes = q.nodes()
    assert [i for i, _ in r.query(nodes.filter(mask(nodes.attribute("m"))).index()).evaluate()] == kept
    assert r.query(nodes.filter(mask(nodes.attribute("m"))).count()).evaluate() == len(kept)


def test_a_mask_true_at_the_ends_of_each_leaf():
    n = 3001
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"edge": i % 256 in (0, 255)}) for i in range(n)])
    nodes = q.nodes()
    got = [i for i, _ in r.query(nodes.filter(nodes.attribute("edge").equal_to(True)).index()).evaluate()]
    assert got == [i for i in range(n) if i % 256 in (0, 255)]


@pytest.mark.parametrize("gone", [[], [3, 900, 901, 2500]])
def test_every_pattern_of_eight_masks(gone):
    # Word by word, all 256 patterns of eight masks, then seeded runs of a sparse, a
    # half and a dense mask; removed nodes move the patterns off their words.
    rng = random.Random(5)
    flags = [bool((i // 8) % 256 >> (i % 8) & 1) for i in range(2048)]
    flags += [rng.random() < density for density in (0.03, 0.5, 0.97) for _ in range(701)]
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"t": f}) for i, f in enumerate(flags)])
    if gone:
        r = r.remove_nodes(gone)
    nodes = q.nodes()
    got = [i for i, _ in r.query(nodes.filter(nodes.attribute("t").equal_to(True)).index()).evaluate()]
    assert got == [i for i, f in enumerate(flags) if f and i not in gone]
