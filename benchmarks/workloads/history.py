"""Questions over a repository's commit history, as a new user spells them.

The data (fixed seed): 75,000 commits as nodes, indexed by 40-digit hex hashes,
with `author_time` and `committer_time` as date-times (whole seconds; the
committer's at or after the author's, 1-200 days later for about 4% of the
commits, over 30 days for 3.5%),
an Int copy of both in seconds (`author_secs`, `committer_secs`), a text
`author` (4,200 names), a text `subject`, an Int `parents` and an Int `lines`;
4,200 authors as nodes (indexed by name, a text `email`) and 15,600 files
(indexed by paths under 12 top folders, like `src/net/conn.c`, a text
`extension`). Edges, told apart by a text `kind` as the guide does: 91,000
`parent` edges from a commit to its parents with an Int `position` (0 the first
parent, 1 the second, ...: one parent but for the first commit, two for 15,981
merges, three for 10), 75,000 `author` edges from a commit to its author,
and 168,000 `changes` edges from a commit to a file it changed (once; the
last 13,066 commits), with Int `added` and `deleted` Null on 1.5% of them (binary
changes). Each kind is its own frame and its own `add_edges`; the record is
loaded from the Polars frames, whose nulls become Nulls.

Below, N = `nodes()`, E = `edges()`, C = `E.filter(E.attribute("kind")
.equal_to("changes"))`, t/c = `N.attribute("author_time")`/`("committer_time")`
`.on_error_drop()` (authors and files have no times), ti/ci the same over the
Int copies, A = `N.attribute("author").on_error_drop()`, V =
`PyValueTarget.Value`. Every row gives the same Python value on each side,
checked once before timing; networkx (a multigraph of every node and edge with
their attributes) runs where it can do the same.

- H0 the load: the six frames into a record, beside Polars building the same
  frames from their columns ("polars") and from rows of tuples ("polars from
  rows"), and networkx built from the frames.
- H1 memberships, one call a group: the commits into 4,200 author groups
  (`add_nodes_to_group(members, author)`), the author edges into the same
  groups (`add_edges_to_group`), and both taken out again of the record that
  holds them (`remove_nodes_from_group`, `remove_edges_from_group`); the members
  are listed off the clock. Polars: `group_by("author").agg(...)` into a frame of lists.
- H2 date-times, each beside the same question over the Int copy:
  `t.sort().reverse_order().first()`; `t.min()`; the mean as `t.min()` plus
  `t.subtract(t.min()).mean()`; `l = c.subtract(t).greater_than(timedelta(days
  =30))`, `l.filter(l).count()`; `t.group_by(A).min()` and `.max()` into
  {author: (min, max)}.
- H3 index lanes as values, each beside its `transition(V)` spelling: `E.filter(
  E.via_target_node().index().starts_with("src/")).count()`; `N.filter(N.index()
  .starts_with("src/")).count()`; the distinct files per author, `C.via_target_node()
  .index().group_by(C.via_source_node().attribute("author")).n_unique()`; the files
  sorted, `C.via_target_node().index().sort().first()` (168,000 paths, ties by edge).
- H4 a grouped result of many groups read into Python, evaluation and read
  timed as parts: each commit's files, `C.via_target_node().index().group_by(
  C.via_source_node())` (13,066 groups), read by iterating the keys and by
  `dict()`, each group's files a list; and the files by author then commit
  (`.group_by(C.via_source_node().attribute("author")).group_by(C.via_source_node())`)
  as nested dicts; beside them the same 168,000 files ungrouped, read into a list
  (the elements' own cost). Polars: `group_by(..., maintain_order=True).agg("path")`,
  then its lists into dicts.
"""

from __future__ import annotations

import datetime as dt
import time
from collections import defaultdict
from functools import cache

from workloads.common import PartTimes, checked, cold, installed, untracked, workload

pl = installed("polars")
np = installed("numpy")
nx = installed("networkx")

COMMITS = 75_000
AUTHORS = 4_200
FILES = 15_600
PARENT_EDGES = 91_000
CHANGE_EDGES = 168_000
CHANGED_COMMITS = 13_066
BINARY = 0.015
LATE = 0.04
SIZE = f"{COMMITS + AUTHORS + FILES}/{PARENT_EDGES + COMMITS + CHANGE_EDGES}"
FOLDERS = ("src", "drivers", "include", "tests", "docs", "tools", "lib", "scripts", "arch", "fs", "net", "sound")
PREFIX = "src/"
EXTENSIONS = (".c", ".c", ".c", ".h", ".h", ".py", ".rst", ".txt", ".S", ".sh", ".json", ".png")
SYLLABLES = ("ba", "co", "di", "fu", "ge", "ha", "ji", "ko", "lu", "me", "no", "pa", "qui", "ro", "su",
             "ta", "vi", "wo", "xe", "yo", "zu", "net", "io", "mem", "buf", "irq", "dev", "fs", "cfg", "sync")
FIRST = ("Ada", "Bo", "Cyd", "Dee", "Eli", "Fay", "Gus", "Hal", "Ida", "Jon", "Kai", "Liv", "Max", "Nia", "Oli",
         "Pia", "Quin", "Rae", "Sam", "Tor", "Uma", "Vic", "Wes", "Xia", "Yan", "Zoe", "Ari", "Ben", "Cam", "Dan",
         "Eva", "Finn", "Gia", "Hugo", "Ines", "Jade", "Karl", "Lea", "Milo", "Nora", "Otto", "Pam", "Rex", "Sia",
         "Tim", "Ugo", "Vera", "Will", "Yuki", "Zack", "Anna", "Bert", "Cleo", "Dora", "Emil", "Frey", "Gita",
         "Hans", "Iris", "Jens")
LAST = tuple(a + b + c for a in ("Ber", "Hol", "Lin", "Mar", "Sto", "Vik", "Dal", "Fen", "Kro", "Ros")
             for b in ("g", "m", "s") for c in ("en", "ström", "ley"))
START = dt.datetime(2005, 4, 7)
SPAN = 20 * 365 * 86_400  # seconds of history
DAY = 86_400
LATE_BY = dt.timedelta(days=30)


@cache
@untracked
def _columns():
    """Each frame's columns as a parser would hand them over: texts as lists, numbers
    and times as arrays, the binary changes' line counts as their positions."""
    rng = np.random.default_rng(20050407)
    hashes = [h for h in (f"{a:016x}{b:016x}{c:08x}" for a, b, c in zip(
        rng.integers(0, 2**63, COMMITS), rng.integers(0, 2**63, COMMITS), rng.integers(0, 2**32, COMMITS)))]
    pairs = rng.permutation(len(FIRST) * len(LAST))[:AUTHORS]
    people = [f"{FIRST[i % len(FIRST)]} {LAST[i // len(FIRST)]}" for i in pairs]
    emails = [f"{name.lower().replace(' ', '.')}@example.org" for name in people]
    share = 1.0 / np.arange(1, AUTHORS + 1) ** 1.1
    author = rng.choice(AUTHORS, COMMITS, p=share / share.sum())
    author[rng.choice(COMMITS, AUTHORS, replace=False)] = np.arange(AUTHORS)  # each author at least once

    # Author times rise through the history with some disorder (rebases, old
    # branches); the committer's follows within hours, or days later.
    base = np.sort(rng.integers(0, SPAN, COMMITS))
    author_secs = base - (rng.random(COMMITS) < 0.1) * rng.integers(0, 30 * DAY, COMMITS)
    lag = rng.exponential(3_600.0, COMMITS).astype(np.int64)
    late = rng.random(COMMITS) < LATE
    lag[late] = rng.integers(DAY, 200 * DAY, int(late.sum()))
    epoch = int((START - dt.datetime(1970, 1, 1)).total_seconds())
    author_secs = author_secs + epoch
    committer_secs = author_secs + lag
    to_time = lambda secs: (secs * 1_000_000).astype("datetime64[us]")

    # Parents: one each but the first commit's; 15,981 merges of two and 10 of
    # three make 91,000 parent edges.
    parents = np.ones(COMMITS, dtype=np.int64)
    parents[0] = 0
    merges = rng.choice(np.arange(1_000, COMMITS), 15_991, replace=False)
    parents[merges] = 2
    parents[merges[:10]] = 3
    assert parents.sum() == PARENT_EDGES
    child = np.repeat(np.arange(COMMITS), parents)
    position = np.concatenate([np.arange(n) for n in parents])
    # The first parent 1-5 commits back, a merged one 6-1,000 back.
    back = np.where(position == 0, 1 + (rng.random(PARENT_EDGES) < 0.2) * rng.integers(0, 5, PARENT_EDGES),
                    rng.integers(6, 1_001, PARENT_EDGES))
    parent = np.maximum(child - back, 0)
    assert len(np.unique(child * COMMITS + parent)) == PARENT_EDGES  # no parent twice

    paths, seen = [], set()
    folder_share = 1.0 / np.arange(1, len(FOLDERS) + 1) ** 0.9
    while len(paths) < FILES:
        top = FOLDERS[rng.choice(len(FOLDERS), p=folder_share / folder_share.sum())]
        parts = ["".join(SYLLABLES[i] for i in rng.integers(0, len(SYLLABLES), rng.integers(1, 3)))
                 for _ in range(rng.integers(1, 3))]
        path = f"{top}/{'/'.join(parts)}{EXTENSIONS[rng.integers(0, len(EXTENSIONS))]}"
        if path not in seen:
            seen.add(path)
            paths.append(path)
    extension = [path.rsplit(".", 1)[1] for path in paths]

    # File changes for the last 13,066 commits, at least one each, the files most
    # changed taking most of them; a binary change has no line counts.
    changed = np.arange(COMMITS - CHANGED_COMMITS, COMMITS)
    per_commit = 1 + rng.multinomial(CHANGE_EDGES - CHANGED_COMMITS,
                                     rng.dirichlet(np.full(CHANGED_COMMITS, 0.6)))
    change_commit = np.repeat(changed, per_commit)
    file_share = 1.0 / np.arange(1, FILES + 1) ** 0.8
    change_file = rng.permutation(FILES)[rng.choice(FILES, CHANGE_EDGES, p=file_share / file_share.sum())]
    while True:  # a commit changes a file once: a repeat is drawn again, evenly
        _, first = np.unique(change_commit * FILES + change_file, return_index=True)
        repeated = np.setdiff1d(np.arange(CHANGE_EDGES), first)
        if not len(repeated):
            break
        change_file[repeated] = rng.integers(0, FILES, len(repeated))
    added = np.round(rng.lognormal(2.0, 1.5, CHANGE_EDGES)).astype(np.int64)
    deleted = np.round(rng.lognormal(1.2, 1.5, CHANGE_EDGES)).astype(np.int64)
    binary = np.flatnonzero(rng.random(CHANGE_EDGES) < BINARY)
    known = np.ones(CHANGE_EDGES, dtype=bool)
    known[binary] = False
    lines = np.bincount(change_commit, weights=(added + deleted) * known, minlength=COMMITS).astype(np.int64)

    verbs = ("fix", "add", "remove", "rework", "document", "speed up", "clean up", "test", "rename", "split")
    subject = [f"{paths[f].split('/')[0]}: {verbs[v]} {SYLLABLES[a]}{SYLLABLES[b]}"
               for f, v, a, b in zip(rng.integers(0, FILES, COMMITS), rng.integers(0, len(verbs), COMMITS),
                                     rng.integers(0, len(SYLLABLES), COMMITS),
                                     rng.integers(0, len(SYLLABLES), COMMITS))]
    hash_array = np.array(hashes)
    return {
        "commits": {"hash": hashes, "author_time": to_time(author_secs), "committer_time": to_time(committer_secs),
                    "author_secs": author_secs, "committer_secs": committer_secs,
                    "author": [people[a] for a in author], "subject": subject, "parents": parents, "lines": lines},
        "authors": {"name": people, "email": emails},
        "files": {"path": paths, "extension": extension},
        "parent_edges": {"commit": hash_array[child].tolist(), "parent": hash_array[parent].tolist(),
                         "kind": ["parent"] * PARENT_EDGES, "position": position},
        "author_edges": {"commit": hashes, "author": [people[a] for a in author], "kind": ["author"] * COMMITS},
        "change_edges": {"commit": hash_array[change_commit].tolist(),
                         "path": np.array(paths)[change_file].tolist(), "kind": ["changes"] * CHANGE_EDGES,
                         "added": added, "deleted": deleted, "binary": binary},
    }


def _build_frames():
    """The six frames from their columns: Polars' own load of the data."""
    frames = {}
    for name, columns in _columns().items():
        columns = dict(columns)
        binary = columns.pop("binary", None)
        if binary is not None:
            for counted in ("added", "deleted"):
                columns[counted] = pl.Series(columns[counted]).scatter(binary, None)
        frames[name] = pl.DataFrame(columns)
    return frames


@cache
def _frames():
    return _build_frames()


@cache
@untracked
def _rows():
    """Each frame's rows as tuples, as a parser of the log yields them."""
    return {name: frame.rows() for name, frame in _frames().items()}


def _frames_from_rows():
    """The six frames from rows: Polars' load of a parser's output."""
    schemas = {name: frame.schema for name, frame in _frames().items()}
    return {name: pl.DataFrame(rows, schema=schemas[name], orient="row") for name, rows in _rows().items()}


# Edge frames in load order (the edge indices follow it).
EDGE_FRAMES = (("parent_edges", "commit", "parent"), ("author_edges", "commit", "author"),
               ("change_edges", "commit", "path"))


def _load(frames):
    from rozodudo._rozodudo.quorvel import PyQuorvel

    record = PyQuorvel().add_nodes((frames["commits"], "hash")).add_nodes((frames["authors"], "name"))
    record = record.add_nodes((frames["files"], "path"))
    for name, source, target in EDGE_FRAMES:
        record = record.add_edges((frames[name], source, target))
    return record


@cache
def _record():
    return _load(_frames())


@cache
def _edge_ids():
    """Our edge index of each row of the three edge frames, in load order."""
    return _record().edge_indices()


@cache
def _positions():
    return {edge: row for row, edge in enumerate(_edge_ids())}


def _networkx_from(frames):
    graph = nx.MultiDiGraph()
    for name, index in (("commits", "hash"), ("authors", "name"), ("files", "path")):
        graph.add_nodes_from((row.pop(index), row) for row in frames[name].iter_rows(named=True))
    for name, source, target in EDGE_FRAMES:
        graph.add_edges_from((row.pop(source), row.pop(target), row) for row in frames[name].iter_rows(named=True))
    return graph


@cache
@untracked
def _networkx():
    return _networkx_from(_frames())


@cache
def _author_members():
    """Each author's commits, in the frame's order: the members of H1, listed off the clock."""
    return _polars_authored(_frames()).rows()


@cache
def _author_edge_members():
    """Each author's author edges, by our edge index."""
    ids = _edge_ids()
    offset = PARENT_EDGES
    rows = _polars_authored_edges(_frames()).rows()
    return [(author, [ids[offset + i] for i in members]) for author, members in rows]


@cache
def _grouped_record():
    """The record with the commits and the author edges in their authors' groups."""
    return _add_edges(_add_nodes(_record()))


def _row(name, spelling, polars, loop=None, read=None, view=lambda answer: answer, run=None, record=_record):
    """A row: our `spelling(q)` (an expression, or a tuple of them, each bound once)
    beside Polars' `polars(frames)`, and networkx' `loop(graph)` where given. `read`
    turns our evaluated results into the answer; `view` is how answers are compared
    (untimed); `run(record)`, where given, is our whole run instead."""

    @workload(f"history {name}", SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None or np is None:
            print("history: polars and numpy are needed to make the history; skipped")
            return {}
        frames, bound = _frames(), record()
        if run is not None:
            ours = lambda: run(bound)
        else:
            expressions = spelling(q)
            expressions = expressions if isinstance(expressions, tuple) else (expressions,)
            series = [bound.query(e) for e in expressions]
            finish = read or (lambda result: result)
            ours = lambda: finish(*(s.evaluate() for s in series))
        theirs = lambda: polars(frames)
        expected = view(theirs())
        runners = {"rozodudo": checked("ours", ours, expected, view), "polars": theirs}
        if nx is not None and loop is not None:
            graph = _networkx()
            runners["networkx"] = checked("networkx", lambda: loop(graph), expected, view)
        return runners

    return make


def _parts_row(name, parts, spelling, read, polars_parts):
    """A row timed in parts: our evaluation of `spelling(q)` and `read(result)` beside
    Polars' `polars_parts(frames)`, a pair of (evaluate, read) callables, the read
    taking what the evaluation gave."""

    @workload(f"history {name}", SIZE, parts=parts)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None or np is None:
            return {}
        series = _record().query(spelling(q))
        frames = _frames()
        evaluate, convert = polars_parts(frames)
        expected = convert(evaluate())
        checked("ours", lambda: read(series.evaluate()), expected)
        return {"rozodudo": _timed_parts(parts, series.evaluate, read),
                "polars": _timed_parts(parts, evaluate, convert)}

    return make


def _timed_parts(parts, evaluate, read):
    def run():
        start = time.perf_counter()
        result = evaluate()
        evaluated = time.perf_counter()
        answer = read(result)
        end = time.perf_counter()
        del answer, result
        return PartTimes(zip(parts, (evaluated - start, end - evaluated, end - start)))

    return run


# Our spellings.

def _times(q, column):
    return q.nodes().attribute(column).on_error_drop()


def _author(q):
    return q.nodes().attribute("author").on_error_drop()


def _changes(q):
    e = q.edges()
    return e.filter(e.attribute("kind").equal_to("changes"))


def _value(q, lane, as_value):
    return lane.transition(q.PyValueTarget.Value) if as_value else lane


def _late(later, earlier, by):
    late = later.subtract(earlier).greater_than(by)
    return late.filter(late).count()


def _latest(column):
    return lambda q: _times(q, column).sort().reverse_order().first()


def _mean_recipe(column):
    def spelling(q):
        t = _times(q, column)
        return t.min(), t.subtract(t.min()).mean()

    return spelling


def _per_author(column):
    def spelling(q):
        t = _times(q, column)
        return t.group_by(_author(q)).min(), t.group_by(_author(q)).max()

    return spelling


def _min_max(lows, highs):
    highs = dict(highs)
    return {author: (low, highs[author]) for author, low in dict(lows).items()}


def _targets_starting(as_value):
    def spelling(q):
        e = q.edges()
        return e.filter(_value(q, e.via_target_node().index(), as_value).starts_with(PREFIX)).count()

    return spelling


def _nodes_starting(as_value):
    def spelling(q):
        n = q.nodes()
        return n.filter(_value(q, n.index(), as_value).starts_with(PREFIX)).count()

    return spelling


def _files_per_author(as_value):
    def spelling(q):
        c = _changes(q)
        files = _value(q, c.via_target_node().index(), as_value)
        return files.group_by(c.via_source_node().attribute("author")).n_unique()

    return spelling


def _files_sorted(as_value):
    def spelling(q):
        return _value(q, _changes(q).via_target_node().index(), as_value).sort().first()

    return spelling


def _files_per_commit(q):
    c = _changes(q)
    return c.via_target_node().index().group_by(c.via_source_node())


def _files_per_author_and_commit(q):
    c = _changes(q)
    return c.via_target_node().index().group_by(c.via_source_node().attribute("author")).group_by(
        c.via_source_node())


def _listed(view):
    return [path for _, path in view]


def _read_by_keys(result):
    return {key: _listed(result[key]) for key in result}


def _read_by_dict(result):
    return {key: _listed(view) for key, view in dict(result).items()}


def _read_nested(result):
    return {outer: {key: _listed(view) for key, view in dict(result[outer]).items()} for outer in result}


def _memberships(record):
    """Every group's members, as sorted lists: nodes by index, edges by frame row."""
    positions = _positions()
    return {group: (sorted(record.group(group).nodes()), sorted(positions[e] for e in record.group(group).edges()))
            for group in record.group_indices()}


def _add_nodes(record):
    for author, members in _author_members():
        record = record.add_nodes_to_group(members, author)
    return record


def _add_edges(record):
    for author, members in _author_edge_members():
        record = record.add_edges_to_group(members, author)
    return record


def _remove_nodes(record):
    for author, members in _author_members():
        record = record.remove_nodes_from_group(members, author)
    return record


def _remove_edges(record):
    for author, members in _author_edge_members():
        record = record.remove_edges_from_group(members, author)
    return record


# Polars' answers.

def _polars_authored(frames):
    return frames["commits"].group_by("author", maintain_order=True).agg("hash")


def _polars_authored_edges(frames):
    return frames["author_edges"].with_row_index("row").group_by("author", maintain_order=True).agg("row")


def _membership_view(nodes, edges):
    """Our record's groups, or Polars' frame of lists, as {author: (commits, author edge rows)}:
    the commits where `nodes`, the edges where `edges`, the other side empty."""
    def view(answer):
        if not isinstance(answer, pl.DataFrame):
            return _memberships(answer)
        authored, rows = dict(_author_members()), dict(_polars_authored_edges(_frames()).rows())
        return {author: (sorted(authored[author]) if nodes else [],
                         sorted(PARENT_EDGES + r for r in rows[author]) if edges else []) for author in authored}

    return view


def _polars_latest(column):
    def latest(frames):
        top = frames["commits"].sort(column, descending=True).select("hash", column).row(0)
        return tuple(top)

    return latest


def _polars_min(column):
    return lambda frames: frames["commits"][column].min()


def _polars_mean_recipe(column):
    def mean(frames):
        t = frames["commits"][column]
        low = t.min()
        return low + (t - low).mean()

    return mean


def _polars_late(later, earlier, by):
    return lambda frames: int(((frames["commits"][later] - frames["commits"][earlier]) > by).sum())


def _polars_per_author(column):
    def per_author(frames):
        figures = frames["commits"].group_by("author").agg(pl.col(column).min().alias("low"),
                                                           pl.col(column).max().alias("high"))
        return {a: (low, high) for a, low, high in figures.iter_rows()}

    return per_author


def _polars_targets_starting(frames):
    return sum(int(frames[name][target].str.starts_with(PREFIX).sum()) for name, _, target in EDGE_FRAMES)


def _polars_nodes_starting(frames):
    return sum(int(frames[name][index].str.starts_with(PREFIX).sum())
               for name, index in (("commits", "hash"), ("authors", "name"), ("files", "path")))


def _polars_files_per_author(frames):
    changes = frames["change_edges"].join(frames["commits"].select("hash", "author"), left_on="commit",
                                          right_on="hash", how="left")
    return dict(changes.group_by("author").agg(pl.col("path").n_unique()).iter_rows())


def _polars_files_sorted(frames):
    return None, frames["change_edges"]["path"].sort()[0]


def _polars_files_per_commit(frames):
    evaluate = lambda: frames["change_edges"].group_by("commit", maintain_order=True).agg("path")
    convert = lambda grouped: dict(zip(grouped["commit"].to_list(), grouped["path"].to_list()))
    return evaluate, convert


def _polars_files_per_author_and_commit(frames):
    def evaluate():
        changes = frames["change_edges"].join(frames["commits"].select("hash", "author"), left_on="commit",
                                              right_on="hash", how="left", maintain_order="left")
        return changes.group_by("author", "commit", maintain_order=True).agg("path")

    def convert(grouped):
        out = defaultdict(dict)
        for author, commit, paths in grouped.iter_rows():
            out[author][commit] = paths
        return dict(out)

    return evaluate, convert


# networkx' answers.

def _nx_times(graph, column):
    return [(n, d) for n, d in graph.nodes(data=column) if d is not None]


def _nx_latest(column):
    return lambda graph: max(_nx_times(graph, column), key=lambda nd: nd[1])


def _nx_late(later, earlier, by):
    return lambda graph: sum(1 for _, d in graph.nodes(data=True) if later in d and d[later] - d[earlier] > by)


def _nx_per_author(column):
    def per_author(graph):
        out = {}
        for _, d in graph.nodes(data=True):
            if column in d:
                low, high = out.get(d["author"], (d[column], d[column]))
                out[d["author"]] = (min(low, d[column]), max(high, d[column]))
        return out

    return per_author


def _nx_files_per_author(graph):
    files = defaultdict(set)
    for source, target, kind in graph.edges(data="kind"):
        if kind == "changes":
            files[graph.nodes[source]["author"]].add(target)
    return {author: len(paths) for author, paths in files.items()}


# The rows.

def _declare():
    @workload("history H0: load from Polars frames", SIZE)
    def _load_row():
        if pl is None or np is None:
            return {}
        frames = _frames()
        runners = {"rozodudo": checked("ours", lambda: _load(frames), COMMITS + AUTHORS + FILES,
                                       lambda r: r if isinstance(r, int) else r.node_count()),
                   "polars": _build_frames,
                   "polars from rows": _frames_from_rows}
        if nx is not None:
            runners["networkx"] = cold(lambda: _networkx_from(frames))
        return runners

    _row("H1: commits into author groups", None, _polars_authored,
         run=_add_nodes, view=_membership_view(True, False))
    _row("H1: author edges into author groups", None, _polars_authored_edges,
         run=_add_edges, view=_membership_view(False, True))
    _row("H1: commits out of author groups", None, _polars_authored,
         run=_remove_nodes, view=_membership_view(False, True), record=_grouped_record)
    _row("H1: author edges out of author groups", None, _polars_authored_edges,
         run=_remove_edges, view=_membership_view(True, False), record=_grouped_record)

    # Each question over the date-times, then over their Int copy.
    times = (("date-times", "author_time", "committer_time", LATE_BY),
             ("Int copy", "author_secs", "committer_secs", LATE_BY.days * DAY))
    for label, column, _, _ in times:
        _row(f"H2: latest by sort, {label}", _latest(column), _polars_latest(column), _nx_latest(column), view=tuple)
    for label, column, _, _ in times:
        _row(f"H2: min, {label}", lambda q, c=column: _times(q, c).min(), _polars_min(column),
             lambda g, c=column: min(d for _, d in _nx_times(g, c)))
    for label, column, _, _ in times:
        _row(f"H2: mean as min + mean of differences, {label}", _mean_recipe(column),
             _polars_mean_recipe(column), read=lambda low, mean: low + mean)
    for label, column, later, by in times:
        _row(f"H2: committed 30 days late, counted, {label}",
             lambda q, c=column, l=later, b=by: _late(_times(q, l), _times(q, c), b), _polars_late(later, column, by),
             _nx_late(later, column, by))
    for label, column, _, _ in times:
        _row(f"H2: min and max per author, {label}", _per_author(column), _polars_per_author(column),
             _nx_per_author(column), read=_min_max)

    # Each question over an index lane, then over the index made a value first.
    spellings = (("index lane", False), ("as value", True))
    for label, as_value in spellings:
        _row(f"H3: target starts_with, counted, {label}", _targets_starting(as_value),
             _polars_targets_starting, lambda g: sum(1 for _, t in g.edges() if t.startswith(PREFIX)))
    for label, as_value in spellings:
        _row(f"H3: node starts_with, counted, {label}", _nodes_starting(as_value),
             _polars_nodes_starting, lambda g: sum(1 for n in g if n.startswith(PREFIX)))
    for label, as_value in spellings:
        _row(f"H3: n_unique of files per author, {label}", _files_per_author(as_value),
             _polars_files_per_author, _nx_files_per_author, read=dict)
    for label, as_value in spellings:
        _row(f"H3: files sorted, first, {label}", _files_sorted(as_value), _polars_files_sorted,
             view=lambda answer: answer[1])

    parts = ("evaluate", "read", "both")
    _parts_row("H4: the same files ungrouped, a list", parts, lambda q: _changes(q).via_target_node().index(),
               _listed, lambda frames: (lambda: frames["change_edges"]["path"], lambda paths: paths.to_list()))
    _parts_row("H4: files per commit, keys iterated", parts, _files_per_commit, _read_by_keys,
               _polars_files_per_commit)
    _parts_row("H4: files per commit, dict()", parts, _files_per_commit, _read_by_dict, _polars_files_per_commit)
    _parts_row("H4: files by author, commit, nested", parts, _files_per_author_and_commit, _read_nested,
               _polars_files_per_author_and_commit)


_declare()
