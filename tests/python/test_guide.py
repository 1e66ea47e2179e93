"""The user guide's examples run in order, in one namespace, as a reader would run them."""

import re

import pytest

from rozodudo._rozodudo import plugins
from shared import DOCS, python_blocks, run_python_blocks

GUIDE = DOCS / "guide.md"


def blocks():
    return python_blocks(GUIDE)


def test_the_guide_has_examples():
    assert len(blocks()) >= 20


def test_every_example_of_the_guide_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_python_blocks(GUIDE, "guide")


def hook_rows():
    """(kind, change class, fields) of the guide's table of plugin hooks."""
    text = GUIDE.read_text(encoding="utf-8")
    rows = re.findall(r"^\| `(\w+)` \| `(\w+)` \| (.*) \|$", text, re.MULTILINE)
    return [(kind, cls, [] if fields == "none" else re.findall(r"`(\w+)`", fields)) for kind, cls, fields in rows]


def test_the_guide_lists_every_change_class_of_the_plugins_module():
    listed = [cls for _, cls, _ in hook_rows()]
    offered = [name for name in dir(plugins) if name.startswith("Py") and "Batch" not in name]
    assert len(listed) == 22 and sorted(listed) == sorted(offered)


@pytest.mark.parametrize("kind, cls, fields", hook_rows(), ids=[row[0] for row in hook_rows()])
def test_each_hook_row_names_its_change_class_and_fields(kind, cls, fields):
    # The hook kind is the class name in snake case; the fields are the class's properties.
    assert re.sub(r"(?<!^)([A-Z])", r"_\1", cls[2:]).lower() == kind
    change_class = getattr(plugins, cls)
    properties = {n for n in dir(change_class) if isinstance(getattr(change_class, n), type(plugins.PyAddGroup.group_index))}
    assert properties == set(fields)
