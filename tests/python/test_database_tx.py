"""Transactions on every layout (single file; directory; directory with MVCC): the state table of
begin/commit/rollback, read-only transactions, and every write method undone by rollback."""

import pytest

from db_helpers import (DEFINITIONS_AT_ONCE, SEES_OWN_WRITES, already_active, fold, graph_state,  # noqa: F401
                        layout, ldb, ldb_path, no_transaction, node_props, open_at, plain, props_dict, pv)


def no_commit(layout):
    return no_transaction(layout, "Failed to commit: ")


def no_rollback(layout):
    return no_transaction(layout, "Failed to rollback: ")


# initial state, event, error text for the layout (None: succeeds), has_transaction afterwards
STATE_TABLE = [
    (None, "begin", None, True),
    (None, "begin_ro", None, True),
    (None, "commit", no_commit, False),
    (None, "rollback", no_rollback, False),
    ("rw", "begin", already_active, True),
    ("rw", "begin_ro", already_active, True),
    ("rw", "commit", None, False),
    ("rw", "rollback", None, False),
    ("ro", "begin", already_active, True),
    ("ro", "begin_ro", already_active, True),
    ("ro", "commit", None, False),
    ("ro", "rollback", None, False),
]

EVENTS = {
    "begin": lambda d: d.begin(),
    "begin_ro": lambda d: d.begin(read_only=True),
    "commit": lambda d: d.commit(),
    "rollback": lambda d: d.rollback(),
}


@pytest.mark.parametrize("initial,event,error,after", STATE_TABLE,
                         ids=[f"{r[0]}-{r[1]}" for r in STATE_TABLE])
def test_transaction_state_table(ldb, layout, initial, event, error, after):
    db = ldb
    if initial == "rw":
        db.begin()
    elif initial == "ro":
        db.begin(read_only=True)
    assert db.has_transaction() is (initial is not None)
    if error is None:
        result = EVENTS[event](db)
        if event.startswith("begin"):
            assert isinstance(result, int)
        else:
            assert result is None
    else:
        with pytest.raises(RuntimeError) as e:
            EVENTS[event](db)
        assert str(e.value) == error(layout)
    assert db.has_transaction() is after


def test_transaction_ids_increase(ldb):
    db = ldb
    ids = []
    for end in ("commit", "rollback", "commit", "rollback"):
        ids.append(db.begin())
        EVENTS[end](db)
    ids.append(db.begin(read_only=True))
    db.commit()
    assert ids == sorted(set(ids))


def test_first_transaction_survives_a_refused_begin(ldb, layout):
    db = ldb
    db.begin()
    n = db.create_node("a")
    with pytest.raises(RuntimeError) as e:
        db.begin(read_only=True)
    assert str(e.value) == already_active(layout)
    db.commit()
    assert db.get_node_by_key("a") == n


@pytest.fixture
def base(ldb):
    db = ldb
    """A committed graph that every write below changes in a visible way."""
    db.begin()
    a, b, c = db.create_node("a"), db.create_node("b"), db.create_node("c")
    db.add_edge(a, 1, b)
    db.add_edge(b, 2, c)
    db.set_node_prop(a, 1, pv(10))
    db.set_node_prop(b, 2, pv("x"))
    db.set_edge_prop(a, 1, b, 1, pv(1.5))
    label = db.define_label("L")
    db.add_node_label(a, label)
    # Under a key of its own: a node vector reads as the property of its key (a checkpoint writes
    # it there), so under key 1 it would hide the property written above.
    db.set_node_vector(a, 2, [1.0, 0.0])
    db.commit()
    return db, dict(a=a, b=b, c=c, label=label)


def named(lookup, name, test):
    """test(id) when the dictionary knows `name`, else False."""
    k = lookup(name)
    return k is not None and test(k)


# name, the write, a test that sees the write before rollback
WRITES = [
    ("create_node", lambda d, x: d.create_node("new"), lambda d, x: d.get_node_by_key("new") is not None),
    ("delete_node", lambda d, x: d.delete_node(x["b"]), lambda d, x: not d.node_exists(x["b"])),
    ("add_edge", lambda d, x: d.add_edge(x["a"], 3, x["c"]), lambda d, x: d.edge_exists(x["a"], 3, x["c"])),
    ("add_edge_by_name", lambda d, x: d.add_edge_by_name(x["a"], "T", x["c"]),
     lambda d, x: named(d.get_etype_id, "T", lambda t: d.edge_exists(x["a"], t, x["c"]))),
    ("delete_edge", lambda d, x: d.delete_edge(x["a"], 1, x["b"]), lambda d, x: not d.edge_exists(x["a"], 1, x["b"])),
    ("set_node_prop", lambda d, x: d.set_node_prop(x["a"], 1, pv(99)), lambda d, x: d.get_node_prop_int(x["a"], 1) == 99),
    ("set_node_prop_by_name", lambda d, x: d.set_node_prop_by_name(x["c"], "p", pv(True)),
     lambda d, x: named(d.get_propkey_id, "p", lambda k: d.get_node_prop_bool(x["c"], k) is True)),
    ("delete_node_prop", lambda d, x: d.delete_node_prop(x["a"], 1), lambda d, x: d.get_node_prop(x["a"], 1) is None),
    ("set_edge_prop", lambda d, x: d.set_edge_prop(x["a"], 1, x["b"], 1, pv(2.5)),
     lambda d, x: plain(d.get_edge_prop(x["a"], 1, x["b"], 1)) == ("float", 2.5)),
    ("set_edge_prop_by_name", lambda d, x: d.set_edge_prop_by_name(x["b"], 2, x["c"], "q", pv("v")),
     lambda d, x: named(d.get_propkey_id, "q", lambda k: plain(d.get_edge_prop(x["b"], 2, x["c"], k)) == ("string", "v"))),
    ("delete_edge_prop", lambda d, x: d.delete_edge_prop(x["a"], 1, x["b"], 1),
     lambda d, x: d.get_edge_prop(x["a"], 1, x["b"], 1) is None),
    ("set_node_vector", lambda d, x: d.set_node_vector(x["b"], 2, [0.0, 3.0]),
     lambda d, x: d.has_node_vector(x["b"], 2)),
    ("delete_node_vector", lambda d, x: d.delete_node_vector(x["a"], 2), lambda d, x: not d.has_node_vector(x["a"], 2)),
    ("define_label", lambda d, x: d.define_label("M"), lambda d, x: d.get_label_id("M") is not None),
    ("add_node_label", lambda d, x: d.add_node_label(x["b"], x["label"]),
     lambda d, x: d.node_has_label(x["b"], x["label"])),
    ("add_node_label_by_name", lambda d, x: d.add_node_label_by_name(x["c"], "N"),
     lambda d, x: named(d.get_label_id, "N", lambda k: d.get_node_labels(x["c"]) == [k])),
    ("remove_node_label", lambda d, x: d.remove_node_label(x["a"], x["label"]),
     lambda d, x: not d.node_has_label(x["a"], x["label"])),
]
W_IDS = [w[0] for w in WRITES]


@pytest.mark.parametrize("name,write,visible", WRITES, ids=W_IDS)
def test_rollback_restores_the_state(base, layout, name, write, visible):
    db, x = base
    probe = (x["a"], x["b"], x["c"], x["c"] + 1, x["c"] + 2)
    before = graph_state(db, probe)
    assert not visible(db, x)
    db.begin()
    write(db, x)
    # Visible before commit only where the writer sees its own writes; a name is no graph state.
    assert visible(db, x) is SEES_OWN_WRITES[layout]
    assert (graph_state(db, probe) != before) is (SEES_OWN_WRITES[layout] and name != "define_label")
    db.rollback()
    assert graph_state(db, probe) == before
    assert db.has_transaction() is False
    # The same write committed is kept.
    db.begin()
    write(db, x)
    db.commit()
    assert visible(db, x)


@pytest.mark.parametrize("name,write,visible", WRITES, ids=W_IDS)
def test_read_only_transaction_refuses_every_write(base, layout, name, write, visible):
    db, x = base
    before = graph_state(db, (x["a"], x["b"], x["c"]))
    db.begin(read_only=True)
    if name == "define_label" and not DEFINITIONS_AT_ONCE[layout]:
        # A definition waiting for commit may wait in a read-only transaction too; its commit
        # writes nothing, so the name is dropped.
        write(db, x)
    else:
        with pytest.raises(RuntimeError) as e:
            write(db, x)
        assert str(e.value).endswith(": Database is read-only")
    assert db.has_transaction() is True
    assert graph_state(db, (x["a"], x["b"], x["c"])) == before
    db.commit()
    assert not visible(db, x)


def test_ids_increase_and_are_never_reused(ldb_path, layout):
    d = open_at(ldb_path, layout)
    d.begin()
    rolled_back = d.create_node()
    d.rollback()
    d.begin()
    kept = d.create_node()
    top = d.create_node()
    d.commit()
    assert rolled_back < kept < top
    d.begin()
    d.delete_node(top)
    d.commit()
    d.close()
    d = open_at(ldb_path, layout)
    d.begin()
    after_reopen = d.create_node()
    d.commit()
    assert after_reopen > top
    d.close()


def test_failed_write_keeps_the_transaction(base):
    db, x = base
    db.begin()
    n = db.create_node("before-failure")
    with pytest.raises(RuntimeError) as e:
        db.set_node_vector(x["b"], 2, [1.0, 2.0, 3.0])  # the key's store has 2 dimensions
    assert str(e.value) == "Failed to set vector: Vector dimension mismatch: expected 2, got 3"
    assert db.has_transaction()
    db.commit()
    assert db.node_exists(n)


FULL = "WAL buffer full: checkpoint required before continuing writes"


@pytest.mark.parametrize("last_write", ["small", "large"])
def test_a_full_log_and_the_commit_after_it(tmp_path, last_write):
    """A single file's log: the write that does not fit fails and leaves the transaction open. Its
    commit needs room too: after a large write that did not fit there is some, and the writes
    before it commit; a transaction of small writes that filled the log fails its commit the same
    way, which ends it with nothing kept. Rolled back, checkpointed and written again in chunks, the
    same writes go in."""
    import tovik

    path = str(tmp_path / "g.tovik")
    db = tovik.Database(path, tovik.OpenOptions(wal_size=65536))
    key = db.get_or_create_propkey("s")
    db.begin()
    written = 0
    if last_write == "large":
        n = db.create_node("n0")
        with pytest.raises(RuntimeError) as e:
            while True:
                db.set_node_prop(n, key, pv(str(written) * 12000))
                written += 1
        assert str(e.value) == "Failed to set property: " + FULL
        assert db.has_transaction() and written > 0
        db.commit()
        db.close()
        db = tovik.Database(path)
        assert db.get_node_prop(n, key).value() == str(written - 1) * 12000
        db.close()
        return
    with pytest.raises(RuntimeError) as e:
        while True:
            db.create_node(f"n{written}")
            written += 1
    assert str(e.value) == "Failed to create node: " + FULL
    assert db.has_transaction()
    with pytest.raises(RuntimeError) as e:
        db.commit()
    assert str(e.value) == "Failed to commit: " + FULL
    assert not db.has_transaction() and db.count_nodes() == 0
    db.checkpoint()
    for start in range(0, written, 200):
        db.begin()
        for i in range(start, min(start + 200, written)):
            db.create_node(f"n{i}")
        db.commit()
        db.checkpoint()
    db.close()
    db = tovik.Database(path)
    assert db.count_nodes() == written
    db.close()


def test_created_keys_through_deletes_rollback_fold_and_reopen(ldb_path, layout):
    """Keys of nodes created since the last fold read the same after deletions, after a rolled-back
    transaction that added, dropped and passed on keys, after later keys, a fold and a reopen."""
    db = open_at(ldb_path, layout)
    db.begin()
    ids = {k: db.create_node(k) for k in ("a", "b", "long-" + "k" * 300, "ключ")}
    old_dup, new_dup = db.create_node("dup"), db.create_node("dup")
    gone = db.create_node("gone")
    db.commit()
    db.begin()
    db.delete_node(gone)
    db.commit()
    dup_holder = db.get_node_by_key("dup")
    assert dup_holder in (old_dup, new_dup)

    def expect(d, dup):
        for k, n in ids.items():
            assert (d.get_node_by_key(k), d.get_node_key(n)) == (n, k)
        assert d.get_node_by_key("gone") is None and d.get_node_key(gone) is None
        assert d.get_node_by_key("dup") == dup
        assert d.get_node_by_key("temp-5") is None

    db.begin()
    for i in range(3000):
        db.create_node(f"temp-{i}")
    db.delete_node(ids["a"])
    db.create_node("a")
    db.delete_node(new_dup)
    db.delete_node(old_dup)
    db.create_node("dup")
    db.rollback()
    expect(db, dup_holder)
    # Keys written after the rollback take the place of those it gave back.
    db.begin()
    later = {f"t{i}": db.create_node(f"t{i}") for i in range(3000)}
    db.commit()
    expect(db, dup_holder)
    assert all(db.get_node_by_key(k) == n for k, n in later.items())
    # The holder of a shared key goes: the other node keeps it.
    db.begin()
    db.delete_node(dup_holder)
    db.commit()
    other = old_dup if dup_holder == new_dup else new_dup
    expect(db, other)
    fold(db)
    expect(db, other)
    # The change set starts again on an emptied arena; the folded keys read from the snapshot.
    db.begin()
    after = db.create_node("after-fold")
    db.commit()
    expect(db, other)
    assert db.get_node_by_key("after-fold") == after
    db.close()
    db = open_at(ldb_path, layout)
    expect(db, other)
    assert db.get_node_key(later["t2999"]) == "t2999"
    db.close()


# ---------------------------------------------------------------- writes around a node's deletion

def _writes_after(db, n):
    db.delete_node(n["b"])
    db.set_node_prop(n["b"], 1, pv(5))
    db.add_node_label(n["b"], 2)
    db.add_edge(n["a"], 1, n["b"])


def _write_delete_write(db, n):
    a, b = n["a"], n["b"]
    db.set_node_prop(b, 2, pv(7))
    db.add_node_label(b, 3)
    db.add_edge(a, 2, b)
    db.set_edge_prop(a, 1, b, 2, pv("x"))
    db.delete_node(b)
    db.set_node_prop(b, 3, pv(5))
    db.add_edge(a, 1, b)


def _edges_around(db, n):
    a, b = n["a"], n["b"]
    db.delete_edge(a, 1, b)
    db.delete_node(b)
    db.add_edge(a, 1, b)
    db.add_edge(a, 2, b)
    db.add_edge(b, 1, a)
    db.delete_edge(a, 2, b)


def _deleted_twice(db, n):
    a, b = n["a"], n["b"]
    db.delete_node(b)
    db.set_node_prop(b, 1, pv(5))
    db.add_edge(a, 2, b)
    db.delete_node(b)
    db.set_node_prop(b, 3, pv(9))


def _created_here(db, n):
    a = n["a"]
    c = n["c"] = db.create_node("kc")
    db.add_edge(a, 1, c)
    db.set_edge_prop(a, 1, c, 2, pv("x"))
    db.add_edge(c, 1, a)
    db.delete_node(c)
    db.add_edge(a, 1, c)
    db.set_node_prop(c, 1, pv(5))
    db.add_node_label(c, 2)


def _vector_after(db, n):
    db.delete_node(n["b"])
    db.set_node_vector(n["b"], 7, [0.0, 2.0])


def _key_again(db, n):
    n["c"] = db.create_node("kb")
    db.delete_node(n["b"])
    n["d"] = db.create_node("kb")


# The property of b's committed edge (which dies with the edge, whichever deletion takes it), and
# what is left of the graph once a fold keeps only nodes and the edges between them.
W = {1: ("string", "w")}
AB = ("a", 1, "b")
GONE = {"b": (None, [], None), "edges": {}}
# name, the writes (b, created since the last fold, holds property 1 = 1, label 1, the vector
# [0.6, 0.8] under key 7 and the edge a -1-> b with property 1 = "w"), what every layout reads after
# the commit (a node: its properties, labels and vector; the edges listed, with their properties),
# and what it reads after a fold
AROUND_DELETION = [
    ("writes after the deletion", _writes_after,
     {"b": ({1: ("int", 5)}, [2], None), "edges": {AB: {}}}, GONE),
    ("write, delete, write again", _write_delete_write,
     {"b": ({3: ("int", 5)}, [], None), "edges": {AB: {}}}, GONE),
    ("edges deleted and added around the deletion", _edges_around,
     {"b": (None, [], None), "edges": {AB: {}, ("b", 1, "a"): {}}}, GONE),
    ("deleted twice", _deleted_twice, {"b": (None, [], None), "edges": {}}, GONE),
    ("created, deleted and written in one transaction", _created_here,
     {"c": ({1: ("int", 5)}, [2], None), "edges": {AB: W, ("a", 1, "c"): {}}},
     {"c": (None, [], None), "edges": {AB: W}}),
    ("a vector after the deletion", _vector_after, {"b": (None, [], [0.0, 1.0]), "edges": {}}, GONE),
    ("the key given again", _key_again, {"b": (None, [], None), "kb": "d", "edges": {}}, {"kb": "d"}),
]


def _around_deletion_reads(db, n, expect):
    names = {i: k for k, i in n.items()}
    seen = {"edges": {}}
    for e in db.list_edges():
        triple = (names.get(e.src), e.etype, names.get(e.dst))
        seen["edges"][triple] = props_dict(db.get_edge_props(e.src, e.etype, e.dst))
        # Listed, counted and in both ends' neighbour lists alike.
        assert (e.etype, e.dst) in [(x.etype, x.node_id) for x in db.get_out_edges(e.src)]
        assert (e.etype, e.src) in [(x.etype, x.node_id) for x in db.get_in_edges(e.dst)]
    assert db.count_edges() == len(seen["edges"])
    for name in expect:
        if name == "kb":
            seen[name] = names.get(db.get_node_by_key("kb"))
        elif name != "edges":
            i = n[name]
            vector = db.get_node_vector(i, 7)
            seen[name] = (node_props(db, i), db.get_node_labels(i),
                          None if vector is None else [round(x, 6) for x in vector])
            assert not db.node_exists(i)
    return seen


@pytest.mark.parametrize("name,writes,expect,folded", AROUND_DELETION, ids=[c[0] for c in AROUND_DELETION])
def test_writes_around_a_deletion_apply_in_call_order(ldb_path, layout, name, writes, expect, folded):
    """A transaction's writes to a node it deletes reach the state of the calls in the order they
    were made, on every layout: what came before the deletion goes with the node, what came after
    stays (readable, though the node is gone, until a fold drops it with the node), after the
    commit, a reopen and a fold."""
    db = open_at(ldb_path, layout)
    db.begin()
    n = {"a": db.create_node("ka"), "b": db.create_node("kb")}
    db.set_node_prop(n["b"], 1, pv(1))
    db.add_node_label(n["b"], 1)
    db.add_edge(n["a"], 1, n["b"])
    db.set_edge_prop(n["a"], 1, n["b"], 1, pv("w"))
    db.set_node_vector(n["b"], 7, [3.0, 4.0])
    db.commit()
    db.begin()
    writes(db, n)
    db.commit()
    assert _around_deletion_reads(db, n, expect) == expect
    db.close()
    db = open_at(ldb_path, layout)
    assert _around_deletion_reads(db, n, expect) == expect
    # A node created now takes an id no write has named: it starts empty.
    db.begin()
    fresh = db.create_node()
    db.commit()
    assert fresh not in n.values()
    assert (db.get_node_props(fresh), db.get_node_labels(fresh), db.get_in_edges(fresh)) == ([], [], [])
    fold(db)
    folded = {**expect, **folded}
    assert _around_deletion_reads(db, n, folded) == folded
    db.close()
