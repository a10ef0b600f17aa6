"""What a deletion means, on every layout and in every state (the writes in the log, folded (and
vacuumed), after a reopen): an edge's properties die with the edge, whichever deletion takes it, and a node's
deletion, a second one included, takes every edge that names the node.

The cases first, each a table row run on every layout; then random operations compared, step by
step, with a small model of what they mean: the live nodes, a set of edges (an edge may name a
node that no longer exists: adding one is accepted), and each edge's properties, which die with
it. A fold keeps only edges between nodes."""

import random

import pytest

from db_helpers import (CHECKS_THE_GRAPH, HAS_WAL_RING, HIDES_EDGES_INTO_DELETED_NODES, LAYOUTS, fold, layout_path,
                        open_at, plain, props_dict, pv)
from db_helpers import ldb, ldb_path  # noqa: F401  (fixtures)

E = 1
W = 1  # the property key the cases write
V = 2


def commit(db, fn):
    db.begin()
    out = fn()
    db.commit()
    return out


def reopened(db, path, layout):
    db.close()
    return open_at(path, layout)


# ---------------------------------------------------------------- the cases

def delete_the_edge(db, a, b):
    db.delete_edge(a, E, b)


def delete_the_destination(db, a, b):
    db.delete_node(b)


# How the edge a -> b (w = 7) dies, and whether it is added back in the same transaction as its
# deletion or in a later one.
DEATHS = {
    "delete_edge": delete_the_edge,
    "delete_node": delete_the_destination,
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("death", sorted(DEATHS))
@pytest.mark.parametrize("folded", [False, True], ids=["in the log", "folded"])
@pytest.mark.parametrize("same_tx", [False, True], ids=["added back later", "added back at once"])
def test_an_edge_added_back_after_its_deletion_has_no_properties(tmp_path, layout, death, folded, same_tx):
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)

    def make():
        a, b = db.create_node("a"), db.create_node("b")
        db.add_edge(a, E, b)
        db.set_edge_prop(a, E, b, W, pv(7))
        db.set_edge_prop(a, E, b, V, pv("old"))
        return a, b

    a, b = commit(db, make)
    if folded:
        fold(db)
    db.begin()
    DEATHS[death](db, a, b)
    if not same_tx:
        db.commit()
        db.begin()
    db.add_edge(a, E, b)
    db.set_edge_prop(a, E, b, V, pv("new"))
    db.commit()

    # An edge added into a node that the snapshot held: hidden where the layout hides such edges
    # (see test_an_edge_into_a_deleted_node).
    hidden = death == "delete_node" and folded and HIDES_EDGES_INTO_DELETED_NODES[layout]

    def check(db, when):
        assert db.edge_exists(a, E, b), when
        assert plain(db.get_edge_prop(a, E, b, W)) is None, when
        assert plain(db.get_edge_prop(a, E, b, V)) == (None if hidden else ("string", "new")), when
        assert props_dict(db.get_edge_props(a, E, b)) == (None if hidden else {V: ("string", "new")}), when

    check(db, "in the log")
    db = reopened(db, path, layout)
    check(db, "reopened")
    if death == "delete_edge":  # a fold keeps only edges between nodes
        fold(db)
        check(db, "folded")
        db = reopened(db, path, layout)
        check(db, "folded and reopened")
    db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("folded", [False, True], ids=["in the log", "folded"])
def test_a_deleted_edge_answers_no_property(tmp_path, layout, folded):
    """Not even where a directory answers the properties recorded on a triple that is no edge."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)

    def make():
        a, b = db.create_node(), db.create_node()
        db.add_edge(a, E, b)
        db.set_edge_prop(a, E, b, W, pv(7))
        return a, b

    a, b = commit(db, make)
    if folded:
        fold(db)
    commit(db, lambda: db.delete_edge(a, E, b))
    for state in ("log", "reopened"):
        assert not db.edge_exists(a, E, b), state
        assert db.get_edge_prop(a, E, b, W) is None, state
        db = reopened(db, path, layout)
    db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_properties_written_after_the_deletion_stay(ldb, layout):
    """The deletion takes what was there, not what the same transaction writes after it."""
    a, b = commit(ldb, lambda: (ldb.create_node(), ldb.create_node()))
    commit(ldb, lambda: (ldb.add_edge(a, E, b), ldb.set_edge_prop(a, E, b, W, pv(7))))
    ldb.begin()
    ldb.set_edge_prop(a, E, b, V, pv(1))  # dies with the edge
    ldb.delete_edge(a, E, b)
    ldb.add_edge(a, E, b)
    ldb.set_edge_prop(a, E, b, W, pv(8))
    ldb.commit()
    assert props_dict(ldb.get_edge_props(a, E, b)) == {W: ("int", 8)}
    fold(ldb)
    assert props_dict(ldb.get_edge_props(a, E, b)) == {W: ("int", 8)}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("state", ["log", "folded", "reopened"])
def test_a_second_deletion_drops_the_edges_that_name_the_node(tmp_path, layout, state):
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    a = commit(db, lambda: db.create_node("a"))

    def created_deleted_and_named():
        x = db.create_node("x")
        db.delete_node(x)
        db.add_edge(a, E, x)  # an edge to a missing node is accepted
        db.set_edge_prop(a, E, x, W, pv(7))
        return x

    x = commit(db, created_deleted_and_named)
    assert db.edge_exists(a, E, x) and db.count_edges() == 1
    if state == "folded":
        fold(db)  # keeps only edges between nodes
    elif state == "reopened":
        db = reopened(db, path, layout)
    commit(db, lambda: db.delete_node(x))
    for when in ("log", "reopened", "folded"):
        assert db.list_edges() == [] and db.count_edges() == 0, when
        assert not db.edge_exists(a, E, x) and db.get_out_edges(a) == [], when
        assert db.get_edge_prop(a, E, x, W) is None, when
        if when == "log":
            db = reopened(db, path, layout)
        elif when == "reopened":
            fold(db)
    # Added back, the edge is there again, without its old property.
    commit(db, lambda: db.add_edge(a, E, x))
    assert db.count_edges() == 1 and db.get_edge_prop(a, E, x, W) is None
    db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_deletion_in_one_transaction_drops_the_edges_added_since_the_first(ldb, layout):
    a = commit(ldb, lambda: ldb.create_node())
    ldb.begin()
    x = ldb.create_node()
    ldb.delete_node(x)
    ldb.add_edge(a, E, x)
    ldb.delete_node(x)
    ldb.commit()
    assert ldb.list_edges() == [] and ldb.count_edges() == 0 and not ldb.edge_exists(a, E, x)


# ---------------------------------------------------------------- an edge into a deleted node

def held_by_the_snapshot(db):
    b = commit(db, lambda: db.create_node("b"))
    fold(db)
    db.begin()
    db.delete_node(b)
    return b, True


def deleted_twice(db):
    db.begin()
    b = db.create_node("b")
    db.delete_node(b)
    db.delete_node(b)  # the second deletion lists the id as deleted
    return b, True


def created_since_the_fold(db):
    b = commit(db, lambda: db.create_node("b"))
    db.begin()
    db.delete_node(b)  # taken from the created nodes, not listed as deleted
    return b, False


# Each opens a transaction that has deleted b; says whether the change set now lists b as deleted.
INTO_A_DELETED_NODE = {
    "held by the snapshot": held_by_the_snapshot,
    "deleted twice": deleted_twice,
    "created since the fold": created_since_the_fold,
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("how", sorted(INTO_A_DELETED_NODE))
def test_an_edge_into_a_deleted_node(tmp_path, layout, how):
    """Added after the deletion (nothing checks), the edge a -> b lives until a fold drops it. Where
    the layout hides such edges and its change set lists b as deleted, it is listed and counted but
    is no neighbour, no step of a walk and has no properties; elsewhere it reads everywhere."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    a, c = commit(db, lambda: (db.create_node("a"), db.create_node("c")))
    commit(db, lambda: db.add_edge(a, E, c))
    fold(db)  # a snapshot on every layout: the one a directory's check() reads
    b, listed_as_deleted = INTO_A_DELETED_NODE[how](db)
    db.add_edge(a, E, b)
    db.set_edge_prop(a, E, b, W, pv(7))
    db.commit()
    hidden = HIDES_EDGES_INTO_DELETED_NODES[layout] and listed_as_deleted

    def check(db, when, lives):
        shown = lives and not hidden
        both = sorted([(a, E, b), (a, E, c)] if lives else [(a, E, c)])
        assert not db.node_exists(b), when
        # Listed and counted while it lives.
        assert db.edge_exists(a, E, b) == lives, when
        assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == both, when
        assert sorted((e.src, e.etype, e.dst) for e in db.list_edges(E)) == both, when
        assert (db.count_edges(), db.count_edges_by_type(E)) == (len(both), len(both)), when
        assert sorted((e.src, e.etype, e.dst) for batch in db.stream_edges() for e in batch) == both, when
        assert sorted((e.src, e.etype, e.dst) for e in db.get_edges_page().items) == both, when
        # The neighbour lists, the degrees and the walks.
        outs = [c, b] if shown else [c]
        assert sorted(e.node_id for e in db.get_out_edges(a)) == sorted(outs), when
        assert [(e.etype, e.node_id) for e in db.get_in_edges(b)] == ([(E, a)] if shown else []), when
        assert (db.get_out_degree(a), db.get_in_degree(b)) == (len(outs), 1 if shown else 0), when
        assert sorted(db.traverse_out(a)) == sorted(outs) and db.traverse_out_count(a) == len(outs), when
        assert db.traverse_in(b) == ([a] if shown else []), when
        assert sorted(r.node_id for r in db.traverse(a, 2)) == sorted(outs), when
        assert sorted(db.reachable_nodes(a, 2)) == sorted(outs), when
        assert sorted(n for n, _ in db.traverse_multi([a], [("out", None)])) == sorted(outs), when
        assert db.traverse_multi_count([a], [("out", E)]) == len(outs), when
        path = db.find_path_bfs(a, b)
        assert (path.found, path.path) == ((True, [a, b]) if shown else (False, [])), when
        assert db.find_path_dijkstra(a, b).found == shown and db.has_path(a, b) == shown, when
        # Its properties.
        assert plain(db.get_edge_prop(a, E, b, W)) == (("int", 7) if shown else None), when
        assert props_dict(db.get_edge_props(a, E, b)) == ({W: ("int", 7)} if shown else None), when
        # check(): a layout that checks its graph reports every edge into a missing node.
        r = db.check()
        if CHECKS_THE_GRAPH[layout] and lives:
            assert r.errors == [f"Edge references non-existent destination node: {a} -[{E}]-> {b}"], when
        else:
            assert r.errors == [] and r.valid, when

    check(db, "in the log", True)
    db = reopened(db, path, layout)
    check(db, "reopened", True)
    fold(db)
    check(db, "folded", False)
    db = reopened(db, path, layout)
    check(db, "folded and reopened", False)
    db.close()


# ---------------------------------------------------------------- the model

class Model:
    """What the operations mean. `edges` maps each edge to its properties."""

    def __init__(self):
        self.live = set()
        self.dead = set()
        self.edges = {}

    def copy(self):
        m = Model()
        m.live, m.dead, m.edges = set(self.live), set(self.dead), {e: dict(p) for e, p in self.edges.items()}
        return m

    def create(self, n):
        self.dead.discard(n)
        self.live.add(n)

    def delete_node(self, n):
        if n in self.live:
            self.live.remove(n)
            self.dead.add(n)
        for e in [e for e in self.edges if n in (e[0], e[2])]:
            del self.edges[e]

    def add_edge(self, e):
        self.edges.setdefault(e, {})

    def delete_edge(self, e):
        self.edges.pop(e, None)

    def fold(self):
        for e in [e for e in self.edges if e[0] not in self.live or e[2] not in self.live]:
            del self.edges[e]


def pick(rng, items):
    items = sorted(items)
    return rng.choice(items) if items else None


def step(rng, db, model, wrote):
    """One random write, made on the database and the model alike."""
    op = rng.randrange(12)
    live_edges = [e for e in model.edges if e[0] in model.live and e[2] in model.live]
    if op < 2 or not model.live:
        model.create(db.create_node())
    elif op < 4:
        s, d = pick(rng, model.live), pick(rng, model.live | (model.dead if rng.random() < 0.3 else set()))
        e = (s, rng.choice((1, 2)), d)
        db.add_edge(*e)
        model.add_edge(e)
    elif op < 6 and live_edges:
        e, k = rng.choice(sorted(live_edges)), rng.choice((1, 2, 3))
        value = rng.randrange(100)
        db.set_edge_prop(*e, k, pv(value))
        model.edges[e][k] = ("int", value)
        wrote.add(e)
    elif op == 6 and live_edges:
        e, k = rng.choice(sorted(live_edges)), rng.choice((1, 2, 3))
        db.delete_edge_prop(*e, k)
        model.edges[e].pop(k, None)
    elif op < 9:
        # An edge, now and then one written to before, or a pair that is none.
        e = pick(rng, wrote) if wrote and rng.random() < 0.5 else pick(rng, model.edges)
        if e is None or rng.random() < 0.1:
            e = (pick(rng, model.live), 1, pick(rng, model.live))
        db.delete_edge(*e)
        model.delete_edge(e)
        wrote.add(e)
        if rng.random() < 0.5:  # and added back at once
            db.add_edge(*e)
            model.add_edge(e)
    elif op < 11:
        n = pick(rng, model.dead) if model.dead and rng.random() < 0.35 else pick(rng, model.live)
        db.delete_node(n)
        model.delete_node(n)
    else:
        n = pick(rng, model.dead)
        if n is not None:  # a node deleted again, whatever named it since
            db.delete_node(n)
            model.delete_node(n)


def compare(db, model, wrote, when, layout):
    # An edge into a dead node: where the layout hides such edges, only while its change set lists
    # the node as deleted, which the model does not follow; so on those layouts only edges between
    # live nodes are read as neighbours and for their properties.
    hides = HIDES_EDGES_INTO_DELETED_NODES[layout]

    def read_fully(e):
        return not hides or (e[0] in model.live and e[2] in model.live)

    assert sorted(db.list_nodes()) == sorted(model.live), when
    assert db.count_nodes() == len(model.live), when
    edges = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    assert edges == sorted(model.edges), when
    assert db.count_edges() == len(model.edges), when
    for e in sorted(set(model.edges) | wrote):
        props = model.edges.get(e, {})
        assert db.edge_exists(*e) == (e in model.edges), (when, e)
        got = {k: plain(db.get_edge_prop(*e, k)) for k in (1, 2, 3)}
        assert got == {k: props.get(k) for k in (1, 2, 3)}, (when, e)
        if read_fully(e):
            assert props_dict(db.get_edge_props(*e)) == (props if e in model.edges else None), (when, e)
    for n in sorted(model.live):
        outs = {(x.etype, x.node_id) for x in db.get_out_edges(n) if read_fully((n, x.etype, x.node_id))}
        assert outs == {(t, d) for (s, t, d) in model.edges if s == n and read_fully((s, t, d))}, (when, n)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("seed", range(6))
def test_random_operations_mean_what_the_model_says(tmp_path, layout, seed):
    rng = random.Random(seed)
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    model, wrote = Model(), set()
    for round_ in range(40):
        db.begin()
        trial = model.copy()
        for _ in range(rng.randrange(1, 8)):
            step(rng, db, trial, wrote)
        if rng.random() < 0.85:
            db.commit()
            model = trial
        else:
            db.rollback()
        compare(db, model, wrote, f"round {round_}", layout)
        roll = rng.random()
        if roll < 0.2:
            fold(db)
            if HAS_WAL_RING[layout] and rng.random() < 0.3:
                db.vacuum()  # the file rewritten compactly around its folded snapshot
            model.fold()
            compare(db, model, wrote, f"round {round_}, folded", layout)
        elif roll < 0.3:
            # A directory may hand out again the id of a node deleted before its last fold: no edge
            # may name such a node then, so every dead node is deleted once more first.
            db.begin()
            for n in sorted(model.dead):
                db.delete_node(n)
                model.delete_node(n)
            db.commit()
            db = reopened(db, path, layout)
            compare(db, model, wrote, f"round {round_}, reopened", layout)
    fold(db)
    model.fold()
    compare(db, model, wrote, "final fold", layout)
    db = reopened(db, path, layout)
    compare(db, model, wrote, "final reopen", layout)
    db.close()
