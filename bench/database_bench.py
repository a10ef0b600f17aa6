"""Per-call cost of the Database methods from Python, against Python's sqlite3 doing the equivalent
single-row work in the same run (WAL journal, the matching synchronous level).

Reported as ratios tovik/sqlite3 (below 1 means Tovik is faster). Goals: single-fact reads at
most 1/3 of the sqlite3 query; commits at least as fast as sqlite3 in each sync mode; bulk node
creation at least 1.5x faster than executemany.

Node creation and commits are also measured on a directory, plain and with MVCC, against the same
sqlite3 work (a directory syncs every commit, so its commits stand against synchronous FULL). Those
rows have no goal of their own: they are there so a change to the directory's write path can be
compared before and after.

Set TOVIK_BENCH_DIR to put the files on a particular disk (default: the system's temp dir).
"""

import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

import tovik
from tovik import PropValue

N_NODES = 20_000      # nodes created one call at a time, and looked up
N_LOOKUPS = 200_000   # node_exists / get_node_prop calls
N_BULK = 100_000      # nodes (with one property) per bulk creation
N_COMMITS = {"full": 200, "normal": 2_000, "off": 5_000}
N_DIR_COMMITS = 200   # single-row commits on a directory (each one synced)
REPEATS = 3
# Large enough for one transaction of N_BULK nodes with a property (about 60 bytes of WAL each).
WAL_SIZE = 64 * 1024 * 1024


def best(fn, repeats=REPEATS):
    """Smallest wall time of `repeats` runs of fn(i) (each run gets its own index)."""
    times = []
    for i in range(repeats):
        t0 = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t0)
    return min(times)


class Bench:
    def __init__(self, root):
        self.root = root
        self.rows = []

    def path(self, name):
        return os.path.join(self.root, name)

    def report(self, what, count, t_tovik, t_sqlite, goal):
        per_t, per_s = t_tovik / count * 1e9, t_sqlite / count * 1e9
        ratio = t_tovik / t_sqlite
        self.rows.append((what, per_t, per_s, ratio, goal))
        print(f"{what:<34} {per_t:>10.0f} ns {per_s:>10.0f} ns   ratio {ratio:6.3f}   goal {goal}")
        sys.stdout.flush()


def sqlite_connect(path, synchronous):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA synchronous={synchronous}")
    conn.execute("CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, key TEXT)")
    conn.execute("CREATE TABLE IF NOT EXISTS props(node INTEGER, key INTEGER, value, PRIMARY KEY(node, key))"
                 " WITHOUT ROWID")
    return conn


def open_tovik(path, mode="off"):
    options = tovik.OpenOptions(sync_mode=getattr(tovik.SyncMode, mode)(), wal_size=WAL_SIZE)
    return tovik.Database(path, options)


# The directory layouts: an existing directory opens as a multi-file database.
DIR_LAYOUTS = (("dir", False), ("mvcc", True))


def open_dir(path, mvcc):
    os.mkdir(path)
    return tovik.Database(path, tovik.OpenOptions(mvcc=mvcc))


def bench_reads(b):
    db = open_tovik(b.path("reads"))
    conn = sqlite_connect(b.path("reads.sqlite"), "OFF")
    db.begin()
    ids = [db.create_node(f"k{i}") for i in range(N_NODES)]
    for n in ids:
        db.set_node_prop(n, 1, PropValue.int(n))
    db.commit()
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO nodes(id, key) VALUES (?, ?)", [(n, f"k{i}") for i, n in enumerate(ids)])
    conn.executemany("INSERT INTO props VALUES (?, 1, ?)", [(n, n) for n in ids])
    conn.execute("COMMIT")
    rng = random.Random(7)
    probe = [rng.choice(ids) for _ in range(N_LOOKUPS)]

    exists = db.node_exists
    t_t = best(lambda _: [exists(n) for n in probe])
    stmt = "SELECT 1 FROM nodes WHERE id=?"
    ex = conn.cursor().execute
    t_s = best(lambda _: [ex(stmt, (n,)).fetchone() is not None for n in probe])
    b.report("node_exists", N_LOOKUPS, t_t, t_s, "<= 0.333")

    get = db.get_node_prop
    t_t = best(lambda _: [get(n, 1).value() for n in probe])
    stmt = "SELECT value FROM props WHERE node=? AND key=?"
    t_s = best(lambda _: [ex(stmt, (n, 1)).fetchone()[0] for n in probe])
    b.report("get_node_prop (+ .value())", N_LOOKUPS, t_t, t_s, "<= 0.333")

    get_int = db.get_node_prop_int
    t_t = best(lambda _: [get_int(n, 1) for n in probe])
    b.report("get_node_prop_int", N_LOOKUPS, t_t, t_s, "<= 0.333")
    db.close()
    conn.close()


def create_in_one_transaction(db):
    db.begin()
    create = db.create_node
    for k in range(N_NODES):
        create(f"k{k}")
    db.commit()
    db.close()


def commit_one_by_one(db, count):
    for k in range(count):
        db.begin()
        db.create_node(f"k{k}")
        db.commit()
    db.close()


def bench_creates(b):
    def tovik_run(i):
        create_in_one_transaction(open_tovik(b.path(f"create{i}")))

    def sqlite_run(i):
        conn = sqlite_connect(b.path(f"create{i}.sqlite"), "OFF")
        conn.execute("BEGIN")
        ex = conn.cursor().execute
        for k in range(N_NODES):
            ex("INSERT INTO nodes(key) VALUES (?)", (f"k{k}",))
        conn.execute("COMMIT")
        conn.close()

    t_s = best(sqlite_run)
    b.report("create_node (one transaction)", N_NODES, best(tovik_run), t_s, "<= 0.333")

    for layout, mvcc in DIR_LAYOUTS:
        def dir_run(i, layout=layout, mvcc=mvcc):
            create_in_one_transaction(open_dir(b.path(f"create-{layout}{i}"), mvcc))

        b.report(f"create_node ({layout}, one tx)", N_NODES, best(dir_run), t_s, "-")

    def tovik_bulk(i):
        rows = [(f"k{k}", [(1, PropValue.int(k))]) for k in range(N_BULK)]
        db = open_tovik(b.path(f"bulk{i}"))
        t0 = time.perf_counter()
        db.batch_create_nodes(rows)
        t = time.perf_counter() - t0
        db.close()
        return t

    def sqlite_bulk(i):
        nodes = [(k, f"k{k}") for k in range(1, N_BULK + 1)]
        props = [(k, k) for k in range(1, N_BULK + 1)]
        conn = sqlite_connect(b.path(f"bulk{i}.sqlite"), "OFF")
        t0 = time.perf_counter()
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO nodes(id, key) VALUES (?, ?)", nodes)
        conn.executemany("INSERT INTO props VALUES (?, 1, ?)", props)
        conn.execute("COMMIT")
        t = time.perf_counter() - t0
        conn.close()
        return t

    t_t = min(tovik_bulk(i) for i in range(REPEATS))
    t_s = min(sqlite_bulk(i) for i in range(REPEATS))
    b.report("batch_create_nodes vs executemany", N_BULK, t_t, t_s, "<= 0.667")

    # A directory's batch joins the caller's transaction, so its commit is timed with it (the
    # file's batch commits by itself).
    for layout, mvcc in DIR_LAYOUTS:
        def dir_bulk(i, layout=layout, mvcc=mvcc):
            rows = [(f"k{k}", [(1, PropValue.int(k))]) for k in range(N_BULK)]
            db = open_dir(b.path(f"bulk-{layout}{i}"), mvcc)
            t0 = time.perf_counter()
            db.begin()
            db.batch_create_nodes(rows)
            db.commit()
            t = time.perf_counter() - t0
            db.close()
            return t

        t_t = min(dir_bulk(i) for i in range(REPEATS))
        b.report(f"batch_create_nodes ({layout})", N_BULK, t_t, t_s, "-")


N_VECTORS = (5_000, 20_000)  # pending vectors in one directory transaction


def bench_vectors(b):
    """`set_node_vector` on a directory: the cost per call of a transaction of 5 000 and of 20 000
    vectors. A write's cost must not depend on how many the transaction already holds, so the ratio
    of the two is the figure (goal: flat, at most 1.5)."""
    for layout, mvcc in DIR_LAYOUTS:
        per_call = []
        for n in N_VECTORS:
            def run(i, n=n, layout=layout, mvcc=mvcc):
                db = open_dir(b.path(f"vectors-{layout}{n}-{i}"), mvcc)
                db.begin()
                ids = [db.create_node() for _ in range(n)]
                db.commit()
                db.begin()
                set_vector = db.set_node_vector
                t0 = time.perf_counter()
                for node in ids:
                    set_vector(node, 1, [1.0, 2.0, 3.0, 4.0])
                t = time.perf_counter() - t0
                db.rollback()
                db.close()
                return t

            per_call.append(min(run(i) for i in range(REPEATS)) / n)
        (small, large), ratio = per_call, per_call[1] / per_call[0]
        print(f"{'set_node_vector (' + layout + ')':<34} {small * 1e6:>8.2f} us at {N_VECTORS[0]}, "
              f"{large * 1e6:>8.2f} us at {N_VECTORS[1]}   ratio {ratio:6.3f}   goal <= 1.5")
        sys.stdout.flush()


def bench_commits(b):
    sqlite_per_commit = {}
    for mode, sync in (("full", "FULL"), ("normal", "NORMAL"), ("off", "OFF")):
        count = N_COMMITS[mode]

        def tovik_run(i):
            commit_one_by_one(open_tovik(b.path(f"commit-{mode}{i}"), mode), count)

        def sqlite_run(i):
            conn = sqlite_connect(b.path(f"commit-{mode}{i}.sqlite"), sync)
            for k in range(count):
                conn.execute("BEGIN")
                conn.execute("INSERT INTO nodes(key) VALUES (?)", (f"k{k}",))
                conn.execute("COMMIT")
            conn.close()

        t_t, t_s = best(tovik_run), best(sqlite_run)
        b.report(f"commit, sync {mode}", count, t_t, t_s, "<= 1.0")
        print(f"{'':<34} {count / t_t:>10.0f}/s {count / t_s:>10.0f}/s  (commits per second)")
        sqlite_per_commit[mode] = t_s / count

    for layout, mvcc in DIR_LAYOUTS:
        def dir_run(i, layout=layout, mvcc=mvcc):
            commit_one_by_one(open_dir(b.path(f"commit-{layout}{i}"), mvcc), N_DIR_COMMITS)

        t_t, t_full = best(dir_run), sqlite_per_commit["full"]
        b.report(f"commit, {layout} (always synced)", N_DIR_COMMITS, t_t, t_full * N_DIR_COMMITS, "-")
        print(f"{'':<34} {N_DIR_COMMITS / t_t:>10.0f}/s {1 / t_full:>10.0f}/s  (commits per second; sqlite3 FULL)")


def main():
    root = tempfile.mkdtemp(prefix="tovik-bench-", dir=os.environ.get("TOVIK_BENCH_DIR"))
    try:
        print(f"{'operation':<34} {'tovik':>13} {'sqlite3':>13}   (per call; files in {root})")
        b = Bench(root)
        bench_reads(b)
        bench_creates(b)
        bench_vectors(b)
        bench_commits(b)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
