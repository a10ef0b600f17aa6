"""Memory running out: a fold that cannot get the memory it needs raises MemoryError (or reports
the system's "Cannot allocate memory"), the files keep every commit, and the handle still closes
and the database opens again in the same process, on every layout. A commit's outcome is what the
files hold: one that raises MemoryError left nothing of its transaction, on the handle or after a
reopen, and one that returns left all of it, and either way the handle takes the next transaction.
A write that raises MemoryError, wherever in the call memory ran out (its arguments' copies
included), ended its transaction. A thread the system cannot give means the work runs on fewer
threads, never an abort. A copy (backup or restore) short of memory raises only with its target as
it was, and once its copy holds the target's name it says so, however short memory is by then.

Most cases run in a child process whose address space is capped (RLIMIT_AS) at what it maps now
plus a margin. Which margin makes a fold fail depends on the machine and its memory layout, so
the child tries a ladder of margins: no margin may end the process, and at least one must fail
the fold. The sweep of every write, of commit, of the import, of the folds and of the copies runs in a child
with a failing allocator preloaded (failing_alloc.c), which fails the k-th allocation a call makes,
once or from then on; so do the sweeps of the calls made first in a process and on a new thread,
where the system sets up what a thread keeps (walks, folds, a first begin() or write, a handle
dropped)."""

import json
import os
import shutil
import sys
import textwrap

import pytest

from db_helpers import layout_path, run_failing_alloc_child, run_watched, scratch  # noqa: F401

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")

# Margins above what the process maps, in MiB, smallest first: the first ones leave the fold far
# too little, the last ones enough on any machine seen so far.
MARGINS = [2, 5, 10, 20, 40, 60, 100, 150, 250, 400]

NODES = 200_000

PRELUDE = textwrap.dedent(
    """
    import json, resource, sys

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmSize")

    def capped(margin_mib, call):
        '''Runs call() with the address space capped at what is mapped now plus the margin: its
        outcome, "ok", "MemoryError" or the text of another error.'''
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(margin_mib * 2**20), resource.RLIM_INFINITY))
        try:
            call()
            return "ok"
        except MemoryError:
            return "MemoryError"
        except Exception as e:
            return f"{type(e).__name__}: {e}"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    """
)

FOLD_CHILD = PRELUDE + textwrap.dedent(
    """
    import signal
    import tovik
    path, layout, fold_name = sys.argv[1], sys.argv[2], sys.argv[3]
    nodes, margins = int(sys.argv[4]), json.loads(sys.argv[5])
    signal.alarm(240)  # a fold left waiting for a checkpoint that never ends kills the child

    def open_db():
        # A ring large enough to hold every commit, and no automatic checkpoint: the first fold
        # is the one under the cap.
        return tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc", wal_size=64 << 20,
                                                      auto_checkpoint=False))

    def intact(db):
        return (db.count_nodes() == nodes and db.get_node_by_key("k0") is not None
                and db.get_node_by_key(f"k{nodes - 1}") is not None)

    db = open_db()
    for start in range(0, nodes, 20_000):
        db.begin()
        for i in range(start, start + 20_000):
            db.create_node(f"k{i}")
        db.commit()

    outcomes = []
    for margin in margins:
        outcome = capped(margin, getattr(db, fold_name))
        outcomes.append([margin, outcome])
        if outcome == "ok":
            break
        # The failed fold left the handle working: it still reads everything, closes (still under
        # a cap), and the database opens again in this process with every commit.
        assert intact(db), outcome
        if fold_name == "background_checkpoint":
            # Nothing of the failed checkpoint may stay under way: a blocking fold runs at once.
            db.optimize()
            outcomes[-1].append("ok")
            break
        closed = capped(margin, db.close)
        if closed != "ok":
            db.close()  # the failed close released the engine; the handle stays closed
        outcomes[-1].append(closed)
        db = open_db()
        assert intact(db), outcome
    getattr(db, fold_name)()  # without a cap the fold completes
    assert intact(db)
    db.close()
    db = open_db()
    assert intact(db)
    db.close()
    print(json.dumps(outcomes))
    """
)

POOL_CHILD = PRELUDE + textwrap.dedent(
    """
    import random
    import tovik
    margin = int(sys.argv[1])
    rng = random.Random(7)
    count = 2500  # enough vectors for k-means to run on the worker pool
    data = [rng.uniform(-1, 1) for _ in range(count * 4)]

    def train():
        # No database was opened: the worker pool is started by this training, under the cap.
        idx = tovik.IvfIndex(4, tovik.IvfConfig(n_clusters=4, metric="euclidean"))
        idx.add_training_vectors(data, count)
        idx.train()
        assert idx.trained

    print(json.dumps(capped(margin, train)))
    """
)


def run_child(code, *args, env=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
    out = run_watched([sys.executable, "-c", code, *map(str, args)], timeout=600, env=env)
    # An abort ends the child by a signal (a negative return code) with glibc's or the C++
    # runtime's last words on stderr.
    assert out.returncode == 0 and "terminate called" not in out.stderr and "ABORT" not in out.stderr, (
        out.returncode, out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def is_out_of_memory(outcome):
    return outcome == "MemoryError" or "Cannot allocate memory" in outcome


# (layout, the fold): a single file's checkpoint, its optimize (under the exclusive lock) and its
# background checkpoint, which switches the log to its second region first and must switch it
# back; a directory's optimize.
FOLDS = [("file", "checkpoint"), ("file", "background_checkpoint"), ("file", "optimize"),
         ("dir", "optimize"), ("mvcc", "optimize")]


@pytest.mark.parametrize("layout,fold", FOLDS)
def test_a_fold_out_of_memory_is_an_error_and_the_database_survives(tmp_path, layout, fold):
    path = layout_path(tmp_path, layout, "mem")
    outcomes = run_child(FOLD_CHILD, path, layout, fold, NODES, json.dumps(MARGINS))
    failed = [o for o in outcomes if o[1] != "ok"]
    assert failed, f"no margin made the fold run out of memory: {outcomes}"
    if fold != "background_checkpoint":  # which reports it as the system's error
        assert any(o[1] == "MemoryError" for o in failed), f"no margin raised MemoryError: {outcomes}"
    for margin, outcome, closed in failed:
        assert is_out_of_memory(outcome), (margin, outcome)
        assert closed == "ok", (margin, closed)


COMMIT_CHILD = PRELUDE + textwrap.dedent(
    """
    import os, shutil
    import tovik
    path, layout, margins = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    NODES = 3000
    TEXT = "x" * 500

    def open_db(at):
        # A ring that holds the attempt: no automatic checkpoint runs under the cap.
        return tovik.Database(at, tovik.OpenOptions(mvcc=layout == "mvcc", wal_size=64 << 20))

    def write(db):
        # Nodes with a key, a text, a label and an edge from the one before, with a property, and a
        # vector every hundredth node, whose store opens a row group of 16 MiB (more than a single
        # file's commit frees of its log's pages): what the commit under the cap makes durable and
        # applies.
        db.begin()
        label = db.get_or_create_label("L")
        prev = 1
        for i in range(NODES):
            n = db.create_node(f"t{i}")
            db.set_node_prop(n, 1, tovik.PropValue.string(TEXT))
            db.add_node_label(n, label)
            db.add_edge(prev, 1, n)
            db.set_edge_prop(prev, 1, n, 2, tovik.PropValue.int(i))
            if i % 100 == 0:
                db.set_node_vector(n, 5, [1.0, float(i % 7)] + [2.0] * 4094)
            prev = n

    def holds(db):
        # How much of the transaction the database shows: "none" or "all" (anything else fails).
        count = db.count_nodes_with_prefix("t")
        if count == 0:
            return "none"
        assert count == NODES, count
        first, last = db.get_node_by_key("t0"), db.get_node_by_key(f"t{NODES - 1}")
        assert db.get_node_prop(last, 1).string_value == TEXT
        assert len(db.get_node_labels(last)) == 1
        assert db.get_edge_prop(last - 1, 1, last, 2).int_value == NODES - 1
        assert db.get_node_vector(first, 5) is not None
        return "all"

    base = open_db(path)
    base.begin()
    for i in range(10_000):
        base.create_node(f"base{i}")
    base.commit()
    base.close()
    outcomes = []
    for attempt, margin in enumerate(margins):
        # Each attempt on a copy of the same database, opened anew.
        at = f"{path}.{attempt}"
        if os.path.isdir(path):
            shutil.copytree(path, at)
        else:
            shutil.copyfile(path, at)
        db = open_db(at)
        write(db)
        # The heap's free blocks taken up first, as in a process whose memory is all in use: what
        # the commit allocates then comes from the capped address space.
        filler = []
        grown_at = vm_size()
        while vm_size() == grown_at:
            filler.append(bytearray(64 << 10))
        outcome = capped(margin, db.commit)
        del filler
        assert outcome in ("ok", "MemoryError"), (margin, outcome)
        expected = "all" if outcome == "ok" else "none"
        assert holds(db) == expected, (margin, outcome)
        # The handle takes the next transaction, closes, and the files hold what it showed.
        assert not db.has_transaction()
        db.begin()
        db.create_node("later")
        db.commit()
        db.close()
        db = open_db(at)
        assert holds(db) == expected, ("reopened", margin, outcome)
        db.close()
        outcomes.append([margin, outcome])
    print(json.dumps(outcomes))
    """
)

# Margins in MiB, from none to more than the commits above need (some 20 MiB): each falls at
# another point of the commit, before its log write (where it fails whole) or after it (where it
# must not fail).
COMMIT_MARGINS = [k / 4 for k in range(8)] + list(range(2, 25, 2)) + [28, 32, 48]


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_a_commit_short_of_memory_fails_whole_or_succeeds_whole(tmp_path, layout):
    path = layout_path(tmp_path, layout, "mem")
    # One heap: glibc would otherwise retry a failed allocation in another thread's heap, whose
    # room was mapped (and counted) beforehand, so what fails would depend on the threads run.
    outcomes = run_child(COMMIT_CHILD, path, layout, json.dumps(COMMIT_MARGINS), env={"MALLOC_ARENA_MAX": "1"})
    kinds = {outcome for _, outcome in outcomes}
    assert kinds == {"ok", "MemoryError"}, f"the margins did not reach both outcomes: {outcomes}"


WRITE_CHILD = PRELUDE + textwrap.dedent(
    """
    import os, shutil
    import tovik
    path, layout, caps = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    CHAIN = 20_000
    MARGIN = 0.5  # MiB: room for a few writes' small blocks, not for a buffer of most of a MiB
    VALUE = tovik.PropValue.string("x" * 200)

    def open_db(at):
        # A ring that holds the transaction, and no automatic checkpoint: the fold below is the
        # first one.
        return tovik.Database(at, tovik.OpenOptions(mvcc=layout == "mvcc", wal_size=16 << 20,
                                                    auto_checkpoint=False))

    base = open_db(path)
    base.begin()
    ids = [base.create_node(f"c{i}") for i in range(CHAIN)]
    for i in range(CHAIN - 1):
        base.add_edge(ids[i], 1, ids[i + 1])
    base.commit()
    base.close()

    # One transaction of many writes of a kind: a 200-byte property on edge after edge, keyed
    # nodes, vectors of a key no vector had.
    WRITES_OF = {
        "edge_prop": lambda db, i: db.set_edge_prop(ids[i], 1, ids[i + 1], 2, VALUE),
        "node": lambda db, i: db.create_node(f"t{i}"),
        "vector": lambda db, i: db.set_node_vector(ids[i], 9, [1.0, 2.0, 3.0, float(i % 7 + 1)]),
    }

    def holds_none(db, upto):
        # Nothing of the transaction, the write that failed included.
        assert db.count_nodes() == CHAIN, db.count_nodes()
        assert db.count_nodes_with_prefix("t") == 0
        for i in range(upto):
            assert db.get_edge_prop(ids[i], 1, ids[i + 1], 2) is None, i
            assert db.get_node_vector(ids[i], 9) is None, i

    outcomes = []
    attempt = 0
    for kind, write in WRITES_OF.items():
        for cap in caps:
            at = f"{path}-{attempt}" + (".tovik" if layout == "file" else "")
            attempt += 1
            if os.path.isdir(path):
                shutil.copytree(path, at)
            else:
                shutil.copyfile(path, at)
            db = open_db(at)
            db.begin()
            for i in range(cap):
                write(db, i)
            # The heap's free blocks taken up, as in a process whose memory is all in use, and the
            # address space capped just above what is mapped, for the next few writes.
            filler = []
            grown_at = vm_size()
            while vm_size() == grown_at:
                filler.append(bytearray(64 << 10))
            written = [cap]

            def run():
                for i in range(cap, cap + 16):
                    write(db, i)
                    written[0] = i + 1

            outcome = capped(MARGIN, run)
            del filler
            assert outcome in ("ok", "MemoryError"), (kind, cap, outcome)
            # A MemoryError of the interpreter's own leaves the transaction open.
            if db.has_transaction():
                db.rollback()
            holds_none(db, cap + 16)
            # The fold writes nothing of it either, and the file it writes is whole.
            (db.checkpoint if layout == "file" else db.optimize)()
            assert db.check().valid
            holds_none(db, cap + 16)
            db.close()
            db = open_db(at)
            holds_none(db, cap + 16)
            db.close()
            shutil.rmtree(at) if os.path.isdir(at) else os.remove(at)
            outcomes.append([kind, cap, outcome, written[0]])
    print(json.dumps(outcomes))
    """
)

# Where the address space is capped, for 16 writes: around the 8 193rd and the 16 385th write,
# which on a single file grow the undo journal (an entry or so per write here) past 8 192 and
# 16 384 entries, a block of most of a MiB or more at once; and once early.
WRITE_CAPS = [1000, 8191, 16383]


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_a_write_short_of_memory_leaves_nothing_of_its_transaction(tmp_path, layout):
    path = layout_path(tmp_path, layout, "mem")
    outcomes = run_child(WRITE_CHILD, path, layout, json.dumps(WRITE_CAPS), env={"MALLOC_ARENA_MAX": "1"})
    # The caps fall where a container of the transaction grows: there a write runs out of memory
    # (a directory holds its edge properties in containers that grow elsewhere).
    kinds = ("edge_prop", "node", "vector") if layout == "file" else ("node", "vector")
    for kind in kinds:
        assert any(o[0] == kind and o[2] == "MemoryError" for o in outcomes), outcomes


def test_a_pool_started_short_of_memory_runs_on_the_threads_it_has():
    # A process of its own per margin: the pool is started once per process.
    outcomes = [(margin, run_child(POOL_CHILD, margin)) for margin in MARGINS]
    for margin, outcome in outcomes:
        assert outcome == "ok" or is_out_of_memory(outcome), (margin, outcome)
    assert any(outcome == "ok" for _, outcome in outcomes), outcomes


ARGUMENT_CHILD = PRELUDE + textwrap.dedent(
    """
    import array
    import tovik
    from tovik import PropValue
    path, layout = sys.argv[1], sys.argv[2]
    HUGE = 60 << 20  # bytes of each argument, against MARGIN MiB of room
    MARGIN = 20

    def open_db():
        return tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc"))

    db = open_db()
    db.begin()
    kept = db.create_node("kept")
    db.commit()
    # Arguments the binding copies before the engine sees them, made before the cap.
    text = "k" * HUGE
    value = PropValue.string(text)
    vector = array.array("d", [0.5]) * (HUGE // 8)
    WRITES = {
        "create_node": lambda: db.create_node(text),
        "set_node_prop": lambda: db.set_node_prop(kept, 1, value),
        "set_node_prop_by_name": lambda: db.set_node_prop_by_name(kept, text, PropValue.int(1)),
        "add_edge_by_name": lambda: db.add_edge_by_name(kept, text, kept),
        "set_node_vector": lambda: db.set_node_vector(kept, 2, vector),
    }
    outcomes = {}
    for name, write in WRITES.items():
        db.begin()
        db.create_node("earlier")
        outcome = capped(MARGIN, write)
        # The transaction ended with the write: nothing of it stays, and a begin() works.
        outcomes[name] = [outcome, db.has_transaction()]
        if db.has_transaction():
            db.rollback()
        assert db.get_node_by_key("earlier") is None, name
        db.begin()
        db.rollback()
    # A batch copies its entries too. On a directory it joins the transaction, which its
    # MemoryError ends; a single file's batch never joins one begin() opened, which stays.
    db.begin()
    db.create_node("earlier")
    outcomes["batch_create_nodes"] = [capped(MARGIN, lambda: db.batch_create_nodes([(text, [])])),
                                      db.has_transaction()]
    if db.has_transaction():
        db.commit()
    db.close()
    db = open_db()
    assert db.get_node_by_key(text) is None
    assert db.count_nodes() == (2 if layout == "file" else 1)
    db.close()
    print(json.dumps(outcomes))
    """
)


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_a_write_whose_arguments_cannot_be_copied_ends_its_transaction(tmp_path, layout):
    path = layout_path(tmp_path, layout, "mem")
    outcomes = run_child(ARGUMENT_CHILD, path, layout)
    for name, (outcome, open_after) in outcomes.items():
        assert outcome == "MemoryError", (name, outcome)
        if name == "batch_create_nodes" and layout == "file":
            assert open_after, "a single file's batch ended a transaction it never joined"
        else:
            assert not open_after, f"{name}: the transaction stayed open after its MemoryError"


def sweep_failing_allocations(scratch, layout, calls):
    """Runs failing_alloc_child.py for `calls` ("writes", "ends" or "own"): each call, with its
    k-th allocation inside the module failing, once or from then on, for every k it reaches,
    reports what the handle and a reopen show (it returns; MemoryError, its transaction ended and
    nothing of it kept; the "committed" report, all of it kept; a single file's "could not be taken
    back" report, nothing of it kept; for the import and the folds, see the child). The outcomes
    met, by call and mode."""
    return run_failing_alloc_child("failing_alloc_child.py", layout, scratch, calls)


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_every_write_short_of_memory_reports_what_a_reopen_shows(scratch, layout):
    met = sweep_failing_allocations(scratch, layout, "writes")
    for mode in ("once", "from then on"):
        # Nearly every write meets an allocation (a single file creates a node without a key into
        # room made before).
        failed = [name for name, outcomes in met.items() if name.endswith(mode) and "MemoryError" in outcomes]
        assert len(failed) >= 20, met
    if layout == "file":
        # A deletion whose taking back needs memory too.
        assert "taken back in part" in met["delete_node logged from then on"], met


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_a_commit_short_of_memory_reports_what_a_reopen_shows(scratch, layout):
    met = sweep_failing_allocations(scratch, layout, "ends")
    for mode in ("once", "from then on"):
        # Memory ran out before the commit's log write and after it.
        assert {"MemoryError", "committed", "ok"} <= set(met[f"commit {mode}"]), met


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_an_import_or_a_fold_short_of_memory_reports_what_a_reopen_shows(scratch, layout):
    met = sweep_failing_allocations(scratch, layout, "own")
    for mode in ("once", "from then on"):
        # The import ran out of memory before a batch's commit and, on a directory, after its log
        # write; every fold ran out before its switch (and went through when tried again) and got
        # through. A directory's optimise also where wal/ or snapshots/ was renamed away under the
        # handle, which it makes anew.
        expected = {"MemoryError", "ok"} | ({"committed"} if layout != "file" else set())
        assert expected <= set(met[f"import_from_json {mode}"]), met
        folds = ("checkpoint", "background_checkpoint", "optimize", "vacuum") if layout == "file" else \
            ("optimize", "optimize, snapshots/ renamed away", "optimize, wal/ renamed away")
        for fold in folds:
            assert "ok" in met[f"{fold} {mode}"] and len(met[f"{fold} {mode}"]) > 1, met


@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_a_copy_short_of_memory_leaves_its_target_as_it_was_or_succeeds_whole(scratch, layout):
    """Every copy (online and offline backup, restore; onto a free name, with and without overwrite,
    and over an older database), its k-th allocation failing once or from then on: it raises only
    with the target as it was, returns only with the whole copy in place, and whatever else it
    leaves is named in a warning (copy_alloc_child.py checks each point)."""
    met = run_failing_alloc_child("copy_alloc_child.py", layout, scratch)
    assert len(met) == 3 * 3 * 2, met
    for case, outcomes in met.items():
        assert "MemoryError" in outcomes and "ok" in outcomes, (case, outcomes)
    if layout != "file":
        # Memory ran out after the copy took the name, removing the older database, and the copy
        # was still reported made.
        for kind in ("create_backup", "create_offline_backup", "restore_backup"):
            assert any(o.startswith("ok after running out") for o in met[f"{kind} over once"]), met


# What each group sweeps (first_call_alloc_child.py) and the calls of it that meet an allocation
# of their own on the layout (a directory's vacuum does nothing, and a dropped directory handle has
# nothing to write back).
FIRST_CALLS = {
    "walks": lambda layout: {"traverse", "traverse_multi", "find_path_bfs", "find_path_dijkstra", "has_path",
                             "reachable_nodes"},
    "folds": lambda layout: ({"optimize", "vacuum", "checkpoint", "background_checkpoint", "create_backup"}
                             if layout == "file" else {"optimize"}),
    "handles": lambda layout: {"open", "begin", "set_node_vector"} | ({"dropped"} if layout == "file" else set()),
}


@pytest.mark.parametrize("group", list(FIRST_CALLS))
@pytest.mark.parametrize("layout", ["file", "dir", "mvcc"])
def test_a_first_call_short_of_memory_on_a_new_thread_fails_cleanly(scratch, layout, group):
    # Every allocation point of each call made first in a process and on a new thread (the threads
    # it starts counted too), failing once or from then on, ends in the call's result or its
    # MemoryError (a fold's "Cannot allocate memory" error), never in the end of the process, and
    # the handle works after it.
    met = run_failing_alloc_child("first_call_alloc_child.py", group, layout, scratch)
    # A point past the last allocation ends each sweep: more than one means allocations were met.
    reached = {name for name, outcomes in met.items() if sum(outcomes.values()) > 1}
    for mode in ("once", "from then on"):
        assert {f"{call} {mode}" for call in FIRST_CALLS[group](layout)} <= reached, met


DROP_CHILD = textwrap.dedent(
    """
    import json, os, resource, signal, sys, tempfile
    import tovik
    from failing_alloc import FROM_THEN_ON, MODULE, lib
    scratch = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead

    def drop(name, k, limited):
        '''Drops a single-file handle holding a commit that sync mode off kept in memory, with its
        write-back failing at the file size limit when `limited`, and allocations failing from
        the k-th on: the allocations counted, and what the drop wrote on standard error.'''
        db = tovik.Database(os.path.join(scratch, name), tovik.OpenOptions(sync_mode=tovik.SyncMode.off()))
        db.begin()
        for i in range(200):
            db.create_node(f"n{i}")
        db.commit()
        held = [db]
        del db
        saved = os.dup(2)
        with tempfile.TemporaryFile() as err:
            os.dup2(err.fileno(), 2)
            if limited:
                resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
            lib.failing_alloc_arm(MODULE, k, FROM_THEN_ON)
            held.clear()
            counted = lib.failing_alloc_counted()
            lib.failing_alloc_disarm()
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            os.dup2(saved, 2)
            err.seek(0)
            return counted, err.read().decode()

    written_back, _ = drop("ok.tovik", 10**9, False)
    failed, line = drop("big.tovik", 10**9, True)
    lines = [drop(f"k{k}.tovik", k, True)[1] for k in range(1, failed + 2)]
    print(json.dumps({"written back": written_back, "failed": failed, "line": line, "lines": lines}))
    """
)


def test_a_dropped_handle_warns_of_its_failed_write_back_without_memory(tmp_path):
    # A dropped single-file handle whose write-back fails (here at the file size limit) tells why
    # in a warning that needs no memory of its own: memory running out while the warning is told
    # does not turn the I/O error into "out of memory", and the process lives on.
    from db_helpers import preloaded_env

    env = preloaded_env("libtovik_failing_alloc.so", "TOVIK_FAILING_ALLOC", PYTHONMALLOC="malloc")
    met = run_child(DROP_CHILD, tmp_path, env={k: env[k] for k in ("LD_PRELOAD", "TOVIK_FAILING_ALLOC",
                                                                  "PYTHONMALLOC")})
    warning = "Warning: Failed to write back database {} when it was dropped: {}\n"
    too_large = "IO error: File too large (os error 27)"
    assert met["line"] == warning.format(tmp_path / "big.tovik", too_large), met
    # Telling the failure allocates nothing beyond what the write-back itself took.
    assert met["failed"] <= met["written back"], met
    for k, line in enumerate(met["lines"], 1):
        assert line in (warning.format(tmp_path / f"k{k}.tovik", too_large),
                        warning.format(tmp_path / f"k{k}.tovik", "out of memory")), (k, met)
    assert met["lines"][-1] == warning.format(tmp_path / f"k{len(met['lines'])}.tovik", too_large), met
