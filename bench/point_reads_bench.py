"""Per-call cost of the small reads from Python on a checkpointed single file: 100 000 nodes
(each with one integer property) and 500 000 random edges, folded into the snapshot.

Meant for comparing builds in turns on one core, e.g.

    for r in 1 2 3; do for b in BEFORE AFTER; do
      PYTHONPATH=$b/python:python taskset -c 7 python3 bench/point_reads_bench.py; done; done

Each line is the median per-call time of 5 rounds of 200 000 calls (ids drawn at random, the
same in every run). Processes run one after the other swing by more than a change of a tenth on a
shared machine: `hot_pairs.py` times the same calls (and more) of two builds in turns, on every
layout.
"""

import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import tovik

N_NODES = 100_000
N_EDGES = 500_000
CALLS = 200_000
ROUNDS = 5


def main():
    rng = random.Random(7)
    work = tempfile.mkdtemp(prefix="tovik-point-")
    try:
        db = tovik.Database(os.path.join(work, "db.tovik"),
                            tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=256 << 20))
        db.begin()
        for _ in range(N_NODES):
            n = db.create_node()
            db.set_node_prop(n, 1, tovik.PropValue.int(n))
        for _ in range(N_EDGES):
            db.add_edge(rng.randrange(N_NODES) + 1, 1, rng.randrange(N_NODES) + 1)
        db.commit()
        db.checkpoint()
        ids = [rng.randrange(N_NODES) + 1 for _ in range(CALLS)]
        calls = {
            "get_out_edges": db.get_out_edges,
            "node_exists": db.node_exists,
            "get_node_prop_int": lambda n: db.get_node_prop_int(n, 1),
            "traverse_out": lambda n: db.traverse_out(n, 1),
        }
        for name, fn in calls.items():
            per_call = []
            for _ in range(ROUNDS):
                t = time.perf_counter()
                for n in ids:
                    fn(n)
                per_call.append((time.perf_counter() - t) / CALLS * 1e9)
            print(f"{name:18s} {statistics.median(per_call):7.0f} ns")
        db.close()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
