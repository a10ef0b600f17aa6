"""Memory and time of un-checkpointed edges, through the Python API, against the bytes the same
edges take in the write-ahead log (measured in the same run).

A single file gets N nodes with a key each, checkpointed, then 5 random edges per node (one edge
type) added in transactions of 10 000 (or the second argument; one transaction for all of them
shows what a long transaction leaves behind) without a checkpoint. Resident memory is read after
malloc_trim before and after the edges, so the difference is what the change set (and whatever
else grows with the log) holds per edge; the log bytes the same edges took are the disk's figure
to set it against. Also reported: the time of the edge load, of the checkpoint that folds them, and
the resident memory left once it has.

  PYTHONPATH=build/bench/python:python python3 bench/delta_memory_bench.py [nodes [per_tx]]
  (200 000 nodes, 10 000 edges per transaction)
"""

import ctypes
import os
import random
import shutil
import sys
import tempfile
import time

import tovik

LIBC = ctypes.CDLL("libc.so.6")


def resident():
    LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    per_tx = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    e = 5 * n
    work = tempfile.mkdtemp(prefix="delta_memory_bench.")
    try:
        path = os.path.join(work, "g.tovik")
        options = tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=512 << 20)
        db = tovik.Database(path, options)
        db.batch_create_nodes([(f"k{k}", []) for k in range(n)])
        db.checkpoint()
        wal_before = db.stats().wal_bytes
        ids = [db.get_node_by_key(f"k{k}") for k in range(n)]
        etype = db.get_or_create_etype("E")
        rng = random.Random(1)
        edges = [(ids[i // 5], etype, ids[rng.randrange(n)]) for i in range(e)]

        r0 = resident()
        t0 = time.perf_counter()
        for i in range(0, e, per_tx):
            db.begin()
            for s, t, d in edges[i:i + per_tx]:
                db.add_edge(s, t, d)
            db.commit()
        t_load = time.perf_counter() - t0
        r1 = resident()
        disk = db.stats().wal_bytes - wal_before
        t0 = time.perf_counter()
        db.checkpoint()
        t_checkpoint = time.perf_counter() - t0
        r2 = resident()
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    per_edge = (r1 - r0) / e
    print(f"{n} nodes, {e} edges added without a checkpoint, {per_tx} per transaction")
    print(f"  memory per un-checkpointed edge : {per_edge:8.1f} B")
    if disk > 0:
        print(f"  log bytes per edge             : {disk / e:8.1f} B  (memory / log = {per_edge * e / disk:.1f}x)")
    print(f"  edge load                      : {t_load:8.2f} s, {e / t_load:,.0f} edges/s")
    print(f"  checkpoint of the edges        : {t_checkpoint:8.2f} s")
    print(f"  resident left after it         : {(r2 - r0) / 1e6:8.1f} MB over the state before the edges")


if __name__ == "__main__":
    main()
