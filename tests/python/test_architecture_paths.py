"""The query engine page's table of where each operation lives stays true to the tree."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "architecture" / "query-engine.md"
FAMILIES = ["structure and traversal", "values and arithmetic", "text", "membership", "ordering and positions",
            "folds", "failures and policies", "grouping and exits"]


def table_rows():
    """(family, cells) of the table under "Where each operation lives"."""
    text = PAGE.read_text(encoding="utf-8")
    section = text.split("## Where each operation lives", 1)[1].split("\n## ", 1)[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in section.splitlines() if line.startswith("| ")]
    header, body = rows[0], rows[1:]
    assert header[0] == "family" and all(len(cells) == len(header) for cells in body)
    return [(cells[0].split(":", 1)[0], cells[1:]) for cells in body]


def is_path(token):
    return "/" in token or re.search(r"\.(cpp|hpp|py)$", token) is not None


def names_and_files(cell):
    tokens = re.findall(r"`([^`]+)`", cell)
    files = [ROOT / t for t in tokens if is_path(t)]
    # Names such as `sort_by`, `Special::NeighborsOf` or `kPositions`; not fragments such as `via_`.
    names = [t for t in tokens if not is_path(t) and re.fullmatch(r"[A-Za-z_][\w:]*[A-Za-z0-9]", t)]
    return names, files


def test_the_table_has_one_row_per_family():
    assert [family for family, _ in table_rows()] == FAMILIES


@pytest.mark.parametrize("family, cells", table_rows(), ids=[family for family, _ in table_rows()])
def test_every_path_exists_and_every_name_is_in_its_files(family, cells):
    for cell in cells:
        names, files = names_and_files(cell)
        missing = [str(f.relative_to(ROOT)) for f in files if not f.exists()]
        assert not missing, f"{family}: no such path {missing}"
        if not files:
            continue
        text = "\n".join(f.read_text(encoding="utf-8") for f in files if f.is_file())
        unfound = [n for n in names if n.split("::")[-1] not in text]
        assert not unfound, f"{family}: {unfound} not found in {[str(f.relative_to(ROOT)) for f in files]}"
