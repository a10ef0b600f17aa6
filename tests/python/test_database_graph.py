"""Nodes, keys, edges, neighbours, properties, labels, vectors, name dictionaries and batch
creation, as a Python user calls them, on every layout (single file; directory; directory with
MVCC)."""

import math
import struct

import pytest

import tovik
from db_helpers import (BATCH_OWN_TRANSACTION, DEFINITIONS_AT_ONCE, DIRECTORIES, EDGE_PROP_NEEDS_EDGE,  # noqa: F401
                        NO_TX, SORTED_NEIGHBOURS, VEC, batch, build_graph, every_read, fold, layout, ldb, ldb_path,
                        ltx, no_transaction, open_at, open_layout, plain, props_dict, pv, seen, settle, walks)
from tovik import Edge, FullEdge


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture
def tx(ltx):
    """A database of the layout inside an open read-write transaction."""
    return ltx


# ---------------------------------------------------------------- nodes and keys

def test_nodes_and_keys(tx, layout):
    a = tx.create_node("alice")
    b = tx.create_node()
    twin = tx.create_node("alice")
    assert a < b < twin
    settle(tx, layout)
    assert tx.get_node_key(a) == "alice" and tx.get_node_key(b) is None
    assert tx.get_node_by_key("alice") in (a, twin)
    assert tx.get_node_by_key("nobody") is None
    assert tx.node_exists(a) and not tx.node_exists(twin + 100)
    assert sorted(tx.list_nodes()) == [a, b, twin]
    assert tx.count_nodes() == 3
    tx.delete_node(a)
    settle(tx, layout)
    assert not tx.node_exists(a) and tx.get_node_key(a) is None
    assert tx.count_nodes() == 2 and a not in tx.list_nodes()
    tx.delete_node(twin + 100)  # no node has this id: accepted
    tx.commit()
    assert tx.node_exists(-1) is False and tx.get_node_key(-1) is None


def test_empty_key_is_no_key(tx, layout):
    n = tx.create_node("")
    settle(tx, layout)
    assert tx.node_exists(n) and tx.get_node_key(n) is None
    assert tx.list_nodes_with_prefix("") == []


def test_key_prefixes(tx, layout):
    keys = ["user:1", "User:1", "use", None, "user:", "usér", "user:2"]
    ids = [tx.create_node(k) for k in keys]
    settle(tx, layout)
    listed = tx.list_nodes()
    expect = [n for n in listed if n in (ids[0], ids[4], ids[6])]
    assert tx.list_nodes_with_prefix("user:") == expect
    assert tx.count_nodes_with_prefix("user:") == 3
    keyed = [n for n in listed if n != ids[3]]
    assert tx.list_nodes_with_prefix("") == keyed
    assert tx.count_nodes_with_prefix("") == len(keyed)
    assert tx.list_nodes_with_prefix("usé") == [ids[5]]  # bytes, not characters
    assert tx.count_nodes_with_prefix("user:10") == 0


# ---------------------------------------------------------------- keys and edges across folds and reopens

def commit_new_nodes(db, *keys):
    db.begin()
    ids = [db.create_node(k) for k in keys]
    db.commit()
    return ids


@pytest.mark.parametrize("folded", ["none", "older", "both"])
def test_a_shared_key_finds_its_newest_live_holder_before_and_after_compaction(ldb_path, layout, folded):
    db = open_at(ldb_path, layout)
    (old,) = commit_new_nodes(db, "k")
    if folded == "older":
        fold(db)
    (new,) = commit_new_nodes(db, "k")
    if folded == "both":
        fold(db)
    assert db.get_node_by_key("k") == new
    fold(db)
    assert db.get_node_by_key("k") == new
    db.begin()
    db.delete_node(new)
    db.commit()
    assert db.get_node_by_key("k") == old  # at once, not only after the next compaction
    fold(db)
    assert db.get_node_by_key("k") == old
    db.close()
    db = open_at(ldb_path, layout)
    assert db.get_node_by_key("k") == old
    db.begin()
    db.delete_node(old)
    db.commit()
    assert db.get_node_by_key("k") is None
    db.close()


def test_a_key_created_twice_in_one_transaction_finds_the_newer_node_whatever_else_it_deleted(ldb_path, layout):
    """The newer of two holders created together keeps the key, though the transaction deleted another
    node it created before them, and reads the same after a fold and a reopen."""
    db = open_at(ldb_path, layout)
    db.begin()
    first = db.create_node("first")
    older, newer = db.create_node("k"), db.create_node("k")
    db.delete_node(first)
    db.commit()
    assert db.get_node_by_key("k") == newer
    db.close()
    db = open_at(ldb_path, layout)
    assert db.get_node_by_key("k") == newer
    fold(db)
    assert db.get_node_by_key("k") == newer
    db.begin()
    db.delete_node(newer)
    db.commit()
    assert db.get_node_by_key("k") == older
    db.close()


@pytest.mark.parametrize("folded", [False, True], ids=["delta", "snapshot"])
def test_deleting_a_re_added_committed_edge_removes_it(ldb_path, layout, folded):
    db = open_at(ldb_path, layout)
    a, b = commit_new_nodes(db, None, None)
    db.begin()
    db.add_edge(a, 1, b)
    db.commit()
    if folded:
        fold(db)
    db.begin()
    db.add_edge(a, 1, b)
    db.delete_edge(a, 1, b)
    db.commit()
    assert not db.edge_exists(a, 1, b) and db.count_edges() == 0
    db.close()
    db = open_at(ldb_path, layout)
    assert not db.edge_exists(a, 1, b) and db.count_edges() == 0
    db.close()


def test_an_edge_deleted_with_its_created_source_counts_alike_before_and_after_reopen(ldb_path, layout):
    db = open_at(ldb_path, layout)
    c, e = commit_new_nodes(db, None, None)
    db.begin()
    db.add_edge(c, 1, e)
    db.commit()
    fold(db)
    a, b = commit_new_nodes(db, None, None)
    db.begin()
    db.add_edge(a, 1, b)
    db.commit()
    db.begin()
    db.delete_edge(a, 1, b)
    db.delete_node(a)
    db.commit()

    def counts(db):
        stats = db.stats()
        return db.count_edges(), len(db.list_edges()), stats.delta_edges_added, stats.delta_edges_deleted

    assert counts(db) == (1, 1, 0, 0)
    db.close()
    db = open_at(ldb_path, layout)
    assert counts(db) == (1, 1, 0, 0)
    db.close()


# ---------------------------------------------------------------- edges and neighbours

@pytest.fixture
def star(tx, layout):
    n, m3, m7 = tx.create_node("n"), tx.create_node("m3"), tx.create_node()
    tx.add_edge(n, 1, m7)
    tx.add_edge(n, 1, m3)
    tx.add_edge(n, 2, m3)
    settle(tx, layout)
    return tx, n, m3, m7


def test_neighbour_lists_are_sorted_by_type_then_id(star):
    db, n, m3, m7 = star
    assert db.get_out_edges(n) == [Edge(1, m3), Edge(1, m7), Edge(2, m3)]
    assert db.traverse_out(n) == [m3, m7, m3]
    assert db.traverse_out(n, 1) == [m3, m7]
    assert db.traverse_out(n, None) == db.traverse_out(n)
    assert db.traverse_out(n, 999) == []
    assert db.traverse_out_count(n) == 3 and db.traverse_out_count(n, 2) == 1
    assert db.traverse_out_with_keys(n) == [(m3, "m3"), (m7, None), (m3, "m3")]
    assert db.get_in_edges(m3) == [Edge(1, n), Edge(2, n)]
    assert db.traverse_in(m3) == [n, n] and db.traverse_in_count(m3, 1) == 1
    assert db.traverse_in_with_keys(m7) == [(n, "n")]
    assert db.get_out_degree(n) == 3 and db.get_in_degree(m3) == 2 and db.get_in_degree(n) == 0
    for node in (n, m3, m7, 12345):
        assert db.get_out_degree(node) == len(db.get_out_edges(node))
        assert db.traverse_in_count(node) == len(db.traverse_in(node))
    assert db.traverse_out(12345) == [] and db.traverse_out_with_keys(12345) == []


def test_neighbours_added_after_a_fold(star, layout):
    # The edges of the star in the snapshot, one more in the delta that sorts before them.
    db, n, m3, m7 = star
    db.commit()
    fold(db)
    db.begin()
    db.add_edge(n, 1, n)
    db.add_edge(m7, 1, m3)
    db.commit()
    snapshot_then_delta = [Edge(1, m3), Edge(1, m7), Edge(2, m3), Edge(1, n)]
    sorted_ = [Edge(1, n), Edge(1, m3), Edge(1, m7), Edge(2, m3)]
    assert db.get_out_edges(n) == (sorted_ if SORTED_NEIGHBOURS[layout] else snapshot_then_delta)
    assert db.traverse_out(n) == [e.node_id for e in db.get_out_edges(n)]
    in_m3 = db.get_in_edges(m3)
    assert in_m3 == ([Edge(1, n), Edge(1, m7), Edge(2, n)] if SORTED_NEIGHBOURS[layout] else
                     [Edge(1, n), Edge(2, n), Edge(1, m7)])
    fold(db)
    assert db.get_out_edges(n) == sorted_
    assert db.get_in_edges(m3) == [Edge(1, n), Edge(1, m7), Edge(2, n)]


def test_edges(star, layout):
    db, n, m3, m7 = star
    assert db.edge_exists(n, 1, m3) and not db.edge_exists(m3, 1, n)
    assert db.count_edges() == 3
    assert db.count_edges_by_type(1) == 2 == len(db.list_edges(1))
    assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == sorted(
        [(n, 1, m3), (n, 1, m7), (n, 2, m3)])
    assert db.list_edges(None) == db.list_edges()
    assert db.list_edges(0) == [] and db.count_edges_by_type(0) == 0
    assert all(type(e) is FullEdge for e in db.list_edges())
    db.add_edge(500, 0, 501)  # ends that no node has
    settle(db, layout)
    assert db.edge_exists(500, 0, 501) and db.list_edges(0) == [FullEdge(500, 0, 501)]
    db.delete_edge(n, 1, m3)
    db.delete_edge(n, 9, m3)  # no such edge: accepted
    settle(db, layout)
    assert not db.edge_exists(n, 1, m3)
    assert db.traverse_out(n) == [m7, m3]
    db.delete_node(m7)
    settle(db, layout)
    assert db.traverse_out(n) == [m3]
    db.commit()
    assert db.traverse_out(n) == [m3]


def test_edges_by_name(ldb, layout):
    with pytest.raises(RuntimeError) as e:
        ldb.add_edge_by_name(1, "KNOWS", 2)
    assert str(e.value) == no_transaction(layout, "Failed to add edge: ")
    knows = ldb.get_etype_id("KNOWS")
    assert knows is not None  # registered before the transaction test
    ldb.begin()
    ldb.add_edge_by_name(1, "KNOWS", 2)
    ldb.commit()
    assert ldb.edge_exists(1, knows, 2) and ldb.get_etype_name(knows) == "KNOWS"


def test_edge_added_and_deleted_in_one_transaction_is_cancelled(ldb):
    ldb.begin()
    ldb.add_edge(1, 1, 2)
    ldb.delete_edge(1, 1, 2)
    ldb.commit()
    assert ldb.list_edges() == []


# ---------------------------------------------------------------- properties

VALUES = [None, True, False, -7, 2**63 - 1, 2.0, -0.0, math.inf, "", "héllo", [0.1, -2.0]]


def test_node_properties_of_every_kind(tx):
    n = tx.create_node()
    for key, value in enumerate(VALUES):
        tx.set_node_prop(n, key, pv(value))
    tx.commit()
    for key, value in enumerate(VALUES):
        got = tx.get_node_prop(n, key)
        if isinstance(value, list):
            assert plain(got) == ("vector", [f32(v) for v in value])
        else:
            assert plain(got) == plain(pv(value))
    assert tx.get_node_prop(n, 0).prop_type == "null"
    assert sorted(p.key_id for p in tx.get_node_props(n)) == list(range(len(VALUES)))
    assert tx.get_node_prop(n, 99) is None


def test_typed_getters(tx, layout):
    n = tx.create_node()
    tx.set_node_prop(n, 1, pv("s"))
    tx.set_node_prop(n, 2, pv(2))
    tx.set_node_prop(n, 3, pv(2.0))
    tx.set_node_prop(n, 4, pv(True))
    tx.set_node_prop(n, 5, pv(None))
    settle(tx, layout)
    getters = [tx.get_node_prop_string, tx.get_node_prop_int, tx.get_node_prop_float, tx.get_node_prop_bool]
    table = {1: "s", 2: 2, 3: 2.0, 4: True}
    for i, getter in enumerate(getters):
        for key in (1, 2, 3, 4, 5, 6):
            want = table.get(key) if key == i + 1 else None
            assert getter(n, key) == want and type(getter(n, key)) is type(want)
    assert tx.get_node_prop_bool(n, 4) is True


def test_property_writes(tx, layout):
    tx.set_node_prop(777, 1, pv(1))  # no node has this id: accepted
    settle(tx, layout)
    assert tx.get_node_prop_int(777, 1) == 1 and props_dict(tx.get_node_props(777)) == {1: ("int", 1)}
    n = tx.create_node()
    tx.set_node_prop(n, 1, pv(1))
    tx.set_node_prop(n, 1, pv(2))
    tx.delete_node_prop(n, 2)  # never set: accepted
    settle(tx, layout)
    assert props_dict(tx.get_node_props(n)) == {1: ("int", 2)}
    tx.delete_node_prop(n, 1)
    settle(tx, layout)
    assert tx.get_node_prop(n, 1) is None and tx.get_node_props(n) == []
    tx.delete_node(n)
    settle(tx, layout)
    assert tx.get_node_props(n) is None
    tx.commit()
    with pytest.raises(RuntimeError) as e:
        tx.set_node_prop_by_name(1, "age", pv(3))
    assert str(e.value) == no_transaction(layout, "Failed to set property: ")
    assert tx.get_propkey_id("age") is not None


def test_property_list_of_an_id_that_only_the_delta_knows(ldb):
    # A write to an id that no node has leaves a delta record, which makes a property list.
    ldb.begin()
    ldb.set_node_prop(777, 1, pv(1))
    ldb.delete_node_prop(778, 1)
    ldb.add_node_label(779, 2)
    ldb.commit()
    for n, want in ((777, {1: ("int", 1)}), (778, {}), (779, {}), (780, None)):
        assert props_dict(ldb.get_node_props(n)) == want


def test_edge_properties(tx, layout):
    a, b = tx.create_node(), tx.create_node()
    early = 100
    tx.set_edge_prop(a, 1, b, early, pv("early"))  # not an edge yet
    settle(tx, layout)
    recorded = None if EDGE_PROP_NEEDS_EDGE[layout] else ("string", "early")
    assert plain(tx.get_edge_prop(a, 1, b, early)) == recorded and tx.get_edge_props(a, 1, b) is None
    tx.add_edge(a, 1, b)
    settle(tx, layout)
    assert plain(tx.get_edge_prop(a, 1, b, early)) == ("string", "early")
    tx.set_edge_prop_by_name(a, 1, b, "weight", pv(0.5))
    w = tx.get_propkey_id("weight")
    settle(tx, layout)
    assert props_dict(tx.get_edge_props(a, 1, b)) == {early: ("string", "early"), w: ("float", 0.5)}
    tx.delete_edge_prop(a, 1, b, early)
    tx.delete_edge_prop(a, 1, b, 77)  # never set: accepted
    settle(tx, layout)
    assert tx.get_edge_prop(a, 1, b, early) is None
    tx.commit()
    assert props_dict(tx.get_edge_props(a, 1, b)) == {w: ("float", 0.5)}
    tx.begin()
    tx.delete_edge(a, 1, b)
    assert plain(tx.get_edge_prop(a, 1, b, w)) == seen(layout, None, ("float", 0.5))
    assert props_dict(tx.get_edge_props(a, 1, b)) == seen(layout, None, {w: ("float", 0.5)})
    tx.rollback()
    tx.begin()
    tx.delete_node(a)
    assert plain(tx.get_edge_prop(a, 1, b, w)) == seen(layout, None, ("float", 0.5))
    tx.commit()
    # The node's deletion took the edge and its properties: not even a directory, which answers
    # what is recorded on a triple that is no edge, finds one.
    assert tx.get_edge_prop(a, 1, b, w) is None and tx.get_edge_props(a, 1, b) is None


# ---------------------------------------------------------------- labels

def test_labels(tx, layout):
    n = tx.create_node()
    for label in (9, 2, 5, 2):
        tx.add_node_label(n, label)
    settle(tx, layout)
    assert tx.get_node_labels(n) == [2, 5, 9]
    assert tx.node_has_label(n, 5) and not tx.node_has_label(n, 6)
    tx.remove_node_label(n, 5)
    tx.remove_node_label(n, 6)  # not there: accepted
    settle(tx, layout)
    assert tx.get_node_labels(n) == [2, 9]
    tx.add_node_label(4242, 1)  # never created: accepted
    settle(tx, layout)
    assert tx.node_has_label(4242, 1)
    tx.commit()
    assert tx.get_node_labels(n) == [2, 9]
    tx.begin()
    tx.delete_node(n)
    assert tx.get_node_labels(n) == seen(layout, [], [2, 9])
    assert tx.node_has_label(n, 2) is seen(layout, False, True)
    tx.rollback()
    assert tx.get_node_labels(n) == [2, 9]
    # The snapshot's labels and those added since: one ascending list on every layout.
    fold(tx)
    tx.begin()
    tx.add_node_label(n, 7)
    tx.add_node_label(n, 1)
    tx.remove_node_label(n, 9)
    tx.commit()
    assert tx.get_node_labels(n) == [1, 2, 7]


def test_define_label_and_by_name(ldb, layout):
    with pytest.raises(RuntimeError) as e:
        ldb.add_node_label_by_name(1, "Person")
    assert str(e.value) == no_transaction(layout, "Failed to add label: ")
    person = ldb.get_label_id("Person")
    assert person is not None
    with pytest.raises(RuntimeError) as e:
        ldb.define_label("Person")  # needs a transaction even for a known name
    assert str(e.value) == no_transaction(layout, "Failed to define label: ")
    ldb.begin()
    assert ldb.define_label("Person") == person
    city = ldb.define_label("City")
    assert ldb.get_label_name(city) == ("City" if DEFINITIONS_AT_ONCE[layout] else None) and city != person
    ldb.add_node_label_by_name(1, "City")
    ldb.commit()
    assert ldb.get_node_labels(1) == [city] and ldb.get_label_name(city) == "City"


# ---------------------------------------------------------------- vectors

def test_vectors_pending_then_normalised(tx, layout):
    n = tx.create_node()
    tx.set_node_vector(n, 7, [3, 4])
    assert tx.get_node_vector(n, 7) == seen(layout, [3.0, 4.0], None)
    assert tx.has_node_vector(n, 7) is seen(layout, True, False)
    tx.commit()
    normalised = [f32(0.6), f32(0.8)]
    assert tx.get_node_vector(n, 7) == normalised
    tx.begin()
    tx.delete_node_vector(n, 7)
    assert tx.get_node_vector(n, 7) == seen(layout, None, normalised)
    assert tx.has_node_vector(n, 7) is seen(layout, False, True)
    tx.delete_node_vector(n + 1, 7)  # none there: accepted
    tx.rollback()
    assert tx.has_node_vector(n, 7)
    tx.begin()
    with pytest.raises(RuntimeError) as e:
        tx.set_node_vector(n, 7, [1.0, 2.0, 3.0])
    assert str(e.value) == "Failed to set vector: Vector dimension mismatch: expected 2, got 3"
    tx.delete_node(n)
    assert tx.get_node_vector(n, 7) == seen(layout, None, normalised)
    assert tx.has_node_vector(n, 7) is seen(layout, False, True)
    tx.rollback()
    assert tx.has_node_vector(n, 7)


def test_deleted_node_keeps_no_vector(ldb_path, layout):
    d = open_at(ldb_path, layout)
    d.begin()
    pending, stored = d.create_node(), d.create_node()
    d.set_node_vector(pending, 1, [1.0, 0.0])
    d.set_node_vector(stored, 1, [0.0, 1.0])
    d.set_node_vector(stored, 2, [1.0, 1.0, 1.0])
    d.delete_node(pending)  # its vector was only pending
    d.commit()
    d.begin()
    d.delete_node(stored)  # its vectors sit in two stores
    d.commit()
    for n in (pending, stored):
        for k in (1, 2):
            assert d.get_node_vector(n, k) is None and not d.has_node_vector(n, k)
    d.close()
    d = open_at(ldb_path, layout)  # and so after replay
    assert all(d.get_node_vector(n, k) is None for n in (pending, stored) for k in (1, 2))
    d.close()


BAD_VECTORS = [[float("nan"), 1.0], [math.inf, 1.0], [0.0, 0.0], [], [1e39, 1.0]]


@pytest.mark.parametrize("vector", BAD_VECTORS, ids=["nan", "inf", "zero", "empty", "f32-overflow"])
def test_invalid_vectors_are_refused_at_the_call(tx, vector):
    n = tx.create_node()
    with pytest.raises(RuntimeError) as e:
        tx.set_node_vector(n, 3, vector)
    assert str(e.value).startswith("Failed to set vector: ")
    assert not tx.has_node_vector(n, 3) and tx.has_transaction()
    # No store came of the refused vector: any dimension may still be the first.
    tx.set_node_vector(n, 3, [1.0, 2.0, 2.0])
    tx.commit()
    assert tx.get_node_vector(n, 3) == [f32(1 / 3), f32(2 / 3), f32(2 / 3)]


def test_vectors_from_buffers_store_what_lists_store(tx):
    np = pytest.importorskip("numpy")
    row = np.array([0.1, 2.0, -3.5, 1e-3])
    forms = [row.tolist(), row, row.astype(np.float32), row.astype(np.float32).tolist(), np.array([1, 2, 3, 4]),
             [1, 2, 3, 4], row[::-1].copy()[::-1]]
    nodes = [tx.create_node() for _ in forms]
    for n, form in zip(nodes, forms):
        tx.set_node_vector(n, 5, form)
    tx.commit()
    got = [tx.get_node_vector(n, 5) for n in nodes]
    assert got[0] == got[1] == got[6] and got[2] == got[3] and got[4] == got[5]


def test_a_complex_vector_is_refused_and_leaves_nothing(tx):
    """NumPy would hand over the real parts with only a warning; the vector is refused as a Python
    complex is, and the transaction goes on without it."""
    import warnings
    np = pytest.importorskip("numpy")
    n = tx.create_node()
    with pytest.raises(TypeError) as python_refusal:
        tx.set_node_vector(n, 5, [1.0, 2j])
    row = np.array([1.0, 2.0])
    for form in (row.astype(np.complex64), row.astype(np.complex128), list(row.astype(np.complex64))):
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            with pytest.raises(TypeError) as e:
                tx.set_node_vector(n, 5, form)
        assert str(e.value) == str(python_refusal.value)
        assert str(e.value).startswith("argument 'vector': ")
        assert warned == []
    tx.set_node_vector(n, 6, row)
    tx.commit()
    fold(tx)
    assert not tx.has_node_vector(n, 5) and tx.get_node_vector(n, 6) == [f32(1 / 5 ** 0.5), f32(2 / 5 ** 0.5)]


def test_optimize_reads_vectors_as_a_reopen_does(ldb_path, layout):
    """After an optimise, a vector-valued property reads as the node's vector at once, and a
    property whose normalised form the store holds keeps the floats it was written with; a reopen
    reads the same."""
    d = open_at(ldb_path, layout)
    d.begin()
    a, b = d.create_node(None), d.create_node(None)
    d.set_node_prop(a, VEC, pv([3.0, 4.0]))  # a property only, no store vector yet
    d.set_node_prop(b, VEC, pv([0.0, 2.0]))
    d.set_node_vector(b, VEC, [0.0, 5.0])  # the same direction: the store holds [0, 1]
    d.commit()
    assert d.get_node_vector(a, VEC) is None
    d.optimize()
    expected = {
        "a": (d.get_node_vector(a, VEC), plain(d.get_node_prop(a, VEC))),
        "b": (d.get_node_vector(b, VEC), plain(d.get_node_prop(b, VEC))),
    }
    assert expected["a"][0] == pytest.approx([0.6, 0.8])
    assert expected["a"][1] == ("vector", [3.0, 4.0])
    assert expected["b"] == ([0.0, 1.0], ("vector", [0.0, 2.0]))
    d.close()
    r = open_at(ldb_path, layout)
    try:
        assert {"a": (r.get_node_vector(a, VEC), plain(r.get_node_prop(a, VEC))),
                "b": (r.get_node_vector(b, VEC), plain(r.get_node_prop(b, VEC)))} == expected
    finally:
        r.close()


# ---------------------------------------------------------------- dictionaries

def test_name_dictionaries(ldb):
    for create, by_name, by_id in [
        (ldb.get_or_create_label, ldb.get_label_id, ldb.get_label_name),
        (ldb.get_or_create_etype, ldb.get_etype_id, ldb.get_etype_name),
        (ldb.get_or_create_propkey, ldb.get_propkey_id, ldb.get_propkey_name),
    ]:
        k = create("Name")
        assert create("Name") == k and k >= 1
        assert by_name("Name") == k and by_id(k) == "Name"
        assert by_name("name") is None
        empty = create("")
        assert by_name("") == empty != k
        assert by_id(0) is None and by_id(2**32 - 1) is None
    assert ldb.get_etype_id("only-a-label") is None
    ldb.get_or_create_label("only-a-label")
    assert ldb.get_etype_id("only-a-label") is None


def test_names_survive_rollback_and_reopen(ldb_path, layout):
    d = open_at(ldb_path, layout)
    d.begin()
    t = d.get_or_create_etype("T")
    p = d.get_or_create_propkey("P")
    d.rollback()
    assert d.get_etype_id("T") == t and d.get_propkey_name(p) == "P"
    d.begin()
    d.add_edge(1, t, 2)
    d.commit()
    d.close()
    d = open_at(ldb_path, layout)
    assert d.get_etype_id("T") == t and d.get_propkey_id("P") == p
    d.close()


@pytest.mark.parametrize("committed_before", [False, True], ids=["new", "written"])
def test_names_made_after_the_last_commit_survive_a_close(ldb_path, layout, committed_before):
    """A get-or-create name is logged by the next commit; when none comes before close, close logs
    it, so a reopened database neither forgets the name nor hands its id to another one."""
    d = open_at(ldb_path, layout)
    if committed_before:
        d.begin()
        d.create_node("n")
        d.commit()
    made = (d.get_or_create_label("L"), d.get_or_create_etype("T"), d.get_or_create_propkey(""))
    d.close()
    d = open_at(ldb_path, layout)
    assert (d.get_label_id("L"), d.get_etype_id("T"), d.get_propkey_id("")) == made
    assert (d.get_label_name(made[0]), d.get_etype_name(made[1]), d.get_propkey_name(made[2])) == ("L", "T", "")
    assert d.get_or_create_label("other") != made[0]
    d.close()
    d = open_at(ldb_path, layout, read_only=True)  # a read-only handle's names stay in memory
    d.get_or_create_label("only-here")
    d.close()
    d = open_at(ldb_path, layout)
    assert d.get_label_id("only-here") is None and d.get_label_id("L") == made[0]
    d.close()


# ---------------------------------------------------------------- one graph, every read

@pytest.mark.parametrize("layout", DIRECTORIES)
def test_reads_agree_with_the_single_file_layout(tmp_path, ldb):
    single = open_layout(tmp_path, "file", "single")
    try:
        ids = build_graph(single)
        assert build_graph(ldb) == ids
        probe = [ids[3], 99, -1]
        assert every_read(ldb, probe) == every_read(single, probe)
        assert walks(ldb, *ids[:3]) == walks(single, *ids[:3])
        # And so once both have folded everything into a snapshot.
        fold(ldb)
        fold(single)
        assert every_read(ldb, probe) == every_read(single, probe)
        assert walks(ldb, *ids[:3]) == walks(single, *ids[:3])
    finally:
        single.close()


# ---------------------------------------------------------------- batch creation

def test_batch_create_nodes(ldb, layout):
    db = ldb
    if BATCH_OWN_TRANSACTION[layout]:
        assert db.batch_create_nodes([]) == []
    else:
        with pytest.raises(RuntimeError) as e:
            db.batch_create_nodes([])
        assert str(e.value) == NO_TX
    ids = batch(db, [
        ("a", [(1, pv(5)), (2, pv("x"))]),
        ("a", []),
        ("b", ((3, pv([1.0, 2.0])),)),
    ])
    assert len(ids) == 3 and ids == sorted(ids)
    assert db.has_transaction() is False
    assert [db.get_node_key(n) for n in ids] == ["a", "a", "b"]
    assert props_dict(db.get_node_props(ids[0])) == {1: ("int", 5), 2: ("string", "x")}
    assert db.get_node_props(ids[1]) == []
    db.begin()
    if BATCH_OWN_TRANSACTION[layout]:
        with pytest.raises(RuntimeError) as e:
            db.batch_create_nodes([("c", [])])
        assert str(e.value) == "Failed to begin: Transaction already in progress"
    else:
        assert db.batch_create_nodes([("c", [])]) == [ids[-1] + 1]
    assert db.has_transaction() and db.get_node_by_key("c") is None
    db.rollback()
    assert db.get_node_by_key("c") is None


BAD_BATCHES = [
    ([(None, [])], TypeError, None),
    ("ab", TypeError, "argument 'input_nodes': Can't extract `str` to `Vec`"),
    ([("a", [], 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("a", [(1,)])], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([("a", [(-1, pv(1))])], OverflowError, None),
    ([("a", [(1, 5)])], TypeError, None),
    ([["a", []]], TypeError, None),
    ([("a", "xy")], TypeError, None),
]


@pytest.mark.parametrize("batch,error,text", BAD_BATCHES)
def test_batch_conversion_errors_write_nothing(ldb, batch, error, text):
    with pytest.raises(error) as e:
        ldb.batch_create_nodes(batch)
    if text is not None:
        assert str(e.value) == text
    if error is TypeError:
        assert str(e.value).startswith("argument 'input_nodes': ")
    assert ldb.count_nodes() == 0 and ldb.has_transaction() is False


def test_batch_is_all_or_nothing(tmp_path):
    # A batch larger than the WAL ring of a single file; a directory has no ring to fill.
    d = tovik.Database(str(tmp_path / "small"), tovik.OpenOptions(wal_size=16384))
    before = d.count_nodes()
    big = [(f"n{i}", [(1, pv("x" * 1000))]) for i in range(40)]
    with pytest.raises(RuntimeError) as e:
        d.batch_create_nodes(big)
    assert str(e.value) == "WAL buffer full: checkpoint required before continuing writes"
    assert d.count_nodes() == before and d.has_transaction() is False
    assert d.get_node_by_key("n0") is None and d.get_node_props(1) is None
    d.close()
    d = tovik.Database(str(tmp_path / "small"))
    assert d.count_nodes() == before
    d.close()


def test_batch_on_read_only_database(ldb_path, layout):
    open_at(ldb_path, layout).close()
    d = open_at(ldb_path, layout, read_only=True)
    with pytest.raises(RuntimeError) as e:
        if BATCH_OWN_TRANSACTION[layout]:
            d.batch_create_nodes([("a", [])])
        else:
            d.begin(read_only=True)  # the only transaction a read-only directory takes
            d.batch_create_nodes([("a", [])])
    assert str(e.value) == ("Failed to begin: Database is read-only" if BATCH_OWN_TRANSACTION[layout] else
                            "Failed to create node: Database is read-only")
    d.close()
