"""Opens beside another process, and handles whose folders are moved under them.

An open that waits for another process's lock reads what that process left, whatever it did while
the open waited (created the database, folded it, committed). A directory handle whose wal/ or
snapshots/ is renamed away or replaced reports no write as done that the next open would not read.
An open racing a restore (or any copy that replaces the database) never ends up holding the copy
the restore replaced.
"""

import fcntl
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import tovik
from tovik import OpenOptions, PropValue, RestoreOptions

from db_helpers import (DIRECTORIES, LAYOUTS, finish_child, fold, interrupt_waiting_call, layout_path, open_at,
                        run_watched, waits_for_directory_lock)

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def wait_until_waiting(proc, directory):
    deadline = time.monotonic() + 60
    while not waits_for_directory_lock(proc.pid, directory):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the opener never waited for the lock"
        time.sleep(0.005)


# Opens the directory (waiting for the lock), then reports what it reads; a read-write opener also
# commits a node of its own, proving its writes are taken.
WAITER = textwrap.dedent("""
    import json, sys
    import tovik
    path, read_only, mvcc = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
    db = tovik.Database(path, tovik.OpenOptions(read_only=read_only, mvcc=mvcc))
    v = db.get_or_create_propkey("v") if not read_only else db.get_propkey_id("v")
    keys = sorted(db.get_node_key(n) for n in db.list_nodes())
    values = {db.get_node_key(n): db.get_node_prop_int(n, v) for n in db.list_nodes()} if v else {}
    if not read_only:
        db.begin()
        db.create_node("waiter")
        db.commit()
    db.close()
    print(json.dumps({"keys": keys, "values": values}))
""")

# Holds the directory open and does what it is told, a line at a time: "commit KEY", "optimize",
# "close".
HOLDER = textwrap.dedent("""
    import sys
    import tovik
    db = tovik.Database(sys.argv[1], tovik.OpenOptions(mvcc=sys.argv[2] == "1"))
    v = db.get_or_create_propkey("v")
    print("ready", flush=True)
    for line in sys.stdin:
        word, _, arg = line.strip().partition(" ")
        if word == "commit":
            db.begin()
            n = db.create_node(arg)
            db.set_node_prop(n, v, tovik.PropValue.int(len(arg)))
            db.commit()
        elif word == "optimize":
            db.optimize()
        elif word == "close":
            db.close()
            print("closed", flush=True)
            break
        print("done", flush=True)
""")

# What the holder does while the other waits: a first optimise (snapshots/ made by it), later ones
# (on a database folded before the other came), or commits only.
HOLDER_WORK = {
    "first optimize": ["commit a", "optimize", "commit bb"],
    "later optimize": ["commit a", "optimize", "commit bb", "optimize", "commit ccc"],
    "commits": ["commit a", "commit bb"],
}
FOLDED_BEFORE = {"later optimize"}


def expected_after(work, folded_before):
    keys = [w.split()[1] for w in work if w.startswith("commit")] + (["folded"] if folded_before else [])
    return sorted(keys), {k: len(k) for k in keys}


def start_holder(path, mvcc):
    """A HOLDER process on `path`, once it holds the database open."""
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, "1" if mvcc else "0"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=ENV)
    if holder.stdout.readline() != "ready\n":
        holder.kill()
        holder.wait()
        raise AssertionError("the holder did not open " + path)
    return holder


def start_waiter(path, read_only, mvcc):
    return subprocess.Popen([sys.executable, "-c", WAITER, path, "1" if read_only else "0", "1" if mvcc else "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)


def finish_waiter(waiter):
    out, err = waiter.communicate(timeout=120)
    assert waiter.returncode == 0, err
    assert "Warning" not in err, err
    return json.loads(out)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks to see the waiting opener")
@pytest.mark.parametrize("work", sorted(HOLDER_WORK))
@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "read-write"])
@pytest.mark.parametrize("mvcc", [False, True], ids=["dir", "mvcc"])
def test_an_open_that_waited_reads_what_the_holder_left(tmp_path, work, read_only, mvcc):
    path = str(tmp_path / "db")
    os.mkdir(path)
    with tovik.Database(path) as db:  # folded never (no snapshots/ yet), or once
        if work in FOLDED_BEFORE:
            v = db.get_or_create_propkey("v")
            db.begin()
            db.set_node_prop(db.create_node("folded"), v, PropValue.int(len("folded")))
            db.commit()
            db.optimize()
    holder = start_holder(path, mvcc)
    try:
        waiter = start_waiter(path, read_only, mvcc)
        wait_until_waiting(waiter, path)
        for step in HOLDER_WORK[work] + ["close"]:
            holder.stdin.write(step + "\n")
            holder.stdin.flush()
            assert holder.stdout.readline() in ("done\n", "closed\n")
        seen = finish_waiter(waiter)
    finally:
        holder.kill()
        holder.wait()
    keys, values = expected_after(HOLDER_WORK[work], work in FOLDED_BEFORE)
    assert seen == {"keys": keys, "values": values}
    if not read_only:
        with tovik.Database(path) as db:
            assert sorted(db.get_node_key(n) for n in db.list_nodes()) == sorted(keys + ["waiter"])


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks to see the waiting opener")
@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "read-write"])
@pytest.mark.parametrize("mvcc", [False, True], ids=["dir", "mvcc"])
def test_an_open_that_waited_on_an_empty_folder_reads_the_database_made_meanwhile(tmp_path, read_only, mvcc):
    # The lock of a creator that has taken it and not yet made anything: the waiter finds an
    # empty folder, and waits. The creator (keeping no lock of its own here, the one held stands
    # for it) then makes the database, folds it and commits before it lets go.
    path = str(tmp_path / "db")
    os.mkdir(path)
    lock = os.open(os.path.join(path, "lock.gdl"), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        waiter = start_waiter(path, read_only, mvcc)
        wait_until_waiting(waiter, path)
        assert sorted(os.listdir(path)) == ["lock.gdl"]
        with tovik.Database(path, OpenOptions(lock_file=False)) as db:
            v = db.get_or_create_propkey("v")
            for key in ["a", "bb"]:
                db.begin()
                db.set_node_prop(db.create_node(key), v, PropValue.int(len(key)))
                db.commit()
                db.optimize()
    finally:
        os.close(lock)
    seen = finish_waiter(waiter)
    assert seen == {"keys": ["a", "bb"], "values": {"a": 1, "bb": 2}}


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks to see the waiting opener")
@pytest.mark.parametrize("left", ["nothing", "an empty folder"])
@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "read-write"])
@pytest.mark.parametrize("mvcc", [False, True], ids=["dir", "mvcc"])
def test_an_open_that_waited_makes_no_database_where_its_own_went(tmp_path, left, read_only, mvcc):
    # The folder the waiter found is renamed away while it waits (with nothing, or an empty folder,
    # put in its place), and the holder closes: the waiter opens again through the name and finds
    # no database there. It found one, so it makes none: it fails as the open of a missing
    # database does, and leaves the name as it is.
    path = str(tmp_path / "db")
    os.mkdir(path)
    with tovik.Database(path) as db:
        commit_node(db, "a")
    holder = start_holder(path, mvcc)
    try:
        waiter = start_waiter(path, read_only, mvcc)
        wait_until_waiting(waiter, path)
        os.rename(path, path + ".moved")
        if left == "an empty folder":
            os.mkdir(path)
        holder.stdin.write("close\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "closed\n"
        out, err = waiter.communicate(timeout=120)
    finally:
        holder.kill()
        holder.wait()
    assert waiter.returncode != 0 and out == "", out
    assert err.rstrip().endswith("RuntimeError: Failed to open database: Invalid database path: "
                                 "Database does not exist at " + path), err
    if left == "nothing":
        assert not os.path.lexists(path)
    else:
        assert os.listdir(path) == []
    with tovik.Database(path + ".moved", OpenOptions(read_only=True)) as db:
        assert node_keys(db) == ["a"]


def tree(folder):
    """Every entry under `folder` with its identity and, for a file, its bytes."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            at = os.path.join(root, name)
            st = os.lstat(at)
            content = None
            if name in files:
                with open(at, "rb") as f:
                    content = f.read()
            out[os.path.relpath(at, folder)] = (st.st_ino, st.st_mode, content)
    return out


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks to see the waiting opener")
@pytest.mark.parametrize("holder_read_only,read_only", [(False, False), (False, True), (True, False)],
                         ids=["writer-waits-for-writer", "reader-waits-for-writer", "writer-waits-for-reader"])
@pytest.mark.parametrize("layout", DIRECTORIES)
def test_ctrl_c_ends_an_open_waiting_for_another_process(tmp_path, layout, holder_read_only, read_only):
    """An open waiting for another process's lock lets the other threads run, and SIGINT ends it
    with KeyboardInterrupt while the holder still holds the database: the directory is as the open
    found it, and the process opens it as soon as the holder lets go."""
    path = layout_path(tmp_path, layout)
    with open_at(path, layout) as db:
        commit_node(db, "a")
        fold(db)
        commit_node(db, "b")
    holder = open_at(path, layout, read_only=holder_read_only)
    try:
        found = tree(path)
        outcome, ticks, child, lines = interrupt_waiting_call(
            layout, path, "open_at(path, layout, read_only=%r)" % read_only, setup="",
            after="sys.stdin.readline()\n"
                  "with open_at(path, layout, read_only=%r) as db:\n"
                  "    print(sorted(db.get_node_key(n) for n in db.list_nodes()), flush=True)" % read_only,
            watched=os.path.join(path, "lock.gdl"))
        try:
            assert (outcome, ticks >= 20) == ("KeyboardInterrupt", True), (outcome, ticks)
            assert tree(path) == found
        finally:
            holder.close()
            child.stdin.write(b"go\n")
            child.stdin.flush()
        assert lines.next() == "['a', 'b']"
        _, err = finish_child(child, 60, "the waiting child")
        assert child.returncode == 0, err
    finally:
        holder.close()


# Opens the directory at once when told (a line on standard input), as its role says.
OPENER = textwrap.dedent("""
    import json, sys
    import tovik
    path, role = sys.argv[1], sys.argv[2]
    sys.stdin.readline()
    try:
        db = tovik.Database(path, tovik.OpenOptions(read_only=role == "reader"))
    except RuntimeError as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(0)
    if role != "reader":
        db.begin()
        db.create_node(role)
        db.commit()
    keys = sorted(db.get_node_key(n) for n in db.list_nodes())
    db.close()
    print(json.dumps({"keys": keys}))
""")


@pytest.mark.parametrize("second", ["writer2", "reader"])
def test_two_opens_of_one_new_folder_at_once(tmp_path, second):
    for round_ in range(12):
        path = str(tmp_path / ("db%d" % round_))
        os.mkdir(path)
        procs = [subprocess.Popen([sys.executable, "-c", OPENER, path, role], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
                 for role in ("writer1", second)]
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        results = []
        for p in procs:
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0 and "Warning" not in err, err
            results.append(json.loads(out))
        first, other = results
        assert first["keys"][0] == "writer1" and set(first["keys"]) <= {"writer1", "writer2"}
        if second == "writer2":
            assert set(other["keys"]) >= {"writer2"} and set(other["keys"]) <= {"writer1", "writer2"}
            with tovik.Database(path, OpenOptions(read_only=True)) as db:
                assert node_keys(db) == ["writer1", "writer2"]
        else:
            # Before the writer made the database there is none to read; after, what it left.
            assert other in ({"error": "Failed to open database: Database is read-only"}, {"keys": ["writer1"]})


# ---------------------------------------------------------------- folders moved under a handle

MOVED = "no longer the folder this database opened (renamed, replaced or removed since); nothing was " \
        "written, and writes are refused until the database is opened again, or until optimize() folds what " \
        "this handle holds into the folder the name leads to now (made where nothing has the name, taken where an empty folder has it, never through a link)"


def node_keys(db):
    return sorted(db.get_node_key(n) for n in db.list_nodes())


def commit_node(db, key):
    db.begin()
    db.create_node(key)
    db.commit()


def listing(folder):
    """Every file under `folder` with its bytes."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


# What happens to the folder under the handle: whether its name then leads to nothing or to an
# empty folder, and whether the folder the handle held is still there (renamed away) or gone.
FOLDER_CHANGES = ["renamed away", "renamed away and made again", "removed", "removed and made again"]


@pytest.mark.parametrize("how", FOLDER_CHANGES)
@pytest.mark.parametrize("first", ["commit", "optimize"])
@pytest.mark.parametrize("state", ["in the log", "after a fold", "after a reopen"])
@pytest.mark.parametrize("folder", ["wal", "snapshots"])
@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_moved_folder_is_never_reported_written(tmp_path, layout, folder, state, first, how):
    """A commit refuses while a name leads elsewhere (what it wrote would not be read by the next
    open) and every write after it too, reads going on; optimize() then folds everything the handle
    holds (the snapshot it maps and the change set, whose log may be gone) into the folder the name
    leads to now, made or taken, and writes go on. The folder the handle held is left as it was."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    acknowledged = ["a0"]
    commit_node(db, "a0")
    if state != "in the log":
        fold(db)
        commit_node(db, "a1")
        acknowledged.append("a1")
    if state == "after a reopen":
        db.close()
        db = open_at(path, layout)
    at = os.path.join(path, folder)
    if not os.path.isdir(at):
        db.close()
        pytest.skip("a database never folded has no snapshots/ to move")
    kept = None
    if how.startswith("renamed away"):
        os.rename(at, at + ".old")
        kept = listing(at + ".old")
    else:
        shutil.rmtree(at)
    if how.endswith("made again"):
        os.mkdir(at)  # a script that resets a folder
    if first == "commit":
        with pytest.raises(RuntimeError) as refused:
            commit_node(db, "lost")
        assert str(refused.value) == "Failed to commit: IO error: " + at + ": " + MOVED
        # Nothing more is taken through this handle until an optimise, whatever is asked.
        with pytest.raises(RuntimeError) as again:
            commit_node(db, "lost2")
        assert str(again.value) == "Failed to begin transaction: IO error: " + at + ": " + MOVED
        assert not db.has_transaction()
        assert node_keys(db) == acknowledged  # reads go on from the held folders
    db.optimize()
    assert node_keys(db) == acknowledged
    commit_node(db, "after")
    db.close()
    if kept is not None:
        assert listing(at + ".old") == kept  # nothing of the handle's was removed there
    with open_at(path, layout) as db:
        assert node_keys(db) == acknowledged + ["after"]
        commit_node(db, "later")
        fold(db)
    with open_at(path, layout) as db:
        assert node_keys(db) == acknowledged + ["after", "later"]


@pytest.mark.parametrize("layout", DIRECTORIES)
@pytest.mark.parametrize("folder", ["wal", "snapshots"])
def test_a_folder_put_back_takes_writes_again_after_an_optimise(tmp_path, layout, folder):
    """Putting the folder back ends no refusal by itself (the handle cannot tell what happened to
    it meanwhile); optimize() does, as a reopen would."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    commit_node(db, "a0")
    fold(db)
    at = os.path.join(path, folder)
    os.rename(at, at + ".old")
    with pytest.raises(RuntimeError, match="no longer the folder"):
        commit_node(db, "lost")
    os.rename(at + ".old", at)
    with pytest.raises(RuntimeError, match="no longer the folder"):
        commit_node(db, "lost")
    db.optimize()
    commit_node(db, "a1")
    db.close()
    with open_at(path, layout) as db:
        assert node_keys(db) == ["a0", "a1"]


# Opens the directory, renames `folder` away, runs optimize() with the files it may write capped
# (RLIMIT_FSIZE, the signal ignored: its snapshot's write fails with EFBIG), then, the cap lifted,
# puts the folder back as a user does with `mv` (shutil.move: into a folder found under the name)
# and closes. Prints what the optimise raised and whether anything was left under the name.
FAILED_OPTIMIZE_CHILD = textwrap.dedent("""
    import json, os, resource, shutil, signal, sys
    import tovik
    path, folder, mvcc = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    db = tovik.Database(path, tovik.OpenOptions(mvcc=mvcc))
    at = os.path.join(path, folder)
    os.rename(at, at + ".old")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 10, hard))
    try:
        db.optimize()
        raised = None
    except RuntimeError as e:
        raised = str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    left = os.path.lexists(at)
    shutil.move(at + ".old", at)
    db.close()
    print(json.dumps({"raised": raised, "left": left}))
""")


@pytest.mark.parametrize("folder", ["snapshots", "wal"])
@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_failed_optimize_leaves_no_folder_to_put_the_old_one_into(tmp_path, layout, folder):
    """optimize() makes anew the folder renamed away under the handle; when it then fails (here its
    snapshot's write, the file size capped) it removes that folder with what it wrote, so that the
    user who puts the old folder back with `mv` puts it under its name, not inside the one made, and
    a reopen reads every committed node, folded and logged."""
    path = layout_path(tmp_path, layout)
    with open_at(path, layout) as db:
        p = db.get_or_create_propkey("p")
        db.begin()
        for i in range(4):
            db.set_node_prop(db.create_node(f"folded{i}"), p, PropValue.string(os.urandom(8 << 10).hex()))
        db.commit()
        fold(db)
        commit_node(db, "logged")
    child = run_watched([sys.executable, "-c", FAILED_OPTIMIZE_CHILD, path, folder, "1" if layout == "mvcc" else "0"],
                        timeout=120, env=ENV)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"raised": "Failed to optimize: IO error: File too large (os error 27)",
                                        "left": False}
    assert not os.path.lexists(os.path.join(path, folder, folder + ".old"))
    with open_at(path, layout) as db:
        assert node_keys(db) == [f"folded{i}" for i in range(4)] + ["logged"]
        commit_node(db, "after")
        fold(db)
    with open_at(path, layout) as db:
        assert node_keys(db) == ["after"] + [f"folded{i}" for i in range(4)] + ["logged"]


# ---------------------------------------------------------------- restores beside opens

# Restores the backup over the database again and again, as told by the number of rounds.
RESTORER = textwrap.dedent("""
    import sys
    import tovik
    backup, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    done = 0
    while done < rounds:
        try:
            tovik.restore_backup(backup, path, tovik.RestoreOptions(overwrite=True))
            done += 1
        except RuntimeError as e:
            if "open" not in str(e):
                raise
    print(done)
""")


def deleted_files_held(name):
    """The files under `name` this process holds that are deleted (their links end "(deleted)")."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if name in target and target.endswith("(deleted)"):
            held.append(target)
    return held


@pytest.mark.parametrize("layout", LAYOUTS)
def test_an_open_beside_a_restore_never_holds_the_replaced_copy(tmp_path, layout):
    path = layout_path(tmp_path, layout, "db")
    backup = str(tmp_path / ("backup.tovik" if layout == "file" else "backup"))
    with open_at(path, layout) as db:
        commit_node(db, "base")
        tovik.create_backup(db, backup)
    restorer = subprocess.Popen([sys.executable, "-c", RESTORER, backup, path, "150"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=ENV)
    opens = 0
    try:
        while restorer.poll() is None:
            try:
                db = open_at(path, layout)
            except RuntimeError as e:
                # A restore holds the old copy's lock until its copy has the name: a single file's
                # open fails then, as beside any open handle.
                if "already open" in str(e):
                    continue
                raise
            try:
                opens += 1
                commit_node(db, "opener%d" % opens)
                # The lock is held: no restore replaces the database now, and the commit must be
                # in the files its name leads to.
                assert deleted_files_held(os.path.basename(path)) == []
                assert db.get_node_by_key("opener%d" % opens) is not None
                # On a busy machine the restorer may get the lock seldom: a single file's log must
                # not fill with the commits of the opens between two restores.
                if opens % 1000 == 0:
                    db.checkpoint()
            finally:
                db.close()
    finally:
        out, err = restorer.communicate(timeout=120)
    assert restorer.returncode == 0, err
    assert opens > 0


# ---------------------------------------------------------------- copies onto one path

# Copies a database onto the target, again and again for the given seconds, with the kind of
# copy given (a restore of a backup, an offline backup, an online backup of an open handle), and
# reports how each ended: "ok" or the error's text.
COPIER = textwrap.dedent("""
    import collections, json, sys, time
    import tovik
    kind, source, target, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    db = tovik.Database(source, tovik.OpenOptions(read_only=True)) if kind == "online" else None
    ends = collections.Counter()
    stop = time.monotonic() + seconds
    while time.monotonic() < stop or not ends["ok"]:
        try:
            if kind == "restore":
                tovik.restore_backup(source, target, tovik.RestoreOptions(overwrite=True))
            elif kind == "offline":
                tovik.create_offline_backup(source, target, tovik.OfflineBackupOptions(overwrite=True))
            else:
                tovik.create_backup(db, target, tovik.BackupOptions(overwrite=True, checkpoint=False))
            ends["ok"] += 1
        except RuntimeError as e:
            ends[str(e)] += 1
    print(json.dumps(ends))
""")

# Opens the target, commits and closes, again and again; reports its commits and whether a handle
# of it ever held a file that was no longer the target's (deleted, or under a copy's temporary
# name), where its commits would be lost.
COMMITTER = textwrap.dedent("""
    import json, os, sys, time
    import tovik
    target, seconds, name, mvcc = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
    base = os.path.basename(target)
    commits, astray, refused = 0, [], 0
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        try:
            db = tovik.Database(target, tovik.OpenOptions(mvcc=mvcc) if mvcc else None)
        except RuntimeError as e:
            if "already open" not in str(e):
                raise
            refused += 1
            continue
        try:
            db.begin()
            db.create_node(name)
            db.commit()
            commits += 1
            for fd in os.listdir("/proc/self/fd"):
                try:
                    held = os.readlink("/proc/self/fd/" + fd)
                except OSError:
                    continue
                if base in held and (held.endswith("(deleted)") or base + ".tmp." in held or base + ".old." in held):
                    astray.append(held)
        finally:
            db.close()
    print(json.dumps({"commits": commits, "astray": astray, "refused": refused}))
""")

IN_USE = "Internal error: Target path holds a database that is open (close it before replacing it)"


def copy_leftovers(target):
    """What copies onto `target` leave beside it when they do not finish: their temporary names and
    the file of their turn at the name."""
    folder, name = os.path.split(target)
    return sorted(n for n in os.listdir(folder)
                  if n.startswith(name + ".tmp.") or n.startswith(name + ".old.") or n == name + ".turn")


@pytest.mark.parametrize("committers", [0, 2], ids=["copies", "copies and commits"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_copies_racing_onto_one_path(tmp_path, layout, committers):
    # Three processes copy onto one path, each its own database and in its own way, while others
    # (or none) open it and commit. The path always holds a whole database: a copy waits for its
    # turn beside another and then replaces what is there, so it succeeds, or is refused only
    # because a handle has the database open; nothing of a copy is left beside the target; and no
    # handle ever commits into a copy that was replaced.
    target = layout_path(tmp_path, layout, "t")
    with open_at(target, layout) as db:
        commit_node(db, "old")
    sources = {}
    for kind in ("restore", "offline", "online"):
        source = layout_path(tmp_path, layout, kind)
        with open_at(source, layout) as db:
            commit_node(db, kind)
            if kind == "restore":
                source = layout_path(tmp_path, layout, "backup")
                if layout != "file":
                    os.rmdir(source)
                tovik.create_backup(db, source)
        sources[kind] = source
    seconds = "4"
    copiers = [subprocess.Popen([sys.executable, "-c", COPIER, kind, source, target, seconds],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
               for kind, source in sources.items()]
    committing = [subprocess.Popen([sys.executable, "-c", COMMITTER, target, seconds, "c%d" % i,
                                    "1" if layout == "mvcc" else "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
                  for i in range(committers)]
    for copier in copiers:
        out, err = copier.communicate(timeout=120)
        assert copier.returncode == 0, err
        ends = json.loads(out)
        assert ends.pop("ok") > 0
        assert set(ends) <= ({IN_USE} if committers else set()), ends
    for committer in committing:
        out, err = committer.communicate(timeout=120)
        assert committer.returncode == 0, err
        seen = json.loads(out)
        assert seen["astray"] == [], seen
    assert copy_leftovers(target) == []
    with open_at(target, layout, read_only=True) as db:
        keys = node_keys(db)
    # One copy, whole, and what was committed into it since.
    assert len(set(keys) & set(sources)) == 1 and set(keys) - set(sources) <= {"c0", "c1"}, keys


# ---------------------------------------------------------------- restores beside copies onto their backup

# Replaces the backup again and again for the given seconds (and until it has once), from two
# databases in turn: by an online backup with overwrite, or by hand (renamed away, a new backup made
# under the name, the old one removed: what takes no lock). Reports how each round ended.
REPLACER = textwrap.dedent("""
    import collections, json, os, shutil, sys, time
    import tovik
    how, backup, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    sources = [tovik.Database(path, tovik.OpenOptions(read_only=True)) for path in sys.argv[4:]]
    ends = collections.Counter()
    stop = time.monotonic() + seconds
    turn = 0
    while time.monotonic() < stop or not ends["ok"]:
        turn += 1
        db = sources[turn % len(sources)]
        try:
            if how == "copy":
                tovik.create_backup(db, backup, tovik.BackupOptions(overwrite=True))
            else:
                os.rename(backup, backup + ".old")
                tovik.create_backup(db, backup)
                shutil.rmtree(backup + ".old")
            ends["ok"] += 1
        except RuntimeError as e:
            ends[str(e)] += 1
    print(json.dumps(ends))
""")


@pytest.mark.parametrize("how", ["copy", "by hand"])
@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_restore_beside_the_replacement_of_its_backup_is_whole(tmp_path, layout, how):
    # A restore from a directory backup while another process replaces that backup: each restore
    # is a whole copy of one version of the backup (all of one database's nodes), or fails because
    # the backup kept changing while it was read, with nothing of it left. An overwrite by a copy
    # is refused while a restore reads the backup, as beside an open database.
    versions = {}
    for name, count in (("a", 40), ("c", 15)):
        path = layout_path(tmp_path, layout, name)
        with open_at(path, layout) as db:
            for i in range(count):
                commit_node(db, "%s%d" % (name, i))
            if name == "a":
                fold(db)
                commit_node(db, "a-tail")
        with open_at(path, layout, read_only=True) as db:
            versions[name] = node_keys(db)
    backup = str(tmp_path / "backup")
    with open_at(layout_path(tmp_path, layout, "a"), layout, read_only=True) as db:
        tovik.create_backup(db, backup)
    target = str(tmp_path / "restored")
    replacer = subprocess.Popen([sys.executable, "-c", REPLACER, "copy" if how == "copy" else "hand", backup, "3",
                                 str(tmp_path / "a"), str(tmp_path / "c")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    restores = 0
    try:
        # Until the replacer is done, and one restore has been made.
        while replacer.poll() is None or not restores:
            try:
                tovik.restore_backup(backup, target, RestoreOptions(overwrite=True))
            except RuntimeError as e:
                # Only someone who takes no lock can keep a backup changing under every try, or
                # leave a moment with no backup under the name.
                assert how == "by hand" and ("changed while it was copied" in str(e) or
                                             str(e) == "Internal error: Backup not found at path"), str(e)
                continue
            restores += 1
            assert os.path.exists(os.path.join(target, "manifest.gdm"))
            with open_at(target, layout, read_only=True) as db:
                assert node_keys(db) in (versions["a"], versions["c"])
    finally:
        out, err = replacer.communicate(timeout=120)
    assert replacer.returncode == 0, err
    ends = json.loads(out)
    assert ends.pop("ok") > 0
    assert set(ends) <= {IN_USE}, ends
    assert restores > 0
    assert copy_leftovers(target) == []
