"""Multi-hop traversal, reachability, shortest paths and multi-step walks through the Database
methods, on every layout (single file; directory; directory with MVCC): results and their classes,
defaults, direction texts; and the argument and frame errors, which come before any layout is
asked."""

import math

import pytest

import tovik
from db_helpers import db, db_path, layout, ldb, ldb_path, seen  # noqa: F401  (fixtures)


@pytest.fixture
def graph(ldb):
    """a -1-> b -1-> c -1-> d, a -2-> e, e -1-> a; keys "a".."e" (ids 1..5)."""
    db = ldb
    db.begin()
    ids = {k: db.create_node(k) for k in "abcde"}
    for s, t, d in [("a", 1, "b"), ("b", 1, "c"), ("c", 1, "d"), ("a", 2, "e"), ("e", 1, "a")]:
        db.add_edge(ids[s], t, ids[d])
    db.commit()
    return db, ids


def rec(r):
    return (r.node_id, r.depth, r.edge_src, r.edge_dst, r.edge_type)


def test_traverse_records_and_defaults(graph):
    db, n = graph
    got = db.traverse(n["a"], 2)
    assert all(isinstance(r, tovik.TraversalResult) for r in got)
    assert [rec(r) for r in got] == [
        (n["b"], 1, n["a"], n["b"], 1),
        (n["e"], 1, n["a"], n["e"], 2),
        (n["c"], 2, n["b"], n["c"], 1),
    ]
    assert [rec(r) for r in db.traverse(n["a"], 3, etype=1, min_depth=2)] == [
        (n["c"], 2, n["b"], n["c"], 1),
        (n["d"], 3, n["c"], n["d"], 1),
    ]
    assert db.traverse(n["a"], 0) == []
    assert db.traverse(-1, 5) == []
    base = [rec(r) for r in db.traverse(n["a"], 9)]
    for unique in (None, True, False):
        assert [rec(r) for r in db.traverse(n["a"], 9, unique=unique)] == base
    assert [rec(r) for r in db.traverse(n["a"], 9, min_depth=0)] == base


def test_traverse_directions(graph):
    db, n = graph
    assert [rec(r) for r in db.traverse(n["b"], 1, direction="in")] == [(n["a"], 1, n["a"], n["b"], 1)]
    # Out list first: e is reported over a -2-> e, not over e -1-> a.
    assert [rec(r) for r in db.traverse(n["a"], 1, direction="both")] == [
        (n["b"], 1, n["a"], n["b"], 1),
        (n["e"], 1, n["a"], n["e"], 2),
    ]
    out = [rec(r) for r in db.traverse(n["b"], 3)]
    for text in ["out", "", "IN", "In", "Both", "BOTH", None]:
        assert [rec(r) for r in db.traverse(n["b"], 3, direction=text)] == out


def test_reachable_nodes_equals_traverse_ids(graph):
    db, n = graph
    for etype in (None, 1, 2, 7):
        assert db.reachable_nodes(n["a"], 3, etype) == [r.node_id for r in db.traverse(n["a"], 3, etype)]
    assert db.reachable_nodes(n["a"], 3) == [n["b"], n["e"], n["c"], n["d"]]


def test_paths(graph):
    db, n = graph
    for method in (db.find_path_bfs, db.find_path_dijkstra):
        p = method(n["a"], n["d"])
        assert isinstance(p, tovik.PathResult) and p.found and bool(p)
        assert p.path == [n["a"], n["b"], n["c"], n["d"]]
        assert [(e.src, e.etype, e.dst) for e in p.edges] == [(1, 1, 2), (2, 1, 3), (3, 1, 4)]
        assert p.total_weight == 3.0 and len(p) == 4
        missing = method(n["d"], n["a"])
        assert not missing.found and missing.path == [] and missing.edges == []
        assert math.isinf(missing.total_weight) and repr(missing) == "PathResult(found=False)"
        same = method(-1, -1, etype=9, max_depth=0, direction="in")
        assert same.found and same.path == [-1] and same.edges == [] and same.total_weight == 0.0
        walked_in = method(n["d"], n["b"], direction="in")
        assert walked_in.path == [n["d"], n["c"], n["b"]]
        assert [(e.src, e.dst) for e in walked_in.edges] == [(n["c"], n["d"]), (n["b"], n["c"])]
        assert not method(n["a"], n["d"], max_depth=2).found
        assert method(n["a"], n["d"], max_depth=3).found
        assert not method(n["a"], n["d"], etype=2).found
        assert method(n["a"], n["b"], direction="IN").found  # "IN" reads as out
    assert db.has_path(n["a"], n["d"]) is True
    assert db.has_path(n["d"], n["a"]) is False
    assert db.has_path(n["d"], n["a"], direction="both") is True


def test_traverse_multi(graph):
    db, n = graph
    assert db.traverse_multi([n["a"]], [("out", None)]) == [(n["b"], "b"), (n["e"], "e")]
    assert db.traverse_multi([n["a"]], [("out", 1), ("out", None)]) == [(n["c"], "c")]
    assert db.traverse_multi([n["b"], -1, n["b"]], []) == [(n["b"], "b"), (-1, None), (n["b"], "b")]
    assert db.traverse_multi([n["a"]], [("out", None), ("in", None)]) == [(n["a"], "a")]
    for text in ["both", "", "IN", "Out", "sideways"]:
        assert db.traverse_multi([n["b"]], [(text, None)]) == [(n["c"], "c"), (n["a"], "a")]
    assert db.traverse_multi((n["a"],), ((("out", None)),)) == [(n["b"], "b"), (n["e"], "e")]
    assert db.traverse_multi(range(1, 3), []) == [(1, "a"), (2, "b")]
    for start, steps in [([n["a"]], [("both", None)]), ([], [("out", None)]), ([n["a"], n["a"]], [])]:
        assert db.traverse_multi_count(start, steps) == len(db.traverse_multi(start, steps))


def test_uncommitted_writes_take_part_where_the_writer_reads_them(graph, layout):
    db, n = graph
    reachable = db.reachable_nodes(n["a"], 9)
    db.begin()
    db.delete_node(n["b"])
    assert db.reachable_nodes(n["a"], 9) == seen(layout, [n["e"]], reachable)
    assert db.has_path(n["a"], n["d"]) is seen(layout, False, True)
    db.rollback()
    assert db.has_path(n["a"], n["d"])


@pytest.mark.parametrize(
    "args,exc,text",
    [
        (("ab", []), TypeError, "argument 'start_ids': Can't extract `str` to `Vec`"),
        (([1], "ab"), TypeError, "argument 'steps': Can't extract `str` to `Vec`"),
        ((5, []), TypeError, "argument 'start_ids': 'int' object cannot be converted to 'Sequence'"),
        (([1], {("out", None)}), TypeError, "argument 'steps': 'set' object cannot be converted to 'Sequence'"),
        ((["x"], []), TypeError, "argument 'start_ids': 'str' object cannot be interpreted as an integer"),
        (([2**63], []), OverflowError, None),
        (([1], [["out", None]]), TypeError, "argument 'steps': 'list' object cannot be converted to 'PyTuple'"),
        (([1], [("out",)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (([1], [("out", None, 1)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (([1], [(1, None)]), TypeError, "argument 'steps': 'int' object cannot be converted to 'PyString'"),
        (([1], [("out", "x")]), TypeError, "argument 'steps': 'str' object cannot be interpreted as an integer"),
        (([1], [("out", -1)]), OverflowError, "out of range integral type conversion attempted"),
        (([1], [("out", 2**32)]), OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_traverse_multi_argument_errors(db, args, exc, text):
    for method in (db.traverse_multi, db.traverse_multi_count):
        with pytest.raises(exc) as e:
            method(*args)
        if text is not None:
            assert str(e.value) == text


def test_signatures():
    sigs = {
        "traverse_multi": "($self, start_ids, steps)",
        "traverse_multi_count": "($self, start_ids, steps)",
        "traverse": "($self, node_id, max_depth, etype=None, min_depth=None, direction=None, unique=None)",
        "find_path_bfs": "($self, source, target, etype=None, max_depth=None, direction=None)",
        "find_path_dijkstra": "($self, source, target, etype=None, max_depth=None, direction=None)",
        "has_path": "($self, source, target, etype=None, max_depth=None, direction=None)",
        "reachable_nodes": "($self, source, max_depth, etype=None)",
    }
    for name, sig in sigs.items():
        assert getattr(tovik.Database, name).__text_signature__ == sig
    names = [n for n in tovik.Database.__dict__ if n in sigs or n == "traverse_in_count"]
    assert names == ["traverse_in_count"] + list(sigs)


def test_other_argument_errors(db):
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        db.traverse(1, -1)
    with pytest.raises(OverflowError):
        db.find_path_bfs(1, 2, max_depth=2**32)
    with pytest.raises(TypeError, match="argument 'direction'"):
        db.has_path(1, 2, direction=5)
    with pytest.raises(TypeError, match="argument 'unique'"):
        db.traverse(1, 2, unique=1)
    with pytest.raises(TypeError):
        db.reachable_nodes(1)


def test_closed_database(db_path):
    d = tovik.Database(db_path)
    d.close()
    calls = [
        lambda: d.traverse(1, 2),
        lambda: d.reachable_nodes(1, 2),
        lambda: d.find_path_bfs(1, 2),
        lambda: d.find_path_dijkstra(1, 2),
        lambda: d.has_path(1, 2),
        lambda: d.traverse_multi([1], [("out", None)]),
        lambda: d.traverse_multi_count([1], []),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            call()
    # Arguments are converted before the closed test.
    with pytest.raises(TypeError, match="argument 'steps'"):
        d.traverse_multi([1], [["out", None]])
