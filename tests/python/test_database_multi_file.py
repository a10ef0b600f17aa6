"""The Database class on a directory: the multi-file engine behind the same methods.

Writes go through the transaction the Database keeps between begin() and commit(); they reach
readers (the writer included) only at commit. The tests build the same graph in a single-file
database where the answers must agree, and check what only the directory layout does: the
transaction slot, MVCC statistics, optimise, reopen, crash recovery and close.
"""

import fcntl
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import tovik
from db_helpers import plain, props_dict, pv

NO_TX = "No active transaction"
VEC = 7  # the property key of the node vectors
READ_ONLY = "Database is read-only"


@pytest.fixture
def mdir(tmp_path):
    d = tmp_path / "graph"
    d.mkdir()
    return str(d)


@pytest.fixture(params=[False, True], ids=["plain", "mvcc"])
def mdb(request, mdir):
    d = tovik.Database(mdir, tovik.OpenOptions(mvcc=request.param))
    yield d
    d.close()


def reopen(path, **options):
    return tovik.Database(path, tovik.OpenOptions(**options))


def build_graph(db):
    """A small graph exercising every kind of write; committed. Returns the node ids."""
    knows = db.get_or_create_etype("knows")
    likes = db.get_or_create_etype("likes")
    name = db.get_or_create_propkey("name")
    # Defined in a transaction of its own: a multi-file definition reaches the dictionary only at
    # commit, so a get-or-create of the same name inside that transaction would draw a second id.
    db.begin()
    person = db.define_label("Person")
    db.commit()
    db.begin()
    a = db.create_node("user:a")
    b = db.create_node("user:b")
    c = db.create_node("item:c")
    gone = db.create_node("gone")
    db.add_edge(a, knows, b)
    db.add_edge(b, knows, a)
    db.add_edge_by_name(a, "likes", c)
    db.add_edge(b, likes, c)
    db.set_node_prop(a, name, pv("Ann"))
    db.set_node_prop_by_name(b, "age", pv(41))
    db.set_node_prop(c, 3, pv(2.5))
    db.set_edge_prop(a, knows, b, 1, pv(True))
    db.set_edge_prop_by_name(b, likes, c, "weight", pv([1.0, 2.0]))
    db.add_node_label(a, person)
    db.add_node_label_by_name(b, "Person")
    db.add_node_label_by_name(c, "Item")
    db.set_node_vector(a, VEC, [3.0, 4.0])
    db.set_node_vector(b, VEC, [0.0, 2.0])
    db.commit()
    # A single-file batch is a transaction of its own; a multi-file one joins the caller's.
    batch = [("batch:1", [(name, pv("one"))]), ("batch:2", [])]
    if os.path.isdir(db.path):
        db.begin()
        db.batch_create_nodes(batch)
        db.commit()
    else:
        db.batch_create_nodes(batch)
    db.begin()
    db.delete_node(gone)
    db.delete_edge(b, likes, c)
    db.delete_node_prop(c, 3)
    db.delete_edge_prop(a, knows, b, 1)
    db.remove_node_label(c, db.get_label_id("Item"))
    db.delete_node_vector(b, VEC)
    db.commit()
    return a, b, c, gone


def node_props(db, n):
    """The node's properties but the vectors, which a snapshot keeps as vector-valued properties."""
    props = props_dict(db.get_node_props(n))
    return None if props is None else {k: v for k, v in props.items() if v[0] != "vector"}


def state(db, probe=()):
    """Everything the read methods show, in a form where only defined orders matter."""
    nodes = db.list_nodes()
    ids = sorted(set(nodes) | set(probe))
    edges = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    per_node = {
        n: (
            db.node_exists(n),
            db.get_node_key(n),
            node_props(db, n),
            [plain(db.get_node_prop(n, k)) for k in (1, 2, 3, 4)],
            (db.get_node_prop_string(n, 1), db.get_node_prop_int(n, 2), db.get_node_prop_float(n, 3)),
            sorted(db.get_node_labels(n)),
            [db.node_has_label(n, l) for l in (1, 2, 3)],
            [(db.has_node_vector(n, k), db.get_node_vector(n, k)) for k in (1, VEC)],
            [(e.etype, e.node_id) for e in db.get_out_edges(n)],
            [(e.etype, e.node_id) for e in db.get_in_edges(n)],
            (db.get_out_degree(n), db.get_in_degree(n)),
            (db.traverse_out(n), db.traverse_in(n, 1), db.traverse_out_count(n), db.traverse_in_count(n)),
            (db.traverse_out_with_keys(n), db.traverse_in_with_keys(n, 2)),
        )
        for n in ids
    }
    per_edge = {
        e: (db.edge_exists(*e), props_dict(db.get_edge_props(*e)),
            [plain(db.get_edge_prop(*e, k)) for k in (1, 2, 3, 4)])
        for e in edges
    }
    names = [getter(i) for getter in (db.get_label_name, db.get_etype_name, db.get_propkey_name) for i in range(5)]
    names += [db.get_label_id("Person"), db.get_etype_id("likes"), db.get_propkey_id("weight"), db.get_label_id("x")]
    return {
        "nodes": sorted(nodes),
        "counts": (db.count_nodes(), db.count_edges(), db.count_edges_by_type(1), db.count_edges_by_type(9)),
        "edges": edges,
        "typed_edges": sorted((e.src, e.etype, e.dst) for e in db.list_edges(2)),
        "prefix": (sorted(db.list_nodes_with_prefix("user:")), db.count_nodes_with_prefix(""),
                   db.get_node_by_key("item:c"), db.get_node_by_key("nobody")),
        "per_node": per_node,
        "per_edge": per_edge,
        "names": names,
    }


def walks(db, a, b, c):
    """The traversal and path members, as plain values."""
    def path(p):
        return (p.found, p.path, [(e.src, e.etype, e.dst) for e in p.edges], p.total_weight)

    return (
        [(r.node_id, r.depth, r.edge_src, r.edge_type, r.edge_dst) for r in db.traverse(a, 3)],
        [(r.node_id, r.depth) for r in db.traverse(c, 2, None, 1, "both")],
        db.reachable_nodes(a, 2),
        path(db.find_path_bfs(a, c)),
        path(db.find_path_dijkstra(c, a, None, 5, "in")),
        path(db.find_path_bfs(c, a)),
        (db.has_path(a, c), db.has_path(c, a)),
        db.traverse_multi([a, b], [("out", 1), ("both", None)]),
        db.traverse_multi_count([a], [("in", None)]),
    )


# ---- Open ---------------------------------------------------------------------------------------

def test_open_an_empty_directory_creates_the_database_inside(mdir):
    d = tovik.open_database(mdir)
    assert (d.path, d.read_only, d.is_open) == (mdir, False, True)
    assert d.list_nodes() == [] and d.count_edges() == 0 and not d.has_transaction()
    d.close()
    assert {"manifest.gdm", "wal", "lock.gdl"} <= set(os.listdir(mdir))
    # create_if_missing plays no part inside an existing directory.
    reopen(mdir, create_if_missing=False).close()


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_a_directory_holding_other_things_never_becomes_a_database(mdir, read_only):
    notes = os.path.join(mdir, "notes.txt")
    with open(notes, "w") as f:
        f.write("mine")
    os.mkdir(os.path.join(mdir, "wal"))  # an entry of the layout does not make it a database
    with pytest.raises(RuntimeError) as e:
        reopen(mdir, read_only=read_only)
    assert str(e.value) == ("Failed to open database: Invalid database path: "
                            "Directory holds no database and is not empty: " + mdir)
    assert sorted(os.listdir(mdir)) == ["notes.txt", "wal"] and os.listdir(os.path.join(mdir, "wal")) == []
    if read_only:
        return  # a read-only open of the layout's own entries: the test below
    os.remove(notes)
    reopen(mdir).close()  # only the layout's own entries: the database is created
    open(notes, "w").close()
    reopen(mdir).close()  # a database opens whatever else is put beside it


def test_read_only_open_of_a_directory_without_database(mdir):
    with pytest.raises(RuntimeError) as e:
        reopen(mdir, read_only=True)
    assert str(e.value) == "Failed to open database: " + READ_ONLY
    assert "manifest.gdm" not in os.listdir(mdir)


def test_read_only_database_reads_and_refuses_writes(mdir):
    d = tovik.Database(mdir)
    a, b, c, _ = build_graph(d)
    expected = state(d)
    d.close()
    r = reopen(mdir, read_only=True, mvcc=True)
    try:
        assert r.read_only
        assert state(r) == expected
        with pytest.raises(RuntimeError) as e:
            r.begin()
        assert str(e.value) == "Failed to begin transaction: " + READ_ONLY
        r.begin(read_only=True)
        with pytest.raises(RuntimeError) as e:
            r.create_node("x")
        assert str(e.value) == "Failed to create node: " + READ_ONLY
        r.commit()
        with pytest.raises(RuntimeError) as e:
            r.optimize()
        assert str(e.value) == "Failed to optimize: " + READ_ONLY
    finally:
        r.close()


# ---- Transactions through the slot --------------------------------------------------------------

# Every write method, with arguments, and the prefix of its engine errors.
WRITES = [
    ("create_node", ("k",), "Failed to create node: "),
    ("delete_node", (1,), "Failed to delete node: "),
    ("batch_create_nodes", ([("k", [(1, pv(1))])],), "Failed to create node: "),
    ("add_edge", (1, 1, 2), "Failed to add edge: "),
    ("add_edge_by_name", (1, "rel", 2), "Failed to add edge: "),
    ("delete_edge", (1, 1, 2), "Failed to delete edge: "),
    ("set_node_prop", (1, 1, pv("v")), "Failed to set property: "),
    ("set_node_prop_by_name", (1, "p", pv("v")), "Failed to set property: "),
    ("delete_node_prop", (1, 1), "Failed to delete property: "),
    ("set_edge_prop", (1, 1, 2, 1, pv(1)), "Failed to set edge property: "),
    ("set_edge_prop_by_name", (1, 1, 2, "q", pv(1)), "Failed to set edge property: "),
    ("delete_edge_prop", (1, 1, 2, 1), "Failed to delete edge property: "),
    ("add_node_label", (1, 1), "Failed to add label: "),
    ("add_node_label_by_name", (1, "L"), "Failed to add label: "),
    ("remove_node_label", (1, 1), "Failed to remove label: "),
    ("set_node_vector", (1, 1, [1.0, 0.0]), "Failed to set vector: "),
    ("delete_node_vector", (1, 1), "Failed to delete vector: "),
]


@pytest.mark.parametrize("method,args,prefix", WRITES, ids=[w[0] for w in WRITES])
def test_write_needs_the_slot_and_a_writable_transaction(mdb, method, args, prefix):
    mdb.begin()
    mdb.create_node("a")
    mdb.create_node("b")
    mdb.commit()
    with pytest.raises(RuntimeError) as e:
        getattr(mdb, method)(*args)
    assert str(e.value) == NO_TX  # no prefix: the binding finds the slot empty
    mdb.begin(read_only=True)
    with pytest.raises(RuntimeError) as e:
        getattr(mdb, method)(*args)
    assert str(e.value) == prefix + READ_ONLY
    assert mdb.has_transaction()  # a failed write leaves the transaction in place
    mdb.commit()
    # A read-write transaction takes the write; readers see it only after commit.
    before = state(mdb)
    mdb.begin()
    getattr(mdb, method)(*args)
    assert state(mdb) == before
    mdb.commit()
    assert not mdb.has_transaction()


def test_define_label_waits_for_commit_and_needs_a_transaction(mdb):
    with pytest.raises(RuntimeError) as e:
        mdb.define_label("L")
    assert str(e.value) == NO_TX
    mdb.begin()
    label = mdb.define_label("L")
    assert mdb.define_label("L") == label and mdb.get_label_id("L") is None
    mdb.commit()
    assert mdb.get_label_id("L") == label and mdb.get_label_name(label) == "L"


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_label_defined_in_a_transaction_keeps_its_id_for_the_by_name_methods(mdir, end):
    db = reopen(mdir)
    db.begin()
    n = db.create_node("n")
    db.commit()
    db.begin()
    label = db.define_label("L")
    db.add_node_label_by_name(n, "L")  # get-or-create: the pending definition's id
    assert db.get_or_create_label("L") == label == db.get_label_id("L")
    assert db.define_label("L") == label
    getattr(db, end)()
    assert db.get_label_id("L") == label and db.get_label_name(label) == "L"
    assert db.node_has_label(n, label) == (end == "commit")
    db.begin()
    db.commit()  # logs the name should the transaction have rolled back
    db.close()
    db = reopen(mdir)
    assert db.get_label_id("L") == label and db.get_label_name(label) == "L"
    assert db.get_node_labels(n) == ([label] if end == "commit" else [])
    db.close()


def test_slot_rules(mdb):
    first = mdb.begin()
    with pytest.raises(RuntimeError) as e:
        mdb.begin(read_only=True)
    assert str(e.value) == "Transaction already active"
    n = mdb.create_node("kept")
    # A write that fails keeps the transaction and what it held.
    mdb.set_node_vector(n, 1, [1.0, 0.0])
    with pytest.raises(RuntimeError) as e:
        mdb.set_node_vector(n, 2, [float("nan")])
    assert str(e.value).startswith("Failed to set vector: ")
    assert mdb.has_transaction()
    mdb.commit()
    assert mdb.get_node_by_key("kept") == n and mdb.has_node_vector(n, 1)
    for end in (mdb.commit, mdb.rollback):
        with pytest.raises(RuntimeError) as e:
            end()
        assert str(e.value) == NO_TX
    second = mdb.begin()
    assert second > first
    mdb.create_node("dropped")
    mdb.rollback()
    assert mdb.get_node_by_key("dropped") is None and not mdb.has_transaction()


def test_reads_show_committed_state_only(mdb):
    mdb.begin()
    a = mdb.create_node("a")
    b = mdb.create_node("b")
    mdb.add_edge(a, 1, b)
    mdb.set_node_prop(a, 1, pv(1))
    assert (mdb.node_exists(a), mdb.count_nodes(), mdb.edge_exists(a, 1, b)) == (False, 0, False)
    mdb.commit()
    mdb.begin()
    mdb.set_node_prop(a, 1, pv(2))
    mdb.delete_edge(a, 1, b)
    assert plain(mdb.get_node_prop(a, 1)) == ("int", 1) and mdb.edge_exists(a, 1, b)
    mdb.commit()
    assert plain(mdb.get_node_prop(a, 1)) == ("int", 2) and not mdb.edge_exists(a, 1, b)


def test_edge_added_and_deleted_in_one_transaction_is_cancelled(mdb):
    mdb.begin()
    mdb.add_edge(1, 1, 2)
    mdb.delete_edge(1, 1, 2)
    mdb.commit()
    assert mdb.list_edges() == []


# ---- Both layouts agree -------------------------------------------------------------------------

def test_reads_agree_with_the_single_file_layout(tmp_path, mdb):
    single = tovik.Database(str(tmp_path / "single.tovik"))
    try:
        ids = build_graph(single)
        assert build_graph(mdb) == ids
        assert state(mdb, probe=[ids[3], 99, -1]) == state(single, probe=[ids[3], 99, -1])
        assert walks(mdb, *ids[:3]) == walks(single, *ids[:3])
    finally:
        single.close()


def test_property_list_of_an_id_that_only_the_delta_knows(tmp_path, mdb):
    # A write to an id that no node has leaves a delta record, which makes a property list.
    single = tovik.Database(str(tmp_path / "single.tovik"))
    try:
        for d in (single, mdb):
            d.begin()
            d.set_node_prop(777, 1, pv(1))
            d.delete_node_prop(778, 1)
            d.add_node_label(779, 2)
            d.commit()
        for n, want in ((777, {1: ("int", 1)}), (778, {}), (779, {}), (780, None)):
            assert props_dict(mdb.get_node_props(n)) == props_dict(single.get_node_props(n)) == want
    finally:
        single.close()


# ---- Statistics, check, optimise ----------------------------------------------------------------

def test_stats_and_check(mdb):
    r = mdb.check()
    assert (r.valid, r.errors, r.warnings) == (True, [], ["No snapshot to check"])
    build_graph(mdb)
    s = mdb.stats()
    assert (s.snapshot_gen, s.snapshot_nodes, s.wal_segment) == (0, 0, 1)
    assert (s.delta_nodes_created, s.delta_nodes_deleted, s.delta_edges_added) == (5, 0, 3)
    assert s.wal_bytes > 96 and not s.recommend_compact
    # The options name a single-file compression; a directory does not read them.
    bogus = tovik.SingleFileOptimizeOptions(compression=tovik.CompressionOptions(compression_type="bogus"))
    mdb.optimize(bogus)
    s = mdb.stats()
    assert (s.snapshot_gen, s.snapshot_nodes, s.snapshot_edges, s.wal_segment, s.wal_bytes) == (1, 5, 3, 2, 96)
    assert (s.delta_nodes_created, s.delta_edges_added) == (0, 0)
    r = mdb.check()
    assert (r.valid, r.errors, r.warnings) == (True, [], [])


def test_mvcc_stats(mdir):
    d = tovik.Database(mdir)
    assert d.stats().mvcc_stats is None
    d.close()
    d = reopen(mdir, mvcc=True, mvcc_gc_interval_ms=10, mvcc_retention_ms=0)
    try:
        m = d.stats().mvcc_stats
        assert (m.active_transactions, m.committed_writes_size) == (0, 0)
        clock = m.min_active_ts  # no transaction: the manager's current timestamp
        d.begin()
        d.create_node("a")
        assert d.stats().mvcc_stats.active_transactions == 1
        d.commit()
        m = d.stats().mvcc_stats
        assert (m.active_transactions, m.min_active_ts) == (0, clock + 1)
        deadline = time.time() + 5
        while d.stats().mvcc_stats.gc_runs < 2 and time.time() < deadline:
            time.sleep(0.01)
        m = d.stats().mvcc_stats
        assert m.gc_runs >= 2
        assert abs(m.last_gc_time - time.time() * 1000) < 60_000
    finally:
        d.close()


@pytest.mark.skipif(not (hasattr(tovik.Database, "import_from_json") and hasattr(tovik.Database, "export_to_json")),
                    reason="needs export and import")
def test_mvcc_write_conflict_message(tmp_path):
    # The import runs transactions of its own beside the one in the slot; both add one edge.
    src = tovik.Database(str(tmp_path / "src.tovik"))
    src.begin()
    x, y = src.create_node("a"), src.create_node("b")
    src.add_edge(x, src.get_or_create_etype("knows"), y)
    src.commit()
    doc = str(tmp_path / "doc.json")
    src.export_to_json(doc)
    src.close()
    path = str(tmp_path / "mvcc")
    os.mkdir(path)
    d = reopen(path, mvcc=True)
    try:
        knows = d.get_or_create_etype("knows")
        d.begin()
        a, b = d.create_node("a"), d.create_node("b")
        d.commit()
        txid = d.begin()
        d.add_edge(a, knows, b)
        d.import_from_json(doc)
        with pytest.raises(RuntimeError) as e:
            d.commit()
        assert str(e.value) == 'Failed to commit: Transaction %d conflict on keys: ["edge:%d:%d:%d"]' % (
            txid, a, knows, b)
        assert not d.has_transaction()
    finally:
        d.close()


def test_optimize_then_reopen_loses_nothing(mdir):
    d = reopen(mdir, mvcc=True)
    ids = build_graph(d)
    d.get_or_create_label("unused")  # a name without any write behind it
    expected = state(d, probe=[ids[3]])
    expected_walks = walks(d, *ids[:3])
    d.begin()
    pending = d.create_node("pending")  # waits in the slot across the optimise
    d.optimize()
    assert state(d, probe=[ids[3]]) == expected
    d.commit()
    d.optimize()
    after = state(d, probe=[ids[3]])
    d.close()
    for options in ({}, {"mvcc": True}):
        r = reopen(mdir, **options)
        try:
            assert state(r, probe=[ids[3]]) == after
            assert walks(r, *ids[:3]) == expected_walks
            assert r.get_node_key(pending) == "pending" and r.get_label_id("unused") is not None
        finally:
            r.close()


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_close_and_reopen_keeps_commits_and_drops_the_open_transaction(mdir, mvcc):
    d = reopen(mdir, mvcc=mvcc)
    ids = build_graph(d)
    expected = state(d, probe=[ids[3]])
    d.begin()
    d.create_node("never")
    d.close()
    d.close()  # a second close does nothing
    assert not d.is_open
    with pytest.raises(RuntimeError) as e:
        d.count_nodes()
    assert str(e.value) == "Database is closed"
    r = reopen(mdir, mvcc=mvcc)
    try:
        assert state(r, probe=[ids[3]]) == expected
        assert r.get_node_by_key("never") is None and not r.has_transaction()
        # New ids continue after the replayed ones.
        r.begin()
        assert r.create_node("next") > max(r.list_nodes())
        r.commit()
    finally:
        r.close()


def task_count():
    return len(os.listdir("/proc/self/task"))


def lock_is_free(path):
    fd = os.open(os.path.join(path, "lock.gdl"), os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def test_close_stops_the_collector_and_releases_the_lock(mdir):
    threads = task_count()
    d = reopen(mdir, mvcc=True, mvcc_gc_interval_ms=5)
    assert task_count() == threads + 1
    assert not lock_is_free(mdir)
    with pytest.raises(RuntimeError):
        tovik.Database(mdir)  # the directory is locked
    d.close()
    assert task_count() == threads
    assert lock_is_free(mdir)


def test_read_only_handles_share_a_directory_and_a_writer_stands_alone(mdir):
    w = tovik.Database(mdir)
    w.begin()
    n = w.create_node("n")
    w.commit()
    with pytest.raises(RuntimeError, match="already open in this process"):
        reopen(mdir, read_only=True)  # beside the writer
    w.close()
    readers = [reopen(mdir, read_only=True) for _ in range(3)]
    assert [r.get_node_by_key("n") for r in readers] == [n, n, n]
    with pytest.raises(RuntimeError, match="already open in this process"):
        tovik.Database(mdir)  # a writer beside readers
    for r in readers[:2]:
        r.close()
    with pytest.raises(RuntimeError, match="already open in this process"):
        tovik.Database(mdir)  # one reader is still open
    readers[2].close()
    assert lock_is_free(mdir)
    tovik.Database(mdir).close()


HOLDER = textwrap.dedent("""
    import select, sys
    import tovik
    d = tovik.Database(sys.argv[1])
    print("ready", flush=True)
    # Closes when told; a deadline keeps an opener that never lets anyone speak from hanging.
    told = select.select([sys.stdin], [], [], 30)[0]
    d.close()
    print("told" if told else "deadline", flush=True)
""")


def lock_waiter_seen(mdir):
    """Whether this process has a request for the directory's lock waiting in the kernel."""
    ino = os.stat(os.path.join(mdir, "lock.gdl")).st_ino
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" in fields and str(os.getpid()) in fields and fields[-3].endswith(":%d" % ino):
                return True
    return False


def test_waiting_for_another_process_lets_the_other_threads_run(mdir):
    if not os.path.exists("/proc/locks"):
        pytest.skip("needs /proc/locks to see the waiting lock request")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, mdir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert holder.stdout.readline() == "ready\n"
        opened = []
        opener = threading.Thread(target=lambda: opened.append(tovik.Database(mdir)))
        opener.start()
        # This thread runs on only while the opener waits without the interpreter lock: it sees
        # the opener's request waiting, then lets the holder close.
        seen = False
        while opener.is_alive() and not seen:
            seen = lock_waiter_seen(mdir)
            time.sleep(0.005)
        assert seen, "the opener kept the interpreter lock while it waited"
        holder.stdin.write("go\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "told\n"
        opener.join(60)
        assert len(opened) == 1
        opened[0].close()
    finally:
        holder.kill()
        holder.wait()


def test_forked_child_leaves_the_parent_lock_and_engine_alone(mdir):
    d = reopen(mdir, mvcc=True, mvcc_gc_interval_ms=5)
    d.begin()
    n = d.create_node("parent")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking beside the collector thread
        pid = os.fork()
    if pid == 0:
        code = 0
        try:
            d.close()
            del d
        except BaseException:
            code = 1
        os._exit(code)
    # The child must not wait for the parent's collector thread, which it does not have.
    deadline = time.time() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.time() > deadline:
            break
        time.sleep(0.01)
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the child's close() hung")
    assert os.WEXITSTATUS(status) == 0
    assert not lock_is_free(mdir)
    d.commit()
    d.close()
    r = tovik.Database(mdir)
    assert r.get_node_by_key("parent") == n
    r.close()


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_commits_stranded_behind_damage_are_saved_beside_the_segment(mdir, mvcc, capfd):
    d = reopen(mdir, mvcc=mvcc)
    for key in ["a", "b", "c"]:
        d.begin()
        d.create_node(key)
        d.commit()
    d.close()
    seg = os.path.join(mdir, "wal", "wal_%016d.gdw" % 1)
    with open(seg, "r+b") as f:
        f.seek(130)  # inside the first transaction's node record, which starts at 120
        b = f.read(1)
        f.seek(130)
        f.write(bytes([b[0] ^ 0x10]))
    with open(seg, "rb") as f:
        damaged = f.read()
    side = seg + ".damaged-wal-120"
    lead = ("Warning: WAL damaged at offset 120: 3 committed transaction(s) behind the damage cannot "
            "be replayed; ")
    capfd.readouterr()
    r = reopen(mdir, mvcc=mvcc, read_only=True)
    assert r.count_nodes() == 0
    r.close()
    assert capfd.readouterr().err == (lead + "nothing was saved (opened read-only; a read-write open "
                                      "saves them to " + side + ")\n")
    assert not os.path.exists(side)
    d = reopen(mdir, mvcc=mvcc)
    assert capfd.readouterr().err == lead + "the log from there on was saved to " + side + "\n"
    with open(side, "rb") as f:
        assert f.read() == damaged[120:]
    d.begin()
    after = d.create_node("after")
    d.commit()
    d.close()
    d = reopen(mdir, mvcc=mvcc)
    assert d.get_node_by_key("after") == after
    d.close()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("layout", ["single", "multi"])
def test_optimize_reads_vectors_as_a_reopen_does(tmp_path, layout):
    """After an optimise, a vector-valued property reads as the node's vector at once, and a
    property whose normalised form the store holds keeps the floats it was written with; a reopen
    reads the same, and both layouts agree."""
    path = str(tmp_path / ("g.tovik" if layout == "single" else "g"))
    if layout == "multi":
        os.mkdir(path)
    d = tovik.Database(path)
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
    r = tovik.Database(path)
    try:
        assert {"a": (r.get_node_vector(a, VEC), plain(r.get_node_prop(a, VEC))),
                "b": (r.get_node_vector(b, VEC), plain(r.get_node_prop(b, VEC)))} == expected
    finally:
        r.close()
