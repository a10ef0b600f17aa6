"""Memory running out: a fold that cannot get the memory it needs raises MemoryError (or reports
the system's "Cannot allocate memory"), the files keep every commit, and the handle still closes
and the database opens again in the same process, on every layout. A thread the system cannot give
means the work runs on fewer threads, never an abort.

Each case runs in a child process whose address space is capped (RLIMIT_AS) at what it maps now
plus a margin. Which margin makes a fold fail depends on the machine and its memory layout, so
the child tries a ladder of margins: no margin may end the process, and at least one must fail
the fold."""

import json
import os
import sys
import textwrap

import pytest

from db_helpers import layout_path, run_watched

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
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + margin_mib * 2**20, resource.RLIM_INFINITY))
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


def run_child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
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


def test_a_pool_started_short_of_memory_runs_on_the_threads_it_has():
    # A process of its own per margin: the pool is started once per process.
    outcomes = [(margin, run_child(POOL_CHILD, margin)) for margin in MARGINS]
    for margin, outcome in outcomes:
        assert outcome == "ok" or is_out_of_memory(outcome), (margin, outcome)
    assert any(outcome == "ok" for _, outcome in outcomes), outcomes
