"""Walks over edges still in the log against the same walks after the fold, on one graph of
1 000 000 nodes and 4 000 000 random edges (one type), written in one transaction and left in the
log, then folded (checkpoint on a single file, optimize on a directory).

Work, each timed in both states on the same database:
  bfs     full reach (`reachable_nodes`) from 3 starts
  path    `find_path_bfs` between 20 random pairs
  alt     200 × (commit one new edge, then `reachable_nodes(start, 2)` from a random start),
          sync off: the cost of a small commit next to a small read must not grow with the log

Prints the times and the ratio log / folded per layout. Best of --repeat rounds.

    PYTHONPATH=build/bench/python:python python3 bench/fresh_walk_bench.py [--nodes N --edges M]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

import tovik

BIG = 2**32 - 1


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
    a = ap.parse_args()
    rng = random.Random(11)
    n, m = a.nodes, a.edges
    src = [rng.randrange(n) + 1 for _ in range(m)]
    dst = [rng.randrange(n) + 1 for _ in range(m)]
    bfs_starts = [rng.randrange(n) + 1 for _ in range(3)]
    pairs = [(rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(20)]
    alt = [(rng.randrange(n) + 1, rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(200)]
    print(f"{n} nodes / {m} edges; best of {a.repeat}")
    print("| layout | work | all in log (s) | folded (s) | log / folded |")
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
            for s, d in zip(src, dst):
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
                    times[(kind, state)] = best(fn, a.repeat)
                alt_times = []
                for _ in range(a.repeat):
                    t = time.perf_counter()
                    alternate()
                    alt_times.append(time.perf_counter() - t)
                    undo_alternate()
                times[("alt", state)] = min(alt_times)
            for kind in ("bfs", "path", "alt"):
                lg, fo = times[(kind, "log")], times[(kind, "folded")]
                print(f"| {layout} | {kind} | {lg:.4f} | {fo:.4f} | {lg / fo:.2f} |", flush=True)
            db.close()
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
