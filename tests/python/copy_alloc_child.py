"""The child of the copies' failing-allocator sweep in test_database_memory.py, run with the
failing allocator preloaded (failing_alloc.c: LD_PRELOAD, PYTHONMALLOC=malloc, its path in
TOVIK_FAILING_ALLOC). For one layout it takes every copy: create_backup, create_offline_backup and
restore_backup, each onto a free name without and with overwrite and over an older database of
the layout. Each runs with its k-th allocation inside the module failing, once or from then on
(memory that stays exhausted), for k = 1, 2, ... until the call no longer reaches it. A call that
raises must leave the target as it was (nothing at a free name, the older database whole), and one
that returns must have put the whole copy there and say so: its result names the copy. Whatever
else either leaves beside the target must be named in a warning line. A failure ends the child
with the case named; otherwise it prints, as one JSON line, the outcomes met per case and mode.

    python copy_alloc_child.py LAYOUT SCRATCH
"""

import json
import os
import shutil
import sys

import tovik

from failing_alloc import FROM_THEN_ON, MODULE, ONCE, Mismatch, check, lib

layout, scratch = sys.argv[1], sys.argv[2]
suffix = ".tovik" if layout == "file" else ""


def open_db(path, **options):
    return tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc", **options))


def make_database(path, nodes):
    """A database of `nodes` nodes, part of them folded, the rest in the log."""
    if layout != "file":
        os.mkdir(path)
    db = open_db(path)
    db.begin()
    for i in range(nodes - 2):
        db.create_node(f"n{i}")
    db.commit()
    (db.checkpoint if layout == "file" else db.optimize)()
    db.begin()
    db.create_node("late")
    db.create_node("later")
    db.commit()
    db.close()


SOURCE_NODES, OLD_NODES = 12, 16
SOURCE = os.path.join(scratch, "source" + suffix)
OLD = os.path.join(scratch, "old" + suffix)
make_database(SOURCE, SOURCE_NODES)
make_database(OLD, OLD_NODES)
db = open_db(SOURCE)
BACKUP = tovik.create_backup(db, os.path.join(scratch, "backup" + suffix)).path
db.close()

OUT = os.path.join(scratch, "out")
TARGET = os.path.join(OUT, "target" + suffix)
WARNINGS = os.path.join(scratch, "warnings.txt")
os.mkdir(OUT)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def place_old():
    (shutil.copytree if layout != "file" else shutil.copyfile)(OLD, TARGET)


def nodes_at(path, what):
    """The node count of the whole database at `path` (it opens and checks valid)."""
    check(os.path.exists(path), f"{what}: nothing at {path}")
    d = open_db(path, read_only=True)
    try:
        check(d.check().valid, f"{what}: {path} does not check valid")
        return d.count_nodes()
    finally:
        d.close()


def copy_call(kind, overwrite):
    """The copy as a function of nothing, and what it returns the path of (or returns as one)."""
    if kind == "create_backup":
        d = open_db(SOURCE)
        options = tovik.BackupOptions(overwrite=overwrite)
        return (lambda: tovik.create_backup(d, TARGET, options)), d
    if kind == "create_offline_backup":
        options = tovik.OfflineBackupOptions(overwrite=overwrite)
        return (lambda: tovik.create_offline_backup(SOURCE, TARGET, options)), None
    options = tovik.RestoreOptions(overwrite=overwrite)
    return (lambda: tovik.restore_backup(BACKUP, TARGET, options)), None


def attempt(kind, case, k, mode):
    """Runs the copy with allocation k failing; returns (its outcome, whether allocation k was
    reached)."""
    what = f"{layout}, {kind} {case}, allocation {k} {'from then on' if mode else 'once'}"
    if case == "over":
        place_old()
    call, handle = copy_call(kind, case != "free")
    saved = os.dup(2)
    out = os.open(WARNINGS, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(out, 2)
    os.close(out)
    check(lib.failing_alloc_arm(MODULE, k, mode) > 0, "the module's code was not found")
    raised = result = None
    try:
        result = call()
    except BaseException as e:  # noqa: BLE001 - any exception is the call's report
        raised = e
    fired = lib.failing_alloc_disarm() > 0
    os.dup2(saved, 2)
    os.close(saved)
    if handle is not None:
        handle.close()
    with open(WARNINGS, errors="replace") as f:
        warned = f.read()

    if raised is None:
        outcome = "ok after running out" if fired else "ok"
        path = result if kind == "restore_backup" else result.path
        check(path == TARGET, f"{what}: returned {path!r}")
        if kind != "restore_backup":
            check(result.size > 0 and result.timestamp > 0, f"{what}: returned {result}")
            check(result.type == ("single-file" if layout == "file" else "multi-file"), f"{what}: returned {result}")
        count = nodes_at(TARGET, what)
        check(count == SOURCE_NODES, f"{what}: returned, and the target holds {count} nodes")
    else:
        outcome = type(raised).__name__
        memory = type(raised) is MemoryError or (
            type(raised) is RuntimeError and "Cannot allocate memory (os error 12)" in str(raised))
        check(memory, f"{what}: raised {type(raised).__name__}: {raised}")
        if case == "over":
            count = nodes_at(TARGET, what)
            check(count == OLD_NODES, f"{what}: raised {outcome}, and the target holds {count} nodes")
        else:
            check(not os.path.lexists(TARGET), f"{what}: raised {outcome}, and the target is there")
    for name in os.listdir(OUT):
        left = os.path.join(OUT, name)
        if left == TARGET:
            continue
        check(left in warned, f"{what}: {outcome}, and {name} is left without a word (warned: {warned!r})")
        outcome += ", leftover named"
        remove(left)
    remove(TARGET)
    return outcome, fired


met, mismatches = {}, []
for kind in ("create_backup", "create_offline_backup", "restore_backup"):
    for case in ("free", "free with overwrite", "over"):
        for mode in (ONCE, FROM_THEN_ON):
            outcomes = set()
            for k in range(1, 5000):
                try:
                    outcome, fired = attempt(kind, case, k, mode)
                except Mismatch as e:
                    # Every case is still taken, so that one run names every fault.
                    mismatches.append(str(e))
                    outcome, fired = "mismatch", True
                    for name in os.listdir(OUT):
                        remove(os.path.join(OUT, name))
                outcomes.add(outcome)
                if not fired:
                    break
            else:
                mismatches.append(f"{layout}, {kind} {case}: the call never got through")
            met[f"{kind} {case} {'from then on' if mode else 'once'}"] = sorted(outcomes)
print("\n".join(mismatches), file=sys.stderr)
print(json.dumps(met))
sys.exit(1 if mismatches else 0)
