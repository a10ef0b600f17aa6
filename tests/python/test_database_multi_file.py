"""The Database class on a directory (plain and with MVCC): what only the directory layout does.

Writes go through the transaction the Database keeps between begin() and commit(); they reach
readers (the writer included) only at commit. The tests check the transaction slot, creation
refusals, MVCC statistics and conflicts, optimise beside an open transaction, reopen, lock sharing
and waiting, the collector thread, forks and damage in a log segment. What the directory shares
with the single file is tested on every layout in the other suites.
"""

import fcntl
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import tovik
from db_helpers import (DIRECTORIES, NO_TX, build_graph, every_read, layout_path, ldb, ldb_path,  # noqa: F401
                        open_at, plain, pv, scratch, waits_for_directory_lock, walks)

READ_ONLY = "Database is read-only"


@pytest.fixture(params=DIRECTORIES)
def layout(request):
    """The tests that take a database of the layout run on both directory layouts."""
    return request.param


@pytest.fixture
def mdir(tmp_path):
    """A directory for the tests that open it with options of their own."""
    return layout_path(tmp_path, "dir")


def reopen(path, **options):
    return tovik.Database(path, tovik.OpenOptions(**options))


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
def test_a_lock_file_that_is_a_link_is_refused_and_never_followed(tmp_path, layout, read_only):
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    d.begin(); d.create_node("a"); d.commit()
    d.close()
    outside = str(tmp_path / "outside")
    lock = os.path.join(path, "lock.gdl")
    os.remove(lock)
    os.symlink(outside, lock)
    with pytest.raises(RuntimeError) as e:
        open_at(path, layout, read_only=read_only)
    assert str(e.value) == ("Failed to open database: Failed to acquire lock: Failed to open lock file: " + lock +
                            " is a symbolic link, not a regular file")
    assert not os.path.lexists(outside) and os.path.islink(lock)
    os.remove(lock)
    d = open_at(path, layout, read_only=read_only)
    assert d.get_node_by_key("a") is not None
    d.close()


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


# what the directory holds besides lost+found -> whether a database is made in it
MOUNT_POINTS = [
    ("nothing else", lambda d: None, True),
    ("a database's own entries", lambda d: os.mkdir(os.path.join(d, "wal")), True),
    ("a file", lambda d: open(os.path.join(d, "notes.txt"), "w").close(), False),
    ("a hidden file", lambda d: open(os.path.join(d, ".keep"), "w").close(), False),
]


@pytest.mark.parametrize("name,fill,accepted", MOUNT_POINTS, ids=[c[0] for c in MOUNT_POINTS])
@pytest.mark.parametrize("mvcc", [False, True], ids=["dir", "mvcc"])
def test_a_fresh_mount_point_becomes_a_database(mdir, name, fill, accepted, mvcc):
    """A new file system's root holds lost+found and nothing else: as empty as a directory gets."""
    os.mkdir(os.path.join(mdir, "lost+found"))
    fill(mdir)
    before = sorted(os.listdir(mdir))
    if not accepted:
        with pytest.raises(RuntimeError) as e:
            reopen(mdir, mvcc=mvcc)
        assert str(e.value) == ("Failed to open database: Invalid database path: "
                                "Directory holds no database and is not empty: " + mdir)
        assert sorted(os.listdir(mdir)) == before
        return
    d = reopen(mdir, mvcc=mvcc)
    d.begin()
    d.create_node("a")
    d.commit()
    d.close()
    d = reopen(mdir, mvcc=mvcc)
    assert d.get_node_by_key("a") is not None
    d.close()
    assert os.listdir(os.path.join(mdir, "lost+found")) == []


def test_only_a_lost_and_found_directory_is_a_marker(mdir):
    with open(os.path.join(mdir, "lost+found"), "w") as f:
        f.write("a file of that name is someone's")
    with pytest.raises(RuntimeError):
        reopen(mdir)
    assert os.listdir(mdir) == ["lost+found"]


def test_read_only_open_of_a_directory_without_database(mdir):
    with pytest.raises(RuntimeError) as e:
        reopen(mdir, read_only=True)
    assert str(e.value) == "Failed to open database: " + READ_ONLY
    assert "manifest.gdm" not in os.listdir(mdir)


def test_read_only_database_reads_and_refuses_writes(mdir):
    d = tovik.Database(mdir)
    a, b, c, _ = build_graph(d)
    expected = every_read(d)
    d.close()
    r = reopen(mdir, read_only=True, mvcc=True)
    try:
        assert r.read_only
        assert every_read(r) == expected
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
def test_write_needs_the_slot_and_a_writable_transaction(ldb, method, args, prefix):
    ldb.begin()
    ldb.create_node("a")
    ldb.create_node("b")
    ldb.commit()
    with pytest.raises(RuntimeError) as e:
        getattr(ldb, method)(*args)
    assert str(e.value) == NO_TX  # no prefix: the binding finds the slot empty
    ldb.begin(read_only=True)
    with pytest.raises(RuntimeError) as e:
        getattr(ldb, method)(*args)
    assert str(e.value) == prefix + READ_ONLY
    assert ldb.has_transaction()  # a failed write leaves the transaction in place
    ldb.commit()
    # A read-write transaction takes the write; readers see it only after commit.
    before = every_read(ldb)
    ldb.begin()
    getattr(ldb, method)(*args)
    assert every_read(ldb) == before
    ldb.commit()
    assert not ldb.has_transaction()


def test_define_label_waits_for_commit_and_needs_a_transaction(ldb):
    with pytest.raises(RuntimeError) as e:
        ldb.define_label("L")
    assert str(e.value) == NO_TX
    ldb.begin()
    label = ldb.define_label("L")
    assert ldb.define_label("L") == label and ldb.get_label_id("L") is None
    ldb.commit()
    assert ldb.get_label_id("L") == label and ldb.get_label_name(label) == "L"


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


def test_slot_rules(ldb):
    first = ldb.begin()
    with pytest.raises(RuntimeError) as e:
        ldb.begin(read_only=True)
    assert str(e.value) == "Transaction already active"
    n = ldb.create_node("kept")
    # A write that fails keeps the transaction and what it held.
    ldb.set_node_vector(n, 1, [1.0, 0.0])
    with pytest.raises(RuntimeError) as e:
        ldb.set_node_vector(n, 2, [float("nan")])
    assert str(e.value).startswith("Failed to set vector: ")
    assert ldb.has_transaction()
    ldb.commit()
    assert ldb.get_node_by_key("kept") == n and ldb.has_node_vector(n, 1)
    for end in (ldb.commit, ldb.rollback):
        with pytest.raises(RuntimeError) as e:
            end()
        assert str(e.value) == NO_TX
    second = ldb.begin()
    assert second > first
    ldb.create_node("dropped")
    ldb.rollback()
    assert ldb.get_node_by_key("dropped") is None and not ldb.has_transaction()


def test_reads_show_committed_state_only(ldb):
    ldb.begin()
    a = ldb.create_node("a")
    b = ldb.create_node("b")
    ldb.add_edge(a, 1, b)
    ldb.set_node_prop(a, 1, pv(1))
    assert (ldb.node_exists(a), ldb.count_nodes(), ldb.edge_exists(a, 1, b)) == (False, 0, False)
    ldb.commit()
    ldb.begin()
    ldb.set_node_prop(a, 1, pv(2))
    ldb.delete_edge(a, 1, b)
    assert plain(ldb.get_node_prop(a, 1)) == ("int", 1) and ldb.edge_exists(a, 1, b)
    ldb.commit()
    assert plain(ldb.get_node_prop(a, 1)) == ("int", 2) and not ldb.edge_exists(a, 1, b)


# ---- Statistics, check, optimise ----------------------------------------------------------------

def test_stats_and_check(ldb):
    r = ldb.check()
    assert (r.valid, r.errors, r.warnings) == (True, [], ["No snapshot to check"])
    build_graph(ldb)
    s = ldb.stats()
    assert (s.snapshot_gen, s.snapshot_nodes, s.wal_segment) == (0, 0, 1)
    assert (s.delta_nodes_created, s.delta_nodes_deleted, s.delta_edges_added) == (5, 0, 3)
    assert s.wal_bytes > 96 and not s.recommend_compact
    # The options name a single-file compression; a directory does not read them.
    bogus = tovik.SingleFileOptimizeOptions(compression=tovik.CompressionOptions(compression_type="bogus"))
    ldb.optimize(bogus)
    s = ldb.stats()
    assert (s.snapshot_gen, s.snapshot_nodes, s.snapshot_edges, s.wal_segment, s.wal_bytes) == (1, 5, 3, 2, 96)
    assert (s.delta_nodes_created, s.delta_edges_added) == (0, 0)
    r = ldb.check()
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
        deadline = time.monotonic() + 120  # a pass every 10 ms; a loaded machine may run few of them
        while d.stats().mvcc_stats.gc_runs < 2 and time.monotonic() < deadline:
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
    expected = every_read(d, probe=[ids[3]])
    expected_walks = walks(d, *ids[:3])
    d.begin()
    pending = d.create_node("pending")  # waits in the slot across the optimise
    d.optimize()
    assert every_read(d, probe=[ids[3]]) == expected
    d.commit()
    d.optimize()
    after = every_read(d, probe=[ids[3]])
    d.close()
    for options in ({}, {"mvcc": True}):
        r = reopen(mdir, **options)
        try:
            assert every_read(r, probe=[ids[3]]) == after
            assert walks(r, *ids[:3]) == expected_walks
            assert r.get_node_key(pending) == "pending" and r.get_label_id("unused") is not None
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
    told = select.select([sys.stdin], [], [], 120)[0]
    d.close()
    print("told" if told else "deadline", flush=True)
""")


def test_waiting_for_another_process_lets_the_other_threads_run(mdir):
    if not os.path.exists("/proc/locks"):
        pytest.skip("needs /proc/locks to see the waiting opener")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, mdir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert holder.stdout.readline() == "ready\n"
        opened = []
        opener = threading.Thread(target=lambda: opened.append(tovik.Database(mdir)))
        opener.start()
        # This thread runs on only while the opener waits without the interpreter lock: it sees
        # the opener waiting, then lets the holder close.
        seen = False
        deadline = time.monotonic() + 60
        while opener.is_alive() and not seen and time.monotonic() < deadline:
            seen = waits_for_directory_lock(os.getpid(), mdir)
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
    deadline = time.monotonic() + 120
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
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


def notice_instances():
    """The instances of the system's notices of changes this process holds open, with the number
    of directories each watches."""
    watches = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) != "anon_inode:inotify":
                continue
            with open("/proc/self/fdinfo/" + fd) as info:
                watches.append(sum(line.startswith("inotify wd:") for line in info))
        except OSError:
            pass
    return watches


def test_many_writing_handles_hold_one_instance_of_notices(scratch):
    """A directory handle that writes watches its directory's entries; all of them share the
    process's one instance of the system's notices (each instance counts against a per-user limit
    of 128, and closing one waits for the kernel), and each still hears of its own folders."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
    # Watches of handles other tests left open (none, as a rule).
    before = sum(notice_instances())
    handles = []
    try:
        for i in range(200):
            layout = DIRECTORIES[i % 2]
            path = os.path.join(scratch, "db%d" % i)
            os.mkdir(path)
            db = open_at(path, layout)
            handles.append(db)
            # A handle that keeps writing watches its directory (one that writes a few times only
            # looks at the names).
            for key in range(12):
                db.begin()
                db.create_node("k%d" % key)
                db.commit()
        assert notice_instances() == [before + 200]
        wal = os.path.join(handles[77].path, "wal")
        os.rename(wal, wal + ".old")
        for i, db in enumerate(handles):
            db.begin()
            db.create_node("third")
            if i == 77:
                with pytest.raises(RuntimeError, match="no longer the folder"):
                    db.commit()
            else:
                db.commit()
    finally:
        for db in handles:
            db.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert sum(notice_instances()) == before and len(notice_instances()) <= 1


def test_commits_stranded_behind_damage_are_saved_beside_the_segment(ldb_path, layout, capfd):
    d = open_at(ldb_path, layout)
    for key in ["a", "b", "c"]:
        d.begin()
        d.create_node(key)
        d.commit()
    d.close()
    seg = os.path.join(ldb_path, "wal", "wal_%016d.gdw" % 1)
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
    r = open_at(ldb_path, layout, read_only=True)
    assert r.count_nodes() == 0
    r.close()
    assert capfd.readouterr().err == (lead + "nothing was saved (opened read-only; a read-write open "
                                      "saves them to " + side + ")\n")
    assert not os.path.exists(side)
    d = open_at(ldb_path, layout)
    assert capfd.readouterr().err == lead + "the log from there on was saved to " + side + "\n"
    with open(side, "rb") as f:
        assert f.read() == damaged[120:]
    d.begin()
    after = d.create_node("after")
    d.commit()
    d.close()
    d = open_at(ldb_path, layout)
    assert d.get_node_by_key("after") == after
    d.close()
    assert capfd.readouterr().err == ""


def _edges_with_properties(db, ids, e, w):
    for i in range(len(ids) - 1):
        db.add_edge(ids[i], e, ids[i + 1])
        db.set_edge_prop(ids[i], e, ids[i + 1], w, tovik.PropValue.int(i))


def _delete_every_other(db, ids, e, w):
    for i in range(0, len(ids), 2):
        db.delete_node(ids[i])


def _delete_and_add_back_edges(db, ids, e, w):
    # Each deletion is followed by an edge into the deleted node, which outlives the deletion.
    for i in range(len(ids) - 1):
        db.delete_node(ids[i + 1])
        db.add_edge(ids[i], e, ids[i + 1])


@pytest.mark.parametrize("before, deletions", [
    (_edges_with_properties, _delete_every_other),
    (None, _delete_and_add_back_edges),
], ids=["pending-edge-properties", "edges-added-after-deletions"])
def test_deleting_nodes_costs_no_pass_over_the_transactions_writes(tmp_path, layout, before, deletions):
    """Each deletion in a transaction finds what was written to the node's own edges, not a pass
    over everything the transaction wrote: the deletions' cost grows with their number as the
    writes' own does. Measured against the same transaction's writes, which meet the same machine;
    a pass per deletion multiplies the ratio by the growth in size (eight).

    The costs are this thread's processor time, each the least of three runs. Wall time counted
    the time other processes took: on a loaded machine the small size's phases, shorter than the
    scheduler's slice, ran whole while the large size's shared the processor, which made a linear
    cost grow four to six times."""
    def costs(n, attempt):
        db = open_at(layout_path(tmp_path, layout, f"g{n}-{attempt}"), layout)
        e, w = db.get_or_create_etype("E"), db.get_or_create_propkey("w")
        db.begin()
        start = time.thread_time()
        ids = [db.create_node(None) for _ in range(n)]
        if before:
            before(db, ids, e, w)
        writes = time.thread_time() - start
        start = time.thread_time()
        deletions(db, ids, e, w)
        took = time.thread_time() - start
        db.rollback()
        db.close()
        return writes, took

    def relative_cost(n, attempt):
        runs = [costs(n, f"{attempt}-{run}") for run in range(3)]
        return min(took for _, took in runs) / min(writes for writes, _ in runs)

    # Linear costs keep the ratio's growth near one, a pass per deletion makes it eight or more:
    # three lies between. A pass in any of three tries settles it.
    tries = []
    for attempt in range(3):
        small, large = relative_cost(2_000, attempt), relative_cost(16_000, attempt)
        tries.append((small, large))
        if large < 3.0 * small:
            break
    else:
        raise AssertionError(tries)
