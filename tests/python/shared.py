"""What many test modules share: the missing-attribute failure text and small record builders."""

import rozodudo._rozodudo as rz

MISSING_HELP = (
    "help: filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`"
)


def missing_attribute(name, element=4):
    """The text of the failure of reading attribute `name` on an element that lacks it."""
    return f'operation `Attribute` failed at element `{element}`: no attribute `"{name}"`\n' + MISSING_HELP


def nodes(*pairs):
    """A record of nodes given as (index, attributes), added in this order."""
    record = rz.quorvel.PyQuorvel()
    for index, attributes in pairs:
        record = record.add_node(index, attributes)
    return record


def numbered(name, values):
    """A record of nodes 1, 2, ... with attribute `name` set to each of `values` in turn."""
    return nodes(*((n, {name: value}) for n, value in enumerate(values, 1)))
