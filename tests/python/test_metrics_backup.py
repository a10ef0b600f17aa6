"""collect_metrics, health_check and the backup functions, as a user calls them: on every layout
(single file; directory; directory with MVCC) unless a test concerns the files of one."""

import contextlib
import os
import re
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tovik
from db_helpers import (DIRECTORIES, HAS_WAL_RING, LAYOUTS, db, db_path, graph_state, layout,  # noqa: F401
                        layout_path, ldb, ldb_path, open_at, open_layout, pv, run_copy_recorder_child,
                        run_in_removed_directory, scratch)


def internal(text):
    return "Internal error: " + text


EXISTS = internal("Backup already exists at path (use overwrite: true)")
NOT_FOUND = internal("Backup not found at path")
RESTORE_EXISTS = internal("Database already exists at restore path (use overwrite: true)")
IN_USE = internal("Backup is open for writing elsewhere (close it before restoring it)")
NOT_REPLACEABLE = re.escape(internal(
    "Target path is not a database or backup (overwrite replaces only a regular file or a database directory)"))


def fill(d):
    d.begin()
    a = d.create_node("alice")
    b = d.create_node("bob")
    d.set_node_prop(a, 1, pv(42))
    d.set_node_prop(b, 2, pv("text"))
    d.add_edge(a, 3, b)
    d.commit()
    return a, b


def fold_then_commit(d, layout):
    """Fills `d`, folds it and commits one node more, in the log behind the snapshot: what every
    copy of it must hold."""
    fill(d)
    (d.checkpoint if layout == "file" else d.optimize)()
    d.begin()
    d.create_node("late")
    d.commit()
    return contents(d)


def contents(d):
    nodes = sorted(d.list_nodes())
    return [(n, d.get_node_key(n), sorted((p.key_id, p.value.value()) for p in d.get_node_props(n)),
             [(e.etype, e.node_id) for e in d.get_out_edges(n)]) for n in nodes]


# ---- Metrics ---------------------------------------------------------------------------------

def test_metrics_of_an_empty_database_without_caches(ldb, ldb_path, layout):
    before = int(time.time() * 1000)
    m = tovik.collect_metrics(ldb)
    assert m.path == ldb_path and m.is_single_file is (layout == "file") and not m.read_only
    d = m.data
    assert (d.node_count, d.edge_count, d.delta_nodes_created, d.snapshot_generation, d.max_node_id,
            d.schema_labels) == (0, 0, 0, 0, 0, 0)
    assert not m.cache.enabled
    for layer in (m.cache.property_cache, m.cache.traversal_cache, m.cache.query_cache):
        assert (layer.hits, layer.misses, layer.size, layer.max_size) == (0, 0, 0, 0)
        assert layer.hit_rate == 0.0 and layer.utilization_percent == 0.0
    assert m.memory.total_estimate_bytes == 0
    assert (m.mvcc is None) is (layout != "mvcc")
    assert before <= m.collected_at <= int(time.time() * 1000) + 1


def test_metrics_with_caches_and_data(tmp_path):
    d = tovik.Database(str(tmp_path / "c.tovik"), tovik.OpenOptions(cache_enabled=True))
    m = tovik.collect_metrics(d)
    assert m.cache.enabled
    assert m.cache.property_cache.max_size == 20000
    assert m.cache.traversal_cache.max_size == 5000
    assert m.cache.query_cache.hit_rate == 0.0

    d.begin()
    d.create_node("k")
    d.commit()
    assert tovik.collect_metrics(d).memory.delta_estimate_bytes == 140
    fill(d)
    m = tovik.collect_metrics(d)
    assert (m.data.node_count, m.data.edge_count, m.data.delta_edges_added) == (3, 1, 1)
    d.checkpoint()
    m = tovik.collect_metrics(d)
    assert (m.data.node_count, m.data.edge_count, m.data.delta_nodes_created) == (3, 1, 0)
    assert m.data.snapshot_generation == 1
    assert m.memory.snapshot_bytes == 3 * 50 + 20
    d.close()


def test_metrics_and_health_refuse_closed_and_wrong_arguments(db):
    with pytest.raises(TypeError, match=r"^argument 'db': 'int' object cannot be converted to 'Database'$"):
        tovik.collect_metrics(5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'db'"):
        tovik.health_check()
    db.close()
    for fn in (tovik.collect_metrics, tovik.health_check):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            fn(db)
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        tovik.create_backup(db, "x")


@pytest.mark.parametrize("layout", LAYOUTS)
def test_node_and_edge_totals_are_the_live_counts(tmp_path, layout):
    # A delete of an id that never existed, or of a node created since the snapshot, is recorded
    # among the delta's deletions: totals derived from those entries went negative.
    d = open_at(layout_path(tmp_path, layout), layout)

    def step(*calls):
        d.begin()
        for call in calls:
            call()
        d.commit()

    def totals():
        m = tovik.collect_metrics(d).data
        s = d.stats()
        assert (m.node_count, m.edge_count) == (s.node_count(), s.edge_count()) == (d.count_nodes(), d.count_edges())
        assert repr(s).startswith("DbStats(nodes=%d, edges=%d," % (d.count_nodes(), d.count_edges()))
        return d.count_nodes(), d.count_edges()

    step(lambda: d.delete_node(999))
    assert totals() == (0, 0)
    d.begin()
    a, b, c = d.create_node("a"), d.create_node("b"), d.create_node("c")
    d.add_edge(a, 1, b)
    d.add_edge(b, 1, c)
    d.commit()
    assert totals() == (3, 2)
    step(lambda: d.delete_node(c), lambda: d.delete_node(999), lambda: d.delete_edge(a, 7, c))
    assert totals()[0] == 2
    d.optimize()
    before = totals()
    step(lambda: d.delete_node(c), lambda: d.delete_node(12345))
    assert totals() == before
    d.close()


# ---- Health check ----------------------------------------------------------------------------

def entries(result):
    return [(e.name, e.passed, e.message) for e in result.checks]


def test_health_entries_per_configuration(tmp_path, layout):
    path = layout_path(tmp_path, layout, "h")
    d = open_at(path, layout)
    r = tovik.health_check(d)
    assert r.healthy
    assert entries(r) == [("database_open", True, "Database handle is valid"),
                          ("delta_size", True, "Delta size is reasonable (0 entries)")]
    fill(d)
    assert entries(tovik.health_check(d))[1] == ("delta_size", True, "Delta size is reasonable (4 entries)")
    d.close()

    if HAS_WAL_RING[layout]:  # the caches are a single file's
        d = open_at(path, layout, cache_enabled=True)
        assert entries(tovik.health_check(d))[2] == ("cache_efficiency", True, "Cache hit rate: 100.0%")
        d.close()

    d = open_at(path, layout, read_only=True)
    r = tovik.health_check(d)
    assert r.healthy
    assert [e[0] for e in entries(r)] == ["database_open", "delta_size", "write_access"]
    assert entries(r)[-1] == ("write_access", True, "Database is read-only")
    d.close()


# ---- Backup and restore ----------------------------------------------------------------------

@pytest.mark.parametrize("checkpoint", [True, False])
def test_online_backup_round_trip(tmp_path, checkpoint):
    # Under sync mode off the commit lives only in memory: the copy holds it with or without the
    # checkpoint.
    src = str(tmp_path / "g.tovik")
    d = tovik.Database(src, tovik.OpenOptions(sync_mode=tovik.SyncMode.off()))
    fill(d)
    expected = contents(d)
    r = tovik.create_backup(d, str(tmp_path / "bk"), tovik.BackupOptions(checkpoint=checkpoint))
    assert r.path == str(tmp_path / "bk.tovik")
    assert r.type == "single-file"
    assert r.size == os.path.getsize(r.path)
    assert abs(r.timestamp - time.time() * 1000) < 60000
    d.close()

    info = tovik.get_backup_info(r.path)
    assert (info.path, info.size, info.type) == (r.path, r.size, "single-file")
    assert info.timestamp == int(os.stat(r.path).st_mtime_ns // 1_000_000)

    restored = tovik.restore_backup(r.path, str(tmp_path / "restored"))
    assert restored == str(tmp_path / "restored.tovik")
    back = tovik.Database(restored)
    assert contents(back) == expected
    back.close()


def test_offline_backup_round_trip_and_writer_refusal(tmp_path):
    src = str(tmp_path / "g.tovik")
    d = tovik.Database(src)
    fill(d)
    expected = contents(d)
    with pytest.raises(RuntimeError) as e:
        tovik.create_offline_backup(src, str(tmp_path / "off"))
    assert str(e.value) == internal("Database is open for writing elsewhere (close it before an offline backup)")
    assert not os.path.exists(tmp_path / "off")
    d.close()

    r = tovik.create_offline_backup(src, str(tmp_path / "off"))
    assert (r.path, r.type) == (str(tmp_path / "off"), "single-file")  # no suffix added
    restored = tovik.restore_backup(r.path, str(tmp_path / "again.tovik"))
    assert restored == str(tmp_path / "again.tovik")
    back = tovik.Database(restored)
    assert contents(back) == expected
    back.close()


def test_directory_backups_copy_and_describe_the_tree(tmp_path, capfd):
    src = tmp_path / "dir"
    (src / "wal" / "sub").mkdir(parents=True)
    (src / "manifest.gdm").write_bytes(b"m" * 10)
    (src / "wal" / "wal_0000000000000001.gdw").write_bytes(b"s" * 7)
    (src / "wal" / "sub" / "seg").write_bytes(b"w" * 5)
    (tmp_path / "outside").write_bytes(b"o" * 3)
    os.symlink(tmp_path / "outside", src / "outside")
    # The whole tree, every file a file of the copy's own; a link that is none of the database's
    # own files is left out, never read through. The source, which holds no lock file, gets none.
    before = listing(src)
    r = tovik.create_offline_backup(str(src), str(tmp_path / "copy"))
    assert listing(src) == before
    assert (r.size, r.type) == (22, "multi-file")
    assert capfd.readouterr().err == (
        "Warning: Skipped %s (a symbolic link that is not one of the database's own files)\n" % (src / "outside"))
    assert listing(tmp_path / "copy") == [("manifest.gdm", "file", b"m" * 10),
                                          ("wal", "dir", None), ("wal/sub", "dir", None),
                                          ("wal/sub/seg", "file", b"w" * 5),
                                          ("wal/wal_0000000000000001.gdw", "file", b"s" * 7)]
    info = tovik.get_backup_info(str(tmp_path / "copy"))
    assert (info.size, info.type) == (r.size, "multi-file")
    assert tovik.restore_backup(str(tmp_path / "copy"), str(tmp_path / "r")) == str(tmp_path / "r")
    assert listing(tmp_path / "r") == listing(tmp_path / "copy")
    assert capfd.readouterr().err == ""


def tree_state(path):
    """Every entry under `path`, itself included, with its kind, size and modification time, never
    following a link."""
    state = []
    for root, dirs, files in os.walk(path):
        for p in [root] + [os.path.join(root, n) for n in dirs + files]:
            st = os.lstat(p)
            state.append((os.path.relpath(p, path), stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns))
    return sorted(set(state))


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_reading_a_backup_changes_nothing_in_it(tmp_path, layout):
    # A backup made online holds no lock file. Restoring it (onto a new name, and over a database)
    # and copying it offline read it while it is locked against a copy that would replace it, yet
    # make and change nothing in it: not its listing, not its folder's modification time, not the
    # time get_backup_info tells of it.
    db = open_layout(tmp_path, layout, "db")
    fill(db)
    backup = str(tmp_path / "backup")
    tovik.create_backup(db, backup)
    db.close()
    before = tree_state(backup), tovik.get_backup_info(backup).timestamp
    restored, offline = str(tmp_path / "restored"), str(tmp_path / "offline")
    tovik.restore_backup(backup, restored)
    tovik.restore_backup(backup, restored, tovik.RestoreOptions(overwrite=True))
    tovik.create_offline_backup(backup, offline)
    assert (tree_state(backup), tovik.get_backup_info(backup).timestamp) == before
    for copy in (restored, offline):
        assert sorted(os.listdir(copy)) == ["manifest.gdm", "snapshots", "wal"]
        with open_at(copy, layout) as back:
            assert back.count_nodes() == 2


@pytest.mark.parametrize("lock_file", ["a symbolic link", "a FIFO"])
@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_source_whose_lock_file_cannot_be_used_is_copied_as_it_is(tmp_path, layout, lock_file):
    # What stands under the lock file's name of a backup is no file a copy can lock: the copy
    # locks the folder instead, and the entry standing there from the copy's start to its end is
    # no change of the source. The copy is made at once and the backup left as it was.
    db = open_layout(tmp_path, layout, "db")
    fill(db)
    backup = str(tmp_path / "backup")
    tovik.create_backup(db, backup)
    db.close()
    entry = os.path.join(backup, "lock.gdl")
    if lock_file == "a symbolic link":
        (tmp_path / "elsewhere").write_text("")
        os.symlink(str(tmp_path / "elsewhere"), entry)
    else:
        os.mkfifo(entry)
    before = tree_state(backup)
    restored, offline = str(tmp_path / "restored"), str(tmp_path / "offline")
    tovik.restore_backup(backup, restored)
    tovik.create_offline_backup(backup, offline)
    assert tree_state(backup) == before
    for copy in (restored, offline):
        with open_at(copy, layout) as back:
            assert back.count_nodes() == 2


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a copy recorder")
def test_a_copy_clears_no_buffer_for_what_it_reads(scratch):
    # Every byte a copy writes is one it read: a buffer of a mebibyte cleared first for each file,
    # however small, was most of what a copy of a database's few files cost. (What is filled is a
    # page at most: the header page a single file's online copy writes back first.)
    report = run_copy_recorder_child("copy_recorder_child.py", scratch, "copies")
    assert len(report) == 9
    for case, r in report.items():
        assert max((n for _, n in r["fills"]), default=0) <= 4096, (case, r["fills"])


def test_error_texts(tmp_path, db):
    fill(db)
    taken = tmp_path / "taken.tovik"
    taken.write_bytes(b"old")
    cases = [
        (lambda: tovik.create_backup(db, str(taken)), EXISTS),
        (lambda: tovik.create_backup(db, str(tmp_path / "taken")), EXISTS),
        (lambda: tovik.create_offline_backup(str(tmp_path / "none"), str(tmp_path / "x")),
         internal("Database not found at path")),
        (lambda: tovik.create_offline_backup(str(taken), str(taken)), EXISTS),
        (lambda: tovik.restore_backup(str(tmp_path / "none"), str(tmp_path / "x")), NOT_FOUND),
        (lambda: tovik.restore_backup(str(taken), str(taken)), RESTORE_EXISTS),
        (lambda: tovik.get_backup_info(str(tmp_path / "none")), NOT_FOUND),
        (lambda: tovik.create_backup(db, db.path, tovik.BackupOptions(overwrite=True)),
         internal("Backup path overlaps the database path")),
        (lambda: tovik.restore_backup(str(taken), str(taken), tovik.RestoreOptions(overwrite=True)),
         internal("Restore path overlaps the backup path")),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    assert taken.read_bytes() == b"old"
    assert db.count_nodes() == 2
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(RuntimeError, match="^Internal error: Backup path is not a file or directory$"):
        tovik.get_backup_info(str(tmp_path / "fifo"))
    with pytest.raises(RuntimeError, match="^Internal error: Database path is not a file or directory$"):
        tovik.create_offline_backup(str(tmp_path / "fifo"), str(tmp_path / "y"))
    with pytest.raises(RuntimeError, match=r"^IO error: .*\(os error \d+\)$"):
        tovik.create_backup(db, str(taken / "below"))  # a file where a directory is needed


def test_overwrite_replaces_and_options_are_checked(tmp_path, db):
    fill(db)
    target = tmp_path / "b.tovik"
    target.mkdir()
    (target / "old").write_text("x")
    with pytest.raises(RuntimeError, match="^" + NOT_REPLACEABLE + "$"):
        tovik.create_backup(db, str(target), tovik.BackupOptions(checkpoint=False, overwrite=True))
    assert (target / "old").read_text() == "x"
    # A directory that is recognisably a database (a manifest, only a database's own entries) is
    # replaced.
    (target / "old").unlink()
    (target / "manifest.gdm").write_bytes(b"m")
    (target / "wal").mkdir()
    r = tovik.create_backup(db, str(target), tovik.BackupOptions(checkpoint=False, overwrite=True))
    assert os.path.isfile(r.path)
    assert sorted(os.listdir(tmp_path)) == ["b.tovik", "graph.tovik"]  # nothing temporary left
    with pytest.raises(TypeError, match=r"^argument 'options': 'int' object cannot be converted to 'BackupOptions'$"):
        tovik.create_backup(db, "x", 5)
    with pytest.raises(TypeError, match=r"^argument 'backup_path': "):
        tovik.create_backup(db, 5)
    assert tovik.create_backup.__text_signature__ == "(db, backup_path, options=None)"
    assert tovik.restore_backup.__text_signature__ == "(backup_path, restore_path, options=None)"
    assert tovik.create_offline_backup.__text_signature__ == "(db_path, backup_path, options=None)"
    assert tovik.get_backup_info.__module__ == "_tovik"


def test_directory_copies_replace_a_file_but_never_a_link_under_overwrite(tmp_path):
    src = tmp_path / "m"
    src.mkdir()
    d = tovik.Database(str(src))
    fill(d)
    made = []
    for name in ("online", "offline", "restored"):
        (tmp_path / name).write_text("old file")
        made.append(tmp_path / name)
    os.symlink(str(tmp_path / "nowhere"), tmp_path / "dangling")
    tovik.create_backup(d, str(tmp_path / "online"), tovik.BackupOptions(overwrite=True))
    d.close()
    tovik.create_offline_backup(str(src), str(tmp_path / "offline"), tovik.OfflineBackupOptions(overwrite=True))
    with pytest.raises(RuntimeError, match="^" + NOT_REPLACEABLE + "$"):
        tovik.create_offline_backup(str(src), str(tmp_path / "dangling"), tovik.OfflineBackupOptions(overwrite=True))
    tovik.restore_backup(str(tmp_path / "online"), str(tmp_path / "restored"), tovik.RestoreOptions(overwrite=True))
    for p in made:
        assert p.is_dir() and not p.is_symlink()
    assert os.readlink(tmp_path / "dangling") == str(tmp_path / "nowhere")
    assert not (tmp_path / "nowhere").exists()
    back = tovik.Database(str(tmp_path / "restored"))
    assert back.count_nodes() == 2
    back.close()


def test_backup_of_a_read_only_database_skips_the_checkpoint(tmp_path):
    path = str(tmp_path / "g.tovik")
    d = tovik.Database(path)
    fill(d)
    d.close()
    ro = tovik.Database(path, tovik.OpenOptions(read_only=True))
    r = tovik.create_backup(ro, str(tmp_path / "copy"))
    assert open(r.path, "rb").read() == open(path, "rb").read()
    ro.close()


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_directory_backup_never_folds_whatever_checkpoint_says(tmp_path, layout):
    """BackupOptions(checkpoint=...) concerns a single file only: a directory's log is copied as it
    stands, and the source keeps its files."""
    src = Path(layout_path(tmp_path, layout))
    d = open_at(str(src), layout)
    expected = fold_then_commit(d, layout)
    before = listing(src)
    copies = [tovik.create_backup(d, str(tmp_path / ("bk%d" % i)), tovik.BackupOptions(checkpoint=c)).path
              for i, c in enumerate((True, False))]
    assert listing(src) == before
    assert listing(copies[0]) == listing(copies[1])
    d.close()
    back = open_at(copies[0], layout)
    assert contents(back) == expected
    back.close()


def test_paths_with_a_nul_byte_are_refused(tmp_path, db):
    # The system stops at a NUL byte, so "x\0y" would act on "x": every path is refused instead,
    # and nothing appears under the cut-short name.
    fill(db)
    short = tmp_path / "x"
    nul = str(short) + "\0y"
    nul_text = "file name contained an unexpected NUL byte"
    calls = [
        lambda: tovik.create_backup(db, nul),
        lambda: tovik.create_offline_backup(db.path, nul),
        lambda: tovik.create_offline_backup(nul, str(tmp_path / "b")),
        lambda: tovik.restore_backup(nul, str(tmp_path / "r")),
        lambda: tovik.restore_backup(db.path, nul),
        lambda: tovik.get_backup_info(nul),
        lambda: tovik.Database(nul),
        lambda: tovik.Database(str(short) + ".tovik\0y"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=nul_text):
            call()
    assert not short.exists() and not (tmp_path / "x.tovik").exists()


def test_restore_of_a_single_file_database_open_for_writing_is_refused(tmp_path):
    # Under sync mode off the commit lives only in the writer's memory: a copy of the file would
    # lack it and still be reported as restored.
    src = str(tmp_path / "g.tovik")
    d = tovik.Database(src, tovik.OpenOptions(sync_mode=tovik.SyncMode.off()))
    d.begin()
    d.create_node("a")
    d.commit()
    with pytest.raises(RuntimeError) as e:
        tovik.restore_backup(src, str(tmp_path / "r"))
    assert str(e.value) == IN_USE
    assert not os.path.lexists(tmp_path / "r.tovik")
    d.close()
    back = tovik.Database(tovik.restore_backup(src, str(tmp_path / "r")))
    assert back.count_nodes() == 1
    back.close()


@pytest.mark.parametrize("layout", ["dir", "mvcc"])
def test_restore_of_a_directory_open_for_writing_is_refused(tmp_path, layout):
    src = layout_path(tmp_path, layout)
    d = open_at(src, layout)
    fill(d)
    with pytest.raises(RuntimeError) as e:
        tovik.restore_backup(src, str(tmp_path / "r"))
    assert str(e.value) == IN_USE
    assert not os.path.lexists(tmp_path / "r")
    expected = contents(d)
    d.close()
    reader = open_at(src, layout, read_only=True)  # readers do not stop a restore
    restored = tovik.restore_backup(src, str(tmp_path / "r"))
    reader.close()
    back = open_at(restored, layout)
    assert contents(back) == expected
    back.close()


def home_like(path):
    (path / ".ssh").mkdir(parents=True)
    (path / ".ssh" / "id").write_text("private key")
    (path / "notes.txt").write_text("notes")


def listing(path):
    """Every entry under `path` with its kind and contents, never following a link."""
    out = []
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, path)
            if os.path.islink(p):
                out.append((rel, "link", os.readlink(p)))
            elif os.path.isdir(p):
                out.append((rel, "dir", None))
            else:
                out.append((rel, "file", open(p, "rb").read()))
    return sorted(out)


def test_overwrite_never_removes_a_tree_that_is_not_a_database(tmp_path):
    single = str(tmp_path / "g.tovik")
    multi = layout_path(tmp_path, "dir", "m")
    sd, md = tovik.Database(single), tovik.Database(multi)
    fill(sd)
    fill(md)
    target = tmp_path / "x.tovik"
    home_like(target)
    expected = listing(target)
    online = [
        lambda: tovik.create_backup(md, str(target), tovik.BackupOptions(overwrite=True)),
        lambda: tovik.create_backup(sd, str(target), tovik.BackupOptions(overwrite=True)),
    ]
    offline = [
        lambda: tovik.create_offline_backup(multi, str(target), tovik.OfflineBackupOptions(overwrite=True)),
        lambda: tovik.create_offline_backup(single, str(target), tovik.OfflineBackupOptions(overwrite=True)),
        lambda: tovik.restore_backup(multi, str(target), tovik.RestoreOptions(overwrite=True)),
        lambda: tovik.restore_backup(single, str(target), tovik.RestoreOptions(overwrite=True)),
    ]
    for call in online:
        with pytest.raises(RuntimeError, match="^" + NOT_REPLACEABLE + "$"):
            call()
    sd.close()
    md.close()
    for call in offline:
        with pytest.raises(RuntimeError, match="^" + NOT_REPLACEABLE + "$"):
            call()
    assert listing(target) == expected
    assert sorted(os.listdir(tmp_path)) == ["g.tovik", "m", "x.tovik"]


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_directory_copies_read_through_own_links_and_skip_foreign_ones(tmp_path, layout, capfd):
    """The database's own files moved to another disk and linked back (manifest, snapshot, segment)
    are copied with their content; a link under any other name never brings its target's content
    into a copy, online, offline or restored, and is named in a warning."""
    src = Path(layout_path(tmp_path, layout, "m"))
    secret = tmp_path / "secret"
    secret.write_bytes(b"SECRET")
    d = open_at(str(src), layout)
    expected = fold_then_commit(d, layout)
    d.close()
    disk = tmp_path / "disk"
    disk.mkdir()
    newest = lambda sub: max((src / sub).iterdir())  # noqa: E731
    for i, own in enumerate((src / "manifest.gdm", newest("wal"), newest("snapshots"))):
        os.rename(own, disk / str(i))
        os.symlink(disk / str(i), own)
    (src / "trash").mkdir(exist_ok=True)
    foreign = ["wal/notes", "snapshots/notes", "notes.txt", "trash/notes", "lock.gdl.old"]
    for name in foreign:
        os.symlink(secret, src / name)

    def skipped(*names):
        return sorted("Warning: Skipped %s (a symbolic link that is not one of the database's own files)"
                      % (src / name) for name in names)
    d = open_at(str(src), layout)
    capfd.readouterr()
    online = tovik.create_backup(d, str(tmp_path / "online")).path
    d.close()
    assert sorted(capfd.readouterr().err.splitlines()) == skipped("wal/notes", "snapshots/notes")
    offline = tovik.create_offline_backup(str(src), str(tmp_path / "offline")).path
    assert sorted(capfd.readouterr().err.splitlines()) == skipped(*foreign)
    restored = tovik.restore_backup(str(src), str(tmp_path / "restored"))
    assert sorted(capfd.readouterr().err.splitlines()) == skipped(*foreign)
    for copy in (online, offline, restored):
        entries = listing(copy)
        assert not any(kind == "link" for _, kind, _ in entries), copy
        assert not any(data is not None and b"SECRET" in data for _, _, data in entries), copy
        assert not {name for name, _, _ in entries} & set(foreign), copy
        c = open_at(copy, layout)
        assert contents(c) == expected, copy
        c.close()
    assert secret.read_bytes() == b"SECRET"


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_link_named_as_one_of_the_layouts_files_is_read_whatever_it_leads_to(tmp_path, layout, capfd):
    """The one way a file from outside the database reaches a copy: a link under the name of a
    segment or a snapshot file is taken for one of the database's own files and copied with what
    it leads to (the copy holds a file, not a link), by every kind of copy, with no warning."""
    src = Path(layout_path(tmp_path, layout))
    d = open_at(str(src), layout)
    fold_then_commit(d, layout)
    d.close()
    secret = tmp_path / "secret"
    secret.write_bytes(b"SECRET")
    named = ["wal/wal_%016d.gdw" % 99, "snapshots/snap_%016d.gds" % 99]
    for name in named:
        os.symlink(secret, src / name)
    capfd.readouterr()
    d = open_at(str(src), layout)
    copies = [tovik.create_backup(d, str(tmp_path / "online")).path]
    d.close()
    copies.append(tovik.create_offline_backup(str(src), str(tmp_path / "offline")).path)
    copies.append(tovik.restore_backup(str(src), str(tmp_path / "restored")))
    assert capfd.readouterr().err == ""
    for copy in copies:
        entries = {rel: (kind, data) for rel, kind, data in listing(copy)}
        assert [entries[name] for name in named] == [("file", b"SECRET")] * 2, copy


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_online_backups_take_what_an_open_reads_offline_ones_the_whole_tree(tmp_path, layout, capfd):
    src = Path(layout_path(tmp_path, layout))
    d = open_at(str(src), layout)
    expected = fold_then_commit(d, layout)
    (src / "wal" / "hand").mkdir()
    (src / "wal" / "hand" / "note").write_bytes(b"by hand")
    (src / "notes.txt").write_bytes(b"mine")
    for fifo in ("pipe", "wal/pipe", "snapshots/pipe"):  # never opened, so nothing waits for a writer
        os.mkfifo(src / fifo)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "x").write_bytes(b"elsewhere")
    os.symlink(tmp_path / "elsewhere", src / "wal" / "elsewhere")
    online = tovik.create_backup(d, str(tmp_path / "online"))
    d.close()
    online_warnings = capfd.readouterr().err
    offline = tovik.create_offline_backup(str(src), str(tmp_path / "offline"))
    offline_warnings = capfd.readouterr().err

    def skipped(*names):
        return sorted(["Warning: Skipped %s (a FIFO)" % (src / name) for name in names] +
                      ["Warning: Skipped %s (a symbolic link to a directory)" % (src / "wal" / "elsewhere")])
    hand = "Warning: Skipped %s (a directory; an online backup copies only the files an open reads)" % (
        src / "wal" / "hand")
    assert sorted(online_warnings.splitlines()) == sorted(skipped("snapshots/pipe", "wal/pipe") + [hand])
    assert sorted(offline_warnings.splitlines()) == skipped("pipe", "snapshots/pipe", "wal/pipe")
    online_names = {rel for rel, _, _ in listing(online.path)}
    offline_names = {rel for rel, _, _ in listing(offline.path)}
    assert {"wal/hand", "wal/hand/note", "notes.txt", "lock.gdl"} & online_names == set()
    assert {"wal/hand/note", "notes.txt", "lock.gdl"} <= offline_names
    assert not any("elsewhere" in name for name in online_names | offline_names)
    assert not any(name.endswith("pipe") for name in online_names | offline_names)
    for i, copy in enumerate((online.path, offline.path)):
        restored = tovik.restore_backup(copy, str(tmp_path / ("restored%d" % i)))
        assert listing(restored) == listing(copy)
        back = open_at(restored, layout)
        assert contents(back) == expected, copy
        back.close()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("layout", DIRECTORIES)
@pytest.mark.parametrize("linked", ["wal", "snapshots", "trash"])
def test_a_folder_linked_in_place_of_the_layouts_lends_only_its_files(tmp_path, layout, linked, capfd):
    """`wal/`, `snapshots/` or `trash/` kept elsewhere and linked back may lead to any folder, a home
    directory: every copy takes from it only the layout's own files, by their names, never the
    private key beside them nor the folder holding it, and names what it leaves out."""
    src = Path(layout_path(tmp_path, layout, "m"))
    d = open_at(str(src), layout)
    expected = fold_then_commit(d, layout)
    d.close()
    home = tmp_path / "home"
    home_like(home)
    os.chmod(home / ".ssh" / "id", 0o600)
    own = ("wal_%016d.gdw" if linked == "wal" else "snap_%016d.gds") % 7
    (home / own).write_bytes(b"own file")
    if (src / linked).exists():
        for entry in (src / linked).iterdir():
            os.rename(entry, home / entry.name)
        os.rmdir(src / linked)
    os.symlink(home, src / linked)
    reached = "in a directory reached through a symbolic link"
    skipped = sorted([
        "Warning: Skipped %s (a directory inside a directory reached through a symbolic link)" % (src / linked / ".ssh"),
        "Warning: Skipped %s (not one of the database's own files, %s)" % (src / linked / "notes.txt", reached)])

    d = open_at(str(src), layout)
    capfd.readouterr()
    online = tovik.create_backup(d, str(tmp_path / "online")).path
    d.close()
    # The online copy never reads the trash.
    assert sorted(capfd.readouterr().err.splitlines()) == ([] if linked == "trash" else skipped)
    offline = tovik.create_offline_backup(str(src), str(tmp_path / "offline")).path
    assert sorted(capfd.readouterr().err.splitlines()) == skipped
    restored = tovik.restore_backup(str(src), str(tmp_path / "restored"))
    assert sorted(capfd.readouterr().err.splitlines()) == skipped
    for copy in (online, offline, restored):
        entries = listing(copy)
        assert not any(".ssh" in name or "notes" in name for name, _, _ in entries), copy
        assert not any(data and (b"private" in data or b"notes" in data) for _, _, data in entries), copy
        if copy != online or linked != "trash":
            assert (linked + "/" + own, "file", b"own file") in entries, copy
        c = open_at(copy, layout)
        assert contents(c) == expected, copy
        c.close()
    assert (home / ".ssh" / "id").read_text() == "private key"


@pytest.mark.parametrize("sub, linked", [("", False), ("wal", False), ("snapshots", False), ("trash", False),
                                         ("wal", True), ("snapshots", True)],
                         ids=["top", "wal", "snapshots", "trash", "linked-wal", "linked-snapshots"])
def test_a_loop_of_links_is_left_out_like_a_link_to_nothing(tmp_path, sub, linked, capfd):
    """A link that leads back to itself, directly or through another, resolves to nothing: every
    copy leaves it out with a warning, as it does a link to nothing, and copies the rest."""
    src = Path(layout_path(tmp_path, "dir", "m"))
    d = open_at(str(src), "dir")
    fill(d)
    d.optimize()
    expected = contents(d)
    d.close()
    where = src / sub
    if linked:
        os.rename(where, tmp_path / "elsewhere")
        os.symlink(tmp_path / "elsewhere", where)
    where.mkdir(exist_ok=True)
    os.symlink(where / "self", where / "self")
    os.symlink(where / "b", where / "a")
    os.symlink(where / "a", where / "b")
    warnings = sorted("Warning: Skipped %s (a symbolic link to nothing)" % (where / name) for name in ("a", "b", "self"))
    online_reads = sub in ("wal", "snapshots")

    capfd.readouterr()
    d = open_at(str(src), "dir")
    copies = [tovik.create_backup(d, str(tmp_path / "online")).path]
    d.close()
    assert sorted(capfd.readouterr().err.splitlines()) == (warnings if online_reads else [])
    copies.append(tovik.create_offline_backup(str(src), str(tmp_path / "offline")).path)
    assert sorted(capfd.readouterr().err.splitlines()) == warnings
    copies.append(tovik.restore_backup(str(src), str(tmp_path / "restored")))
    assert sorted(capfd.readouterr().err.splitlines()) == warnings
    for copy in copies:
        assert not any(name.split("/")[-1] in ("a", "b", "self") for name, _, _ in listing(copy)), copy
        c = open_at(copy, "dir")
        assert contents(c) == expected, copy
        c.close()


# what is moved to another disk and linked back into the database
LINKED = {
    "file": ["the database file"],
    "dir": ["the segment", "the snapshot", "wal/", "the manifest"],
}


@pytest.mark.parametrize("layout,linked", [(layout, linked) for layout in LAYOUTS
                                           for linked in LINKED["file" if layout == "file" else "dir"]])
def test_a_copy_shares_no_file_with_its_source(tmp_path, layout, linked):
    """The copies read through the links that lead to the database's own entries and write files of
    their own: a commit on a restored database never reaches the original."""
    src = layout_path(tmp_path, layout)
    d = open_at(src, layout)
    expected = fold_then_commit(d, layout)
    d.close()
    disk = tmp_path / "disk"
    disk.mkdir()
    newest = lambda sub: os.path.join(src, sub, max(os.listdir(os.path.join(src, sub))))  # noqa: E731
    entry = {"the database file": lambda: src, "the segment": lambda: newest("wal"),
             "the snapshot": lambda: newest("snapshots"), "wal/": lambda: os.path.join(src, "wal"),
             "the manifest": lambda: os.path.join(src, "manifest.gdm")}[linked]()
    os.rename(entry, disk / "moved")
    os.symlink(disk / "moved", entry)
    d = open_at(src, layout)
    copies = [tovik.create_backup(d, str(tmp_path / "online")).path]
    d.close()
    copies.append(tovik.create_offline_backup(src, str(tmp_path / ("offline" + (".tovik" if layout == "file" else "")))).path)
    copies += [tovik.restore_backup(c, str(tmp_path / ("restored%d" % i))) for i, c in enumerate(copies)]
    for copy in copies:
        assert not os.path.islink(copy)
        assert not any(kind == "link" for _, kind, _ in listing(copy)), copy
        c = open_at(copy, layout)
        assert contents(c) == expected, copy
        c.begin()
        c.create_node("on the copy")
        c.commit()
        c.close()
    d = open_at(src, layout, read_only=True)
    assert contents(d) == expected
    d.close()


def test_a_linked_wal_segment_is_kept_by_every_copy(tmp_path):
    # The segment holding the commits lies elsewhere, linked into wal/: a copy that dropped the
    # link would open with fewer nodes and still report success.
    src = tmp_path / "m"
    src.mkdir()
    d = tovik.Database(str(src))
    fill(d)
    expected = contents(d)
    d.close()
    (seg,) = os.listdir(src / "wal")
    (tmp_path / "elsewhere").mkdir()
    os.rename(src / "wal" / seg, tmp_path / "elsewhere" / seg)
    os.symlink(tmp_path / "elsewhere" / seg, src / "wal" / seg)
    ro = tovik.Database(str(src), tovik.OpenOptions(read_only=True))
    copies = [tovik.create_backup(ro, str(tmp_path / "online")).path]
    ro.close()
    copies.append(tovik.create_offline_backup(str(src), str(tmp_path / "offline")).path)
    copies += [tovik.restore_backup(c, str(tmp_path / ("r" + str(i)))) for i, c in enumerate(copies)]
    for copy in copies:
        back = tovik.Database(copy, tovik.OpenOptions(read_only=True))
        assert contents(back) == expected, copy
        back.close()


def rich_fill(d):
    """Names, labels, typed properties, edge properties, vectors and deletions, partly folded into a
    snapshot and partly still in the log."""
    person, city = d.get_or_create_label("Person"), d.get_or_create_label("City")
    knows, lives = d.get_or_create_etype("KNOWS"), d.get_or_create_etype("LIVES_IN")
    name, age, emb = d.get_or_create_propkey("name"), d.get_or_create_propkey("age"), d.get_or_create_propkey("emb")
    d.begin()
    ids = [d.create_node("n%d" % i) for i in range(6)]
    anon = d.create_node()
    for i, n in enumerate(ids):
        d.set_node_prop(n, name, pv("node %d" % i))
        d.set_node_prop(n, age, pv(20 + i if i % 2 else 1.5 * i))
        d.add_node_label(n, person if i < 4 else city)
        d.set_node_vector(n, emb, [float(i), 0.5, -1.0])
    for a, b in zip(ids, ids[1:]):
        d.add_edge(a, knows, b)
    d.add_edge(ids[0], lives, ids[5])
    d.add_edge(anon, knows, ids[0])
    d.set_edge_prop(ids[0], knows, ids[1], age, pv(True))
    d.commit()
    d.begin()
    d.delete_node_vector(ids[4], emb)
    d.commit()
    d.optimize()
    d.begin()
    d.delete_node(ids[2])
    d.delete_edge(ids[0], lives, ids[5])
    d.remove_node_label(ids[1], person)
    d.set_node_prop(ids[3], name, pv(None))
    late = d.create_node("late")
    d.add_edge(late, lives, ids[5])
    d.set_edge_prop(late, lives, ids[5], name, pv("since 2020"))
    d.set_node_vector(late, emb, [3.0, 4.0, 0.0])
    d.commit()
    return ids + [anon, late]


def full_state(d, probe):
    names = [(d.get_label_name(i), d.get_etype_name(i), d.get_propkey_name(i)) for i in range(1, 5)]
    return graph_state(d, probe_ids=probe, vector_keys=(3,)), names


@pytest.mark.parametrize("layout", LAYOUTS)
def test_backups_restore_to_identical_databases(tmp_path, layout):
    src = layout_path(tmp_path, layout)
    d = open_at(src, layout)
    probe = rich_fill(d)
    backups = []
    for _ in range(2):  # the second replaces the first
        backups.append(tovik.create_backup(d, str(tmp_path / "online"), tovik.BackupOptions(overwrite=True)).path)
    # Read once the online backups are made: a single-file backup checkpoints its source first.
    expected = full_state(d, probe)
    assert (expected[0]["count_nodes"], expected[0]["count_edges"]) == (7, 5)
    d.close()
    for _ in range(2):
        backups.append(tovik.create_offline_backup(src, layout_path(tmp_path, layout, "offline"),
                                                   tovik.OfflineBackupOptions(overwrite=True)).path)
    for i, backup in enumerate(backups[1::2]):
        target = str(tmp_path / ("restored%d" % i))
        for _ in range(2):  # the second replaces a closed restored database
            restored = tovik.restore_backup(backup, target, tovik.RestoreOptions(overwrite=True))
            back = open_at(restored, layout)
            assert full_state(back, probe) == expected, backup
            back.close()


def test_relative_targets_without_a_working_directory_are_errors(tmp_path, layout):
    # A relative target resolves against nothing: every copy reports it, none searches without end.
    d = open_at(layout_path(tmp_path, layout), layout)
    fill(d)
    path = d.path
    d.close()
    outcome = run_in_removed_directory(tmp_path, layout, path, """[
        ("online", lambda: tovik.create_backup(db, "b")),
        ("online_overwrite", lambda: tovik.create_backup(db, "b", tovik.BackupOptions(overwrite=True))),
        ("close", db.close),
        ("offline", lambda: tovik.create_offline_backup(path, "b")),
        ("restore", lambda: tovik.restore_backup(path, "r")),
    ]""")
    gone = "RuntimeError IO error: No such file or directory (os error 2)"
    assert outcome == {"online": gone, "online_overwrite": gone, "close": "succeeded", "offline": gone,
                       "restore": gone}
    d = open_at(path, layout)
    assert contents(d)[0][1] == "alice"
    d.close()


def test_copies_to_names_at_the_length_limit(tmp_path, layout):
    # Names of 255 bytes are valid targets: the temporary names beside them must be valid too.
    d = open_at(layout_path(tmp_path, layout), layout)
    fill(d)
    expected = contents(d)
    suffix = ".tovik" if layout == "file" else ""
    online = str(tmp_path / ("b" * (255 - len(suffix)) + suffix))
    for _ in range(2):  # the second replaces the first
        assert tovik.create_backup(d, online, tovik.BackupOptions(overwrite=True)).path == online
    d.close()
    offline = str(tmp_path / ("ö" * 127 + "o"))
    restored = str(tmp_path / ("r" * (255 - len(suffix)) + suffix))
    for _ in range(2):
        tovik.create_offline_backup(online, offline, tovik.OfflineBackupOptions(overwrite=True))
        assert tovik.restore_backup(offline, restored, tovik.RestoreOptions(overwrite=True)) == restored
    back = open_at(restored, layout)
    assert contents(back) == expected
    back.close()
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(p) for p in (layout_path(tmp_path, layout), online,
                                                                              offline, restored))


def test_a_copy_onto_a_name_ending_in_a_slash_returns_a_path_that_leads_to_it(tmp_path, layout):
    # Such a name stands for a directory: a directory's copy is made there and the path returned
    # opens it and restores from it; a single file's copy is refused with the system's own text for
    # a file under such a name, and nothing is made.
    d = open_at(layout_path(tmp_path, layout), layout)
    fill(d)
    expected = contents(d)
    src = d.path
    backup = tovik.create_backup(d, str(tmp_path / "backup")).path
    targets = {name: str(tmp_path / name) + "/" for name in ("online", "offline", "restored")}
    copies = [
        ("online", lambda: tovik.create_backup(d, targets["online"])),
        ("close", d.close),
        ("offline", lambda: tovik.create_offline_backup(src, targets["offline"])),
        ("restored", lambda: tovik.restore_backup(backup, targets["restored"])),
    ]
    for name, call in copies:
        if name == "close":
            call()
            continue
        if layout == "file":
            with pytest.raises(RuntimeError, match=r"^IO error: Not a directory \(os error 20\)$"):
                call()
            assert not any(entry.startswith(name) for entry in os.listdir(tmp_path)), name
            continue
        made = call()
        path = made if name == "restored" else made.path
        assert path == targets[name]
        if name != "restored":
            assert (made.type, tovik.get_backup_info(path).type) == ("multi-file", "multi-file")
        for at in (path, tovik.restore_backup(path, str(tmp_path / (name + "-again")))):
            back = open_at(at, layout)
            assert contents(back) == expected, (name, at)
            back.close()


def tree_entries(path):
    """`path` and everything under it."""
    return [path] + [os.path.join(root, name) for root, dirs, files in os.walk(path) for name in dirs + files]


def set_modes(path, directory_mode, file_mode):
    for entry in tree_entries(path):
        os.chmod(entry, directory_mode if os.path.isdir(entry) else file_mode)


def test_copies_of_a_private_database_stay_private(tmp_path, layout):
    # Nothing that only its owner could read becomes readable by others in a backup or a restore.
    old_umask = os.umask(0o022)
    try:
        src = layout_path(tmp_path, layout)
        d = open_at(src, layout)
        fill(d)
        set_modes(src, 0o700, 0o600)
        copies = [tovik.create_backup(d, str(tmp_path / "online")).path]
        d.close()
        copies.append(tovik.create_offline_backup(src, str(tmp_path / "offline")).path)
        copies.append(tovik.restore_backup(copies[0], str(tmp_path / "restored")))
        for copy in copies:
            assert [e for e in tree_entries(copy) if os.lstat(e).st_mode & 0o077] == [], copy
        # A backup its owner made read-only restores to a database its owner can write.
        set_modes(copies[0], 0o500, 0o400)
        restored = tovik.restore_backup(copies[0], str(tmp_path / "writable"))
        set_modes(copies[0], 0o700, 0o600)
        assert all(os.lstat(e).st_mode & 0o600 == 0o600 for e in tree_entries(restored))
        back = open_at(restored, layout)
        back.begin()
        back.create_node("more")
        back.commit()
        assert len(contents(back)) == 3
        back.close()
    finally:
        os.umask(old_umask)


# ---- Links swapped in while a copy runs ------------------------------------------------------

# Exchanges two entries (argv: directory, name, directory, name) over and over with
# renameat2(RENAME_EXCHANGE), as another process that may write there can at any moment: says
# "ready" after the first exchange ("unsupported" when there is none), goes on until SIGTERM (or its
# own time bound), then leaves the two as they began where both are still there.
EXCHANGER = r"""
import ctypes, os, signal, sys, time
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
libc = ctypes.CDLL(None, use_errno=True)
if not hasattr(libc, "renameat2"):
    print("unsupported", flush=True)
    sys.exit(0)
fds = [os.open(d, os.O_RDONLY | os.O_DIRECTORY) for d in (sys.argv[1], sys.argv[3])]
args = (fds[0], os.fsencode(sys.argv[2]), fds[1], os.fsencode(sys.argv[4]), 2)  # RENAME_EXCHANGE
swaps = tries = 0
deadline = time.monotonic() + 300
while not stop and (tries % 4096 or time.monotonic() < deadline):
    tries += 1
    if libc.renameat2(*args) == 0:
        swaps += 1
        if swaps == 1:
            print("ready", flush=True)
    elif not swaps and tries == 1000:
        print("unsupported", flush=True)
        break
if swaps % 2:
    libc.renameat2(*args)
"""


@contextlib.contextmanager
def exchanging(a, b):
    """Runs the block while another process exchanges the entries at the paths `a` and `b`; the
    directories holding them are opened first, so the exchanges follow those wherever they go."""
    proc = subprocess.Popen([sys.executable, "-c", EXCHANGER, os.path.dirname(a), os.path.basename(a),
                             os.path.dirname(b), os.path.basename(b)], stdout=subprocess.PIPE, text=True)
    try:
        said = proc.stdout.readline().strip()
        if said == "unsupported":
            pytest.skip("no exchange of entries here")
        assert said == "ready"
        yield
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def remove_entry(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def test_an_overwrite_never_removes_what_a_link_swapped_into_the_old_target_leads_to(tmp_path, capfd):
    """While a folder of the old target (wal/x, thousands of files) is exchanged over and over with a
    link beside it to a folder outside holding files of the same names, every copy that replaces
    the target leaves that folder whole: it succeeds with the new copy in place, naming in a
    warning whatever of the old tree it could not remove, or fails."""
    single = layout_path(tmp_path, "file", "g")
    multi = layout_path(tmp_path, "dir", "m")
    for path, layout in ((single, "file"), (multi, "dir")):
        d = open_at(path, layout)
        fill(d)
        d.close()
    target = tmp_path / "t.tovik"

    def online(path, layout):
        def call():
            d = open_at(path, layout)
            try:
                return tovik.create_backup(d, str(target), tovik.BackupOptions(overwrite=True)).path
            finally:
                d.close()
        return call

    offline = tovik.OfflineBackupOptions(overwrite=True)
    restore = tovik.RestoreOptions(overwrite=True)
    calls = {
        "online file": online(single, "file"),
        "online dir": online(multi, "dir"),
        "online mvcc": online(multi, "mvcc"),
        "offline file": lambda: tovik.create_offline_backup(single, str(target), offline).path,
        "offline dir": lambda: tovik.create_offline_backup(multi, str(target), offline).path,
        "restore file": lambda: tovik.restore_backup(single, str(target), restore),
        "restore dir": lambda: tovik.restore_backup(multi, str(target), restore),
    }
    sources = set(os.listdir(tmp_path))
    outside = tmp_path / "outside"
    outside.mkdir()
    names = sorted("f%d" % i for i in range(2000))
    for name in names:
        (outside / name).write_bytes(b"")
    warning = re.compile(r"Warning: Left (.*) behind \(what %s held before; removing it failed: .*\)" %
                         re.escape(str(target)))
    for round in range(2):
        for what, call in calls.items():
            (target / "wal" / "x").mkdir(parents=True)
            (target / "manifest.gdm").write_bytes(b"old manifest")
            for name in names:
                (target / "wal" / "x" / name).write_bytes(b"")
            os.symlink(outside, target / "wal" / "l")
            capfd.readouterr()
            made = None
            with exchanging(str(target / "wal" / "x"), str(target / "wal" / "l")):
                with contextlib.suppress(RuntimeError):
                    made = call()
            assert sorted(os.listdir(outside)) == names, what
            left = sorted(str(tmp_path / n) for n in set(os.listdir(tmp_path)) - sources - {"outside", "t.tovik"})
            if made is not None:
                assert made == str(target), what
                assert not os.path.lexists(target / "wal" / "x"), what
                named = [warning.fullmatch(line) for line in capfd.readouterr().err.splitlines()]
                assert all(named), what
                assert sorted(m.group(1) for m in named) == left, what
            for path in left + [str(target)]:
                remove_entry(path)


@pytest.mark.parametrize("sub", ["wal", "snapshots"])
@pytest.mark.parametrize("layout", DIRECTORIES)
def test_an_online_backup_never_reads_through_a_link_swapped_in_for_its_folders(tmp_path, layout, sub, capfd):
    """While the database's wal/ or snapshots/ (it was optimised, so both hold its files) is
    exchanged over and over with a link to a folder outside, each online backup decides on the
    folder it opened whether it reads it whole or, reached through the link, only the layout's own
    files: no copy ever holds what that folder holds."""
    src = layout_path(tmp_path, layout, "m")
    d = open_at(src, layout)
    fill(d)
    d.optimize()
    assert os.listdir(os.path.join(src, sub))
    home = tmp_path / "home"
    home_like(home)
    (home / "canary.txt").write_text("canary")
    os.symlink(home, tmp_path / "link")
    with exchanging(os.path.join(src, sub), str(tmp_path / "link")):
        for _ in range(40):
            copy = tovik.create_backup(d, str(tmp_path / "b"), tovik.BackupOptions(overwrite=True)).path
            for name, _, data in listing(copy):
                assert not any(word in name for word in (".ssh", "notes", "canary")), name
                assert data is None or not any(word in data for word in (b"private", b"notes", b"canary")), name
    capfd.readouterr()
    assert os.path.isdir(os.path.join(src, sub)) and not os.path.islink(os.path.join(src, sub))
    d.close()
    assert (home / "canary.txt").read_text() == "canary"
