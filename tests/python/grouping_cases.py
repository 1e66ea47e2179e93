"""What the grouping tests share: the fixture's expressions, the missing-attribute text and plain forms of results."""

from rozodudo._rozodudo import querying as q
from shared import missing_attribute

SCALARS = (int, float, str, bool, tuple, type(None))


MA = missing_attribute("age")
MA_DEPT = missing_attribute("dept")


def D():
    return q.nodes().attribute("dept")


def A():
    return q.nodes().attribute("age")


def A0():
    return A().on_error_drop()


def E(r, expression):
    return r.query(expression).evaluate()


def as_dicts(g, lane=list):
    """A grouped result as plain dicts, nested results as dicts, each lane through `lane`
    (a single lane's item and a group's failure as they are)."""
    out = {}
    for key in g:
        value = g[key]
        if isinstance(value, q.PyGroupedResult):
            out[key] = as_dicts(value, lane)
        elif isinstance(value, SCALARS + (BaseException,)):
            out[key] = value
        else:
            out[key] = lane(value)
    return out


def normal_item(item):
    """An item as plain data: failures as (class, text), other objects as their text."""
    if isinstance(item, BaseException):
        return (type(item).__name__, str(item))
    if isinstance(item, tuple):
        return tuple(normal_item(part) for part in item)
    return item if isinstance(item, SCALARS) else str(item)


def normal(value, ordered):
    """A result as plain data: failures as (class, text), lanes as lists (sorted unless ordered)."""
    if isinstance(value, BaseException) or isinstance(value, SCALARS):
        return normal_item(value)
    items = [normal_item(item) for item in value]
    return items if ordered else sorted(items, key=repr)


def plain(record, expression, ordered):
    """What a plain query gives, as `normal` makes it; a raised failure as its (class, text)."""
    try:
        return normal(record.query(expression).evaluate(), ordered)
    except q.QueryError as error:
        return normal(error, ordered)
