"""Walks over edges still in the log against the same walks after the fold, on one graph of
1 000 000 nodes and 4 000 000 random edges (one type), written in one transaction and left in the
log, then folded (checkpoint on a single file, optimize on a directory). With --in-log F only the
last share F of the edges is left in the log, the rest folded before it is written.

Work, each timed in both states on the same database:
  bfs     full reach (`reachable_nodes`) from 3 starts
  path    `find_path_bfs` between 20 random pairs
  alt     200 × (commit one new edge, then `reachable_nodes(start, 2)` from a random start),
          sync off: the cost of a small commit next to a small read must not grow with the log

Prints the times and the ratio log / folded per layout. Best of --repeat rounds.

    PYTHONPATH=build/bench/python:python python3 bench/fresh_walk_bench.py [--nodes N --edges M]
        [--in-log F] [--work bfs,path,alt]
"""

import argparse
import array
import os
import random
import shutil
import sys
import tempfile
import time

import tovik

BIG = 2**32 - 1
FOLD_BATCH = 5_000_000


def open_db(path, layout):
    opts = tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=1073737728 if layout == "file" else None) \
        if layout == "file" else tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), mvcc=layout == "mvcc")
    if layout != "file":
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
    a = ap.parse_args()
    rng = random.Random(11)
    n, m = a.nodes, a.edges
    # Arrays, not lists: at 50M edges a list of ints would take some 4 GB of its own.
    src = array.array("Q", (rng.randrange(n) + 1 for _ in range(m)))
    dst = array.array("Q", (rng.randrange(n) + 1 for _ in range(m)))
    bfs_starts = [rng.randrange(n) + 1 for _ in range(3)]
    pairs = [(rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(20)]
    alt = [(rng.randrange(n) + 1, rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(200)]
    kinds = a.work.split(",")
    print(f"{n} nodes / {m} edges; best of {a.repeat}")
    print(f"| layout | work | {a.in_log:.0%} in log (s) | folded (s) | log / folded |")
    print("|---|---|---|---|---|")
    for layout in a.layouts.split(","):
        work = tempfile.mkdtemp(prefix="tovik-fresh-")
        try:
            path = os.path.join(work, "db.tovik" if layout == "file" else "db")
            db = open_db(path, layout)
            db.begin()
            for _ in range(n):
                db.create_node()
            add = db.add_edge
            # The share folded first goes in batches a single file's log can hold, each folded.
            folded_first = m - int(m * a.in_log)
            if folded_first:
                db.commit()
                (db.checkpoint if layout == "file" else db.optimize)()
                db.begin()
            for lo in range(0, folded_first, FOLD_BATCH):
                hi = min(folded_first, lo + FOLD_BATCH)
                for s, d in zip(src[lo:hi], dst[lo:hi]):
                    add(s, 1, d)
                db.commit()
                (db.checkpoint if layout == "file" else db.optimize)()
                db.begin()
            for s, d in zip(src[folded_first:], dst[folded_first:]):
                add(s, 1, d)
            db.commit()

            def alternate():
                for s, d, start in alt:
                    db.begin()
                    db.add_edge(s, 2, d)
                    db.commit()
                    db.reachable_nodes(start, 2)
                # The next round adds the same edges again: take them out, outside the timing.

            def undo_alternate():
                db.begin()
                for s, d, _ in alt:
                    if db.edge_exists(s, 2, d):
                        db.delete_edge(s, 2, d)
                db.commit()

            work_items = {
                "bfs": lambda: [db.reachable_nodes(s, BIG) for s in bfs_starts],
                "path": lambda: [db.find_path_bfs(s, t) for s, t in pairs],
            }
            times = {}
            for state in ("log", "folded"):
                if state == "folded":
                    (db.checkpoint if layout == "file" else db.optimize)()
                for kind, fn in work_items.items():
                    if kind in kinds:
                        times[(kind, state)] = best(fn, a.repeat)
                if "alt" not in kinds:
                    continue
                alt_times = []
                for _ in range(a.repeat):
                    t = time.perf_counter()
                    alternate()
                    alt_times.append(time.perf_counter() - t)
                    undo_alternate()
                times[("alt", state)] = min(alt_times)
            for kind in kinds:
                lg, fo = times[(kind, "log")], times[(kind, "folded")]
                print(f"| {layout} | {kind} | {lg:.4f} | {fo:.4f} | {lg / fo:.2f} |", flush=True)
            db.close()
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
