"""Opening and closing a Database: the path rule, the option defaults and refusals, close,
the context manager, the three attributes, and what dropping an open Database does; close, the
context manager, read-only handles, dropping and forking on every layout (single file; directory;
directory with MVCC)."""

import gc
import os
import pathlib
import sys
import warnings

import pytest

import tovik
from db_helpers import build_graph, db_path, every_read, layout, ldb, ldb_path, open_at, run_watched  # noqa: F401

OPEN = "Failed to open database: "


def file_bytes(path):
    """What a database holds on disk: the bytes of its file, or of every file in its directory."""
    if not os.path.isdir(path):
        with open(path, "rb") as f:
            return f.read()
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), path)] = f.read()
    return out


# given path (relative to the test directory) -> file the database lives in
PATH_RULE = [
    ("data", "data.tovik"),
    ("data.tovik", "data.tovik"),
    ("data.TOVIK", "data.TOVIK.tovik"),
    (".tovik", ".tovik.tovik"),
    ("a.b.tovik", "a.b.tovik"),
    ("a.tovik.bak", "a.tovik.bak.tovik"),
    ("sub.tovik/data", "sub.tovik/data.tovik"),
    ("nodir", "nodir.tovik"),  # a directory that does not exist is a file path
]


@pytest.mark.parametrize("given,expected", PATH_RULE)
def test_path_rule(tmp_path, given, expected):
    (tmp_path / "sub.tovik").mkdir()
    d = tovik.Database(str(tmp_path / given))
    try:
        assert d.path == str(tmp_path / expected)
        assert (tmp_path / expected).is_file()
    finally:
        d.close()
    # Opening the resulting file by its own name opens the same file.
    d = tovik.open_database(str(tmp_path / expected))
    assert d.path == str(tmp_path / expected)
    d.close()


def test_empty_path_opens_dot_tovik_in_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = tovik.Database("")
    try:
        assert d.path == ".tovik"
        assert (tmp_path / ".tovik").is_file()
    finally:
        d.close()


def test_existing_directory_opens_as_a_multi_file_database(tmp_path):
    d = tovik.Database(str(tmp_path))
    try:
        assert d.path == str(tmp_path)
        assert d.count_nodes() == 0
    finally:
        d.close()
    assert {"manifest.gdm", "wal", "lock.gdl"} <= set(os.listdir(tmp_path))
    assert not any(name.endswith(".tovik") for name in os.listdir(tmp_path))


def test_open_failures(tmp_path):
    missing = str(tmp_path / "missing")
    cases = [
        (tovik.OpenOptions(create_if_missing=False),
         OPEN + "Invalid database path: Database does not exist at " + missing + ".tovik"),
        (tovik.OpenOptions(read_only=True), OPEN + "Database is read-only"),
        (tovik.OpenOptions(page_size=1000),
         OPEN + "Internal error: Invalid page size: 1000. Must be power of 2 between 4KB and 64KB"),
    ]
    for options, message in cases:
        with pytest.raises(RuntimeError) as e:
            tovik.Database(missing, options)
        assert str(e.value) == message
        assert not os.path.exists(missing + ".tovik")


# Opens the database at argv[1] (read-only when argv[2] is "1", with MVCC when argv[3] is "1") and
# prints what happened: "opened", or the error's text.
_OPEN_CHILD = """
import sys
import tovik
try:
    d = tovik.Database(sys.argv[1], tovik.OpenOptions(read_only=sys.argv[2] == "1", mvcc=sys.argv[3] == "1"))
    print("opened", d.count_nodes())
    d.close()
except RuntimeError as e:
    print(e)
"""


def _file_as(tmp_path, make):
    """A single-file database path at which `make(path)` puts something else."""
    path = str(tmp_path / "x.tovik")
    make(path)
    return path, path


def _directory_with(tmp_path, entry, make):
    """A directory database with one commit and a snapshot whose `entry` (a path inside it) is
    then replaced by what `make(path)` puts there."""
    path = str(tmp_path / "d")
    os.mkdir(path)
    d = tovik.Database(path)
    d.begin()
    d.create_node("a")
    d.commit()
    d.optimize()
    d.close()
    target = os.path.join(path, entry.format(snap=os.listdir(os.path.join(path, "snapshots"))[0]))
    os.remove(target)
    make(target)
    return path, target


# name -> (builds the database, returns (path to open, the entry that is not a regular file));
# what the open says of it
NOT_REGULAR = {
    "file is a FIFO": (lambda t: _file_as(t, os.mkfifo),
                       "Failed to open database: IO error: {entry} is a FIFO, not a regular file"),
    "file is a device": (lambda t: _file_as(t, lambda p: os.symlink("/dev/null", p)),
                         "Failed to open database: IO error: {entry} is a character device, not a regular file"),
    "manifest is a FIFO": (lambda t: _directory_with(t, "manifest.gdm", os.mkfifo),
                           "Failed to open database: IO error: {entry} is a FIFO, not a regular file"),
    "segment is a FIFO": (lambda t: _directory_with(t, "wal/wal_0000000000000002.gdw", os.mkfifo),
                          "Failed to open database: IO error: {entry} is a FIFO, not a regular file"),
    "segment is a directory": (lambda t: _directory_with(t, "wal/wal_0000000000000002.gdw", os.mkdir),
                               "Failed to open database: IO error: {entry} is a directory, not a regular file"),
    "lock file is a FIFO": (lambda t: _directory_with(t, "lock.gdl", os.mkfifo),
                            "Failed to open database: Failed to acquire lock: Failed to open lock file: {entry} is a "
                            "FIFO, not a regular file"),
    # An unreadable snapshot leaves the handle open, with a warning, refusing writes.
    "snapshot is a FIFO": (lambda t: _directory_with(t, "snapshots/{snap}", os.mkfifo), "opened 0"),
}


@pytest.mark.parametrize("read_only", [False, True])
@pytest.mark.parametrize("mvcc", [False, True])
@pytest.mark.parametrize("case", list(NOT_REGULAR))
def test_an_entry_that_is_not_a_regular_file_is_refused_without_waiting(tmp_path, case, read_only, mvcc):
    build, want = NOT_REGULAR[case]
    if mvcc and case.startswith("file"):
        pytest.skip("a single file has no MVCC")
    path, entry = build(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A regression that waits on the FIFO fails here instead of hanging the suite.
    out = run_watched([sys.executable, "-c", _OPEN_CHILD, path, "1" if read_only else "0", "1" if mvcc else "0"],
                      timeout=60, env=env)
    assert out.stdout == want.format(entry=entry) + "\n"
    if case == "snapshot is a FIFO":
        assert f"Warning: Failed to load snapshot {entry}: IO error: {entry} is a FIFO, not a regular file" in out.stderr


def test_argument_types_of_open(tmp_path):
    with pytest.raises(TypeError) as e:
        tovik.Database(pathlib.Path(tmp_path / "x"))
    assert str(e.value) == "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as e:
        tovik.open_database(str(tmp_path / "x"), {})
    assert str(e.value) == "argument 'options': 'dict' object cannot be converted to 'OpenOptions'"
    with pytest.raises(TypeError) as e:
        tovik.Database()
    assert str(e.value) == "Database.__new__() missing 1 required positional argument: 'path'"
    with pytest.raises(TypeError) as e:
        tovik.open_database()
    assert str(e.value) == "open_database() missing 1 required positional argument: 'path'"
    with pytest.raises(TypeError) as e:
        tovik.open_database("a", None, 3)
    assert str(e.value) == "open_database() takes from 1 to 2 positional arguments but 3 were given"
    assert not os.listdir(tmp_path)


NEGATIVE_CACHE = ["cache_max_node_props", "cache_max_edge_props", "cache_max_traversal_entries",
                  "cache_max_query_entries", "cache_query_ttl_ms"]


@pytest.mark.parametrize("field", NEGATIVE_CACHE)
def test_negative_cache_settings_are_refused(db_path, field):
    options = tovik.OpenOptions(cache_enabled=True, **{field: -1})
    with pytest.raises(RuntimeError) as e:
        tovik.Database(db_path, options)
    assert str(e.value).startswith(OPEN) and field in str(e.value)
    assert not os.path.exists(db_path)
    # Without caches the sizes are not read at all.
    tovik.Database(db_path, tovik.OpenOptions(**{field: -1})).close()


@pytest.mark.parametrize("field", ["mvcc_gc_interval_ms", "mvcc_retention_ms"])
def test_negative_mvcc_settings_are_refused(tmp_path, field):
    with pytest.raises(RuntimeError) as e:
        tovik.Database(str(tmp_path), tovik.OpenOptions(mvcc=True, **{field: -5}))
    assert str(e.value).startswith(OPEN) and field in str(e.value)


def test_huge_cache_sizes_do_not_reserve_memory(db_path):
    big = 2**62
    options = tovik.OpenOptions(cache_enabled=True, cache_max_node_props=big, cache_max_edge_props=big,
                                cache_max_traversal_entries=big, cache_max_query_entries=big)
    d = tovik.Database(db_path, options)
    d.begin()
    n = d.create_node("k")
    d.set_node_prop(n, 1, tovik.PropValue.int(5))
    d.commit()
    assert d.get_node_prop_int(n, 1) == 5
    d.close()


def test_ignored_settings_change_nothing(db_path):
    options = tovik.OpenOptions(require_locking=True, cache_snapshot=True, mvcc=True, mvcc_gc_interval_ms=-1,
                                checkpoint_threshold=7.5)
    d = tovik.Database(db_path, options)
    assert d.is_open
    d.close()


def test_options_are_copied_at_the_call(ldb_path, layout):
    options = tovik.OpenOptions(read_only=False, mvcc=layout == "mvcc")
    d = tovik.Database(ldb_path, options)
    options.read_only = True
    assert d.read_only is False
    d.close()
    d = tovik.Database(ldb_path, options)
    assert d.read_only is True
    d.close()


def test_close_is_idempotent_and_with_block(ldb_path, layout):
    with open_at(ldb_path, layout) as d:
        assert d.is_open and d.read_only is False
        d.begin()
        d.create_node("a")
        d.commit()
    assert d.is_open is False
    assert d.close() is None
    assert d.close() is None
    with d as same:  # a closed Database still enters
        assert same is d
    with pytest.raises(ZeroDivisionError):
        with open_at(ldb_path, layout) as d2:
            1 / 0
    assert d2.is_open is False
    with tovik.open_database(ldb_path, tovik.OpenOptions(mvcc=layout == "mvcc")) as d3:
        assert d3.get_node_by_key("a") is not None


def test_uncommitted_work_is_dropped_at_close(ldb_path, layout):
    d = open_at(ldb_path, layout)
    d.begin()
    d.create_node("kept")
    d.commit()
    d.begin()
    d.create_node("dropped")
    d.close()
    d = open_at(ldb_path, layout)
    assert d.get_node_by_key("kept") is not None
    assert d.get_node_by_key("dropped") is None
    assert d.has_transaction() is False
    d.close()


def test_close_and_reopen_keeps_commits_and_drops_the_open_transaction(ldb_path, layout):
    d = open_at(ldb_path, layout)
    ids = build_graph(d)
    expected = every_read(d, probe=[ids[3]])
    d.begin()
    d.create_node("never")
    d.close()
    d.close()  # a second close does nothing
    assert not d.is_open
    with pytest.raises(RuntimeError) as e:
        d.count_nodes()
    assert str(e.value) == "Database is closed"
    r = open_at(ldb_path, layout)
    try:
        assert every_read(r, probe=[ids[3]]) == expected
        assert r.get_node_by_key("never") is None and not r.has_transaction()
        # New ids continue after the replayed ones.
        replayed = max(r.list_nodes())
        r.begin()
        assert r.create_node("next") > replayed
        r.commit()
    finally:
        r.close()


@pytest.mark.parametrize("mode", ["full", "normal", "off"])
def test_close_makes_every_commit_durable(db_path, mode):
    d = tovik.Database(db_path, tovik.OpenOptions(sync_mode=getattr(tovik.SyncMode, mode)()))
    for i in range(20):
        d.begin()
        d.create_node(f"n{i}")
        d.commit()
    d.close()
    d = tovik.Database(db_path)
    assert d.count_nodes() == 20
    d.close()


def test_second_open_of_one_database_is_refused(ldb_path, layout):
    first = open_at(ldb_path, layout)
    with pytest.raises(RuntimeError) as e:
        open_at(ldb_path, layout)
    assert str(e.value).startswith(OPEN)
    first.close()
    open_at(ldb_path, layout).close()


def test_read_only_handle(ldb_path, layout):
    d = open_at(ldb_path, layout)
    d.begin()
    n = d.create_node("a")
    d.commit()
    d.close()
    before = file_bytes(ldb_path)
    d = open_at(ldb_path, layout, read_only=True)
    assert d.read_only is True
    assert d.get_node_key(n) == "a"
    with pytest.raises(RuntimeError) as e:
        d.begin()
    assert str(e.value) == "Failed to begin transaction: Database is read-only"
    d.begin(read_only=True)
    assert d.has_transaction()
    with pytest.raises(RuntimeError) as e:
        d.create_node()
    assert str(e.value) == "Failed to create node: Database is read-only"
    d.commit()
    # Names may be created in memory on a read-only database.
    assert d.get_or_create_propkey("fresh") == d.get_propkey_id("fresh")
    d.close()
    # A read-only handle writes nothing, ever: not at close either.
    assert file_bytes(ldb_path) == before
    d = open_at(ldb_path, layout, read_only=True)
    del d
    gc.collect()
    assert file_bytes(ldb_path) == before


def test_dropping_without_close_keeps_commits(ldb_path, layout):
    # Sync mode off keeps a single file's commit in memory; a directory syncs every commit anyway.
    d = open_at(ldb_path, layout, sync_mode=tovik.SyncMode.off())
    d.begin()
    n = d.create_node("survivor")
    d.commit()
    del d
    gc.collect()
    d = open_at(ldb_path, layout)  # the lock was released by the drop
    assert d.get_node_by_key("survivor") == n
    d.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("how", ["drop", "close"])
def test_forked_child_does_not_write_back(ldb_path, layout, how):
    d = open_at(ldb_path, layout, sync_mode=tovik.SyncMode.off())
    d.begin()
    d.create_node("parent-only")
    d.commit()  # a single file holds it in memory: sync mode off
    before = file_bytes(ldb_path)
    pid = os.fork()
    if pid == 0:  # child: drop the inherited handle, so that its deallocator runs, then exit
        status = 0
        try:
            if sys.getrefcount(d) != 2:  # the local name and the call's argument
                status = 3
            if how == "close":
                d.close()
                status = status or (0 if d.is_open is False else 5)
            del d
            gc.collect()
        except BaseException:
            status = 4
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    assert file_bytes(ldb_path) == before
    d.close()
    d = open_at(ldb_path, layout)
    assert d.get_node_by_key("parent-only") is not None
    d.close()


FORKED = ("Database was opened by another process and this handle was inherited through fork(): open the "
          "database again in this process")


def _forked_calls(d, tmp_path):
    """Calls that read or write through `d`: members under the shared lock and the exclusive one,
    and module functions given the Database."""
    return [
        ("begin", lambda: d.begin()),
        ("create_node", lambda: d.create_node("child")),
        ("commit", lambda: d.commit()),
        ("rollback", lambda: d.rollback()),
        ("has_transaction", lambda: d.has_transaction()),
        ("get_node_by_key", lambda: d.get_node_by_key("parent1")),
        ("count_nodes", lambda: d.count_nodes()),
        ("stream_nodes", lambda: list(d.stream_nodes())),
        ("stats", lambda: d.stats()),
        ("checkpoint", lambda: d.checkpoint()),
        ("optimize", lambda: d.optimize()),
        ("export_to_json", lambda: d.export_to_json(str(tmp_path / "child.json"))),
        ("create_backup", lambda: tovik.create_backup(d, str(tmp_path / "child-backup"))),
        ("collect_metrics", lambda: tovik.collect_metrics(d)),
    ]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_can_neither_read_nor_write_the_inherited_handle(ldb_path, layout, tmp_path):
    """The parent commits after the fork; the child's calls on its copy of the handle, which would
    read the state of the fork and write it over the parent's commits, are refused by name."""
    d = open_at(ldb_path, layout)
    d.begin()
    d.create_node("parent1")
    d.commit()
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking beside the collector thread
        pid = os.fork()
    if pid == 0:  # child: wait for the parent's commit, then try the inherited handle
        lines = []
        try:
            os.close(go_w)
            os.read(go_r, 1)
            for name, call in _forked_calls(d, tmp_path):
                try:
                    call()
                    lines.append(f"{name} succeeded")
                except RuntimeError as e:
                    lines.append(f"{name} {'refused' if str(e) == FORKED else e}")
            lines.append(f"attributes {d.is_open} {d.path == ldb_path} {d.read_only}")
            d.close()
            lines.append(f"closed {d.is_open}")
        except BaseException as e:  # noqa: BLE001  (reported to the parent)
            lines.append(f"raised {e!r}")
        finally:
            os.write(out_w, "\n".join(lines).encode())
            os._exit(0)
    os.close(go_r)
    os.close(out_w)
    d.begin()
    d.create_node("parent2")
    d.commit()  # acknowledged before the child tries anything
    os.write(go_w, b"x")
    os.close(go_w)
    with os.fdopen(out_r) as f:
        lines = f.read().splitlines()
    os.waitpid(pid, 0)
    assert lines == ([f"{name} refused" for name, _ in _forked_calls(None, tmp_path)]
                     + ["attributes True True False", "closed False"])
    assert not os.path.exists(tmp_path / "child.json") and not os.path.exists(tmp_path / "child-backup")
    d.begin()
    d.create_node("parent3")
    d.commit()
    d.close()
    d = open_at(ldb_path, layout)
    assert sorted(d.get_node_key(n) for n in d.list_nodes()) == ["parent1", "parent2", "parent3"]
    assert d.check().valid
    d.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_does_not_keep_the_file_locked(ldb_path, layout):
    """The file lock leaves with the handle that took it: a child still holding its inherited copy
    blocks neither the parent's reopen nor its own fresh open once the parent has closed."""
    d = open_at(ldb_path, layout)
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: keep the inherited copy alive, wait until the parent has closed
        status = 1
        try:
            os.close(go_w)
            os.read(go_r, 1)
            mine = open_at(ldb_path, layout)
            mine.begin()
            mine.create_node("from-child")
            mine.commit()
            mine.close()
            status = 0 if d is not None else 2
        except BaseException:
            status = 3
        finally:
            os._exit(status)
    os.close(go_r)
    try:
        d.close()
        again = open_at(ldb_path, layout)  # the child is alive and still holds its copy
        again.close()
    finally:
        os.write(go_w, b"x")
        os.close(go_w)
        _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    d = open_at(ldb_path, layout)
    assert d.get_node_by_key("from-child") is not None
    d.close()


def test_attributes(ldb, ldb_path, db_path):
    assert ldb.is_open is True
    assert ldb.path == ldb_path
    assert ldb.read_only is False
    assert isinstance(ldb, tovik.Database)
    other = tovik.open_database(db_path + "2")
    assert type(other) is tovik.Database
    other.close()
