"""Walks over edges still in the log against the same walks after the fold, on one graph of
1 000 000 nodes and 4 000 000 random edges (one type), written in one transaction and left in the
log, then folded (checkpoint on a single file, optimize on a directory). With --in-log F only the
last share F of the edges is left in the log, the rest folded before it is written.

Work, each timed in both states on the same database:
  bfs     full reach (`reachable_nodes`) from 3 starts
  path    `find_path_bfs` between 20 random pairs
  alt     200 × (commit one new edge, then `reachable_nodes(start, 2)` from a random start),
          sync off: the cost of a small commit next to a small read must not grow with the log
and, asked for with --work, walks that report edge types or read in-edges:
  trav    unbounded `traverse` from the first start (records with types)
  rtrav   the same against the edges (direction "in")
  rpath   `find_path_bfs` between the 20 pairs, direction "in"
  has     `has_path` between 200 random pairs

Prints the times and the ratio log / folded per layout. Best of --repeat rounds.

A walk over millions of nodes moves by some 10 % with nothing but the code's layout in memory, and
the machines here are shared: to set two builds side by side, give both runs one --keep DIR. The
first makes each state's database there once (the folded one a folded copy of the other), and
every run opens those same files, so the builds can take turns on one core.

    PYTHONPATH=build/bench/python:python python3 bench/fresh_walk_bench.py [--nodes N --edges M]
        [--in-log F] [--work bfs,path,alt] [--keep DIR]
"""

import argparse
import array
import collections
import os
import random
import shutil
import sys
import tempfile
import time

import tovik

BIG = 2**32 - 1
FOLD_BATCH = 5_000_000


def open_db(path, layout, exists=False):
    opts = tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=1073737728 if layout == "file" else None) \
        if layout == "file" else tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), mvcc=layout == "mvcc")
    if layout != "file" and not exists:
        os.makedirs(path)
    return tovik.Database(path, opts)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=4_000_000)
    ap.add_argument("--layouts", default="file,dir")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--in-log", type=float, default=1.0,
                    help="share of the edges left in the log; the rest is folded first")
    ap.add_argument("--work", default="bfs,path,alt")
    ap.add_argument("--keep", metavar="DIR",
                    help="make both states' databases under DIR once and time the ones there on later "
                         "runs, so that builds can be compared on the same files (not with alt)")
    a = ap.parse_args()
    if a.keep and "alt" in a.work.split(","):
        ap.error("--keep times the walks only: the alternating work changes the database")
    rng = random.Random(11)
    n, m = a.nodes, a.edges
    # Arrays, not lists: at 50M edges a list of ints would take some 4 GB of its own.
    src = array.array("Q", (rng.randrange(n) + 1 for _ in range(m)))
    dst = array.array("Q", (rng.randrange(n) + 1 for _ in range(m)))
    bfs_starts = [rng.randrange(n) + 1 for _ in range(3)]
    pairs = [(rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(20)]
    alt = [(rng.randrange(n) + 1, rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(200)]
    many_pairs = [(rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(200)]
    kinds = a.work.split(",")
    print(f"{n} nodes / {m} edges; best of {a.repeat}")
    print(f"| layout | work | {a.in_log:.0%} in log (s) | folded (s) | log / folded |")
    print("|---|---|---|---|---|")
    for layout in a.layouts.split(","):
        work = tempfile.mkdtemp(prefix="tovik-fresh-")
        try:
            name = "db.tovik" if layout == "file" else "db"
            if a.keep:
                # Both states as files of their own, made once and opened by every later run.
                base = os.path.join(a.keep, f"{n}-{m}-{a.in_log}-{layout}")
                paths = {"log": os.path.join(base, "log", name), "folded": os.path.join(base, "folded", name)}
                if not os.path.exists(os.path.join(base, "done")):
                    shutil.rmtree(base, ignore_errors=True)
                    os.makedirs(os.path.dirname(paths["log"]))
                    db = open_db(paths["log"], layout)
                    load(db, layout, n, src, dst, a.in_log)
                    db.close()
                    copy = shutil.copy if layout == "file" else shutil.copytree
                    os.makedirs(os.path.dirname(paths["folded"]))
                    copy(paths["log"], paths["folded"])
                    db = open_db(paths["folded"], layout, exists=True)
                    fold(db, layout)
                    db.close()
                    open(os.path.join(base, "done"), "w").close()
            else:
                paths = {"log": os.path.join(work, name)}
                db = open_db(paths["log"], layout)
                load(db, layout, n, src, dst, a.in_log)
            times = {}
            for state in ("log", "folded"):
                if a.keep:
                    db = open_db(paths[state], layout, exists=True)
                elif state == "folded":
                    fold(db, layout)
                for kind in kinds:
                    times[(kind, state)] = WORK[kind](db, a.repeat, Inputs(bfs_starts, pairs, many_pairs, alt))
                if a.keep:
                    db.close()
            for kind in kinds:
                lg, fo = times[(kind, "log")], times[(kind, "folded")]
                print(f"| {layout} | {kind} | {lg:.4f} | {fo:.4f} | {lg / fo:.2f} |", flush=True)
            if not a.keep:
                db.close()
        finally:
            shutil.rmtree(work)


def fold(db, layout):
    (db.checkpoint if layout == "file" else db.optimize)()


def load(db, layout, n, src, dst, in_log):
    """n nodes, then the edges: the share not left in the log in batches a single file's log can
    hold, each folded, then the rest in one transaction."""
    db.begin()
    for _ in range(n):
        db.create_node()
    add = db.add_edge
    m = len(src)
    folded_first = m - int(m * in_log)
    if folded_first:
        db.commit()
        fold(db, layout)
        db.begin()
    for lo in range(0, folded_first, FOLD_BATCH):
        hi = min(folded_first, lo + FOLD_BATCH)
        for s, d in zip(src[lo:hi], dst[lo:hi]):
            add(s, 1, d)
        db.commit()
        fold(db, layout)
        db.begin()
    for s, d in zip(src[folded_first:], dst[folded_first:]):
        add(s, 1, d)
    db.commit()


Inputs = collections.namedtuple("Inputs", "starts pairs many_pairs alt")


def walk(fn):
    """A work timed as the best of `repeat` rounds of fn(db, inputs)."""
    return lambda db, repeat, inputs: best(lambda: fn(db, inputs), repeat)


def time_alternate(db, repeat, inputs):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for s, d, start in inputs.alt:
            db.begin()
            db.add_edge(s, 2, d)
            db.commit()
            db.reachable_nodes(start, 2)
        times.append(time.perf_counter() - t)
        # The next round adds the same edges again: take them out, outside the timing.
        db.begin()
        for s, d, _ in inputs.alt:
            if db.edge_exists(s, 2, d):
                db.delete_edge(s, 2, d)
        db.commit()
    return min(times)


WORK = {
    "bfs": walk(lambda db, i: [db.reachable_nodes(s, BIG) for s in i.starts]),
    "path": walk(lambda db, i: [db.find_path_bfs(s, t) for s, t in i.pairs]),
    "trav": walk(lambda db, i: db.traverse(i.starts[0], BIG)),
    "rtrav": walk(lambda db, i: db.traverse(i.starts[0], BIG, direction="in")),
    "rpath": walk(lambda db, i: [db.find_path_bfs(s, t, direction="in") for s, t in i.pairs]),
    "has": walk(lambda db, i: [db.has_path(s, t) for s, t in i.many_pairs]),
    "alt": time_alternate,
}

if __name__ == "__main__":
    sys.exit(main())
